#pragma once

// Start-up: the command line, the settings file and the secret store composed into the values
// the shell's set-up step builds the application state from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tarnwick/config.hpp>

#include "config/app_settings.hpp"
#include "config/direct_settings.hpp"
#include "config/settings.hpp"

namespace tarnwick_gui {

struct StartupValues {
    AppSettings settings;
    DirectSettings direct;                      // the "direct" mode's gateway
    std::optional<std::string> startup_symbol;  // as given; the set-up step normalises it
    std::uint64_t depth = 10;
    std::int32_t ibkr_rows = 10;
    bool luld_enabled = false;
    /// `--replay`: the recording to play; the protocol is then "replay".
    std::optional<std::string> replay_file;

    friend bool operator==(const StartupValues&, const StartupValues&) = default;
};

/// The command line asked for help or the version: print `text` (to standard output) and exit
/// with `exit_code`.
struct StartupExit {
    std::string text;
    int exit_code = 0;
};

using StartupOutcome = std::variant<StartupValues, StartupExit>;

/// The command line, where any error other than a help or version request means "all defaults",
/// announced by one WARN line that names the problem.
std::variant<tarnwick::Args, StartupExit> read_command_line(int argc, const char* const* argv);

/// The problem in the parser's error text, as one line, with every value given to a key option on
/// `argv` masked (the line goes to the log).
std::string describe_parse_error(std::string_view parser_text, int argc, const char* const* argv);

/// Composes the settings in force: saved values over the command line's, the tunnel host only from
/// the file, the key from the secret store else the command line, and the saved depth as is (no
/// floor at start-up). The direct mode's gateway: `saved_direct` over the command line's host,
/// port and client id (`compose_direct_settings`).
StartupValues compose_startup_values(const tarnwick::Args& args, const SavedSettings& saved,
                                     std::optional<std::string> stored_key,
                                     const SavedDirectSettings& saved_direct = {});

/// Everything start-up does before the window: parse the command line, load the settings file
/// (migrating a key found in it) and the direct mode's file, read the key from the secret store
/// (bounded wait) and compose.
StartupOutcome compose_startup(int argc, const char* const* argv);

}  // namespace tarnwick_gui
