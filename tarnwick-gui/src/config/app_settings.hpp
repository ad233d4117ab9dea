#pragma once

// The connection settings in force: what a connect reads. Composed at start-up from the settings
// file, the secret store and the command line; replaced by the settings dialog.

#include <cstdint>
#include <optional>
#include <string>

#include <tarnwick/config.hpp>

namespace tarnwick_gui {

/// Where TWS or IB Gateway listens when the program talks to it directly, and the client id it
/// connects with. 7497 is the paper-trading port of TWS; 7496 (TWS live), 4001 (Gateway live)
/// and 4002 (Gateway paper) are the other usual ones.
inline constexpr const char* default_direct_host = "127.0.0.1";
inline constexpr std::uint16_t default_direct_port = 7497;

/// Kept apart from `AppSettings` (in `AppState::direct`, and a file of its own beside the
/// settings file), so that the six connection settings stay exactly what the settings commands
/// and the settings file carry.
struct DirectSettings {
    std::string host = default_direct_host;
    std::uint16_t port = default_direct_port;
    std::int32_t client_id = tarnwick::Args{}.client_id;

    friend bool operator==(const DirectSettings&, const DirectSettings&) = default;
};

struct AppSettings {
    std::string remote;                  // relay WebSocket URL
    std::string protocol;                // "ws", "quic", "quic-tunnel", "direct"; other texts: the WebSocket relay
    std::string quic_url;                // relay QUIC URL
    std::string tunnel_quic_url;         // tunnel endpoint URL
    std::string tunnel_ibkr_host;        // TWS host and port behind the tunnel
    std::optional<std::string> api_key;  // absent: no key

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

}  // namespace tarnwick_gui
