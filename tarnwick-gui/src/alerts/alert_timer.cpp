#include "alerts/alert_timer.hpp"

#include "alerts/delivery.hpp"

namespace tarnwick_gui {

boost::asio::awaitable<void> alerts_background(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                               tarnwick::rt::Clock::duration period) {
    tarnwick::rt::Interval timer(period);
    for (;;) {
        co_await timer.tick();
        const auto now = AlertClock::now();
        state->alerts.engine.on_timer(now, state->shutdown_tx.has_value());
        deliver_if_fired(*app, state->alerts.engine, now);
    }
}

}  // namespace tarnwick_gui
