#pragma once

namespace tarnwick {

/// One LULD price band on the LULD channel.
struct LuldUpdate {
    double limit_up = 0.0;
    double limit_down = 0.0;
};

}  // namespace tarnwick
