#pragma once

// The WebSocket relay client: one long-running task per market-data connection that keeps a
// WebSocket open to the relay for one symbol, subscribes to its Level-II data (and optionally
// its LULD bands), and feeds every decoded envelope into the six feed channels. It reconnects
// every 5 seconds after any loss until the shutdown signal turns true, and ends for good when a
// required channel (depth, trades, volume) has been closed by its consumer.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/feed_health.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt/watch.hpp>

namespace tarnwick::ws_client {

/// The parts of a "ws"/"wss" URL that the connection needs.
struct RelayUrl {
    bool tls = false;       // "wss"
    std::string host;       // without brackets for IPv6 literals
    std::string port;       // decimal; 80 or 443 when the URL gives none
    std::string authority;  // the Host header: host (bracketed for IPv6) and ":port" when given
    std::string target;     // path (at least "/") and "?query"; the fragment is not sent
};

/// Splits a relay URL. The error text never repeats the query (it carries the API key).
Result<RelayUrl> parse_relay_url(std::string_view url);

/// The URL up to, not including, the first "?": what log lines may show.
std::string url_without_query(std::string_view url);

/// Runs the client until shutdown or a closed required channel. Log target "tarnwick::ws_client".
/// `depth_active` is stored true while a subscribed connection streams and false once it ended.
/// `health`, when given, follows the connection: state, messages, gaps, reconnects.
boost::asio::awaitable<void> subscribe(std::string symbol, std::string url, rt::ShutdownReceiver shutdown,
                                       std::shared_ptr<std::atomic<bool>> depth_active, FeedSenders senders,
                                       bool l1_mode, bool luld_enabled, std::shared_ptr<FeedHealth> health = nullptr);

}  // namespace tarnwick::ws_client
