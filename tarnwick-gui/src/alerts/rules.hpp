#pragma once

// Alert rules: what the trader asked to be told about. A rule is plain data; the engine keeps the
// state that decides when it fires. Rules arrive from the page (command arguments, camelCase
// keys) and from the alerts file (snake_case keys); both go through `rule_from_json`, so a rule
// the page could not add is also refused in the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tarnwick/result.hpp>

namespace tarnwick_gui {

enum class AlertKind : std::uint8_t {
    large_print,  // a print of at least `min_size` shares
    price_cross,  // the last trade, best bid or best ask crossing `price`
    luld_band,    // the price within `percent` % of the LULD band
    pressure_z,   // the book-pressure z-score beyond ±`z` for at least `seconds`
    feed_stale,   // no market data for more than `seconds`
};

enum class PriceSource : std::uint8_t { last, bid, ask };
enum class CrossDirection : std::uint8_t { up, down, either };

/// The most rules kept; more would make every trade cost more than a trader could read anyway.
inline constexpr std::size_t max_alert_rules = 100;

struct AlertRule {
    std::uint32_t id = 0;
    AlertKind kind = AlertKind::large_print;
    /// Normalised symbol; absent means every symbol.
    std::optional<std::string> symbol;
    bool enabled = true;
    std::int64_t min_size = 0;  // large_print
    double price = 0.0;         // price_cross
    PriceSource source = PriceSource::last;
    CrossDirection direction = CrossDirection::either;  // price_cross, pressure_z
    double percent = 0.0;                               // luld_band
    double z = 0.0;                                     // pressure_z
    double seconds = 0.0;                               // pressure_z (how long), feed_stale (how long)
    /// How far the value must move back before the rule can fire again: in price for
    /// price_cross, in percentage points for luld_band, in z units for pressure_z.
    double hysteresis = 0.0;
    /// Quiet time after a firing in which the rule does not fire again.
    double cooldown_seconds = 0.0;
    bool sound = false;

    bool operator==(const AlertRule&) const = default;
};

std::string_view kind_name(AlertKind kind);
std::optional<AlertKind> kind_from_name(std::string_view name);
std::string_view source_name(PriceSource source);
std::string_view direction_name(CrossDirection direction);

/// Which spelling of multi-word keys an object uses: the page's arguments or the file's.
enum class KeyStyle { camel, snake };

/// A rule from one JSON object. `id` is not read here. Absent optional fields take their
/// defaults (which may depend on the other fields); a key that is not a rule field, a value of
/// the wrong type or out of range, or a field the kind needs but lacks is an error whose text
/// names the field. With `strict_keys` unknown keys are errors too (the file); the page's
/// arguments may carry others ("id").
tarnwick::Result<AlertRule> rule_from_json(const nlohmann::json& object, KeyStyle style, bool strict_keys);

/// The rule as a JSON object with snake_case keys, only the fields its kind uses. The page gets
/// it as a command result; the file stores it.
nlohmann::ordered_json rule_to_json(const AlertRule& rule);

/// A short human description: "Print ≥ 10000", "Last crosses 190.00 up", ...
std::string describe_rule(const AlertRule& rule);

/// Prices as the page writes them: two decimals from 1 up, four below.
std::string format_price(double price);

/// A number in its shortest plain form ("%g"), for thresholds and durations.
std::string number_text(double x);

/// "Last", "Bid" or "Ask".
std::string source_label(PriceSource source);

}  // namespace tarnwick_gui
