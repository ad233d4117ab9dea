// Which transport a protocol setting selects: an exact, case-sensitive match, and the WebSocket
// relay for every other text.

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "transports/transports.hpp"

namespace {

using tarnwick_gui::transport_for;
using tarnwick_gui::TransportStart;

// Only exact texts select a transport. A change of case, a trailing space, an empty string, or a
// NUL followed by more bytes all fall to the WebSocket relay. A lookup that trimmed, lowercased or
// stopped at the first NUL would fail one of these rows.
TEST(TransportTable, ExactProtocolTextsSelectTheirTransportAndEverythingElseTheWebSocketRelay) {
    struct Case {
        std::string protocol;
        TransportStart expected;
    };
    // The embedded-NUL row is built with an explicit length of 6, so the string holds "quic", a
    // NUL and "x" rather than stopping at the NUL.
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
        // The function pointer stored in the row found is compared, so two protocol texts may
        // share a start function and still be told apart only by their protocol field.
        EXPECT_EQ(transport_for(c.protocol).start, c.expected) << "protocol '" << c.protocol << "'";
    }
    // The row found names the protocol it serves.
    EXPECT_EQ(transport_for("quic-tunnel").protocol, "quic-tunnel");
    // An unknown text returns the ws row itself, so the protocol read back is "ws" and not the
    // text asked for.
    EXPECT_EQ(transport_for("nonsense").protocol, "ws");
}

TEST(TransportTable, ThePagesProtocolChoicesAreWrittenFromTheTable) {
    // The checked-in page script is read from the source tree, so a table change without
    // regenerating the script fails here.
    const auto path = std::filesystem::path(ORLO_SOURCE_DIR) / "tarnwick-gui" / "web" / "protocols.js";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), tarnwick_gui::protocols_script())
        << path << " is not what the transport table gives; write it again with "
        << "build/<tree>/tarnwick-gui/orlo-page-protocols > tarnwick-gui/web/protocols.js";

    // The page treats the first row as the fallback, as transport_for does.
    const auto rows = tarnwick_gui::transport_table();
    ASSERT_FALSE(rows.empty());
    // Addresses are compared, not values, so this holds only if transport_table returns a view
    // onto the same rows that transport_for searches, with the fallback as the first row.
    EXPECT_EQ(&rows.front(), &transport_for("no such protocol"));
    std::set<std::string_view> protocols;
    for (const auto& row : rows) {
        // A repeated protocol text would leave its later row unreachable; the address check below
        // would catch that too.
        EXPECT_TRUE(protocols.insert(row.protocol).second) << row.protocol;
        EXPECT_FALSE(row.choice.empty()) << row.protocol;
        EXPECT_FALSE(row.status.empty()) << row.protocol;
        EXPECT_EQ(&transport_for(row.protocol), &row) << row.protocol;
    }
}

}  // namespace
