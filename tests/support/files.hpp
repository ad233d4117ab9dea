#pragma once

// Whole-file reads and writes for tests that check what the program put on disk.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orlo_test {

/// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// Creates the file's folder and writes `text` as the whole file.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace orlo_test
