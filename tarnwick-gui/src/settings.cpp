#include "settings.hpp"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <tarnwick/utf8.hpp>

#include "glib_ptr.hpp"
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

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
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

/// The errno behind a GLib file error; 0 when GLib did not keep it (G_FILE_ERROR_FAILED).
int errno_of(const GError& error) {
    if (error.domain != G_FILE_ERROR) return 0;
    switch (static_cast<GFileError>(error.code)) {
        case G_FILE_ERROR_EXIST: return EEXIST;
        case G_FILE_ERROR_ISDIR: return EISDIR;
        case G_FILE_ERROR_ACCES: return EACCES;
        case G_FILE_ERROR_NAMETOOLONG: return ENAMETOOLONG;
        case G_FILE_ERROR_NOENT: return ENOENT;
        case G_FILE_ERROR_NOTDIR: return ENOTDIR;
        case G_FILE_ERROR_NXIO: return ENXIO;
        case G_FILE_ERROR_NODEV: return ENODEV;
        case G_FILE_ERROR_ROFS: return EROFS;
        case G_FILE_ERROR_TXTBSY: return ETXTBSY;
        case G_FILE_ERROR_FAULT: return EFAULT;
        case G_FILE_ERROR_LOOP: return ELOOP;
        case G_FILE_ERROR_NOSPC: return ENOSPC;
        case G_FILE_ERROR_NOMEM: return ENOMEM;
        case G_FILE_ERROR_MFILE: return EMFILE;
        case G_FILE_ERROR_NFILE: return ENFILE;
        case G_FILE_ERROR_BADF: return EBADF;
        case G_FILE_ERROR_INVAL: return EINVAL;
        case G_FILE_ERROR_PIPE: return EPIPE;
        case G_FILE_ERROR_AGAIN: return EAGAIN;
        case G_FILE_ERROR_INTR: return EINTR;
        case G_FILE_ERROR_IO: return EIO;
        case G_FILE_ERROR_PERM: return EPERM;
        case G_FILE_ERROR_NOSYS: return ENOSYS;
        case G_FILE_ERROR_FAILED: return 0;
    }
    return 0;
}

bool store_with_secret_service(const std::string& key) { return keyring_set_sync(key).status == KeyringStatus::ok; }

}  // namespace

tarnwick::Result<std::string> read_small_file(const fs::path& path, std::size_t max_size) {
    // O_NONBLOCK: opening a FIFO must not hang start-up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return tarnwick::Error{os_error_text(errno)};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return tarnwick::Error{os_error_text(errno)};
    if (!S_ISREG(info.st_mode)) return tarnwick::Error{"not a regular file"};
    const std::string too_large = "larger than " + std::to_string(max_size) + " bytes";
    if (static_cast<std::uint64_t>(info.st_size) > max_size) return tarnwick::Error{too_large};
    std::string text;
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tarnwick::Error{os_error_text(errno)};
        }
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
        if (text.size() > max_size) return tarnwick::Error{too_large};
    }
    return text;
}

// Through a private temporary file in the same folder, renamed over the target: readers never see
// a half-written file and the file is never readable by others, not even for a moment.
tarnwick::Result<void> write_private_file(const fs::path& path, std::string_view text) {
    ErrorSlot error;
    if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, error.out())) {
        const auto failure = error.take();
        const int code = failure ? errno_of(*failure) : 0;
        if (code != 0) return tarnwick::Error{os_error_text(code)};
        return tarnwick::Error{failure ? failure->message : "could not write the settings file"};
    }
    // The mode above is narrowed by the umask; make it exactly owner read and write. A failure
    // here leaves the file as written.
    (void)::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    return tarnwick::ok();
}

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
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return tarnwick::Error{os_error_text(ec.value())};
    return write_private_file(*path, serialize_settings(settings));
}

std::optional<std::string> read_config_file(const fs::path& path, std::size_t limit) {
    auto text = read_small_file(path, limit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

tarnwick::Result<void> write_config_file(const fs::path& path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return tarnwick::Error{os_error_text(ec.value())};
    return write_private_file(path, text);
}

}  // namespace tarnwick_gui
