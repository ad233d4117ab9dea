/*
 * Keeps the direct TWS or Gateway settings (host, port, client id) in direct.json and checks them
 * on the way in. parse_direct_settings reads the file strictly and treats a key that is absent or
 * null as unset. load_direct_settings goes through load_config_file, so an unusable file is set
 * aside and the defaults are used. compose_direct_settings lays the command line and then the file
 * over the defaults. direct_settings_from_args checks the command arguments, which need all three
 * keys and spell clientId in camelCase. The payload builder makes both the command answer and the
 * file text, so the two carry the same keys.
 */
#include "config/direct_settings.hpp"

#include <array>
#include <limits>

#include "commands/command_args.hpp"
#include "config/config_files.hpp"
#include "config/strict_json.hpp"

namespace tarnwick_gui {
namespace {

// The file holds three small values; anything larger is not ours.
constexpr ConfigFile direct_file{"direct.json", 64 * 1024};

constexpr std::array<std::string_view, 3> known_keys = {"host", "port", "client_id"};
// UnknownKeys::refuse makes parsing fail on any key besides these three.
constexpr ObjectRules direct_object{known_keys, UnknownKeys::refuse, 1};

/// A JSON integer within [low, high]; floats, booleans and texts are not integers.
template <class T>
std::optional<T> integer_in(const nlohmann::json& value, std::int64_t low, std::int64_t high) {
    if (!value.is_number_integer()) return std::nullopt;
    // Values above the int64_t range are held as unsigned, so this branch compares them without a
    // lossy conversion; the lower bound matters only when it is positive.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(high)) return std::nullopt;
        if (low > 0 && number < static_cast<std::uint64_t>(low)) return std::nullopt;
        return static_cast<T>(number);
    }
    // For a port, -1 and 0 fail here or above, 65535 passes and 70000 fails; for a client id any
    // int32_t value passes.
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
    // An empty host is refused like a wrong type.
    if (host.empty()) return std::nullopt;
    return host;
}

}  // namespace

std::optional<std::filesystem::path> direct_settings_path() { return config_file_path(direct_file.name); }

nlohmann::ordered_json direct_settings_payload(const DirectSettings& settings) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["host"] = settings.host;
    object["port"] = settings.port;
    object["client_id"] = settings.client_id;
    return object;
}

std::string serialize_direct_settings(const DirectSettings& settings) {
    // The file is the payload indented by two spaces, so its keys match what parse_direct_settings
    // accepts.
    return direct_settings_payload(settings).dump(2);
}

tarnwick::Result<SavedDirectSettings> parse_direct_settings(std::string_view text) {
    auto parsed = parse_strict_object(text, direct_object);
    if (!parsed) return std::move(parsed).error();
    const nlohmann::json& object = *parsed;

    SavedDirectSettings saved;
    // A null value counts as not set and leaves the default in force, as an absent key does.
    if (auto it = object.find("host"); it != object.end() && !it->is_null()) {
        saved.host = host_value(*it);
        // The error texts use the file's snake_case keys, and they become the warning when the
        // file is set aside.
        if (!saved.host) return tarnwick::Error{"\"host\" must be a non-empty string"};
    }
    if (auto it = object.find("port"); it != object.end() && !it->is_null()) {
        saved.port = port_value(*it);
        if (!saved.port) return tarnwick::Error{"\"port\" must be an integer from 1 to 65535"};
    }
    if (auto it = object.find("client_id"); it != object.end() && !it->is_null()) {
        saved.client_id = client_id_value(*it);
        if (!saved.client_id) return tarnwick::Error{"\"client_id\" must be a 32-bit integer"};
    }
    return saved;
}

SavedDirectSettings load_direct_settings() {
    return load_config_file<SavedDirectSettings>(direct_file, parse_direct_settings);
}

tarnwick::Result<void> save_direct_settings(const DirectSettings& settings) {
    return save_config_file(direct_file, serialize_direct_settings(settings));
}

DirectSettings compose_direct_settings(const tarnwick::Args& args, const SavedDirectSettings& saved) {
    DirectSettings settings;
    // An empty host or a port of 0 on the command line counts as not given.
    if (args.host && !args.host->empty()) settings.host = *args.host;
    if (args.port && *args.port != 0) settings.port = *args.port;
    // The client id from the command line is always taken.
    settings.client_id = args.client_id;
    // Saved values come last and win: a command-line port of 5000 with a saved port of 6000 gives
    // 6000.
    if (saved.host) settings.host = *saved.host;
    if (saved.port) settings.port = *saved.port;
    if (saved.client_id) settings.client_id = *saved.client_id;
    return settings;
}

tarnwick::Result<DirectSettings> direct_settings_from_args(const nlohmann::json& args) {
    // A value that is not an object is reported as a missing host, the first key checked.
    if (!args.is_object()) return missing_argument("host");
    DirectSettings settings;

    auto host = args.find("host");
    if (host == args.end()) return missing_argument("host");
    auto host_text = host_value(*host);
    if (!host_text) return wrong_argument_type("host", "a non-empty string");
    settings.host = std::move(*host_text);

    auto port = args.find("port");
    if (port == args.end()) return missing_argument("port");
    auto port_number = port_value(*port);
    if (!port_number) return wrong_argument_type("port", "an integer from 1 to 65535");
    settings.port = *port_number;

    // Unlike the file's client_id, the command argument is spelled clientId; host, port and
    // clientId are checked in that order, and the first failure is reported.
    auto client_id = args.find("clientId");
    if (client_id == args.end()) return missing_argument("clientId");
    auto id = client_id_value(*client_id);
    if (!id) return wrong_argument_type("clientId", "a 32-bit integer");
    settings.client_id = *id;
    return settings;
}

}  // namespace tarnwick_gui
