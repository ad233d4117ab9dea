#pragma once

// Order-flow statistics over the emitted ladders: book pressure and its z-score, cumulative
// imbalance over the last 5, 20 and 100 emissions, and best-bid up/down moves.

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

class MetricsTracker {
public:
    MetricsTracker();

    /// Advances every statistic once; called once per depth emission with the ladders as emitted
    /// (already cut to the display depth) and the best bid of the whole bid side.
    MetricsSnapshot update(const std::vector<AggregatedLevel>& bids, const std::vector<AggregatedLevel>& asks,
                           std::optional<double> best_bid);

    // (private state: see metrics.cpp)
};

}  // namespace tarnwick
