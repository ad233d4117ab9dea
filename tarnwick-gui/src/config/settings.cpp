#include "config/settings.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/config_files.hpp"
#include "config/secret_store.hpp"
#include "config/strict_json.hpp"

namespace tarnwick_gui {
namespace {

namespace fs = std::filesystem;

// A settings file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t max_settings_size = 1 << 20;

constexpr std::array<std::string_view, 7> known_keys = {"remote", "api_key",         "protocol",        "quic_url",
                                                        "depth",  "tunnel_quic_url", "tunnel_ibkr_host"};

// Unknown keys are skipped so that a file written by another version still gives its settings.
constexpr ObjectRules settings_object{known_keys, UnknownKeys::ignore};

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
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

/// Steps 1 to 3 of loading: the parsed record, key included, or all-absent. Unlike the files
/// beside it, an unusable settings file is neither warned about nor moved: it is ignored silently
/// and stays as it is, and the next save replaces it.
SavedSettings read_settings_file() {
    auto path = file_to_load();
    if (!path) return {};
    auto text = read_small_file(*path, max_settings_size);
    if (!text) return {};
    return parse_settings(*text).value_or(SavedSettings{});
}

bool store_with_secret_service(const std::string& key) { return keyring_set_sync(key).status == KeyringStatus::ok; }

}  // namespace

std::optional<fs::path> config_path() { return config_file_path("settings.json"); }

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
    auto parsed = parse_strict_object(text, settings_object);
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
