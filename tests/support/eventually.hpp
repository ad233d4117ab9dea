#pragma once

// Waiting in a test for something that other tasks make true.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/rt/notify.hpp>

namespace orlo_test {

/// Polls `condition` on the current executor every `poll` until it holds (true) or `limit`
/// passes (false). Other tasks on the same executor, servers included, run between the polls.
template <class Condition>
boost::asio::awaitable<bool> eventually(Condition condition,
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(8000),
                                        std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await tarnwick::rt::sleep_for(poll);
    }
    co_return true;
}

}  // namespace orlo_test
