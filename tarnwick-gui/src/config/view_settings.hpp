#pragma once

// The page's view settings (which order-flow views are on, the heatmap's time span, which depth
// view is shown and how the price ladder draws), kept in "views.json" beside the settings file so that the settings
// file's format never changes. A missing file means defaults; an unusable one is set aside with a warning
// (config_files.hpp) and means defaults too.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tarnwick/result.hpp>

namespace tarnwick_gui {

/// The depth view: the exchange-line montage (the default) or the price ladder (one row per price
/// step).
enum class DepthView { montage, price_ladder };

/// How the price ladder's size bars grow with the size.
enum class BarScale { linear, log };

/// The price ladder's rows span this many ticks: 1, 2, 5, 10, 25, 50 or 100.
bool is_price_grouping(std::uint64_t ticks);

/// A symbol as a key of the per-symbol groupings: 1 to 16 of A-Z, 0-9, '.', '-', '/', ' '.
bool is_grouping_symbol(std::string_view symbol);

/// At most this many symbols keep a grouping.
inline constexpr std::size_t max_grouped_symbols = 500;

/// The largest large-size threshold taken (shares).
inline constexpr std::uint64_t max_large_size = 1'000'000'000'000;

struct ViewSettings {
    /// Absent: not chosen yet; the page shows the heatmap when the window is wide enough.
    std::optional<bool> heatmap;
    /// The ladder's extra columns are off until the user turns them on.
    bool volume_at_price = false;
    bool cumulative_depth = false;
    /// Minutes of history the heatmap shows: 1, 5, 15 or 30.
    std::uint32_t heatmap_span = 5;
    DepthView view = DepthView::montage;
    /// Ticks per price-ladder row, by symbol; a symbol not listed shows one tick per row.
    std::map<std::string, std::uint32_t> price_grouping;
    /// Sizes at or above this are highlighted; absent: five times the median displayed size.
    std::optional<std::uint64_t> large_size;
    BarScale bar_scale = BarScale::linear;

    friend bool operator==(const ViewSettings&, const ViewSettings&) = default;
};

/// "<config home>/tarnwick-gui/views.json", or absent without a home directory.
std::optional<std::filesystem::path> view_settings_path();

/// The file's text: the keys in a fixed order, two-blank indent.
std::string serialize_view_settings(const ViewSettings& settings);

/// Strict reading: an error naming the problem when the text is not one JSON object, gives a key
/// twice, has a key it does not know, gives one a wrong type, names a span other than 1, 5, 15 or
/// 30, a view other than "montage" or "price_ladder", a bar scale other than "linear" or "log", a
/// grouping other than those offered or a symbol that is not one. Missing keys keep their
/// defaults, so a file written before a key existed still loads.
tarnwick::Result<ViewSettings> parse_view_settings(std::string_view text);

/// The saved view settings, or the defaults when there is no usable file.
ViewSettings load_view_settings();

/// Writes the file (folder created, owner-only, replaced atomically).
tarnwick::Result<void> save_view_settings(const ViewSettings& settings);

/// The `get_view_settings` result: {"heatmap", "volume_at_price", "cumulative_depth",
/// "heatmap_span", "view", "price_grouping", "large_size", "bar_scale"} in this order, "heatmap"
/// null when not chosen, "large_size" null for the automatic threshold, "price_grouping" an
/// object of symbol → ticks.
nlohmann::ordered_json view_settings_payload(const ViewSettings& settings);

/// The record given by the `save_view_settings` arguments ("heatmap" boolean or null,
/// "volumeAtPrice", "cumulativeDepth" booleans, "heatmapSpan" 1, 5, 15 or 30, "view" "montage" or
/// "price_ladder", "priceGrouping" an object of symbol → ticks, "largeSize" a whole number from 1
/// or null, "barScale" "linear" or "log"), or a text naming the first argument that is missing or
/// wrong.
tarnwick::Result<ViewSettings> view_settings_from_args(const nlohmann::json& args);

}  // namespace tarnwick_gui
