#pragma once

// The TWS feed set-up shared by every transport that talks to TWS / IB Gateway (through the
// tunnel or directly): the TWS settings of each mode, built here and nowhere else, and the feed
// itself, subscribed through the TWS client with the two channels the TWS feed has no data for.

#include <cstdint>
#include <memory>
#include <string>

#include <tarnwick/ibkr_settings.hpp>

#include "config/app_settings.hpp"
#include "transports/transport.hpp"

namespace tarnwick_gui {

/// "quic-tunnel": the built-in client id and depth rows, whatever the command line says, pointed
/// at the tunnel's local listener.
tarnwick::ibkr::TwsSettings tunnel_tws_settings(std::string listener_host, std::uint16_t listener_port);

/// "direct": the gateway and client id of the direct settings, and the depth rows of the command
/// line.
tarnwick::ibkr::TwsSettings direct_tws_settings(const DirectSettings& direct, std::int32_t depth_rows);

/// Connects to the gateway `settings` names (with the client-id retries) and starts the feed. The
/// depth-status and LULD senders come back held: those two pumps see a closed channel as soon as
/// the connect drops them. A connect failure is returned unchanged, for the caller to say which
/// way it went.
boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_tws_feed(const tarnwick::ibkr::TwsSettings& settings,
                                                                        std::string symbol,
                                                                        tarnwick::rt::ShutdownReceiver shutdown,
                                                                        std::shared_ptr<tarnwick::FeedHealth> health);

}  // namespace tarnwick_gui
