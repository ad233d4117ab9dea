#include "settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <tarnwick/utf8.hpp>

#include "config_files.hpp"
#include "secret_store.hpp"
#include "strict_json.hpp"

namespace tarnwick_gui {
namespace {

namespace fs = std::filesystem;

// A settings file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t max_settings_size = 1 << 20;

constexpr std::array<const char*, 7> known_keys = {"remote", "api_key",         "protocol",        "quic_url",
                                                   "depth",  "tunnel_quic_url", "tunnel_ibkr_host"};

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<fs::path> home_directory() {
    if (auto home = environment("HOME"); home && !home->empty()) return fs::path(*home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return fs::path(found->pw_dir);
}

bool is_known_key(const std::string& key) {
    for (const char* known : known_keys)
        if (key == known) return true;
    return false;
}

bool take_text(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool take_depth(const nlohmann::json& object, std::optional<std::uint64_t>& out) {
    auto it = object.find("depth");
    if (it == object.end() || it->is_null()) return true;
    if (it->is_number_unsigned()) {
        out = it->get<std::uint64_t>();
        return true;
    }
    // "-0" is the one integer that the parser keeps signed although it fits.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(it->get<std::int64_t>());
        return true;
    }
    return false;
}

/// The file that `load` reads: the current one if it exists, else the legacy one if it exists.
std::optional<fs::path> file_to_load() {
    std::error_code ec;
    if (auto current = config_path(); current && fs::exists(*current, ec)) return current;
    if (auto legacy = legacy_config_path(); legacy && fs::exists(*legacy, ec)) return legacy;
    return std::nullopt;
}

/// Steps 1 to 3 of loading: the parsed record, key included, or all-absent.
SavedSettings read_settings_file() {
    auto path = file_to_load();
    if (!path) return {};
    auto text = read_small_file(*path, max_settings_size);
    if (!text) return {};
    return parse_settings(*text).value_or(SavedSettings{});
}

bool store_with_secret_service(const std::string& key) { return keyring_set_sync(key).status == KeyringStatus::ok; }

}  // namespace

// Not g_get_user_config_dir: GLib takes a relative XDG_CONFIG_HOME and an empty HOME as they are,
// answers "/" without a home directory and keeps its first answer for the life of the process;
// the lookup here ignores a relative XDG_CONFIG_HOME, asks the password database when HOME is empty,
// answers nothing without a home, and follows the environment as it is now.
std::optional<fs::path> config_path() {
    fs::path config_home;
    if (auto xdg = environment("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        config_home = *xdg;
    } else if (auto home = home_directory()) {
        config_home = *home / ".config";
    } else {
        return std::nullopt;
    }
    return config_home / "tarnwick-gui" / "settings.json";
}

std::optional<fs::path> legacy_config_path() {
    auto home = environment("HOME");
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home) / ".config" / "kestavine" / "tarnwick-gui.json";
}

std::string serialize_settings(const SavedSettings& settings) {
    auto value = [](const auto& field) -> nlohmann::ordered_json {
        if (!field) return nullptr;
        return *field;
    };
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["remote"] = value(settings.remote);
    object["api_key"] = nullptr;
    object["protocol"] = value(settings.protocol);
    object["quic_url"] = value(settings.quic_url);
    object["depth"] = value(settings.depth);
    object["tunnel_quic_url"] = value(settings.tunnel_quic_url);
    object["tunnel_ibkr_host"] = value(settings.tunnel_ibkr_host);
    return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SavedSettings> parse_settings(std::string_view text) {
    if (!tarnwick::valid_utf8(text)) return std::nullopt;
    auto parsed = parse_strict_object(text, is_known_key);
    if (!parsed) return std::nullopt;
    const nlohmann::json& object = *parsed;

    SavedSettings settings;
    if (!take_text(object, "remote", settings.remote) || !take_text(object, "api_key", settings.api_key) ||
        !take_text(object, "protocol", settings.protocol) || !take_text(object, "quic_url", settings.quic_url) ||
        !take_depth(object, settings.depth) || !take_text(object, "tunnel_quic_url", settings.tunnel_quic_url) ||
        !take_text(object, "tunnel_ibkr_host", settings.tunnel_ibkr_host)) {
        return std::nullopt;
    }
    return settings;
}

SavedSettings load(const KeyStorer& store_key) {
    SavedSettings settings = read_settings_file();
    auto key = std::exchange(settings.api_key, std::nullopt);
    // The file keeps its key until the secret store holds it, so that a later run can move it.
    if (key && !key->empty() && store_key && store_key(*key)) (void)save(settings);
    return settings;
}

SavedSettings load() { return load(store_with_secret_service); }

boost::asio::awaitable<SavedSettings> load_async() {
    SavedSettings settings = read_settings_file();
    auto key = std::exchange(settings.api_key, std::nullopt);
    if (key && !key->empty()) {
        std::string moving = std::move(*key);
        const auto limit = keyring_time_limit;
        auto outcome = co_await keyring_set(std::move(moving), limit);
        if (outcome.status == KeyringStatus::ok) (void)save(settings);
    }
    co_return settings;
}

tarnwick::Result<void> save(const SavedSettings& settings) {
    auto path = config_path();
    if (!path) return tarnwick::Error{"could not determine config directory"};
    return write_private_file(*path, serialize_settings(settings));
}

}  // namespace tarnwick_gui
