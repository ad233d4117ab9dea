#pragma once

// The configuration that points the TWS side at a test gateway.

#include <cstdint>

#include <peers/tws_gateway.hpp>
#include <tarnwick/config.hpp>

namespace orlo_test {

/// Default arguments (client id 1100, 10 depth rows) aimed at `gateway`.
inline tarnwick::Args args_for(const TwsGateway& gateway) {
    tarnwick::Args args;
    args.host = gateway.host();
    args.port = gateway.port();
    return args;
}

/// The same with another client id. (No default argument built from an `Args` temporary: GCC 12
/// destroys such a temporary twice when the call sits inside a co_await expression.)
inline tarnwick::Args args_for(const TwsGateway& gateway, std::int32_t client_id) {
    tarnwick::Args args = args_for(gateway);
    args.client_id = client_id;
    return args;
}

}  // namespace orlo_test
