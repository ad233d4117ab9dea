// Which transport a protocol setting selects: an exact, case-sensitive match, and the WebSocket
// relay for every other text.

#include <string>

#include <gtest/gtest.h>

#include "transports/transports.hpp"

namespace {

using tarnwick_gui::transport_for;
using tarnwick_gui::TransportStart;

TEST(TransportTable, ExactProtocolTextsSelectTheirTransportAndEverythingElseTheWebSocketRelay) {
    struct Case {
        std::string protocol;
        TransportStart expected;
    };
    const Case cases[] = {
        {"ws", tarnwick_gui::start_ws_transport},
        {"quic", tarnwick_gui::start_quic_transport},
        {"quic-tunnel", tarnwick_gui::start_tunnel_transport},
        {"direct", tarnwick_gui::start_direct_transport},
        {"replay", tarnwick_gui::start_replay_transport},
        {"Replay", tarnwick_gui::start_ws_transport},
        {"", tarnwick_gui::start_ws_transport},
        {"QUIC", tarnwick_gui::start_ws_transport},
        {"Quic-Tunnel", tarnwick_gui::start_ws_transport},
        {"quic ", tarnwick_gui::start_ws_transport},
        {"tcp", tarnwick_gui::start_ws_transport},
        {"Direct", tarnwick_gui::start_ws_transport},
        {std::string("quic\0x", 6), tarnwick_gui::start_ws_transport},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transport_for(c.protocol).start, c.expected) << "protocol '" << c.protocol << "'";
    }
    // The row found names the protocol it serves.
    EXPECT_EQ(transport_for("quic-tunnel").protocol, "quic-tunnel");
    EXPECT_EQ(transport_for("nonsense").protocol, "ws");
}

}  // namespace
