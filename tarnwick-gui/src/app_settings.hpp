#pragma once

// The connection settings in force: what a connect reads. Composed at start-up from the settings
// file, the secret store and the command line; replaced by the settings dialog.

#include <optional>
#include <string>

namespace tarnwick_gui {

struct AppSettings {
    std::string remote;                  // relay WebSocket URL
    std::string protocol;                // "ws", "quic", "quic-tunnel"; anything else selects the WebSocket relay
    std::string quic_url;                // relay QUIC URL
    std::string tunnel_quic_url;         // tunnel endpoint URL
    std::string tunnel_ibkr_host;        // TWS host and port behind the tunnel
    std::optional<std::string> api_key;  // absent: no key

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

}  // namespace tarnwick_gui
