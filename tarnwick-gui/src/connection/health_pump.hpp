#pragma once

// The feed-health pump: once a second, while a connection exists, reads the connection's health
// record and emits "feed-health" so that the page can show how fresh the data is.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/feed_health.hpp>
#include <tarnwick/rt.hpp>

#include "app/app_handle.hpp"
#include "connection/payloads.hpp"

namespace tarnwick_gui {

struct FeedHealthPumpOptions {
    std::chrono::milliseconds period{1000};
    /// No market message for longer than this (while not ended) is stale.
    std::chrono::milliseconds stale_after{5000};
};

/// The payload for the record at `now_ns` (steady ns); `previous_messages` is the count of the
/// last report, for the rate.
FeedHealthPayload feed_health_payload(const tarnwick::FeedHealth& health, const std::string& transport,
                                      std::int64_t now_ns, std::uint64_t previous_messages,
                                      std::chrono::milliseconds stale_after);

/// Emits "feed-health" at once and then every period until the shutdown signal reads true (or
/// its sender is gone), or the task is aborted.
boost::asio::awaitable<void> feed_health_background(std::shared_ptr<AppHandle> app,
                                                    std::shared_ptr<tarnwick::FeedHealth> health, std::string transport,
                                                    tarnwick::rt::ShutdownReceiver shutdown,
                                                    FeedHealthPumpOptions options);

}  // namespace tarnwick_gui
