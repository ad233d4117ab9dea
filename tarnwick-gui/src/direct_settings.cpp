/*
 * Reads, writes and validates direct.json, which holds host, port and client id next to the main
 * settings file, and checks the same three values when the page sends them. A null or absent key
 * counts as unset. A present value of the wrong type or range rejects the whole file, and loading
 * then falls back to nothing saved. compose_direct_settings lays saved values over command-line
 * ones.
 */
#include "direct_settings.hpp"

#include <array>
#include <limits>

#include "config_files.hpp"
#include "settings.hpp"
#include "strict_json.hpp"

namespace tarnwick_gui {
namespace {

// The file holds three small values; anything larger is not ours.
constexpr std::size_t max_direct_settings_size = 64 * 1024;

// The keys is_known_key matches, handed to parse_strict_object when reading the file; the page
// sends clientId instead, checked in direct_settings_from_args.
constexpr std::array<const char*, 3> known_keys = {"host", "port", "client_id"};

bool is_known_key(const std::string& key) {
    for (const char* known : known_keys)
        if (key == known) return true;
    return false;
}

/// A JSON integer within [low, high]; floats, booleans and texts are not integers.
template <class T>
std::optional<T> integer_in(const nlohmann::json& value, std::int64_t low, std::int64_t high) {
    if (!value.is_number_integer()) return std::nullopt;
    // nlohmann stores non-negative integers as unsigned, so a port of 70000 lands here and fails
    // the comparison against 65535.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(high)) return std::nullopt;
        // low is only cast when positive, because a negative bound such as the int32 minimum would
        // wrap to a huge unsigned value and reject every number; a port of 0 fails here.
        if (low > 0 && number < static_cast<std::uint64_t>(low)) return std::nullopt;
        return static_cast<T>(number);
    }
    // Negative integers arrive as signed, so a port of -5 fails against the low bound of 1.
    const auto number = value.get<std::int64_t>();
    if (number < low || number > high) return std::nullopt;
    return static_cast<T>(number);
}

std::optional<std::uint16_t> port_value(const nlohmann::json& value) {
    return integer_in<std::uint16_t>(value, 1, std::numeric_limits<std::uint16_t>::max());
}

std::optional<std::int32_t> client_id_value(const nlohmann::json& value) {
    return integer_in<std::int32_t>(value, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
}

std::optional<std::string> host_value(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    auto host = value.get<std::string>();
    // An empty host counts as invalid, not as unset.
    if (host.empty()) return std::nullopt;
    return host;
}

}  // namespace

std::optional<std::filesystem::path> direct_settings_path() {
    auto settings = config_path();
    if (!settings) return std::nullopt;
    // direct.json sits in the same directory as the main config file.
    return settings->parent_path() / "direct.json";
}

nlohmann::ordered_json direct_settings_payload(const DirectSettings& settings) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["host"] = settings.host;
    object["port"] = settings.port;
    object["client_id"] = settings.client_id;
    return object;
}

std::string serialize_direct_settings(const DirectSettings& settings) {
    // Indented by two spaces, with keys in host, port, client_id order because the payload is
    // ordered_json.
    return direct_settings_payload(settings).dump(2);
}

std::optional<SavedDirectSettings> parse_direct_settings(std::string_view text) {
    auto parsed = parse_strict_object(text, is_known_key);
    if (!parsed) return std::nullopt;
    const nlohmann::json& object = *parsed;

    SavedDirectSettings saved;
    // A null value is taken as unset, as an absent key is; a present but invalid value makes the
    // whole parse fail.
    if (auto it = object.find("host"); it != object.end() && !it->is_null()) {
        saved.host = host_value(*it);
        if (!saved.host) return std::nullopt;
    }
    if (auto it = object.find("port"); it != object.end() && !it->is_null()) {
        saved.port = port_value(*it);
        if (!saved.port) return std::nullopt;
    }
    if (auto it = object.find("client_id"); it != object.end() && !it->is_null()) {
        saved.client_id = client_id_value(*it);
        if (!saved.client_id) return std::nullopt;
    }
    return saved;
}

SavedDirectSettings load_direct_settings() {
    auto path = direct_settings_path();
    if (!path) return {};
    auto text = read_small_file(*path, max_direct_settings_size);
    if (!text) return {};
    // A missing path, a failed read or an invalid file yields empty saved settings, so each field
    // keeps its command-line or initial value.
    return parse_direct_settings(*text).value_or(SavedDirectSettings{});
}

tarnwick::Result<void> save_direct_settings(const DirectSettings& settings) {
    auto path = direct_settings_path();
    if (!path) return tarnwick::Error{"could not determine config directory"};
    return write_private_file(*path, serialize_direct_settings(settings));
}

DirectSettings compose_direct_settings(const tarnwick::Args& args, const SavedDirectSettings& saved) {
    DirectSettings settings;
    if (args.host && !args.host->empty()) settings.host = *args.host;
    // An empty host or a port of 0 on the command line counts as not given and leaves
    // DirectSettings' own initial value.
    if (args.port && *args.port != 0) settings.port = *args.port;
    settings.client_id = args.client_id;
    // Saved values override command-line ones: args port 7497 with a saved port 4002 gives 4002.
    if (saved.host) settings.host = *saved.host;
    if (saved.port) settings.port = *saved.port;
    if (saved.client_id) settings.client_id = *saved.client_id;
    return settings;
}

tarnwick::Result<DirectSettings> direct_settings_from_args(const nlohmann::json& args) {
    auto missing = [](const char* key) {
        return tarnwick::Error{std::string("missing required argument `") + key + "`"};
    };
    auto wrong = [](const char* key, const char* expected) {
        return tarnwick::Error{std::string("invalid type for argument `") + key + "`: expected " + expected};
    };
    // A non-object argument is reported as a missing host, the first required key.
    if (!args.is_object()) return missing("host");
    DirectSettings settings;

    auto host = args.find("host");
    // Keys are checked in the order host, port, clientId, and the first failure is the one
    // returned.
    if (host == args.end()) return missing("host");
    auto host_text = host_value(*host);
    if (!host_text) return wrong("host", "a non-empty string");
    settings.host = std::move(*host_text);

    auto port = args.find("port");
    if (port == args.end()) return missing("port");
    auto port_number = port_value(*port);
    if (!port_number) return wrong("port", "an integer from 1 to 65535");
    settings.port = *port_number;

    auto client_id = args.find("clientId");
    if (client_id == args.end()) return missing("clientId");
    auto id = client_id_value(*client_id);
    if (!id) return wrong("clientId", "a 32-bit integer");
    settings.client_id = *id;
    return settings;
}

}  // namespace tarnwick_gui
