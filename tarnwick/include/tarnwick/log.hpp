#pragma once

// Process-wide logging: one spdlog logger per target ("tarnwick::ws_client", "tarnwick_gui", ...),
// all writing through one shared sink list. Lines carry the level (ERROR, WARN, INFO, DEBUG) and
// the target. Standard output gets INFO and above, coloured unless NO_COLOR is non-empty.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace tarnwick::log {

/// The logger of `target`, created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

/// Installs the standard-output sink (done lazily by `get` as well). Idempotent.
void init_stdout();

/// The level text written on every line: "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_text(spdlog::level::level_enum level) noexcept;

struct Record {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

/// Records every line (DEBUG included) while it lives; for tests. Standard output keeps its own
/// level. Not thread-safe against a concurrent Capture; records are kept under a lock so that
/// lines from the runtime thread can be read from the test thread.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    /// Lines of `level` whose message contains `text` (any target when `target` is empty).
    std::size_t count(spdlog::level::level_enum level, std::string_view text, std::string_view target = {}) const;
    bool contains(std::string_view text) const;
    void clear();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::log
