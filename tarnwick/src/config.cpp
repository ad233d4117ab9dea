/*
 * Turns the process arguments into either an Args value or a ParseError that is ready to print.
 * define registers every option on a CLI11 App and writes straight into the fields of one Args,
 * whose initial values serve as the defaults. Numeric options go through parse_decimal via
 * add_number, and on/off options go through add_switch. parse skips the program name, and on any
 * CLI11 parse error it renders the message or help text into a string with the exit code instead
 * of printing it. The Args object must outlive the parse, because every callback holds a reference
 * into it.
 */
#include <tarnwick/config.hpp>

#include <charconv>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

namespace tarnwick::config {
namespace {

/// Decimal text into `T`: an optional sign ('-' only for signed types) and digits, nothing else.
/// CLI11's own conversion also takes octal and hexadecimal and lets "-1" wrap around for unsigned
/// types, which a port or a depth must not do.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    // A single leading '+' is dropped, so "+8080" reads as 8080; a second '+' after it is refused
    // by the next check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    // A minus is refused for unsigned targets, so "-1" for a port fails instead of wrapping; a
    // bare "-" is refused for any type.
    if (text.front() == '-' && (!std::numeric_limits<T>::is_signed || text.size() == 1)) return std::nullopt;
    T value{};
    // from_chars in base 10 takes no prefix, so "0x10" stops after "0" and the end check below
    // rejects it, as it rejects trailing spaces or letters; a value past the type's range sets an
    // error code and also yields nothing.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Maps an option's target type to the number it holds, T itself or the T inside std::optional<T>,
// so one add_number serves both kinds.
template <class T>
struct NumberOf {
    using type = T;
};
template <class T>
struct NumberOf<std::optional<T>> {
    using type = T;
};

/// A decimal option written into `target`, a number or an optional number.
template <class Target>
CLI::Option* add_number(CLI::App& app, const std::string& name, Target& target, const std::string& value_name,
                        const std::string& help) {
    using Number = typename NumberOf<Target>::type;
    // The option receives raw text and converts it in this callback, so CLI11's own number parsing
    // never runs; the lambda keeps a reference to target.
    auto* option = app.add_option_function<std::string>(
        name,
        [&target, name](const std::string& text) {
            auto value = parse_decimal<Number>(text);
            // Thrown from the callback, this becomes an ordinary CLI11 parse error that parse()
            // reports with the option's name.
            if (!value) throw CLI::ConversionError(text, name);
            target = *value;
        },
        help);
    return option->type_name(value_name);
}

/// A flag that takes no value and turns `target` on however often it is given. (CLI11's bool
/// flags count occurrences and can turn a repeated flag off again.)
void add_switch(CLI::App& app, const std::string& name, bool& target, const std::string& help) {
    // disable_flag_override refuses a value attached to the flag, so a form such as --chart=false
    // cannot switch it off.
    app.add_flag_callback(
           name, [&target] { target = true; }, help)
        ->disable_flag_override();
}

/// Builds the command-line definition over `args`, whose current values are the defaults shown.
void define(CLI::App& app, Args& args) {
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(command_name) + " " + command_version, "Print version");

    app.add_option("symbol", args.symbol, "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
        ->type_name("SYMBOL");
    app.add_option("--host", args.host, "IBKR host (only needed for direct/quic-tunnel modes)")->type_name("HOST");
    add_number(app, "--port", args.port, "PORT", "IBKR port (only needed for direct/quic-tunnel modes)");
    // default_str only changes the default shown in help; the value itself stays the field's
    // initial contents unless the option is given.
    add_number(app, "--client-id", args.client_id, "CLIENT_ID", "IBKR client ID")
        ->default_str(std::to_string(args.client_id));
    add_number(app, "--ibkr-rows", args.ibkr_rows, "IBKR_ROWS", "Number of depth rows to request from IBKR")
        ->default_str(std::to_string(args.ibkr_rows));
    add_number(app, "--depth", args.depth, "DEPTH", "Initial display depth (runtime-adjustable with +/- keys)")
        ->default_str(std::to_string(args.depth));
    add_switch(app, "--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup");
    add_switch(app, "--chart", args.chart, "Enable price chart on startup");
    app.add_option("--remote", args.remote, "Remote WebSocket URL for L2 relay")
        ->type_name("REMOTE")
        ->default_str(args.remote);
    app.add_option("--api-key", args.api_key,
                   "API key for kestavine-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as "
                   "?api_key=<key>")
        ->type_name("API_KEY");
    add_switch(app, "--direct", args.direct,
               "Connect directly to IBKR TWS/Gateway instead of via the kestavine-api relay. Use this when the "
               "relay is unavailable");
    app.add_option("--quic-url", args.quic_url, "QUIC URL for L2 relay (quic://host:port)")
        ->type_name("QUIC_URL")
        ->default_str(args.quic_url);
    app.add_option("--protocol", args.protocol,
                   R"(Transport protocol: "ws" (WebSocket), "quic", "quic-tunnel", or "direct" (IBKR))")
        ->type_name("PROTOCOL")
        ->default_str(args.protocol);
    app.add_option("--tunnel-quic-url", args.tunnel_quic_url,
                   "QUIC URL for tunnel transport (quic://host:port) — used only with --protocol quic-tunnel")
        ->type_name("TUNNEL_QUIC_URL")
        ->default_str(args.tunnel_quic_url);
    app.add_option("--tunnel-ibkr-host", args.tunnel_ibkr_host,
                   "Backend IBKR host for tunnel (e.g. ibkr-gateway:4001) — required for --protocol quic-tunnel")
        ->type_name("TUNNEL_IBKR_HOST");
    app.add_option("--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
        ->type_name("LOG_LEVEL")
        ->default_str(args.log_level);
    app.add_option("--log-file", args.log_file, "Log file path")->type_name("LOG_FILE")->default_str(args.log_file);
    app.add_option("--replay", args.replay, "Replay a recording (an .orlorec file) instead of connecting")
        ->type_name("FILE");
}

std::string program_name(int argc, const char* const* argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return command_name;
    std::string_view path(argv[0]);
    // Keeps the part after the last '/', so "/usr/local/bin/tool" gives "tool"; a path ending in
    // '/' leaves nothing and falls back to command_name.
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return path.empty() ? std::string(command_name) : std::string(path);
}

}  // namespace

ParseOutcome parse(int argc, const char* const* argv) {
    Args args;
    CLI::App app(command_description, program_name(argc, argv));
    define(app, args);

    std::vector<std::string> rest;
    // Skips argv[0] and collects the rest last to first, with a null entry becoming an empty
    // string; "prog ABAT --depth 5" gives {"5", "--depth", "ABAT"}.
    for (int i = argc - 1; i >= 1; --i) rest.emplace_back(argv[i] ? argv[i] : "");
    try {
        app.parse(rest);  // CLI11 takes the arguments in reverse order
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        ParseError error;
        // app.exit writes the help, version or error text into the two streams rather than the
        // terminal and returns the exit code to use.
        error.exit_code = app.exit(e, out, err);
        // Help and version requests are kinds of ParseError in CLI11, so they are told apart here
        // from real mistakes.
        if (dynamic_cast<const CLI::CallForHelp*>(&e) || dynamic_cast<const CLI::CallForAllHelp*>(&e)) {
            error.kind = ParseErrorKind::help;
        } else if (dynamic_cast<const CLI::CallForVersion*>(&e)) {
            error.kind = ParseErrorKind::version;
        } else {
            error.kind = ParseErrorKind::error;
        }
        // Help and version text lands in the output stream and error messages in the error stream,
        // so the kind picks which one to keep.
        error.text = error.kind == ParseErrorKind::error ? err.str() : out.str();
        return error;
    }
    return args;
}

}  // namespace tarnwick::config
