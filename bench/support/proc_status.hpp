#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace orlo_bench {

/// A "VmRSS"/"VmHWM" figure of /proc/<pid>/status (this process when `pid` is 0) in KiB; 0 when
/// missing.
inline long status_kib(std::string_view field, pid_t pid = 0) {
    std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

}  // namespace orlo_bench
