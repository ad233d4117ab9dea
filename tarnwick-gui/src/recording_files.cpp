/*
 * Finds where recordings are stored and what each one is called, and keeps the recording settings
 * in "recording.json" in the same folder as settings.json. The data folder comes from the
 * environment, falling back to the password database. The settings are parsed strictly, and any
 * problem gives no value rather than a reason. `load_recording_settings` treats every failure
 * along the way (no path, an unreadable file, a failed parse) as the defaults, while
 * `save_recording_settings` reports a failure as an error.
 */
#include "recording_files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_files.hpp"
#include "settings.hpp"
#include "strict_json.hpp"

namespace tarnwick_gui {
namespace {

namespace fs = std::filesystem;

// The largest recording.json that `read_small_file` will read; anything bigger counts as
// unreadable, so the defaults are loaded.
constexpr std::size_t max_file_size = 64 * 1024;
constexpr std::size_t max_symbol_chars = 32;

// The lookup order is: XDG_DATA_HOME only when it is absolute (a relative value such as "data" is
// ignored), then a non-empty HOME, then the home directory from the password database.
std::optional<fs::path> data_home() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share";
    // A single lookup with a 16384-byte buffer; any nonzero return from `getpwuid_r` gives no
    // directory.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // No entry, or an entry with an empty home directory, also gives no directory, so
    // `recordings_dir` is absent too.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    return fs::path(found->pw_dir) / ".local" / "share";
}

}  // namespace

std::optional<fs::path> recordings_dir() {
    auto base = data_home();
    if (!base) return std::nullopt;
    return *base / "orlo" / "recordings";
}

std::string recording_file_name(std::string_view symbol, std::chrono::system_clock::time_point start) {
    std::string safe;
    for (char c : symbol.substr(0, max_symbol_chars)) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        safe.push_back(keep ? c : '_');
    }
    if (safe.empty()) safe = "_";
    if (safe.front() == '.') safe.front() = '_';
    const std::time_t seconds = std::chrono::system_clock::to_time_t(start);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return safe + "-" + stamp + ".orlorec";
}

// Taking the parent of `config_path()` keeps recording.json beside settings.json, so it follows
// XDG_CONFIG_HOME and HOME in the same way.
std::optional<fs::path> recording_settings_path() {
    auto settings = config_path();
    if (!settings) return std::nullopt;
    return settings->parent_path() / "recording.json";
}

std::string serialize_recording_settings(const RecordingSettings& settings) {
    nlohmann::ordered_json out;
    out["size_limit_mb"] = settings.size_limit_mb;
    out["replay_file"] = settings.replay_file;
    return out.dump(2);
}

std::optional<RecordingSettings> parse_recording_settings(std::string_view text) {
    // The key filter accepts only these two names; any other key makes `parse_strict_object` fail,
    // and this function then returns nothing.
    auto object = parse_strict_object(
        text, [](const std::string& key) { return key == "size_limit_mb" || key == "replay_file"; });
    if (!object) return std::nullopt;
    RecordingSettings out;
    if (auto it = object->find("size_limit_mb"); it != object->end()) {
        if (!it->is_number_unsigned()) return std::nullopt;
        const auto mb = it->get<std::uint64_t>();
        // The limit must lie between 1 and `max_size_limit_mb` (1048576 MiB); 0 or 1048577 makes
        // the whole parse fail, not only this field.
        if (mb < 1 || mb > max_size_limit_mb) return std::nullopt;
        out.size_limit_mb = mb;
    }
    if (auto it = object->find("replay_file"); it != object->end()) {
        if (!it->is_string()) return std::nullopt;
        out.replay_file = it->get<std::string>();
    }
    return out;
}

RecordingSettings load_recording_settings() {
    auto path = recording_settings_path();
    if (!path) return {};
    auto text = read_small_file(*path, max_file_size);
    if (!text) return {};
    // A text that fails to parse gives the defaults, not a mix of defaults and the valid keys.
    return parse_recording_settings(*text).value_or(RecordingSettings{});
}

tarnwick::Result<void> save_recording_settings(const RecordingSettings& settings) {
    auto path = recording_settings_path();
    if (!path) return tarnwick::Error{"could not determine config directory"};
    // The directory is worked out again on each save, so it follows the environment at the moment
    // of the call.
    return write_private_file(*path, serialize_recording_settings(settings));
}

}  // namespace tarnwick_gui
