#include <array>

#include "transports/transports.hpp"

namespace tarnwick_gui {
namespace {

// The first row is the fallback for every protocol text not listed.
constexpr auto transport_table = std::to_array<TransportEntry>({
    {"ws", start_ws_transport},
    {"quic", start_quic_transport},
    {"quic-tunnel", start_tunnel_transport},
    {"direct", start_direct_transport},
    {"replay", start_replay_transport},
});

}  // namespace

const TransportEntry& transport_for(std::string_view protocol) {
    for (const auto& entry : transport_table)
        if (entry.protocol == protocol) return entry;
    return transport_table.front();
}

}  // namespace tarnwick_gui
