#pragma once

// One interface for every way market data reaches the program: a transport is started with what
// a connect took (symbol, settings, shutdown signal, health record) and yields the six receivers
// for the pumps, or an error text that the connect returns to the page unchanged. The protocol
// setting picks the transport from one table.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/feed_health.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt.hpp>

#include "config/app_settings.hpp"
#include "recording/recording_control.hpp"

namespace tarnwick_gui {

/// Everything a transport may read; copied, never shared.
struct TransportRequest {
    std::string symbol;
    AppSettings settings;   // the settings copy the connect took
    DirectSettings direct;  // the direct mode's gateway, copied with the settings
    bool luld_enabled = false;
    std::int32_t ibkr_rows = 10;              // depth rows a direct TWS connection asks for (the command line's)
    tarnwick::rt::ShutdownReceiver shutdown;  // the connection's shutdown signal
    std::shared_ptr<tarnwick::FeedHealth> health;
    std::shared_ptr<ReplayLink> replay;  // the file and controls of the "replay" protocol
};

struct TransportFeeds {
    tarnwick::FeedReceivers receivers;  // the six receivers for finish_connect
    // Senders a transport keeps alive until the pumps run: a feed without status texts or LULD
    // data hands them over here, so that those two pumps see their channel close only then.
    tarnwick::rt::Sender<tarnwick::DepthStatusItem> held_status;
    tarnwick::rt::Sender<tarnwick::LuldUpdate> held_luld;
};

using TransportStart = boost::asio::awaitable<tarnwick::Result<TransportFeeds>> (*)(TransportRequest);

/// One protocol choice. The page's protocol list (`web/protocols.js`) is written from these rows.
struct TransportEntry {
    std::string_view protocol;  // the protocol setting's value
    std::string_view choice;    // its name in the settings dialog
    std::string_view status;    // the status text while connected with it
    TransportStart start;
};

/// Every row, the fallback (WebSocket) first, in the settings dialog's order.
std::span<const TransportEntry> transport_table();

/// The row whose protocol equals `protocol` exactly (case-sensitive); every other text, the empty
/// one included, gets the WebSocket row.
const TransportEntry& transport_for(std::string_view protocol);

/// The page script that gives the page the protocol choices (`web/protocols.js`).
std::string protocols_script();

}  // namespace tarnwick_gui
