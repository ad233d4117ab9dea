#pragma once

// Helpers for driving the WebSocket relay client from a coroutine test body while a relay runs
// on a thread of its own: start the client as a task, take channel items. Waiting for a condition
// is support/eventually.hpp.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include <tarnwick/l2_types.hpp>
#include <tarnwick/rt.hpp>
#include <tarnwick/ws/client.hpp>

namespace orlo_test {

struct WsClientRun {
    tarnwick::rt::ShutdownSender shutdown;
    tarnwick::FeedReceivers feeds;
    std::shared_ptr<std::atomic<bool>> depth_active = std::make_shared<std::atomic<bool>>(false);
    tarnwick::rt::Task task;
};

inline boost::asio::awaitable<WsClientRun> start_ws_client(std::string url, bool luld_enabled,
                                                           tarnwick::FeedCapacities capacities = {},
                                                           bool shutdown_first = false, std::string symbol = "AAPL",
                                                           bool l1_mode = false) {
    WsClientRun run;
    auto watch = tarnwick::rt::make_watch(shutdown_first);
    run.shutdown = std::move(watch.first);
    auto channels = tarnwick::make_feed_channels(capacities);
    run.feeds = std::move(channels.receivers);
    auto executor = co_await boost::asio::this_coro::executor;
    run.task = tarnwick::rt::Task::spawn(
        executor, tarnwick::ws_client::subscribe(std::move(symbol), std::move(url), std::move(watch.second),
                                                 run.depth_active, std::move(channels.senders), l1_mode, luld_enabled));
    co_return run;
}

/// The next item of `receiver`, or nothing when none arrives within `limit`.
template <class T>
boost::asio::awaitable<std::optional<T>> next_item(tarnwick::rt::Receiver<T>& receiver,
                                                   std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = tarnwick::rt::Clock::now() + limit;
    while (!receiver.ready() && tarnwick::rt::Clock::now() < deadline) {
        co_await tarnwick::rt::wait_any_until(deadline, receiver.readiness());
    }
    co_return receiver.try_receive();
}

}  // namespace orlo_test
