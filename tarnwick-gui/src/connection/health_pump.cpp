/*
 * Turns a transport's shared health record into a periodic "feed-health" event.
 * feed_health_payload reads each atomic field once with relaxed order and derives the rate,
 * message age and staleness from them. feed_health_background calls it on each tick and carries
 * the message count from one report to the next for the rate.
 */
#include "connection/health_pump.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick_gui {

namespace rt = tarnwick::rt;

FeedHealthPayload feed_health_payload(const tarnwick::FeedHealth& health, const std::string& transport,
                                      std::int64_t now_ns, std::uint64_t previous_messages,
                                      std::chrono::milliseconds stale_after) {
    constexpr auto relaxed = std::memory_order_relaxed;
    constexpr std::int64_t ns_per_ms = 1000000;
    FeedHealthPayload out;
    out.transport = transport;
    const auto state = health.state.load(relaxed);
    out.state = tarnwick::feed_state_name(state);
    // A retry countdown is given only while reconnecting and only when a next attempt time is set;
    // e.g. an attempt 2,499,999 ns away truncates to 2 ms, and one already past clamps to 0.
    if (state == tarnwick::FeedState::reconnecting) {
        if (const auto next = health.next_attempt_ns.load(relaxed); next != 0) {
            out.next_attempt_ms = std::max<std::int64_t>(0, (next - now_ns) / ns_per_ms);
        }
    }
    out.messages = health.messages.load(relaxed);
    // The rate is the count since the previous report, e.g. 180 after 120 gives 60; a count below
    // the previous one gives the raw count rather than wrapping the unsigned subtraction.
    out.messages_per_second = out.messages >= previous_messages ? out.messages - previous_messages : out.messages;
    const auto last = health.last_message_ns.load(relaxed);
    // A message stamped after `now_ns` was read (by a transport on another thread) is age 0.
    const std::int64_t since = last != 0 ? last : health.started_ns.load(relaxed);
    const std::int64_t age_ms = std::max<std::int64_t>(0, (now_ns - since) / ns_per_ms);
    // With no message yet, the age runs from the record's start time; that age feeds staleness but
    // is not reported as a message age.
    if (last != 0) out.last_message_age_ms = age_ms;
    out.gaps = health.gaps.load(relaxed);
    out.missed = health.missed.load(relaxed);
    out.reconnects = health.reconnects.load(relaxed);
    // Strictly greater: with the default 5000 ms, an age of 5000 is fresh and 5001 is stale.
    out.stale = state != tarnwick::FeedState::ended && age_ms > stale_after.count();
    if (const auto notice = health.gateway_notice.load(relaxed); notice != 0) out.gateway_notice = notice;
    return out;
}

boost::asio::awaitable<void> feed_health_background(std::shared_ptr<AppHandle> app,
                                                    std::shared_ptr<tarnwick::FeedHealth> health, std::string transport,
                                                    rt::ShutdownReceiver shutdown, FeedHealthPumpOptions options) {
    rt::Interval tick(options.period);
    // Zero at start, so the first report's rate is the whole message count so far.
    std::uint64_t previous = 0;
    for (;;) {
        if (shutdown.has_changed() || shutdown.sender_closed()) {
            // A sender gone without raising the signal can never raise it: treat it as shutdown.
            if (shutdown.borrow_and_update() || shutdown.sender_closed()) co_return;
            continue;
        }
        if (tick.ready()) {
            tick.consume();
            const auto payload =
                feed_health_payload(*health, transport, tarnwick::steady_now_ns(), previous, options.stale_after);
            previous = payload.messages;
            emit_quietly(*app, feed_health_event, Json(payload));
            continue;
        }
        co_await rt::wait_any_until(tick.deadline(), shutdown.readiness());
    }
}

}  // namespace tarnwick_gui
