#pragma once

// The page's view settings (which order-flow views are on, the heatmap's time span), kept in
// "views.json" beside the settings file so that the settings file's format never changes. A missing
// file means defaults; an unusable one is set aside with a warning (config_files.hpp) and means
// defaults too.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tarnwick/result.hpp>

namespace tarnwick_gui {

struct ViewSettings {
    /// Absent: not chosen yet; the page shows the heatmap when the window is wide enough.
    std::optional<bool> heatmap;
    /// The ladder's extra columns are off until the user turns them on.
    bool volume_at_price = false;
    bool cumulative_depth = false;
    /// Minutes of history the heatmap shows: 1, 5, 15 or 30.
    std::uint32_t heatmap_span = 5;

    friend bool operator==(const ViewSettings&, const ViewSettings&) = default;
};

/// "<config home>/tarnwick-gui/views.json", or absent without a home directory.
std::optional<std::filesystem::path> view_settings_path();

/// The file's text: the four keys in a fixed order, two-blank indent.
std::string serialize_view_settings(const ViewSettings& settings);

/// Strict reading: an error naming the problem when the text is not one JSON object, gives a key
/// twice, has a key other than the four, gives one a wrong type, or names a span other than 1, 5,
/// 15 or 30. Missing keys keep their defaults.
tarnwick::Result<ViewSettings> parse_view_settings(std::string_view text);

/// The saved view settings, or the defaults when there is no usable file.
ViewSettings load_view_settings();

/// Writes the file (folder created, owner-only, replaced atomically).
tarnwick::Result<void> save_view_settings(const ViewSettings& settings);

/// The `get_view_settings` result: {"heatmap", "volume_at_price", "cumulative_depth",
/// "heatmap_span"} in this order, "heatmap" null when not chosen.
nlohmann::ordered_json view_settings_payload(const ViewSettings& settings);

/// The record given by the `save_view_settings` arguments ("heatmap" boolean or null,
/// "volumeAtPrice", "cumulativeDepth" booleans, "heatmapSpan" 1, 5, 15 or 30), or a text naming
/// the first argument that is missing or wrong.
tarnwick::Result<ViewSettings> view_settings_from_args(const nlohmann::json& args);

}  // namespace tarnwick_gui
