#pragma once

// The outer loop both relay clients run around their connection attempts: one attempt, the
// disconnected line, a fixed wait that any change of the shutdown signal cuts short, again.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <boost/asio/awaitable.hpp>

#include <tarnwick/feed_health.hpp>
#include <tarnwick/rt/watch.hpp>

namespace tarnwick::relay_client {

/// How one attempt ended, as the loop around it needs to know.
enum class AttemptEnd {
    reconnect,          // log the disconnected line and wait before the next attempt
    reconnect_at_once,  // the attempt has already waited (or must not): try again now
    stop,               // the task ends
};

/// One relay client's loop: the word its log lines use for the transport ("WS", "QUIC") and the
/// wait between attempts (whole seconds, as the disconnected line states it).
struct ReconnectLoop {
    std::string_view transport;
    std::chrono::seconds delay;
    std::shared_ptr<spdlog::logger> log;
};

/// Runs `attempt` until it says stop or the shutdown signal stops the task (checked before every
/// attempt). The health record follows every attempt and wait, and is marked ended on the way out.
boost::asio::awaitable<void> keep_reconnecting(const ReconnectLoop& loop, const std::string& symbol,
                                               rt::ShutdownReceiver& shutdown, FeedHealth& health,
                                               std::function<boost::asio::awaitable<AttemptEnd>()> attempt);

/// True when the shutdown signal changed (or lost its sender) within `duration`. Any change ends
/// the wait, a lowered signal too.
boost::asio::awaitable<bool> shutdown_changed_within(rt::ShutdownReceiver& shutdown,
                                                     std::chrono::steady_clock::duration duration);

}  // namespace tarnwick::relay_client
