#pragma once

// The TWS settings that point the TWS side at a test gateway.

#include <cstdint>

#include <peers/tws_gateway.hpp>
#include <tarnwick/ibkr_settings.hpp>

namespace orlo_test {

/// The default settings (client id 1100, 10 depth rows) aimed at `gateway`.
inline tarnwick::ibkr::TwsSettings settings_for(const TwsGateway& gateway) {
    tarnwick::ibkr::TwsSettings settings;
    settings.host = gateway.host();
    settings.port = gateway.port();
    return settings;
}

/// The same with another client id. (No default argument built from a settings temporary: GCC 12
/// destroys such a temporary twice when the call sits inside a co_await expression.)
inline tarnwick::ibkr::TwsSettings settings_for(const TwsGateway& gateway, std::int32_t client_id) {
    tarnwick::ibkr::TwsSettings settings = settings_for(gateway);
    settings.client_id = client_id;
    return settings;
}

}  // namespace orlo_test
