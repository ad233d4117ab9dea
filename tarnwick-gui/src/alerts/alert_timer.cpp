/*
 * Loops for as long as the coroutine runs, once per period: each tick gives the engine the current
 * time and whether a connection is wanted, then delivers anything that fired. Only cancellation
 * ends it.
 */
#include "alerts/alert_timer.hpp"

#include "alerts/delivery.hpp"

namespace tarnwick_gui {

boost::asio::awaitable<void> alerts_background(std::shared_ptr<AppHandle> app, std::shared_ptr<Alerts> alerts,
                                               std::function<bool()> connection_wanted,
                                               tarnwick::rt::Clock::duration period) {
    tarnwick::rt::Interval timer(period);
    for (;;) {
        co_await timer.tick();
        const auto now = AlertClock::now();
        alerts->engine.on_timer(now, connection_wanted());
        deliver_if_fired(*app, alerts->engine, now);
    }
}

}  // namespace tarnwick_gui
