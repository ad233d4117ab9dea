#include "config_files.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "glib_ptr.hpp"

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

}  // namespace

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

}  // namespace tarnwick_gui
