/*
 * Reads, writes and checks the view options: heatmap on, off or unset, the volume-at-price and
 * cumulative-depth toggles, and the heatmap span in minutes. The file uses snake_case keys, any of
 * which may be absent. The page's arguments use camelCase keys, all of which are required. Both
 * paths go through take_span, so the same four spans pass either way, and the payload always
 * writes all four keys.
 */
#include "view_settings.hpp"

#include <array>

#include "command_args.hpp"
#include "config_files.hpp"
#include "strict_json.hpp"

namespace tarnwick_gui {
namespace {

// The file holds four small values; anything larger is not ours.
constexpr ConfigFile views_file{"views.json", 64 * 1024};

constexpr std::array<std::string_view, 4> known_keys = {"heatmap", "volume_at_price", "cumulative_depth",
                                                        "heatmap_span"};
// Any key not in known_keys makes the whole file fail to parse.
constexpr ObjectRules views_object{known_keys, UnknownKeys::refuse, 1};

// Any other value, 0 included, is refused.
bool is_span(std::uint64_t minutes) { return minutes == 1 || minutes == 5 || minutes == 15 || minutes == 30; }

/// Takes an optional boolean: a missing key leaves `out` alone; false on a wrong type.
bool take_bool(const nlohmann::json& object, const char* key, bool& out) {
    auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

// Accepts signed and unsigned JSON integers alike; a float such as 15.0 fails the integer check.
bool take_span(const nlohmann::json& value, std::uint32_t& out) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) {
        const auto minutes = value.get<std::uint64_t>();
        if (!is_span(minutes)) return false;
        out = static_cast<std::uint32_t>(minutes);
        return true;
    }
    // A negative value is turned down before the cast, so -15 cannot wrap around to a huge
    // unsigned number.
    const auto minutes = value.get<std::int64_t>();
    if (minutes < 0 || !is_span(static_cast<std::uint64_t>(minutes))) return false;
    out = static_cast<std::uint32_t>(minutes);
    return true;
}

}  // namespace

std::optional<std::filesystem::path> view_settings_path() { return config_file_path(views_file.name); }

std::string serialize_view_settings(const ViewSettings& settings) { return view_settings_payload(settings).dump(2); }

nlohmann::ordered_json view_settings_payload(const ViewSettings& settings) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // An unset heatmap is written as null, which the parser reads back as unset.
    object["heatmap"] = settings.heatmap ? nlohmann::ordered_json(*settings.heatmap) : nlohmann::ordered_json(nullptr);
    object["volume_at_price"] = settings.volume_at_price;
    object["cumulative_depth"] = settings.cumulative_depth;
    object["heatmap_span"] = settings.heatmap_span;
    return object;
}

tarnwick::Result<ViewSettings> parse_view_settings(std::string_view text) {
    auto parsed = parse_strict_object(text, views_object);
    // Errors from the strict parser, unknown keys included, are returned as they stand.
    if (!parsed) return std::move(parsed).error();
    const nlohmann::json& object = *parsed;

    ViewSettings settings;
    // Absent and null both leave heatmap unset.
    if (auto it = object.find("heatmap"); it != object.end() && !it->is_null()) {
        if (!it->is_boolean()) return tarnwick::Error{"\"heatmap\" must be true, false or null"};
        settings.heatmap = it->get<bool>();
    }
    // The pointers let one loop fill both fields; a missing key keeps the field's default.
    for (auto [key, out] : {std::pair{"volume_at_price", &settings.volume_at_price},
                            std::pair{"cumulative_depth", &settings.cumulative_depth}}) {
        if (!take_bool(object, key, *out)) return tarnwick::Error{quoted_key(key) + " must be true or false"};
    }
    // A missing span keeps the default; a present one must pass take_span.
    if (auto it = object.find("heatmap_span"); it != object.end() && !take_span(*it, settings.heatmap_span))
        return tarnwick::Error{"\"heatmap_span\" must be 1, 5, 15 or 30"};
    return settings;
}

ViewSettings load_view_settings() { return load_config_file<ViewSettings>(views_file, parse_view_settings); }

tarnwick::Result<void> save_view_settings(const ViewSettings& settings) {
    return save_config_file(views_file, serialize_view_settings(settings));
}

tarnwick::Result<ViewSettings> view_settings_from_args(const nlohmann::json& args) {
    // A non-object is reported as the first required key missing.
    if (!args.is_object()) return missing_argument("heatmap");
    ViewSettings settings;

    auto heatmap = args.find("heatmap");
    if (heatmap == args.end()) return missing_argument("heatmap");
    // Unlike in the file, heatmap must be present here, though null still means unset.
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
    // A wrong type and an out-of-range number give the same message.
    if (!take_span(*span, settings.heatmap_span)) return wrong_argument_type("heatmapSpan", "1, 5, 15 or 30");
    return settings;
}

}  // namespace tarnwick_gui
