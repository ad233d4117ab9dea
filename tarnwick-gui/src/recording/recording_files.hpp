#pragma once

// Where recordings live and how they are named, and the user's recording settings, kept in
// "recording.json" beside the settings file so that the settings file's format never changes. A
// missing file means defaults; an unusable one is set aside with a warning (config_files.hpp) and
// means defaults too.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tarnwick/result.hpp>

namespace tarnwick_gui {

struct RecordingSettings {
    /// Largest recording file, in MiB (1 to 1048576).
    std::uint64_t size_limit_mb = 1024;
    /// The recording the "replay" protocol plays; empty when none was chosen.
    std::string replay_file;

    friend bool operator==(const RecordingSettings&, const RecordingSettings&) = default;
};

inline constexpr std::uint64_t max_size_limit_mb = 1024 * 1024;

/// "<data home>/orlo/recordings", data home being $XDG_DATA_HOME when absolute, else
/// "~/.local/share"; absent without a home directory.
std::optional<std::filesystem::path> recordings_dir();

/// "<SYMBOL>-<UTC start time>.orlorec". The symbol keeps letters, digits, '.', '-' and '_' only
/// (anything else becomes '_', a leading '.' too) and at most 32 of them, so it can never change
/// the folder the file goes to.
std::string recording_file_name(std::string_view symbol, std::chrono::system_clock::time_point start);

/// "<config home>/tarnwick-gui/recording.json", or absent without a home directory.
std::optional<std::filesystem::path> recording_settings_path();

std::string serialize_recording_settings(const RecordingSettings& settings);
/// Strict: an error naming the problem when the text is not one object, repeats a key, has a key
/// other than the two, or gives one a wrong type or an out-of-range limit.
tarnwick::Result<RecordingSettings> parse_recording_settings(std::string_view text);

/// The saved settings, or the defaults.
RecordingSettings load_recording_settings();
tarnwick::Result<void> save_recording_settings(const RecordingSettings& settings);

}  // namespace tarnwick_gui
