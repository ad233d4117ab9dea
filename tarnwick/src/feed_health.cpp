/*
 * Names feed states, reads the monotonic clocks in nanoseconds, and records connection events in a
 * shared FeedHealth. Each note_ function stores atomic fields with relaxed ordering, so a reader
 * sees each field's latest value but no ordering between fields. next_attempt_ns holds a
 * steady-clock time, and 0 means no attempt is pending.
 */
#include <tarnwick/feed_health.hpp>

#include <ctime>

namespace tarnwick {

const char* feed_state_name(FeedState state) noexcept {
    switch (state) {
        case FeedState::connecting: return "connecting";
        case FeedState::live: return "live";
        case FeedState::reconnecting: return "reconnecting";
        case FeedState::ended: return "ended";
    }
    // Reached only for a value outside the listed enumerators.
    return "ended";
}

namespace {

std::int64_t read_clock(clockid_t clock) noexcept {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    // For example, 3 s and 250 ns give 3000000250.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// libstdc++'s steady_clock is CLOCK_MONOTONIC; the coarse variant shares its origin.
std::int64_t coarse_now_ns() noexcept { return read_clock(CLOCK_MONOTONIC_COARSE); }
std::int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace feed_health {

void note_live(FeedHealth& health) noexcept {
    // Only a second or later arrival at live counts as a reconnect; the first connection just sets
    // was_live.
    if (health.was_live.load(std::memory_order_relaxed)) bump(health.reconnects);
    health.was_live.store(true, std::memory_order_relaxed);
    health.next_attempt_ns.store(0, std::memory_order_relaxed);
    health.state.store(FeedState::live, std::memory_order_relaxed);
}

void note_reconnecting(FeedHealth& health, std::chrono::nanoseconds delay) noexcept {
    // A 2 s delay stores the current steady time plus 2000000000.
    health.next_attempt_ns.store(steady_now_ns() + delay.count(), std::memory_order_relaxed);
    health.state.store(FeedState::reconnecting, std::memory_order_relaxed);
}

void note_attempt(FeedHealth& health) noexcept {
    const auto state = health.state.load(std::memory_order_relaxed);
    // Connecting and ended are left as they are; from live or reconnecting, the attempt is stamped
    // as happening now.
    if (state == FeedState::reconnecting || state == FeedState::live) {
        health.next_attempt_ns.store(steady_now_ns(), std::memory_order_relaxed);
        health.state.store(FeedState::reconnecting, std::memory_order_relaxed);
    }
}

void note_ended(FeedHealth& health) noexcept {
    health.next_attempt_ns.store(0, std::memory_order_relaxed);
    health.state.store(FeedState::ended, std::memory_order_relaxed);
}

// Codes other than the three below leave the health unchanged. A restore goes through note_live,
// so it also counts a reconnect once the feed has been live.
void note_gateway_notice(FeedHealth& health, std::int32_t code) noexcept {
    switch (code) {
        case 1100:  // connectivity between the gateway and the exchange servers lost
            health.gateway_notice.store(code, std::memory_order_relaxed);
            health.next_attempt_ns.store(0, std::memory_order_relaxed);
            health.state.store(FeedState::reconnecting, std::memory_order_relaxed);
            break;
        case 1101:  // restored, market data lost
        case 1102:  // restored, market data kept
            health.gateway_notice.store(code, std::memory_order_relaxed);
            note_live(health);
            break;
        default: break;
    }
}

}  // namespace feed_health
}  // namespace tarnwick
