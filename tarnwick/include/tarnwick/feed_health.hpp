#pragma once

// How one market-data connection is doing, as its transport sees it: one record per connection,
// written by the transport (and, on the TWS path, by the gateway client) and read once a second
// by the health pump. Counters and timestamps only. Each field has one writer; the fields are
// relaxed atomics so that a reader never sees a torn value, and a counter goes up with a plain
// load and store (no read-modify-write on the hot path).

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarnwick {

enum class FeedState : std::uint8_t { connecting, live, reconnecting, ended };

/// The page's name of a state: "connecting", "live", "reconnecting", "ended".
const char* feed_state_name(FeedState state) noexcept;

/// Nanoseconds on the steady clock, read cheaply: the coarse monotonic clock (a few ms of
/// resolution, same origin as std::chrono::steady_clock). For stamping every market message.
std::int64_t coarse_now_ns() noexcept;
/// The same clock at full resolution.
std::int64_t steady_now_ns() noexcept;

struct FeedHealth {
    std::atomic<FeedState> state{FeedState::connecting};
    /// While reconnecting: when the next attempt starts (steady ns); 0 when unknown.
    std::atomic<std::int64_t> next_attempt_ns{0};
    /// When the record was made (steady ns): staleness counts from here until a message arrives.
    std::atomic<std::int64_t> started_ns{steady_now_ns()};
    std::atomic<std::uint64_t> messages{0};
    /// When the last market message arrived (steady ns); 0 when none has.
    std::atomic<std::int64_t> last_message_ns{0};
    std::atomic<std::uint64_t> gaps{0};
    std::atomic<std::uint64_t> missed{0};
    std::atomic<std::uint64_t> reconnects{0};
    /// TWS path: the last connectivity notice of the gateway (1100, 1101, 1102); 0 when none.
    std::atomic<std::int32_t> gateway_notice{0};
    /// Set by the transport once it has been live: a later live state is a reconnect.
    std::atomic<bool> was_live{false};
};

namespace feed_health {

template <class T>
inline void bump(std::atomic<T>& counter, T by = 1) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

/// One market message, stamped with `now_ns` (coarse_now_ns() unless the caller has a time).
inline void note_message(FeedHealth& health, std::int64_t now_ns) noexcept {
    bump(health.messages);
    health.last_message_ns.store(now_ns, std::memory_order_relaxed);
}

/// A sequence gap of `missed` messages (nothing when 0).
inline void note_gap(FeedHealth& health, std::uint64_t missed) noexcept {
    if (missed == 0) return;
    bump(health.gaps);
    bump(health.missed, missed);
}

/// The transport is subscribed and streaming; counts a reconnect when it had been live before.
void note_live(FeedHealth& health) noexcept;
/// The connection was lost (or an attempt failed); the next attempt starts after `delay`.
void note_reconnecting(FeedHealth& health, std::chrono::nanoseconds delay) noexcept;
/// An attempt is starting: "connecting" before the first success, "reconnecting" (attempt now)
/// after a loss.
void note_attempt(FeedHealth& health) noexcept;
void note_ended(FeedHealth& health) noexcept;
/// A gateway connectivity notice (1100 lost, 1101 / 1102 restored); other codes are ignored.
void note_gateway_notice(FeedHealth& health, std::int32_t code) noexcept;

}  // namespace feed_health
}  // namespace tarnwick
