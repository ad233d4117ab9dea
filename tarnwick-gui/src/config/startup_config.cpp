#include "config/startup_config.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include <tarnwick/log.hpp>
#include <tarnwick/recording/file.hpp>
#include <tarnwick/relay_wire/control.hpp>

#include "config/secret_store.hpp"

namespace tarnwick_gui {
namespace {

bool names_a_key(std::string_view word) {
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("key") != std::string::npos;
}

/// Values given to any option that looks like a key option, recognised or not: a mistyped
/// "--apikey SECRET" leaves SECRET as an unexpected argument, which the parser names.
std::vector<std::string_view> key_values(int argc, const char* const* argv) {
    std::vector<std::string_view> values;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        std::string_view word(argv[i]);
        if (!word.starts_with('-') || !names_a_key(word.substr(0, word.find('=')))) continue;
        if (auto equals = word.find('='); equals != std::string_view::npos) {
            values.push_back(word.substr(equals + 1));
        } else if (i + 1 < argc && argv[i + 1] != nullptr) {
            values.emplace_back(argv[i + 1]);
        }
    }
    return values;
}

}  // namespace

std::string describe_parse_error(std::string_view parser_text, int argc, const char* const* argv) {
    // The parser's first line names the problem; the next one only points at --help.
    std::string_view line = parser_text.substr(0, parser_text.find('\n'));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    std::string problem = line.empty() ? std::string("unreadable arguments") : std::string(line);
    for (auto value : key_values(argc, argv)) {
        if (!value.empty()) problem = tarnwick::l2_types::redact_api_key(std::move(problem), value);
    }
    return problem;
}

std::variant<tarnwick::Args, StartupExit> read_command_line(int argc, const char* const* argv) {
    auto parsed = tarnwick::config::parse(argc, argv);
    if (auto* args = std::get_if<tarnwick::Args>(&parsed)) return std::move(*args);
    const auto& error = std::get<tarnwick::config::ParseError>(parsed);
    if (error.kind == tarnwick::config::ParseErrorKind::error) {
        // The program still starts, but a typo must not pass unnoticed: without this line an
        // unknown option silently drops the symbol and every other option given with it.
        tarnwick::log::get("tarnwick_gui")
            ->warn("Ignoring the command line ({}); starting with the default settings",
                   describe_parse_error(error.text, argc, argv));
        return tarnwick::Args{};
    }
    return StartupExit{error.text, error.exit_code};
}

StartupValues compose_startup_values(const tarnwick::Args& args, const SavedSettings& saved,
                                     std::optional<std::string> stored_key, const SavedDirectSettings& saved_direct) {
    StartupValues values;
    values.settings.remote = saved.remote.value_or(args.remote);
    values.settings.protocol = saved.protocol.value_or(args.protocol);
    values.settings.quic_url = saved.quic_url.value_or(args.quic_url);
    values.settings.tunnel_quic_url = saved.tunnel_quic_url.value_or(args.tunnel_quic_url);
    // The command line's tunnel host belongs to the terminal program; here it comes from the file
    // or the settings dialog only.
    values.settings.tunnel_ibkr_host = saved.tunnel_ibkr_host.value_or(std::string());
    values.settings.api_key = stored_key ? std::move(stored_key) : args.api_key;
    values.direct = compose_direct_settings(args, saved_direct);
    values.startup_symbol = args.symbol;
    values.depth = saved.depth.value_or(args.depth);
    values.ibkr_rows = args.ibkr_rows;
    values.luld_enabled = args.luld_enabled;
    if (args.replay) {
        values.settings.protocol = "replay";
        values.replay_file = args.replay;
    }
    return values;
}

StartupOutcome compose_startup(int argc, const char* const* argv) {
    auto command_line = read_command_line(argc, argv);
    if (auto* exit = std::get_if<StartupExit>(&command_line)) return std::move(*exit);
    const auto& args = std::get<tarnwick::Args>(command_line);
    // A store that did not answer while taking a migrated key will not answer a read either: do not
    // make start-up wait for it twice.
    bool store_hung = false;
    SavedSettings saved = load([&store_hung](const std::string& key) {
        auto outcome = keyring_set_sync(key);
        store_hung = outcome.status == KeyringStatus::timed_out;
        return outcome.status == KeyringStatus::ok;
    });
    std::optional<std::string> stored_key;
    if (!store_hung) stored_key = keyring_get_sync();
    StartupValues values = compose_startup_values(args, saved, std::move(stored_key), load_direct_settings());
    // A replay without a symbol plays the recording's own; a file that cannot be read is reported
    // by the connect that would have played it, or here when there is none.
    if (values.replay_file && !values.startup_symbol) {
        if (auto reader = tarnwick::recording::Reader::open(*values.replay_file))
            values.startup_symbol = reader->header().symbol;
        else
            tarnwick::log::get("tarnwick_gui")->error("Replay failed: {}", reader.error().message);
    }
    return values;
}

}  // namespace tarnwick_gui
