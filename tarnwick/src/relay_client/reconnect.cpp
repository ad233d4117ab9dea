/*
 * Runs a relay client's connection attempts in a loop until an attempt says stop or shutdown is
 * requested, waiting a fixed delay between attempts. The wait ends early on any change of the
 * shutdown signal, and the feed health record is updated at each attempt and wait and marked ended
 * however the loop exits.
 */
#include "relay_client/reconnect.hpp"

#include <tarnwick/rt.hpp>

namespace tarnwick::relay_client {

namespace asio = boost::asio;

asio::awaitable<bool> shutdown_changed_within(rt::ShutdownReceiver& shutdown,
                                              std::chrono::steady_clock::duration duration) {
    // The deadline is fixed once, so wake-ups that are not a shutdown change do not stretch the
    // wait.
    const auto deadline = rt::Clock::now() + duration;
    while (!shutdown.changed_or_closed() && rt::Clock::now() < deadline)
        co_await rt::wait_any_until(deadline, shutdown.readiness());
    // Reports whether the signal changed, not whether time ran out.
    co_return shutdown.changed_or_closed();
}

asio::awaitable<void> keep_reconnecting(const ReconnectLoop& loop, const std::string& symbol,
                                        rt::ShutdownReceiver& shutdown, FeedHealth& health,
                                        std::function<asio::awaitable<AttemptEnd>()> attempt) {
    // Its destructor marks the feed ended on every way out of the coroutine, including an
    // exception from `attempt`.
    struct EndOnExit {
        FeedHealth& health;
        ~EndOnExit() { feed_health::note_ended(health); }
    } end_on_exit{health};
    for (;;) {
        if (shutdown.stop_requested()) {
            loop.log->info("L2 {} task: shutdown before connect for {}", loop.transport, symbol);
            co_return;
        }
        feed_health::note_attempt(health);
        const AttemptEnd end = co_await attempt();
        if (end == AttemptEnd::stop) co_return;
        // Skips the log line and the wait, but the shutdown check at the top still runs first.
        if (end == AttemptEnd::reconnect_at_once) continue;
        feed_health::note_reconnecting(health, loop.delay);
        loop.log->info("L2 {} disconnected for {}, reconnecting in {}s...", loop.transport, symbol, loop.delay.count());
        if (co_await shutdown_changed_within(shutdown, loop.delay)) co_return;
    }
}

}  // namespace tarnwick::relay_client
