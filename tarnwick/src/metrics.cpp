/*
 * Derives order-book pressure, imbalance and tick-direction figures from each book update in
 * MetricsTracker::update. Sizes are summed with saturation, and pressure is kept in a 20-value
 * history for a z-score. Imbalance feeds three running sums over the last 5, 20 and 100 updates,
 * and best-bid moves fill a 20-move window of up and down ticks. State persists between calls, so
 * each snapshot depends on earlier updates.
 */
#include <tarnwick/metrics.hpp>

#include <cmath>

#include "book_sizes.hpp"

namespace tarnwick {
namespace {

constexpr std::size_t pressure_window = 20;
constexpr std::size_t tick_window = 20;
constexpr std::size_t min_history_for_z = 5;
constexpr double flat_std_dev = 1e-9;
// Best-bid changes within this distance are not moves (float noise of the feed's prices).
constexpr double tick_threshold = 0.00001;

std::int64_t ladder_total(const std::vector<AggregatedLevel>& ladder) {
    std::int64_t total = 0;
    for (const auto& level : ladder) total = book::add_sizes(total, level.total_size);
    return total;
}

// z-score of the newest value against the whole history (population standard deviation).
std::optional<double> z_score(const RollingWindow<double>& history, double value) {
    const std::size_t n = history.size();
    // Fewer than five values give no score, and an almost flat history scores 0 rather than
    // dividing by a near-zero spread.
    if (n < min_history_for_z) return std::nullopt;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += history[i];
    const double mean = sum / double(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) squares += (history[i] - mean) * (history[i] - mean);
    const double std_dev = std::sqrt(squares / double(n));
    if (std_dev > flat_std_dev) return (value - mean) / std_dev;
    return 0.0;
}

}  // namespace

void push_window(RollingWindow<double>& queue, double& sum, std::size_t window, double value) {
    queue.push_back(value);
    sum += value;
    // Keeps sum equal to the total the queue holds; with window 5, the sixth value pushes out the
    // first, and that amount is subtracted.
    if (queue.size() > window) sum -= queue.pop_front();
}

MetricsTracker::MetricsTracker() = default;

MetricsSnapshot MetricsTracker::update(const std::vector<AggregatedLevel>& bids,
                                       const std::vector<AggregatedLevel>& asks, std::optional<double> best_bid) {
    MetricsSnapshot snapshot;

    const std::int64_t bid_total = ladder_total(bids);
    const std::int64_t ask_total = ladder_total(asks);

    // Bids 300 and asks 100 give 3.0; an ask total of zero or less gives a neutral 1.0.
    snapshot.pressure = ask_total > 0 ? double(bid_total) / double(ask_total) : 1.0;
    pressure_history_.push_back(snapshot.pressure);
    if (pressure_history_.size() > pressure_window) pressure_history_.pop_front();
    // The new pressure is already in the history it is scored against.
    snapshot.pressure_z = z_score(pressure_history_, snapshot.pressure);

    // A combined size of zero or less adds nothing to the imbalance windows; bids 300 and asks 100
    // give (300-100)/400 = 0.5.
    if (book::add_sizes(bid_total, ask_total) > 0) {
        // Each total converted first, so that the difference cannot overflow.
        const double imbalance = (double(bid_total) - double(ask_total)) / (double(bid_total) + double(ask_total));
        push_window(imbalance_5_, cum_5_, 5, imbalance);
        push_window(imbalance_20_, cum_20_, 20, imbalance);
        push_window(imbalance_100_, cum_100_, 100, imbalance);
    }

    if (best_bid) {
        const double bid = *best_bid;
        if (last_bid_) {
            std::int8_t move = 0;
            if (bid > *last_bid_ + tick_threshold)
                move = 1;
            else if (bid < *last_bid_ - tick_threshold)
                move = -1;
            if (move != 0) {
                tick_moves_.push_back(move);
                if (tick_moves_.size() > tick_window) tick_moves_.pop_front();
            }
        }
        // Updated on every best bid, move or not; the first bid only seeds the comparison.
        last_bid_ = bid;
    }

    for (std::size_t i = 0; i < tick_moves_.size(); ++i) {
        if (tick_moves_[i] > 0)
            ++snapshot.upticks;
        else if (tick_moves_[i] < 0)
            ++snapshot.downticks;
    }
    // These are running sums of up to 100, 20 and 5 imbalances, not means.
    snapshot.cum_100 = cum_100_;
    snapshot.cum_20 = cum_20_;
    snapshot.cum_5 = cum_5_;
    return snapshot;
}

}  // namespace tarnwick
