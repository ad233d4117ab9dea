#pragma once

// Drives a coroutine to completion on a private io_context from a test body.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace orlo_test {

namespace asio = boost::asio;

/// Runs `body` on `context` until it finishes (or `limit` passes, which throws).
template <class T>
T run_until_complete(asio::io_context& context, asio::awaitable<T> body,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(context, std::move(body), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
        done = true;
    });
    context.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) context.run_one_for(std::chrono::milliseconds(20));
    if (!done) throw std::runtime_error("coroutine did not finish in time");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run_until_complete(asio::io_context& context, asio::awaitable<void> body,
                               std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    auto wrapped = [](asio::awaitable<void> b) -> asio::awaitable<bool> {
        co_await std::move(b);
        co_return true;
    };
    run_until_complete<bool>(context, wrapped(std::move(body)), limit);
}

}  // namespace orlo_test

/// ASSERT_* cannot be used inside a coroutine (it expands to `return`); these end the coroutine.
#define CO_ASSERT_TRUE(cond)                             \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "Assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (false)
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))
