#pragma once

// Smooth pacing of the depth stream: a token bucket refilled at the configured rate. At low rates
// it wakes once per update; at high rates it wakes at most once a millisecond and sends the
// accumulated batch. The bucket holds at most 50 ms of updates, so a client that stalls gets its
// stream resumed at the normal rate rather than a burst of everything it missed.

#include <algorithm>
#include <chrono>
#include <limits>

namespace relay_sim {

struct Pacer {
    using Clock = std::chrono::steady_clock;
    double rate = 0.0;  // updates per second; 0 = unlimited
    double budget = 0.0;
    Clock::time_point last{};
};

namespace pacer {

inline constexpr std::chrono::milliseconds min_wait{1};
inline constexpr double max_burst_seconds = 0.05;

inline Pacer make(double rate, Pacer::Clock::time_point now) { return Pacer{rate, rate > 0 ? 1.0 : 0.0, now}; }

inline void refill(Pacer& p, Pacer::Clock::time_point now) {
    if (p.rate <= 0) return;
    const double elapsed = std::chrono::duration<double>(now - p.last).count();
    p.last = now;
    p.budget = std::min(p.budget + elapsed * p.rate, std::max(1.0, p.rate * max_burst_seconds));
}

inline bool ready(const Pacer& p) { return p.rate <= 0 || p.budget >= 1.0; }

inline void spend(Pacer& p) {
    if (p.rate > 0) p.budget -= 1.0;
}

/// When the next update may go, given that `ready` is false now.
inline Pacer::Clock::time_point next_ready(const Pacer& p, Pacer::Clock::time_point now) {
    const double seconds = (1.0 - p.budget) / p.rate;
    const auto wait = std::chrono::duration_cast<Pacer::Clock::duration>(std::chrono::duration<double>(seconds));
    // Above 1000 updates a second, batch per millisecond instead of waking for every update.
    return now + (p.rate > 1000.0 ? std::max<Pacer::Clock::duration>(wait, min_wait) : wait);
}

/// How many updates make one batch: above 1000 updates a second, a millisecond's worth, so that
/// a writer wakes and writes at most about a thousand times a second whatever the rate.
inline double batch_size(const Pacer& p) {
    return p.rate > 1000.0 ? p.rate * std::chrono::duration<double>(min_wait).count() : 1.0;
}

/// A whole batch may go now.
inline bool batch_due(const Pacer& p) { return p.rate <= 0 || p.budget >= batch_size(p); }

/// When the next batch may go, given that `batch_due` is false now.
inline Pacer::Clock::time_point batch_due_at(const Pacer& p, Pacer::Clock::time_point now) {
    const double seconds = (batch_size(p) - p.budget) / p.rate;
    return now + std::chrono::duration_cast<Pacer::Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace pacer
}  // namespace relay_sim
