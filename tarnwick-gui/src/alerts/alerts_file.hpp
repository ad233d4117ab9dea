#pragma once

// The alerts file: the alert rules kept between runs, "alerts.json" beside the settings file. It
// is read strictly; a file that is not exactly what this program writes (a broken or mistyped
// hand edit) is set aside with a warning that names the problem (config_files.hpp), and the
// program runs without rules.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tarnwick/result.hpp>

#include "alerts/engine.hpp"
#include "alerts/rules.hpp"

namespace tarnwick_gui {

/// A few hundred rules at most; anything far larger is not ours.
inline constexpr std::size_t max_alerts_file_size = 256 * 1024;

struct Alerts {
    AlertEngine engine;
};

/// "<config home>/tarnwick-gui/alerts.json"; absent without a home directory.
std::optional<std::filesystem::path> alerts_path();

/// The rules of a file's text, or an error text naming the first problem found.
tarnwick::Result<std::vector<AlertRule>> parse_alerts(std::string_view text);

/// The file's text for `rules`: {"version": 1, "rules": [...]}, two-blank indent.
std::string serialize_alerts(const std::vector<AlertRule>& rules);

struct AlertsLoad {
    std::vector<AlertRule> rules;
    /// Why the file present was not used; absent when it was used or there is none.
    std::optional<std::string> problem;
};

/// Reads the file at `path` and nothing more: a missing file is no problem (no rules), a broken
/// one is left where it is.
AlertsLoad load_alerts(const std::filesystem::path& path);

/// Loads the rules into `alerts` at start-up; a file that cannot be used is set aside with a
/// warning and the program starts without rules.
void load_alerts_at_startup(Alerts& alerts);

/// Writes `rules` to the file (creating its folder). The error text is the I/O error.
tarnwick::Result<void> save_alerts(const std::vector<AlertRule>& rules);

}  // namespace tarnwick_gui
