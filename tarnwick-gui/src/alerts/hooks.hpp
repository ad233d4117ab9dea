#pragma once

// The one-line calls by which the pumps feed the alert engine and hand on what fired.

#include <cstdint>

#include <tarnwick/luld.hpp>

#include "alerts/alerts_file.hpp"
#include "alerts/delivery.hpp"
#include "app/app_handle.hpp"
#include "connection/payloads.hpp"

namespace tarnwick_gui {

/// After a depth emission: the top of book and the z-score the page was just sent.
inline void alerts_on_depth(AppHandle& app, Alerts& alerts, const DepthUpdatePayload& payload) {
    const auto now = AlertClock::now();
    alerts.engine.on_depth(payload.best_bid, payload.best_ask, payload.pressure_z, now);
    deliver_if_fired(app, alerts.engine, now);
}

inline void alerts_on_trade(AppHandle& app, Alerts& alerts, double price, std::int64_t size) {
    const auto now = AlertClock::now();
    alerts.engine.on_trade(price, size, now);
    deliver_if_fired(app, alerts.engine, now);
}

inline void alerts_on_luld(AppHandle& app, Alerts& alerts, const tarnwick::LuldUpdate& band) {
    const auto now = AlertClock::now();
    alerts.engine.on_luld(band.limit_up, band.limit_down, now);
    deliver_if_fired(app, alerts.engine, now);
}

}  // namespace tarnwick_gui
