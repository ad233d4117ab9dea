#pragma once

// Runs tests/peers/ws_relay.py with Debian's /usr/bin/python3 (the only interpreter that sees
// python3-websockets) and collects the JSON lines it prints.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orlo_test {

class PythonWsRelay {
public:
    /// `expected_texts`: how many text frames the relay reads before it starts sending.
    explicit PythonWsRelay(int expected_texts);
    ~PythonWsRelay();
    PythonWsRelay(const PythonWsRelay&) = delete;
    PythonWsRelay& operator=(const PythonWsRelay&) = delete;

    std::vector<std::string> lines() const;
    /// The port from the "listening" line, once printed.
    std::optional<std::uint16_t> port() const;

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace orlo_test
