/*
 * Turns fired alerts into text and delivers them. deliver_alerts drains the engine's queue in
 * order. For each firing whose rule still exists, it builds a title and body with alert_message,
 * logs them, emits the page event built by alert_payload and, unless alerts are muted, sends a
 * desktop notification. The mute state and the wall-clock timestamp are read once per drain and
 * shared by all its firings.
 */
#include "alerts/delivery.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include <tarnwick/log.hpp>

#include "connection/payloads.hpp"

namespace tarnwick_gui {
namespace {

// Rounds to the nearest whole number: 1500.6 becomes "1501".
std::string whole(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", x);
    return buf;
}

// With `sign`, positive values get a plus: fixed(1.234, 2, true) is "+1.23".
std::string fixed(double x, int decimals, bool sign = false) {
    char buf[48];
    std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, x);
    return buf;
}

}  // namespace

// Keeps only the listed characters, drops the rest without replacement and stops after 16 kept
// characters; "<b>AAPL</b>" becomes "bAAPL/b", and a symbol with nothing left becomes "?".
std::string notification_symbol(std::string_view symbol) {
    std::string out;
    for (const char c : symbol) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '/' || c == '^' || c == '=' || c == '_' || c == ':' || c == '!' || c == '#';
        if (ok) out.push_back(c);
        if (out.size() == 16) break;
    }
    return out.empty() ? std::string("?") : out;
}

AlertMessage alert_message(const AlertRule& rule, const FiredAlert& fired, std::string_view symbol) {
    const std::string sym = notification_symbol(symbol);
    switch (rule.kind) {
        case AlertKind::large_print:
            // For large prints, value is the trade size and reference is the trade price.
            return {sym + ": large print", whole(fired.value) + " shares at " + format_price(fired.reference)};
        case AlertKind::price_cross: {
            // A positive side is the upward crossing that the engine fires as +1.
            const std::string way = fired.side > 0 ? "up" : "down";
            return {sym + ": " + source_label(rule.source) + " crossed " + format_price(fired.reference) + " " + way,
                    source_label(rule.source) + " " + format_price(fired.value) + " crossed " +
                        format_price(fired.reference) + " going " + way};
        }
        case AlertKind::luld_band: {
            const std::string which = fired.side > 0 ? "upper" : "lower";
            return {sym + ": near the LULD " + which + " limit",
                    fixed(fired.value, 2) + "% from the " + which + " limit " + format_price(fired.reference)};
        }
        case AlertKind::pressure_z:
            // Value is the z-score and the side's sign picks "+" or "-" before the rule's
            // threshold.
            return {sym + ": book pressure z-score " + fixed(fired.value, 2, true),
                    "Z-score " + fixed(fired.value, 2, true) + " beyond " + (fired.side > 0 ? "+" : "-") +
                        number_text(rule.z) + " for " + number_text(rule.seconds) + " s"};
        case AlertKind::feed_stale:
            // The silence is floored first, so 12.9 s reads "12 s".
            return {sym + ": feed stale", "No market data for " + whole(std::floor(fired.value)) + " s"};
    }
    // Reached only for a kind outside the named cases: the title is just the symbol and the body
    // is empty.
    return {sym, {}};
}

nlohmann::ordered_json alert_payload(const AlertRule& rule, const FiredAlert& fired, std::string_view symbol,
                                     std::int64_t time_ms, bool muted) {
    const AlertMessage message = alert_message(rule, fired, symbol);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["time_ms"] = time_ms;
    out["rule_id"] = fired.rule_id;
    out["kind"] = kind_name(rule.kind);
    out["symbol"] = std::string(symbol);
    out["rule"] = describe_rule(rule);
    out["value"] = number_or_null(fired.value);
    // Only the body goes into "text"; the title is not part of the payload.
    out["text"] = message.body;
    out["muted"] = muted;
    return out;
}

void deliver_alerts(AppHandle& app, AlertEngine& engine, AlertClock::time_point now) {
    // Read once, so every firing in this drain shares the same mute state and time_ms.
    const bool muted = engine.muted(now);
    const auto time_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    while (auto fired = engine.take_fired()) {
        const AlertRule* rule = engine.find(fired->rule_id);
        // The rule can be deleted between firing and delivery; such firings are discarded.
        if (!rule) continue;
        const AlertMessage message = alert_message(*rule, *fired, engine.symbol());
        tarnwick::log::get("tarnwick_gui")->info("Alert {}: {}", message.title, message.body);
        // The event is sent even while muted, with the muted flag, so the page's log stays
        // complete.
        emit_quietly(app, alert_event, alert_payload(*rule, *fired, engine.symbol(), time_ms, muted));
        if (muted) continue;
        try {
            // The id comes from the rule id, so every firing of one rule carries the same
            // notification id.
            app.notify(DesktopNotification{.id = "alert-" + std::to_string(rule->id),
                                           .title = message.title,
                                           .body = message.body,
                                           .sound = rule->sound});
        } catch (const std::exception&) {
            // The page still has the alert; a notification that cannot be handed on is dropped.
        }
    }
}

}  // namespace tarnwick_gui
