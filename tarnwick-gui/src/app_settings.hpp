#pragma once

// The connection settings in force: what a connect reads. The persisted copy lives in the
// settings file and the secret store; this is the in-memory one.

#include <optional>
#include <string>

namespace tarnwick_gui {

struct AppSettings {
    std::string remote;                  // relay WebSocket URL
    std::string protocol;                // "ws", "quic" or "quic-tunnel"; anything else means WebSocket
    std::string quic_url;                // relay QUIC URL
    std::string tunnel_quic_url;         // tunnel endpoint URL
    std::string tunnel_ibkr_host;        // TWS host and port behind the tunnel
    std::optional<std::string> api_key;  // absent: no key
};

}  // namespace tarnwick_gui
