#pragma once

// The files the program keeps in its configuration folder: settings.json and the files beside it
// (views.json, direct.json, recording.json, alerts.json). One way to find them, read them and
// write them, and one rule for a file beside the settings file that cannot be used: it is kept
// aside as "<name>.broken", one warning names the file and the problem, and the program goes on
// with the defaults. A broken file never stops the program from starting. The settings file
// itself follows its own, older rule: an unusable one is ignored silently and left in place.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tarnwick/result.hpp>

namespace tarnwick_gui {

/// HOME when set and not empty, else the current user's home in the password database; absent
/// without one. Read from the environment as it is now, never cached.
std::optional<std::filesystem::path> home_directory();

/// $XDG_CONFIG_HOME when it is an absolute path, else "<home>/.config"; absent without a home.
std::optional<std::filesystem::path> config_home();

/// $XDG_DATA_HOME when it is an absolute path, else "<home>/.local/share"; absent without a home.
std::optional<std::filesystem::path> data_home();

/// "<config home>/tarnwick-gui/<name>"; absent without a home directory.
std::optional<std::filesystem::path> config_file_path(std::string_view name);

/// "<strerror text> (os error N)", the form every file error of these files takes.
std::string os_error_text(int code);

/// Reads a regular file of at most `max_size` bytes whole. The error text says what is wrong: the
/// OS error, "not a regular file" or "larger than N bytes".
tarnwick::Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_size);

/// Creates the folder, then replaces `path` with `text` atomically, the file readable and writable
/// by the owner only. The error text is the OS error.
tarnwick::Result<void> write_private_file(const std::filesystem::path& path, std::string_view text);

/// Whether anything (a file, a folder, a dangling link) sits at `path`.
bool config_file_present(const std::filesystem::path& path);

/// The broken-file rule: moves the file at `path` to "<path>.broken" (replacing an older one) and
/// logs the one WARN line naming the file and `problem`. Once moved, the next read finds no file
/// and the defaults follow silently, so a file read again and again warns only once.
void set_aside_broken_file(const std::filesystem::path& path, std::string_view problem);

/// One file beside the settings file: its name in the configuration folder and the most bytes it
/// may hold.
struct ConfigFile {
    std::string_view name;
    std::size_t max_size;
};

/// Reads `file` with `parse` (text → `tarnwick::Result<Record>`, the error naming the problem):
/// the record, or `defaults` when there is no home, no file, or a file that cannot be read or
/// parsed; the last is set aside with a warning.
template <class Record, class Parse>
Record load_config_file(const ConfigFile& file, Parse parse, Record defaults = Record{}) {
    auto path = config_file_path(file.name);
    if (!path || !config_file_present(*path)) return defaults;
    auto text = read_small_file(*path, file.max_size);
    if (!text) {
        set_aside_broken_file(*path, text.error().message);
        return defaults;
    }
    tarnwick::Result<Record> record = parse(*text);
    if (!record) {
        set_aside_broken_file(*path, record.error().message);
        return defaults;
    }
    return std::move(*record);
}

/// Writes `text` as `file` (folder created, owner-only, replaced atomically). The error text is
/// the I/O error, or "could not determine config directory" without a home directory.
tarnwick::Result<void> save_config_file(const ConfigFile& file, std::string_view text);

}  // namespace tarnwick_gui
