#pragma once

// Telling the trader: every firing becomes an "alert" event for the page's alert log and, unless
// alerts are muted, a desktop notification (with the rule's sound when it asks for one). Texts
// carry the symbol, the rule and numbers, nothing else.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "alerts/engine.hpp"
#include "alerts/rules.hpp"
#include "app/app_handle.hpp"
#include "connection/payloads.hpp"

namespace tarnwick_gui {

inline constexpr PageEvent alert_event{"alert"};

struct AlertMessage {
    std::string title;
    std::string body;
};

/// The symbol as notifications show it: letters, digits and a little punctuation only, so a
/// notification server that reads markup finds none.
std::string notification_symbol(std::string_view symbol);

/// Title and body for one firing of `rule` on `symbol`.
AlertMessage alert_message(const AlertRule& rule, const FiredAlert& fired, std::string_view symbol);

/// The "alert" event's payload: {"time_ms", "rule_id", "kind", "symbol", "rule", "value", "text",
/// "muted"}.
nlohmann::ordered_json alert_payload(const AlertRule& rule, const FiredAlert& fired, std::string_view symbol,
                                     std::int64_t time_ms, bool muted);

/// Hands every firing waiting in `engine` to the page and the desktop.
void deliver_alerts(AppHandle& app, AlertEngine& engine, AlertClock::time_point now);

/// What the pumps call after feeding the engine: nothing unless something fired.
inline void deliver_if_fired(AppHandle& app, AlertEngine& engine, AlertClock::time_point now) {
    if (engine.has_fired()) deliver_alerts(app, engine, now);
}

}  // namespace tarnwick_gui
