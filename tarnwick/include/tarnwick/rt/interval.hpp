#pragma once

// A periodic tick whose first tick is due at once and whose missed ticks are skipped: when the
// owner falls behind, the next tick moves to the first point of the period grid after now.

#include <tarnwick/rt/notify.hpp>

namespace tarnwick::rt {

class Interval {
public:
    explicit Interval(Clock::duration period, Clock::time_point start = Clock::now()) : period_(period), next_(start) {}

    bool ready(Clock::time_point now = Clock::now()) const noexcept { return now >= next_; }
    Clock::time_point deadline() const noexcept { return next_; }
    Clock::duration period() const noexcept { return period_; }

    /// Takes the due tick and schedules the next one on the grid.
    void consume(Clock::time_point now = Clock::now()) noexcept {
        next_ += period_;
        if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
    }

    /// Waits for the next tick and takes it.
    asio::awaitable<void> tick() {
        while (!ready()) co_await wait_any_until(next_);
        consume();
    }

private:
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace tarnwick::rt
