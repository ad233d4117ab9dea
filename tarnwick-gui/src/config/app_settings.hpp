#pragma once

// The connection settings in force: what a connect reads. Composed at start-up from the settings
// file, the secret store and the command line; replaced by the settings dialog.

#include <cstdint>
#include <optional>
#include <string>

#include <tarnwick/config.hpp>
#include <tarnwick/ibkr_settings.hpp>

namespace tarnwick_gui {

/// Where TWS or IB Gateway listens when the program talks to it directly, and the client id it
/// connects with; by default TWS paper trading on this machine (`ibkr::direct_tws_port`).
/// Kept apart from `AppSettings` (in `AppState::direct`, and a file of its own beside the
/// settings file), so that the six connection settings stay exactly what the settings commands
/// and the settings file carry.
struct DirectSettings {
    std::string host = tarnwick::ibkr::default_host;
    std::uint16_t port = tarnwick::ibkr::direct_tws_port;
    std::int32_t client_id = tarnwick::default_client_id;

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
