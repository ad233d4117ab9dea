#pragma once

// Where the "direct" mode finds TWS / IB Gateway (host, port, client id), kept in "direct.json"
// beside the settings file so that the settings file's format never changes. A missing file means
// the command line's values or the built-in defaults; an unusable one is set aside with a warning
// (config_files.hpp) and means the same.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tarnwick/config.hpp>
#include <tarnwick/result.hpp>

#include "config/app_settings.hpp"

namespace tarnwick_gui {

/// The record of the file; absent means "not saved", and start-up falls back to the command line.
struct SavedDirectSettings {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::int32_t> client_id;

    friend bool operator==(const SavedDirectSettings&, const SavedDirectSettings&) = default;
};

/// "<config home>/tarnwick-gui/direct.json", or absent without a home directory.
std::optional<std::filesystem::path> direct_settings_path();

/// The file's text: "host", "port", "client_id" in this order, two-blank indent.
std::string serialize_direct_settings(const DirectSettings& settings);

/// Strict reading: an error naming the problem when the text is not one JSON object, gives a key
/// twice, has a key other than the three, or gives one a value of the wrong type or out of range
/// (an empty host, a port outside 1 to 65535, a client id outside the signed 32-bit range).
/// Missing keys and nulls stay absent.
tarnwick::Result<SavedDirectSettings> parse_direct_settings(std::string_view text);

/// The saved values, or all absent when there is no usable file (a broken one is set aside).
SavedDirectSettings load_direct_settings();

/// Writes the file (folder created, owner-only, replaced atomically). The error text is the I/O
/// error ("could not determine config directory" without a home directory).
tarnwick::Result<void> save_direct_settings(const DirectSettings& settings);

/// The values in force: each saved value, else the command line's host, port and client id, else
/// the built-in defaults (127.0.0.1, 7497). An empty host or a port 0 on the command line counts
/// as not given.
DirectSettings compose_direct_settings(const tarnwick::Args& args, const SavedDirectSettings& saved);

/// The `get_direct_settings` result: {"host", "port", "client_id"} in this order.
nlohmann::ordered_json direct_settings_payload(const DirectSettings& settings);

/// The record given by the `save_direct_settings` arguments ("host" a non-empty string, "port"
/// an integer from 1 to 65535, "clientId" a signed 32-bit integer), or a text naming the first
/// argument that is missing or wrong.
tarnwick::Result<DirectSettings> direct_settings_from_args(const nlohmann::json& args);

}  // namespace tarnwick_gui
