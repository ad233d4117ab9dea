/*
 * Converts view settings between three forms: the views.json text, the ordered payload returned to
 * the page, and the save command's camelCase arguments. The file is read with parse_strict_object,
 * with nesting capped at 2 for the top object plus the one groupings object. Each key that is
 * present is then checked by shared helpers, and a missing key keeps its default. The command path
 * instead requires every argument. Writing dumps the payload, so the file and the payload share
 * key names and order. Loading and saving pass the 64 KiB limit to the config file helpers.
 */
#include "config/view_settings.hpp"

#include <array>

#include "commands/command_args.hpp"
#include "config/config_files.hpp"
#include "config/strict_json.hpp"

namespace tarnwick_gui {
namespace {

// The file holds a few small values and at most max_grouped_symbols short groupings; anything
// larger is not ours.
constexpr ConfigFile views_file{"views.json", 64 * 1024};

// Must list every key the payload writes; otherwise the program would refuse its own saved file
// for having an unknown key.
constexpr std::array<std::string_view, 8> known_keys = {
    "heatmap", "volume_at_price", "cumulative_depth", "heatmap_span",
    "view",    "price_grouping",  "large_size",       "bar_scale"};
// The groupings are the one nested object.
constexpr ObjectRules views_object{known_keys, UnknownKeys::refuse, 2};

// Index 0 is the first enumerator and index 1 the second; the parse and payload functions both
// rely on this pairing.
constexpr const char* view_names[] = {"montage", "price_ladder"};
constexpr const char* bar_scale_names[] = {"linear", "log"};

bool is_span(std::uint64_t minutes) { return minutes == 1 || minutes == 5 || minutes == 15 || minutes == 30; }

/// A whole number of at least zero, whichever way the parser stored it.
std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value) {
    // Floating-point values are refused even when whole, so 5.0 is not a span.
    if (!value.is_number_integer()) return std::nullopt;
    // The parser stores non-negative literals as unsigned and negative ones as signed, so both
    // forms are read, and only the signed form can be negative.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    const auto n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// Comparing a JSON value with a C string is false for any non-string, so a number or null gives
// nullopt without a separate type check.
std::optional<DepthView> view_of(const nlohmann::json& value) {
    if (value == view_names[0]) return DepthView::montage;
    if (value == view_names[1]) return DepthView::price_ladder;
    return std::nullopt;
}

std::optional<BarScale> bar_scale_of(const nlohmann::json& value) {
    if (value == bar_scale_names[0]) return BarScale::linear;
    if (value == bar_scale_names[1]) return BarScale::log;
    return std::nullopt;
}

std::optional<std::map<std::string, std::uint32_t>> groupings_of(const nlohmann::json& value) {
    // The size check runs before the loop, so at most max_grouped_symbols entries are examined.
    // The first bad entry rejects the whole map; for example, {"AAPL":5} is taken but {"aapl":5}
    // is refused.
    if (!value.is_object() || value.size() > max_grouped_symbols) return std::nullopt;
    std::map<std::string, std::uint32_t> out;
    for (const auto& [symbol, ticks] : value.items()) {
        auto n = unsigned_of(ticks);
        if (!is_grouping_symbol(symbol) || !n || !is_price_grouping(*n)) return std::nullopt;
        // The narrowing cannot lose bits, because is_price_grouping allows nothing above 100.
        out.emplace(symbol, static_cast<std::uint32_t>(*n));
    }
    return out;
}

/// Null for the automatic threshold, or a whole number from 1 to max_large_size.
bool take_large_size(const nlohmann::json& value, std::optional<std::uint64_t>& out) {
    if (value.is_null()) {
        // Null clears any threshold set earlier, which restores the automatic threshold.
        out.reset();
        return true;
    }
    auto n = unsigned_of(value);
    // 0 fails, 1'000'000'000'000 is taken, and one more than that fails; on failure `out` is left
    // unchanged.
    if (!n || *n < 1 || *n > max_large_size) return false;
    out = *n;
    return true;
}

/// Takes an optional boolean: a missing key leaves `out` alone; false on a wrong type.
bool take_bool(const nlohmann::json& object, const char* key, bool& out) {
    auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

bool take_span(const nlohmann::json& value, std::uint32_t& out) {
    auto minutes = unsigned_of(value);
    // On failure `out` keeps its previous value; for example, 10 fails and the span stays 5.
    if (!minutes || !is_span(*minutes)) return false;
    out = static_cast<std::uint32_t>(*minutes);
    return true;
}

// Built once at static initialisation and shared by the file error and the argument error, so both
// name the same range.
const std::string large_size_range = "a whole number from 1 to " + std::to_string(max_large_size);

}  // namespace

bool is_price_grouping(std::uint64_t ticks) {
    switch (ticks) {
        case 1:
        case 2:
        case 5:
        case 10:
        case 25:
        case 50:
        case 100: return true;
        default: return false;
    }
}

bool is_grouping_symbol(std::string_view symbol) {
    // Lower-case letters fail, so "BRK.B" and "ES 03" pass while "brk.b" and a 17-byte name are
    // refused.
    if (symbol.empty() || symbol.size() > 16) return false;
    for (char c : symbol) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '/' || c == ' ';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::filesystem::path> view_settings_path() { return config_file_path(views_file.name); }

std::string serialize_view_settings(const ViewSettings& settings) { return view_settings_payload(settings).dump(2); }

nlohmann::ordered_json view_settings_payload(const ViewSettings& settings) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // Every key is always written, with null for an unchosen heatmap or an automatic large size.
    // Reading these nulls back restores the unset values.
    object["heatmap"] = settings.heatmap ? nlohmann::ordered_json(*settings.heatmap) : nlohmann::ordered_json(nullptr);
    object["volume_at_price"] = settings.volume_at_price;
    object["cumulative_depth"] = settings.cumulative_depth;
    object["heatmap_span"] = settings.heatmap_span;
    // Any view other than montage is written with the second name.
    object["view"] = view_names[settings.view == DepthView::montage ? 0 : 1];
    object["price_grouping"] = nlohmann::ordered_json::object();
    // The object is created even when the map is empty, so no groupings is written as {} rather
    // than left absent.
    for (const auto& [symbol, ticks] : settings.price_grouping) object["price_grouping"][symbol] = ticks;
    object["large_size"] =
        settings.large_size ? nlohmann::ordered_json(*settings.large_size) : nlohmann::ordered_json(nullptr);
    object["bar_scale"] = bar_scale_names[settings.bar_scale == BarScale::linear ? 0 : 1];
    return object;
}

tarnwick::Result<ViewSettings> parse_view_settings(std::string_view text) {
    auto parsed = parse_strict_object(text, views_object);
    // The strict parse has already refused unknown and repeated keys, so each lookup below sees at
    // most one value; the keys are checked in a fixed order and the first bad one returns.
    if (!parsed) return std::move(parsed).error();
    const nlohmann::json& object = *parsed;

    ViewSettings settings;
    // A null heatmap and a missing one both leave the heatmap unchosen.
    if (auto it = object.find("heatmap"); it != object.end() && !it->is_null()) {
        if (!it->is_boolean()) return tarnwick::Error{"\"heatmap\" must be true, false or null"};
        settings.heatmap = it->get<bool>();
    }
    // Each pair holds a pointer to its field, so one loop fills either boolean.
    for (auto [key, out] : {std::pair{"volume_at_price", &settings.volume_at_price},
                            std::pair{"cumulative_depth", &settings.cumulative_depth}}) {
        if (!take_bool(object, key, *out)) return tarnwick::Error{quoted_key(key) + " must be true or false"};
    }
    if (auto it = object.find("heatmap_span"); it != object.end() && !take_span(*it, settings.heatmap_span))
        return tarnwick::Error{"\"heatmap_span\" must be 1, 5, 15 or 30"};
    if (auto it = object.find("view"); it != object.end()) {
        auto view = view_of(*it);
        if (!view) return tarnwick::Error{"\"view\" must be \"montage\" or \"price_ladder\""};
        settings.view = *view;
    }
    if (auto it = object.find("price_grouping"); it != object.end()) {
        auto groupings = groupings_of(*it);
        if (!groupings)
            return tarnwick::Error{"\"price_grouping\" must map at most " + std::to_string(max_grouped_symbols) +
                                   " symbols to 1, 2, 5, 10, 25, 50 or 100"};
        settings.price_grouping = std::move(*groupings);
    }
    if (auto it = object.find("large_size"); it != object.end() && !take_large_size(*it, settings.large_size))
        return tarnwick::Error{"\"large_size\" must be null or " + large_size_range};
    if (auto it = object.find("bar_scale"); it != object.end()) {
        auto scale = bar_scale_of(*it);
        if (!scale) return tarnwick::Error{"\"bar_scale\" must be \"linear\" or \"log\""};
        settings.bar_scale = *scale;
    }
    return settings;
}

ViewSettings load_view_settings() { return load_config_file<ViewSettings>(views_file, parse_view_settings); }

tarnwick::Result<void> save_view_settings(const ViewSettings& settings) {
    return save_config_file(views_file, serialize_view_settings(settings));
}

tarnwick::Result<ViewSettings> view_settings_from_args(const nlohmann::json& args) {
    // A value that is not an object is reported as a missing "heatmap", the first argument
    // checked. Unlike the file, every argument is required here, and extra arguments are ignored
    // because no strict key check runs.
    if (!args.is_object()) return missing_argument("heatmap");
    ViewSettings settings;

    auto heatmap = args.find("heatmap");
    if (heatmap == args.end()) return missing_argument("heatmap");
    // The argument must be present but may be null, which leaves the heatmap unchosen.
    if (!heatmap->is_null()) {
        if (!heatmap->is_boolean()) return wrong_argument_type("heatmap", "a boolean or null");
        settings.heatmap = heatmap->get<bool>();
    }
    for (auto [key, out] : {std::pair{"volumeAtPrice", &settings.volume_at_price},
                            std::pair{"cumulativeDepth", &settings.cumulative_depth}}) {
        auto it = args.find(key);
        if (it == args.end()) return missing_argument(key);
        if (!it->is_boolean()) return wrong_argument_type(key, "a boolean");
        *out = it->get<bool>();
    }
    auto span = args.find("heatmapSpan");
    if (span == args.end()) return missing_argument("heatmapSpan");
    // The same span rule as the file applies, so 10 is refused here too.
    if (!take_span(*span, settings.heatmap_span)) return wrong_argument_type("heatmapSpan", "1, 5, 15 or 30");

    auto view = args.find("view");
    if (view == args.end()) return missing_argument("view");
    auto chosen_view = view_of(*view);
    if (!chosen_view) return wrong_argument_type("view", "\"montage\" or \"price_ladder\"");
    settings.view = *chosen_view;

    auto grouping = args.find("priceGrouping");
    if (grouping == args.end()) return missing_argument("priceGrouping");
    auto groupings = groupings_of(*grouping);
    if (!groupings) return wrong_argument_type("priceGrouping", "an object of symbols to 1, 2, 5, 10, 25, 50 or 100");
    settings.price_grouping = std::move(*groupings);

    auto large = args.find("largeSize");
    if (large == args.end()) return missing_argument("largeSize");
    if (!take_large_size(*large, settings.large_size))
        return wrong_argument_type("largeSize", "null or " + large_size_range);

    auto scale = args.find("barScale");
    if (scale == args.end()) return missing_argument("barScale");
    auto bar_scale = bar_scale_of(*scale);
    if (!bar_scale) return wrong_argument_type("barScale", "\"linear\" or \"log\"");
    settings.bar_scale = *bar_scale;
    return settings;
}

}  // namespace tarnwick_gui
