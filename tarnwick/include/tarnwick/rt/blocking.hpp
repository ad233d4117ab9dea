#pragma once

// Runs a blocking call (secret store, slow file I/O) on a thread of its own and waits for it
// without blocking the runtime thread, for at most `limit`. A call that overruns is abandoned:
// its thread finishes on its own and its result is discarded, so a hung service can never
// freeze the caller.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>

#include <tarnwick/rt/notify.hpp>

namespace tarnwick::rt {

template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> run_blocking(F fn, Clock::duration limit) {
    using R = std::invoke_result_t<F>;
    struct Shared {
        std::optional<R> value;
        std::exception_ptr error;
        bool done = false;
        Notify finished;
    };
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Shared>();
    std::thread([executor, shared, fn = std::move(fn)]() mutable {
        std::optional<R> value;
        std::exception_ptr error;
        try {
            value.emplace(fn());
        } catch (...) {
            error = std::current_exception();
        }
        asio::post(executor, [shared, value = std::move(value), error]() mutable {
            shared->value = std::move(value);
            shared->error = error;
            shared->done = true;
            shared->finished.notify_all();
        });
    }).detach();

    const auto deadline = Clock::now() + limit;
    while (!shared->done && Clock::now() < deadline) co_await wait_any_until(deadline, shared->finished);
    if (!shared->done) co_return std::nullopt;
    if (shared->error) std::rethrow_exception(shared->error);
    co_return std::move(shared->value);
}

}  // namespace tarnwick::rt
