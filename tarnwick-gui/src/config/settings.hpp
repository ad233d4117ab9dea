#pragma once

// The settings file: connection settings and display depth kept between runs, in
// "<config home>/tarnwick-gui/settings.json". The API key lives in the secret store, never here;
// a key found in an older file is moved there by `load`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/result.hpp>

namespace tarnwick_gui {

/// The record of the settings file; absent means "not saved", and the caller falls back to
/// another source.
struct SavedSettings {
    std::optional<std::string> remote;
    std::optional<std::string> api_key;  // read only to migrate it; always written as null
    std::optional<std::string> protocol;
    std::optional<std::string> quic_url;
    std::optional<std::uint64_t> depth;
    std::optional<std::string> tunnel_quic_url;
    std::optional<std::string> tunnel_ibkr_host;

    friend bool operator==(const SavedSettings&, const SavedSettings&) = default;
};

/// Where the current settings file lives, or absent without a home directory.
std::optional<std::filesystem::path> config_path();

/// Where older installations kept their settings (and the key): "$HOME/.config/kestavine/
/// tarnwick-gui.json". Absent when HOME is unset or empty. Read for migration only.
std::optional<std::filesystem::path> legacy_config_path();

/// The file's text for `settings`: the seven keys in a fixed order, two-blank indent, null for
/// absent values, "api_key" always null, no line break after the closing brace.
std::string serialize_settings(const SavedSettings& settings);

/// Strict reading of a settings file's text: absent when the text is not UTF-8, not one JSON object,
/// gives a known key twice, or gives a known key a value of the wrong type. Unknown keys are ignored.
/// The returned record may hold `api_key`.
std::optional<SavedSettings> parse_settings(std::string_view text);

/// Stores an API key in the secret store; true once the store holds it.
using KeyStorer = std::function<bool(const std::string& key)>;

/// Reads the current file, else the legacy file, else nothing; never fails (problems give an
/// all-absent record). A non-empty key found in the file is handed to `store_key`, and once it is
/// stored the current file is rewritten without it; the returned record never holds a key.
SavedSettings load(const KeyStorer& store_key);

/// `load` with the real secret store, through its bounded blocking call. For start-up, before the
/// runtime exists; on the runtime thread use `load_async`.
SavedSettings load();

/// `load` for command tasks on the runtime thread: the file is read in place (it is small and
/// local) and a key migration waits for the secret store without blocking the thread.
boost::asio::awaitable<SavedSettings> load_async();

/// Writes `settings` (with "api_key" null) to the current file, creating its folder, readable and
/// writable by the owner only. The error text is the I/O error ("could not determine config
/// directory" without a home directory).
tarnwick::Result<void> save(const SavedSettings& settings);

}  // namespace tarnwick_gui
