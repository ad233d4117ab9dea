#pragma once

// Wake-up points for the single-threaded runtime.
//
// Everything in rt/ runs on one io_context thread. A waiter parks a timer (expiring at its
// deadline, or never) in every Notify it waits on; a notification cancels that timer. Waking is
// never consuming: the woken coroutine re-examines its sources itself, which is what makes the
// priority select of the pumps loss-free.

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarnwick::rt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class Notify {
public:
    struct Waiter {
        asio::steady_timer* timer;
        bool notified = false;  // its timer is already cancelled; a producer notifying per item
                                // must not pay for a cancel each time
    };

    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_all() noexcept {
        for (Waiter* w : waiters_) {
            if (w->notified) continue;
            w->notified = true;
            w->timer->cancel();
        }
    }

    bool has_waiters() const noexcept { return !waiters_.empty(); }

    void add(Waiter* w) { waiters_.push_back(w); }
    void remove(Waiter* w) noexcept {
        auto it = std::find(waiters_.begin(), waiters_.end(), w);
        if (it != waiters_.end()) waiters_.erase(it);
    }

private:
    std::vector<Waiter*> waiters_;
};

/// Throws operation_aborted when the current coroutine's task has been aborted. Called after
/// every wake-up, because a cancelled wait and a notification look alike to the timer.
inline asio::awaitable<void> throw_if_aborted() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

namespace detail {

template <std::size_t N>
asio::awaitable<void> wait_on(std::array<Notify*, N> sources, std::optional<Clock::time_point> deadline) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline.value_or(Clock::time_point::max()));
    Notify::Waiter waiter{&timer};
    for (Notify* n : sources) n->add(&waiter);
    struct Unregister {
        std::array<Notify*, N>& sources;
        Notify::Waiter* waiter;
        ~Unregister() {
            for (Notify* n : sources) n->remove(waiter);
        }
    } unregister{sources, &waiter};

    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await throw_if_aborted();
}

}  // namespace detail

/// Suspends until one of `sources` is notified. Says nothing about which: the caller re-examines
/// its sources in its own order. Ends with operation_aborted when the task is aborted.
template <class... Sources>
asio::awaitable<void> wait_any(Sources&... sources) {
    return detail::wait_on(std::array<Notify*, sizeof...(Sources)>{&sources...}, std::nullopt);
}

/// As `wait_any`, and also wakes at `deadline`.
template <class... Sources>
asio::awaitable<void> wait_any_until(Clock::time_point deadline, Sources&... sources) {
    return detail::wait_on(std::array<Notify*, sizeof...(Sources)>{&sources...}, deadline);
}

/// Plain sleep; aborts like every other wait.
inline asio::awaitable<void> sleep_for(Clock::duration d) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tarnwick::rt
