#pragma once

// Reading and writing the small files the program keeps beside its settings (settings.json,
// view.json, direct.json, recording.json, the alerts file): bounded reads, private atomic writes.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <tarnwick/result.hpp>

namespace tarnwick_gui {

/// "<strerror text> (os error N)", the form every file error of these files takes.
std::string os_error_text(int code);

/// Reads a regular file of at most `max_size` bytes whole. The error text says what is wrong: the
/// OS error, "not a regular file" or "larger than N bytes".
tarnwick::Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_size);

/// Creates the folder, then replaces `path` with `text` atomically, the file readable and writable
/// by the owner only. The error text is the OS error.
tarnwick::Result<void> write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tarnwick_gui
