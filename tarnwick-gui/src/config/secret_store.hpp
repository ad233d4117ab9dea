#pragma once

// The API key's entry in the desktop secret store (freedesktop Secret Service, via libsecret):
// service "kestavine-tarnwick-gui", user "api-key".
//
// A Secret Service can be missing, locked, or hang on an unlock prompt that nobody sees, so no
// call here may block its caller for long: every operation runs on a thread of its own, is waited
// for at most a time limit and is then cancelled. A locked store answers "nothing" without an
// error; the status says `locked` there, never `not_found`. The first time the store cannot be used
// one WARN line is logged (target "tarnwick_gui"); the key itself is never logged.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tarnwick_gui {

inline constexpr const char* keyring_service = "kestavine-tarnwick-gui";
inline constexpr const char* keyring_user = "api-key";

/// How long one secret-store operation may take before it is abandoned. A healthy store answers in
/// milliseconds; a first D-Bus activation of the keyring daemon takes a few hundred.
inline constexpr std::chrono::milliseconds keyring_time_limit{3000};

enum class KeyringStatus {
    ok,           // read: found; set: stored; delete: removed or nothing to remove
    not_found,    // read only: the store is usable and holds no entry
    locked,       // the entry or the default keyring is locked; nothing was read or written
    unavailable,  // no session bus, no Secret Service, no default keyring, or an error from it
    timed_out,    // no answer within the limit; the operation was cancelled
};

struct KeyringOutcome {
    KeyringStatus status = KeyringStatus::unavailable;
    std::optional<std::string> key;  // read with status ok only
};

// Bounded blocking calls, for start-up before the runtime exists. They wait on the calling thread
// for at most `limit`.
KeyringOutcome keyring_read_sync(std::chrono::milliseconds limit = keyring_time_limit);
KeyringOutcome keyring_set_sync(const std::string& key, std::chrono::milliseconds limit = keyring_time_limit);
KeyringOutcome keyring_delete_sync(std::chrono::milliseconds limit = keyring_time_limit);

// The same operations for tasks on the runtime thread: the thread keeps running other tasks while
// the store answers.
boost::asio::awaitable<KeyringOutcome> keyring_read(std::chrono::milliseconds limit = keyring_time_limit);
boost::asio::awaitable<KeyringOutcome> keyring_set(std::string key,
                                                   std::chrono::milliseconds limit = keyring_time_limit);
boost::asio::awaitable<KeyringOutcome> keyring_delete(std::chrono::milliseconds limit = keyring_time_limit);

/// The stored key, or absent when the store has none or cannot be used (start-up's read).
std::optional<std::string> keyring_get_sync(std::chrono::milliseconds limit = keyring_time_limit);

namespace detail {
/// Lets the next failure log its WARN line again (tests).
void reset_keyring_warning();
/// Drops libsecret's cached connection to the Secret Service, so the next call connects afresh
/// (tests that start and stop private session buses).
void disconnect_secret_service();
}  // namespace detail

}  // namespace tarnwick_gui
