#include "config/config_files.hpp"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <tarnwick/log.hpp>

#include "app/glib_ptr.hpp"

namespace tarnwick_gui {
namespace {

namespace fs = std::filesystem;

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

std::optional<fs::path> absolute_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !fs::path(value).is_absolute()) return std::nullopt;
    return fs::path(value);
}

/// The XDG rule for one base directory: the variable when it names an absolute path (a relative
/// one is ignored, as the base-directory convention asks), else the fallback under the home.
std::optional<fs::path> base_directory(const char* variable, const fs::path& under_home) {
    if (auto from_environment = absolute_from_environment(variable)) return from_environment;
    if (auto home = home_directory()) return *home / under_home;
    return std::nullopt;
}

}  // namespace

// Not g_get_home_dir and friends: GLib takes a relative XDG variable and an empty HOME as they
// are, answers "/" without a home directory and keeps its first answer for the life of the
// process; the lookup here ignores a relative XDG variable, asks the password database when HOME
// is empty, answers nothing without a home, and follows the environment as it is now.
std::optional<fs::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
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

std::optional<fs::path> config_home() { return base_directory("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> data_home() { return base_directory("XDG_DATA_HOME", fs::path(".local") / "share"); }

std::optional<fs::path> config_file_path(std::string_view name) {
    auto home = config_home();
    if (!home) return std::nullopt;
    return *home / "tarnwick-gui" / name;
}

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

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
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return tarnwick::Error{os_error_text(ec.value())};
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

bool config_file_present(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

void set_aside_broken_file(const fs::path& path, std::string_view problem) {
    fs::path aside = path;
    aside += ".broken";
    std::error_code ec;
    fs::rename(path, aside, ec);
    auto log = tarnwick::log::get("tarnwick_gui");
    if (ec) {
        log->warn("Config file {} not used: {}; it could not be kept aside ({}); using the defaults", path.string(),
                  problem, ec.message());
    } else {
        log->warn("Config file {} not used: {}; kept as {}; using the defaults", path.string(), problem,
                  aside.string());
    }
}

tarnwick::Result<void> save_config_file(const ConfigFile& file, std::string_view text) {
    auto path = config_file_path(file.name);
    if (!path) return tarnwick::Error{"could not determine config directory"};
    return write_private_file(*path, text);
}

}  // namespace tarnwick_gui
