/*
 * Turns JSON rule objects into AlertRule values, turns rules back into JSON, and renders them as
 * short labels. rule_from_json reads and resolves the kind first, then checks every key in the
 * object against the field table (in the object's spelling) and against that kind. After that it
 * reads the common fields, then the kind's own fields, filling defaults that may depend on other
 * fields, and finally the cool-down. rule_to_json writes only the snake_case keys of the rule's
 * kind. The name tables and switches map each enum to its text both ways.
 */
#include "alerts/rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "commands/commands.hpp"

namespace tarnwick_gui {
namespace {

using tarnwick::Error;
using JsonValue = nlohmann::json;

// The order must match AlertKind, since kind_name indexes this array by the enum value and
// kind_from_name casts the found index back to the enum.
constexpr std::array<std::string_view, 5> kind_names = {"large-print", "price-cross", "luld-band", "pressure-z",
                                                        "feed-stale"};

/// A field of the rule record: its two spellings and the kinds it applies to (empty: all).
struct Field {
    std::string_view camel;
    std::string_view snake;
    // An empty list means the field applies to every kind (see applies below).
    std::initializer_list<AlertKind> kinds;
};

// Every key rule_from_json accepts; a key missing here counts as unknown, which is an error with
// strict keys and skipped otherwise.
const std::array<Field, 13> fields = {{
    {"kind", "kind", {}},
    {"symbol", "symbol", {}},
    {"enabled", "enabled", {}},
    {"minSize", "min_size", {AlertKind::large_print}},
    {"price", "price", {AlertKind::price_cross}},
    {"source", "source", {AlertKind::price_cross}},
    {"direction", "direction", {AlertKind::price_cross, AlertKind::pressure_z}},
    {"percent", "percent", {AlertKind::luld_band}},
    {"z", "z", {AlertKind::pressure_z}},
    {"seconds", "seconds", {AlertKind::pressure_z, AlertKind::feed_stale}},
    {"hysteresis", "hysteresis", {AlertKind::price_cross, AlertKind::luld_band, AlertKind::pressure_z}},
    {"cooldownSeconds", "cooldown_seconds", {}},
    {"sound", "sound", {}},
}};

// Compares only the spelling of the given style, so find_field("minSize", snake) and
// find_field("min_size", camel) both return null.
const Field* find_field(std::string_view key, KeyStyle style) {
    for (const Field& f : fields)
        if ((style == KeyStyle::camel ? f.camel : f.snake) == key) return &f;
    return nullptr;
}

// Example: "seconds" lists pressure_z and feed_stale, so it applies to those and is refused on a
// price_cross rule, while "symbol" with its empty list applies to all.
bool applies(const Field& field, AlertKind kind) {
    return field.kinds.size() == 0 || std::find(field.kinds.begin(), field.kinds.end(), kind) != field.kinds.end();
}

/// Reads the rule's fields of one object; every error names the key as the object spells it.
class Reader {
public:
    // Keeps a reference to the object, so a Reader must not outlive the JSON it reads.
    Reader(const JsonValue& object, KeyStyle style) : object_(object), style_(style) {}

    // Picks the spelling of a multi-word key for this object's style, so lookups and error texts
    // use the key as the object writes it.
    std::string key(std::string_view camel, std::string_view snake) const {
        return std::string(style_ == KeyStyle::camel ? camel : snake);
    }

    /// The value, or null when absent or null.
    const JsonValue* get(const std::string& key) const {
        // An explicit null counts as absent, so a field set to null takes its default just like a
        // missing one.
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return nullptr;
        return &*it;
    }

    // When absent, `out` is left untouched and no error is returned. The high bound is always
    // inclusive and the low one only when asked. Example: percent uses (0, 50], so 0 gives
    // "percent must be above 0 and at most 50" while 50 passes.
    std::optional<Error> number(const std::string& key, double low, double high, bool low_inclusive,
                                std::optional<double>& out) const {
        const JsonValue* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_number()) return Error{key + " must be a number"};
        const double x = v->get<double>();
        const bool above = low_inclusive ? x >= low : x > low;
        if (!std::isfinite(x) || !above || x > high) {
            return Error{key + " must be " + (low_inclusive ? "at least " : "above ") + plain(low) + " and at most " +
                         plain(high)};
        }
        out = x;
        return std::nullopt;
    }

    // An absent key leaves `out` as it was, so the AlertRule defaults (enabled true, sound false)
    // stand.
    std::optional<Error> boolean(const std::string& key, bool& out) const {
        const JsonValue* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) return Error{key + " must be true or false"};
        out = v->get<bool>();
        return std::nullopt;
    }

    std::optional<Error> text(const std::string& key, std::optional<std::string>& out) const {
        const JsonValue* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) return Error{key + " must be a text"};
        out = v->get<std::string>();
        return std::nullopt;
    }

    // Uses %g, so a bound of 1e9 reads as "1e+09" in the error text and 3600 as "3600".
    static std::string plain(double x) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", x);
        return buf;
    }

private:
    const JsonValue& object_;
    KeyStyle style_;
};

// Printable ASCII only: space (0x20), DEL (0x7f) and control bytes fail, as do both quotes and the
// backslash.
bool symbol_char_ok(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\'' && c != '\\'; }

}  // namespace

// Precondition: `kind` is one of the five enumerators, since the value indexes the array directly.
std::string_view kind_name(AlertKind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

std::optional<AlertKind> kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kind_names.size(); ++i)
        if (kind_names[i] == name) return static_cast<AlertKind>(i);
    return std::nullopt;
}

// The trailing return answers a value outside the enum, which the switch does not cover.
std::string_view source_name(PriceSource source) {
    switch (source) {
        case PriceSource::last: return "last";
        case PriceSource::bid: return "bid";
        case PriceSource::ask: return "ask";
    }
    return "last";
}

std::string_view direction_name(CrossDirection direction) {
    switch (direction) {
        case CrossDirection::up: return "up";
        case CrossDirection::down: return "down";
        case CrossDirection::either: return "either";
    }
    return "either";
}

tarnwick::Result<AlertRule> rule_from_json(const nlohmann::json& object, KeyStyle style, bool strict_keys) {
    if (!object.is_object()) return Error{"a rule must be a JSON object"};
    const Reader r(object, style);

    std::optional<std::string> kind_text;
    // "kind" is spelled the same in both styles, so it is read before the style matters, and the
    // key check below needs the kind.
    if (auto e = r.text("kind", kind_text)) return *e;
    if (!kind_text) return Error{"kind is missing"};
    const auto kind = kind_from_name(*kind_text);
    if (!kind) {
        // The echoed text is cut to 40 characters so a huge value cannot swell the error.
        return Error{"kind must be one of large-print, price-cross, luld-band, pressure-z, feed-stale (not \"" +
                     kind_text->substr(0, 40) + "\")"};
    }

    // Every key is checked before any value is read. Example: {"kind":"large-print","price":5}
    // fails with "price does not apply to a large-print rule", while "price":null passes.
    for (const auto& [key, value] : object.items()) {
        const Field* field = find_field(key, style);
        if (!field) {
            if (strict_keys) return Error{"unknown key \"" + key.substr(0, 40) + "\""};
            continue;
        }
        if (!value.is_null() && !applies(*field, *kind))
            return Error{key + " does not apply to a " + *kind_text + " rule"};
    }

    AlertRule rule;
    rule.kind = *kind;

    std::optional<std::string> symbol;
    if (auto e = r.text("symbol", symbol)) return *e;
    // If the normalised symbol comes out empty, the rule keeps no symbol and so applies to every
    // symbol.
    if (symbol) {
        std::string normalised = normalize_symbol(*symbol);
        if (normalised.size() > 32 ||
            !std::all_of(normalised.begin(), normalised.end(), [](unsigned char c) { return symbol_char_ok(c); }))
            return Error{"symbol must be up to 32 letters, digits or punctuation, without spaces"};
        if (!normalised.empty()) rule.symbol = std::move(normalised);
    }
    if (auto e = r.boolean("enabled", rule.enabled)) return *e;
    if (auto e = r.boolean("sound", rule.sound)) return *e;

    std::optional<double> hysteresis;
    const std::string hysteresis_key = "hysteresis";

    // Shared by price_cross and pressure_z; an absent or null direction means either.
    auto read_direction = [&]() -> std::optional<Error> {
        std::optional<std::string> text;
        if (auto e = r.text("direction", text)) return e;
        if (!text || *text == "either")
            rule.direction = CrossDirection::either;
        else if (*text == "up")
            rule.direction = CrossDirection::up;
        else if (*text == "down")
            rule.direction = CrossDirection::down;
        else
            return Error{"direction must be up, down or either"};
        return std::nullopt;
    };

    switch (rule.kind) {
        case AlertKind::large_print: {
            const std::string key = r.key("minSize", "min_size");
            const JsonValue* v = r.get(key);
            if (!v) return Error{key + " is missing"};
            constexpr std::uint64_t most = 1'000'000'000'000ULL;
            // Only JSON integers that are not negative count. 100.0 parses as a float and is
            // refused, as is -5; the accepted range is 1 to 10^12.
            const bool whole = v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
            if (!whole || v->get<std::uint64_t>() < 1 || v->get<std::uint64_t>() > most)
                return Error{key + " must be a whole number of shares from 1 to 1000000000000"};
            rule.min_size = static_cast<std::int64_t>(v->get<std::uint64_t>());
            break;
        }
        case AlertKind::price_cross: {
            std::optional<double> price;
            // The price must be above 0 and at most 1e9, and it is required.
            if (auto e = r.number("price", 0.0, 1e9, false, price)) return *e;
            if (!price) return Error{"price is missing"};
            rule.price = *price;
            std::optional<std::string> source;
            if (auto e = r.text("source", source)) return *e;
            if (!source || *source == "last")
                rule.source = PriceSource::last;
            else if (*source == "bid")
                rule.source = PriceSource::bid;
            else if (*source == "ask")
                rule.source = PriceSource::ask;
            else
                return Error{"source must be last, bid or ask"};
            if (auto e = read_direction()) return *e;
            if (auto e = r.number(hysteresis_key, 0.0, 1e9, true, hysteresis)) return *e;
            // A tenth of a percent of the level, at least a cent: enough to ride out a price
            // flickering on the level, small against a real move through it.
            rule.hysteresis = hysteresis.value_or(std::max(0.01, std::round(rule.price * 0.001 * 100.0) / 100.0));
            break;
        }
        case AlertKind::luld_band: {
            std::optional<double> percent;
            if (auto e = r.number("percent", 0.0, 50.0, false, percent)) return *e;
            if (!percent) return Error{"percent is missing"};
            rule.percent = *percent;
            if (auto e = r.number(hysteresis_key, 0.0, 50.0, true, hysteresis)) return *e;
            // The default is a quarter of the band distance: percent 2 gives 0.5 percentage
            // points.
            rule.hysteresis = hysteresis.value_or(rule.percent / 4.0);
            break;
        }
        case AlertKind::pressure_z: {
            std::optional<double> z;
            if (auto e = r.number("z", 0.0, 100.0, false, z)) return *e;
            if (!z) return Error{"z is missing"};
            rule.z = *z;
            if (auto e = read_direction()) return *e;
            std::optional<double> seconds;
            if (auto e = r.number("seconds", 0.0, 3600.0, true, seconds)) return *e;
            rule.seconds = seconds.value_or(0.0);
            if (auto e = r.number(hysteresis_key, 0.0, 100.0, true, hysteresis)) return *e;
            // Example: z 3 gives min(0.5, 1.5) = 0.5, and z 0.6 gives 0.3. The check below only
            // bites on an explicit hysteresis, since the default is always under z.
            rule.hysteresis = hysteresis.value_or(std::min(0.5, rule.z / 2.0));
            if (rule.hysteresis >= rule.z) return Error{"hysteresis must be below z"};
            break;
        }
        case AlertKind::feed_stale: {
            std::optional<double> seconds;
            // Unlike pressure_z, whose duration is optional from 0, a stale-feed rule needs at
            // least one second and cannot omit it.
            if (auto e = r.number("seconds", 1.0, 3600.0, true, seconds)) return *e;
            if (!seconds) return Error{"seconds is missing"};
            rule.seconds = *seconds;
            break;
        }
    }

    std::optional<double> cooldown;
    // Read with the style's spelling; the 0 to 86400 range allows up to a day of quiet.
    if (auto e = r.number(r.key("cooldownSeconds", "cooldown_seconds"), 0.0, 86400.0, true, cooldown)) return *e;
    // Large prints are events the trader wants each of; the other kinds are conditions that a
    // jittery market can enter and leave many times a minute.
    rule.cooldown_seconds = cooldown.value_or(rule.kind == AlertKind::large_print ? 5.0 : 60.0);
    return rule;
}

// Always writes id, kind, symbol, enabled, cooldown_seconds and sound, plus the kind's own fields.
// ordered_json keeps this insertion order in the output.
nlohmann::ordered_json rule_to_json(const AlertRule& rule) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = rule.id;
    out["kind"] = kind_name(rule.kind);
    // An absent symbol is written as null, which rule_from_json reads back as absent.
    out["symbol"] = rule.symbol ? nlohmann::ordered_json(*rule.symbol) : nlohmann::ordered_json(nullptr);
    out["enabled"] = rule.enabled;
    switch (rule.kind) {
        case AlertKind::large_print: out["min_size"] = rule.min_size; break;
        case AlertKind::price_cross:
            out["price"] = rule.price;
            out["source"] = source_name(rule.source);
            out["direction"] = direction_name(rule.direction);
            out["hysteresis"] = rule.hysteresis;
            break;
        case AlertKind::luld_band:
            out["percent"] = rule.percent;
            out["hysteresis"] = rule.hysteresis;
            break;
        case AlertKind::pressure_z:
            out["z"] = rule.z;
            out["direction"] = direction_name(rule.direction);
            out["seconds"] = rule.seconds;
            out["hysteresis"] = rule.hysteresis;
            break;
        case AlertKind::feed_stale: out["seconds"] = rule.seconds; break;
    }
    out["cooldown_seconds"] = rule.cooldown_seconds;
    out["sound"] = rule.sound;
    return out;
}

std::string format_price(double price) {
    char buf[64];
    // Example: 190 gives "190.00" and 0.5 gives "0.5000".
    std::snprintf(buf, sizeof buf, price >= 1 ? "%.2f" : "%.4f", price);
    return buf;
}

// Shortest %g form: 2.5 gives "2.5", 10 gives "10".
std::string number_text(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", x);
    return buf;
}

std::string source_label(PriceSource source) {
    switch (source) {
        case PriceSource::last: return "Last";
        case PriceSource::bid: return "Bid";
        case PriceSource::ask: return "Ask";
    }
    return "Last";
}

std::string describe_rule(const AlertRule& rule) {
    switch (rule.kind) {
        // Example: min_size 10000 gives "Print ≥ 10000".
        case AlertKind::large_print: return "Print \u2265 " + std::to_string(rule.min_size);
        case AlertKind::price_cross: {
            std::string text = source_label(rule.source) + " crosses " + format_price(rule.price);
            // The direction is appended only when it is not either, for example "Last crosses
            // 190.00 up".
            if (rule.direction != CrossDirection::either) text += " " + std::string(direction_name(rule.direction));
            return text;
        }
        case AlertKind::luld_band: return "Within " + number_text(rule.percent) + "% of LULD band";
        case AlertKind::pressure_z: {
            // Example: up with z 3 and seconds 10 gives "Z ≥ +3 for 10 s", and either gives "|Z| ≥
            // 3 for 10 s".
            const char* sign = rule.direction == CrossDirection::up     ? "Z \u2265 +"
                               : rule.direction == CrossDirection::down ? "Z \u2264 -"
                                                                        : "|Z| \u2265 ";
            return sign + number_text(rule.z) + " for " + number_text(rule.seconds) + " s";
        }
        case AlertKind::feed_stale: return "No data for > " + number_text(rule.seconds) + " s";
    }
    // A value outside the enum yields an empty description.
    return {};
}

}  // namespace tarnwick_gui
