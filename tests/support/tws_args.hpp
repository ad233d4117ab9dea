#pragma once

// The configuration that points the TWS side at a test gateway.

#include <cstdint>

#include <peers/tws_gateway.hpp>
#include <tarnwick/config.hpp>

namespace orlo_test {

/// Default arguments (10 depth rows) aimed at `gateway`, with `client_id` (by default the
/// default one, 1100).
inline tarnwick::Args args_for(const TwsGateway& gateway, std::int32_t client_id = tarnwick::Args{}.client_id) {
    tarnwick::Args args;
    args.host = gateway.host();
    args.port = gateway.port();
    args.client_id = client_id;
    return args;
}

}  // namespace orlo_test
