#pragma once

// The TWS feed set-up shared by every transport that talks to TWS / IB Gateway (through the
// tunnel or directly): subscribe through the TWS client and add the two channels the TWS feed
// has no data for.

#include <memory>
#include <string>

#include <tarnwick/config.hpp>

#include "transports/transport.hpp"

namespace tarnwick_gui {

/// Connects to the gateway `args` names (host, port, client id with its retries, depth rows)
/// and starts the feed. The depth-status and LULD senders come back held: those two pumps see a
/// closed channel as soon as the connect drops them. A connect failure is returned unchanged,
/// for the caller to say which way it went.
boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_tws_feed(const tarnwick::Args& args, std::string symbol,
                                                                        tarnwick::rt::ShutdownReceiver shutdown,
                                                                        std::shared_ptr<tarnwick::FeedHealth> health);

}  // namespace tarnwick_gui
