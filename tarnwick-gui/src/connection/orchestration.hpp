#pragma once

// Starting and stopping a market-data connection: the one place that tears down the previous
// connection, resets the per-connection state, starts the transport chosen by the settings and
// one pump per feed channel.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/feed_health.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"

namespace tarnwick_gui {

/// The URL of the WebSocket relay with the API key appended as the query parameter "api_key".
std::string relay_url_with_key(const std::string& remote, const std::optional<std::string>& api_key);

/// Stops the previous connection and starts a new one for `symbol` (already normalised).
/// Fails only where the chosen transport cannot be started at all.
boost::asio::awaitable<tarnwick::Result<void>> connect_inner(std::shared_ptr<AppHandle> app,
                                                             std::shared_ptr<AppState> state, std::string symbol);

/// Marks the connection up, tells the page, retitles the window and starts the six pumps, and,
/// with a health record, the feed-health pump.
boost::asio::awaitable<void> finish_connect(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                            std::string symbol, std::string protocol,
                                            tarnwick::rt::ShutdownReceiver shutdown, tarnwick::FeedReceivers feeds,
                                            std::shared_ptr<tarnwick::FeedHealth> health = nullptr);

/// Signals shutdown, stops and awaits the pumps, resets the connection flags and the volume.
boost::asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state);

/// Stops the LULD pump on its own.
boost::asio::awaitable<void> stop_luld_task(std::shared_ptr<AppState> state);

}  // namespace tarnwick_gui
