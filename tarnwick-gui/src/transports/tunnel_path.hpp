#pragma once

// The "quic-tunnel" connection mode: checks the two settings the mode needs, starts the QUIC
// tunnel (a loopback listener in front of the remote gateway) and runs the TWS feed set-up
// against that listener.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/feed_health.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt/watch.hpp>

#include "config/app_settings.hpp"
#include "transports/transport.hpp"

namespace tarnwick_gui {

/// The service the tunnel server is asked for on every stream.
inline constexpr const char* tunnel_service = "ibkr";

/// Starts the tunnel and the TWS feed through it. The error texts are shown to the user as they
/// stand. A failure after the tunnel has started leaves it running until the shutdown signal.
/// `health` (optional) follows the TWS feed. The TWS feed produces no depth-status texts and no
/// LULD data: those two senders come back held, to be dropped once the pumps have been started.
boost::asio::awaitable<tarnwick::Result<TransportFeeds>> connect_through_tunnel(
    const std::string& symbol, const AppSettings& settings, tarnwick::rt::ShutdownReceiver shutdown,
    std::shared_ptr<tarnwick::FeedHealth> health = nullptr);

}  // namespace tarnwick_gui
