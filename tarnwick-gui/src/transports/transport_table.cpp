#include <array>

#include <nlohmann/json.hpp>

#include "transports/transports.hpp"

namespace tarnwick_gui {
namespace {

// The first row is the fallback for every protocol text not listed.
constexpr auto table = std::to_array<TransportEntry>({
    {"ws", "WebSocket", "WebSocket", start_ws_transport},
    {"quic", "QUIC", "QUIC", start_quic_transport},
    {"quic-tunnel", "QUIC Tunnel", "Tunnel", start_tunnel_transport},
    {"direct", "TWS / IB Gateway (direct)", "TWS Direct", start_direct_transport},
    {"replay", "Replay", "Replay", start_replay_transport},
});

std::string js_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

std::span<const TransportEntry> transport_table() { return table; }

const TransportEntry& transport_for(std::string_view protocol) {
    for (const auto& entry : table)
        if (entry.protocol == protocol) return entry;
    return table.front();
}

std::string protocols_script() {
    std::string out =
        "// The protocol choices: `value` is the protocol setting, `choice` its name in the settings\n"
        "// dialog, `status` the status text while connected. The first row also stands for every\n"
        "// protocol not listed, as in the backend.\n"
        "//\n"
        "// Written from the backend's transport table (tarnwick-gui/src/transports/transport_table.cpp)\n"
        "// by orlo-page-protocols; do not edit by hand.\n"
        "\n"
        "'use strict';\n"
        "\n"
        "const ORLO_PROTOCOLS = Object.freeze([\n";
    for (const auto& entry : table) {
        out += "  Object.freeze({ value: " + js_string(entry.protocol) + ", choice: " + js_string(entry.choice) +
               ", status: " + js_string(entry.status) + " }),\n";
    }
    out += "]);\n";
    return out;
}

}  // namespace tarnwick_gui
