/*
 * Works out where recordings are stored and what each file is called, and reads and writes the
 * recording settings through the shared config-file helpers. `recording_file` gives the file name
 * and a size bound, and `recording_object` gives the key rules that `parse_strict_object`
 * enforces. `parse_recording_settings` then checks each known key, and `load_recording_settings`
 * and `save_recording_settings` hand the parser and the serialized text to `load_config_file` and
 * `save_config_file`.
 */
#include "recording/recording_files.hpp"

#include <array>
#include <ctime>

#include <nlohmann/json.hpp>

#include "config/config_files.hpp"
#include "config/strict_json.hpp"

namespace tarnwick_gui {
namespace {

namespace fs = std::filesystem;

// The file holds two small values; anything larger is not ours.
constexpr ConfigFile recording_file{"recording.json", 64 * 1024};

// Only these two keys are accepted; `UnknownKeys::refuse` makes any other key a parse error rather
// than something skipped.
constexpr std::array<std::string_view, 2> known_keys = {"size_limit_mb", "replay_file"};
constexpr ObjectRules recording_object{known_keys, UnknownKeys::refuse, 1};

constexpr std::size_t max_symbol_chars = 32;

}  // namespace

std::optional<fs::path> recordings_dir() {
    auto base = data_home();
    if (!base) return std::nullopt;
    return *base / "orlo" / "recordings";
}

std::string recording_file_name(std::string_view symbol, std::chrono::system_clock::time_point start) {
    std::string safe;
    // The symbol is cut to 32 characters before it is filtered, so a longer symbol keeps only its
    // first 32.
    for (char c : symbol.substr(0, max_symbol_chars)) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        safe.push_back(keep ? c : '_');
    }
    // Needed before the next line, which reads `front()`; an empty symbol becomes "_", so the name
    // never begins with '-'.
    if (safe.empty()) safe = "_";
    // Only the first character is changed, so "ES.M" keeps its dot while ".x" becomes "_x", and no
    // file name starts with a dot.
    if (safe.front() == '.') safe.front() = '_';
    // `to_time_t` drops fractions of a second, and `gmtime_r` makes the stamp UTC, so names do not
    // depend on the local time zone.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(start);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return safe + "-" + stamp + ".orlorec";
}

std::optional<fs::path> recording_settings_path() { return config_file_path(recording_file.name); }

std::string serialize_recording_settings(const RecordingSettings& settings) {
    nlohmann::ordered_json out;
    out["size_limit_mb"] = settings.size_limit_mb;
    out["replay_file"] = settings.replay_file;
    // `ordered_json` keeps "size_limit_mb" before "replay_file", and `dump(2)` indents by two
    // spaces.
    return out.dump(2);
}

tarnwick::Result<RecordingSettings> parse_recording_settings(std::string_view text) {
    auto object = parse_strict_object(text, recording_object);
    // The error from the strict parse is passed on unchanged.
    if (!object) return std::move(object).error();
    RecordingSettings out;
    // An absent key keeps the default (1024 MiB, or an empty replay file). A negative or
    // fractional value is not unsigned, so it is rejected; for example 0 fails the range check,
    // while 2048 passes.
    if (auto it = object->find("size_limit_mb"); it != object->end()) {
        const bool in_range =
            it->is_number_unsigned() && it->get<std::uint64_t>() >= 1 && it->get<std::uint64_t>() <= max_size_limit_mb;
        if (!in_range)
            return tarnwick::Error{"\"size_limit_mb\" must be a whole number from 1 to " +
                                   std::to_string(max_size_limit_mb)};
        out.size_limit_mb = it->get<std::uint64_t>();
    }
    if (auto it = object->find("replay_file"); it != object->end()) {
        if (!it->is_string()) return tarnwick::Error{"\"replay_file\" must be a string"};
        out.replay_file = it->get<std::string>();
    }
    return out;
}

RecordingSettings load_recording_settings() {
    return load_config_file<RecordingSettings>(recording_file, parse_recording_settings);
}

// The settings are serialized first; `save_config_file` writes that text under `recording_file`'s
// name.
tarnwick::Result<void> save_recording_settings(const RecordingSettings& settings) {
    return save_config_file(recording_file, serialize_recording_settings(settings));
}

}  // namespace tarnwick_gui
