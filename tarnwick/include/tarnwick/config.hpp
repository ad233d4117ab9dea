#pragma once

// The configuration record of the market-data library; it doubles as the command-line definition.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <orlo/version.hpp>
#include <tarnwick/relay_wire/control.hpp>

namespace tarnwick {

/// Host of the default relay. The one place that names it.
inline constexpr const char* default_relay_host = "relay.kestavine.com";

/// The first TWS client id tried, and the depth rows per side asked of TWS, when nothing says
/// otherwise (the "quic-tunnel" mode always uses these).
inline constexpr std::int32_t default_client_id = 1100;
inline constexpr std::int32_t default_ibkr_rows = 10;

struct Args {
    std::optional<std::string> symbol;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::int32_t client_id = default_client_id;
    std::int32_t ibkr_rows = default_ibkr_rows;
    std::uint64_t depth = 10;
    bool luld_enabled = false;
    bool chart = false;
    std::string remote = std::string("wss://") + default_relay_host + std::string(relay_wire::kL2Path);
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url = std::string("quic://") + default_relay_host + ":4433";
    std::string protocol = "quic";
    std::string tunnel_quic_url = std::string("quic://") + default_relay_host + ":4433";
    std::optional<std::string> tunnel_ibkr_host;
    std::string log_level = "info";
    std::string log_file = "/tmp/tarnwick-tui.log";
    /// A recording to play instead of connecting (the desktop program's "replay" protocol).
    std::optional<std::string> replay;

    friend bool operator==(const Args&, const Args&) = default;
};

namespace config {

/// Identity of the command line shared with the terminal sibling program. The version here is the
/// command line's own; the desktop program shows a version text of its own.
inline constexpr const char* command_name = "tarnwick";
inline constexpr const char* command_version = orlo::command_line_version_text;
inline constexpr const char* command_description = "Level II market depth viewer";

enum class ParseErrorKind { help, version, error };

/// Why parsing did not produce an `Args`. `text` is what the parser would print (help and version
/// to standard output, errors to standard error); `exit_code` is the status it would exit with.
struct ParseError {
    ParseErrorKind kind = ParseErrorKind::error;
    std::string text;
    int exit_code = 0;

    bool prints_to_stderr() const noexcept { return kind == ParseErrorKind::error; }
};

using ParseOutcome = std::variant<Args, ParseError>;

/// Parses the process arguments; `argv[0]` is the program path, whose file name names the program
/// in usage and error texts.
ParseOutcome parse(int argc, const char* const* argv);

}  // namespace config
}  // namespace tarnwick
