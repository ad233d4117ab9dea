#pragma once

// What the TWS side connects to and asks for: its own settings record, apart from the command
// line's `Args`. The desktop program builds it in one place from the settings of its mode (the
// tunnel's local listener, or the direct settings).

#include <cstdint>
#include <string>

#include <tarnwick/config.hpp>

namespace tarnwick::ibkr {

inline constexpr const char* default_host = "127.0.0.1";

// One default port per way to the gateway.
/// "quic-tunnel": the gateway behind the tunnel server, as the tunnel server reaches it. 4001 is
/// IB Gateway's live-trading port, the one of the example "ibkr-gateway:4001". The program itself
/// then connects to the tunnel's local listener, whose port the operating system picks; this is
/// also the port of a `TwsSettings` that names none.
inline constexpr std::uint16_t tunnel_gateway_port = 4001;
/// "direct": TWS on the user's own machine. 7497 is TWS's paper-trading port; TWS live listens on
/// 7496, IB Gateway on 4001 (live) and 4002 (paper).
inline constexpr std::uint16_t direct_tws_port = 7497;

struct TwsSettings {
    std::string host = default_host;
    std::uint16_t port = tunnel_gateway_port;
    /// The first client id tried; when the gateway has it in use, the next nine follow.
    std::int32_t client_id = default_client_id;
    /// Depth rows per side asked of the gateway.
    std::int32_t depth_rows = default_ibkr_rows;

    friend bool operator==(const TwsSettings&, const TwsSettings&) = default;
};

/// "host:port", as the connect logs it.
inline std::string gateway_address(const TwsSettings& settings) {
    return settings.host + ":" + std::to_string(settings.port);
}

}  // namespace tarnwick::ibkr
