#pragma once

// A private desktop session for tests of the secret store: a temporary HOME with its own XDG
// directories, a private D-Bus session bus, and (on request) a gnome-keyring daemon on it. The
// user's own keyring, bus and configuration are never touched: every variable that could lead
// there is replaced for the life of the session and restored afterwards.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orlo_test {

/// Runs the current test in a process of its own when this process has already run a test that
/// used a session bus, and reports the child's outcome as this test's. GIO keeps one session-bus
/// connection per process, so a second private bus cannot be used from the same process. Returns
/// true when the test ran in the child (the caller then returns at once). Under ctest every test
/// is a process of its own already and runs in place.
bool ran_in_own_process();

/// Sets and unsets environment variables, restoring every previous value when destroyed.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// A temporary directory with HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
/// XDG_RUNTIME_DIR inside it, DISPLAY and WAYLAND_DISPLAY unset, and no session bus address.
class PrivateHome {
public:
    PrivateHome();
    ~PrivateHome();
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path config_home() const { return root_ / "config"; }
    std::filesystem::path data_home() const { return root_ / "data"; }
    ScopedEnvironment& environment() { return environment_; }

private:
    std::filesystem::path root_;
    ScopedEnvironment environment_;
};

enum class KeyringSetup {
    none,      // a session bus on which nobody provides org.freedesktop.secrets
    fresh,     // gnome-keyring running, no keyring created yet (nothing unlocked)
    unlocked,  // gnome-keyring with its "login" keyring created and unlocked with a password
};

/// A private session bus (and keyring daemon) inside a `PrivateHome`.
class PrivateSecretService {
public:
    /// Starts everything; throws std::runtime_error when a daemon cannot be started.
    explicit PrivateSecretService(KeyringSetup setup);
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    PrivateHome& home() { return home_; }
    const std::string& bus_address() const { return bus_address_; }

    /// Locks the "login" keyring through the Secret Service (as a screen lock would).
    void lock_keyring();

private:
    PrivateHome home_;
    std::string bus_address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

/// A Secret Service that accepts calls and never answers them, like a service stuck on an unlock
/// prompt that nobody can see. Owns org.freedesktop.secrets on the given bus while it lives.
class HangingSecretService {
public:
    explicit HangingSecretService(const std::string& bus_address);
    ~HangingSecretService();
    HangingSecretService(const HangingSecretService&) = delete;
    HangingSecretService& operator=(const HangingSecretService&) = delete;

    /// Calls received and left unanswered so far.
    int unanswered_calls() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlo_test
