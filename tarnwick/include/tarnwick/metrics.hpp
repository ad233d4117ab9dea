#pragma once

// Order-flow statistics over the emitted ladders: book pressure and its z-score, cumulative
// imbalance over the last 5, 20 and 100 emissions, and best-bid up/down moves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <tarnwick/book.hpp>

namespace tarnwick {

struct MetricsSnapshot {
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cum_100 = 0.0;
    double cum_20 = 0.0;
    double cum_5 = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
};

/// First-in first-out queue of fixed capacity whose storage is allocated once, at creation. A push
/// onto a full queue drops the oldest element to make room, so it never grows.
template <class T>
class RollingWindow {
public:
    explicit RollingWindow(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return slots_.size(); }
    /// The i-th element, oldest first.
    const T& operator[](std::size_t i) const noexcept { return slots_[wrap(head_ + i)]; }

    void push_back(T value) noexcept {
        if (size_ == slots_.size()) pop_front();
        slots_[wrap(head_ + size_)] = value;
        ++size_;
    }
    T pop_front() noexcept {
        T value = slots_[head_];
        head_ = wrap(head_ + 1);
        --size_;
        return value;
    }

private:
    std::size_t wrap(std::size_t i) const noexcept { return i >= slots_.size() ? i - slots_.size() : i; }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

/// Appends `value` to `queue` and adds it to `sum`; once the queue holds more than `window`
/// values, drops the oldest and subtracts it. The sum is kept incrementally, never recomputed.
void push_window(RollingWindow<double>& queue, double& sum, std::size_t window, double value);

class MetricsTracker {
public:
    MetricsTracker();

    /// Advances every statistic once; called once per depth emission with the ladders as emitted
    /// (already cut to the display depth) and the best bid of the whole bid side.
    MetricsSnapshot update(const std::vector<AggregatedLevel>& bids, const std::vector<AggregatedLevel>& asks,
                           std::optional<double> best_bid);

private:
    std::optional<double> last_bid_;
    RollingWindow<double> pressure_history_{21};
    RollingWindow<double> imbalance_5_{6};
    RollingWindow<double> imbalance_20_{21};
    RollingWindow<double> imbalance_100_{101};
    RollingWindow<std::int8_t> tick_moves_{21};
    double cum_5_ = 0.0;
    double cum_20_ = 0.0;
    double cum_100_ = 0.0;
};

}  // namespace tarnwick
