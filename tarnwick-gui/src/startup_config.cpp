#include "startup_config.hpp"

#include <utility>

#include "secret_store.hpp"

namespace tarnwick_gui {

std::variant<tarnwick::Args, StartupExit> read_command_line(int argc, const char* const* argv) {
    auto parsed = tarnwick::config::parse(argc, argv);
    if (auto* args = std::get_if<tarnwick::Args>(&parsed)) return std::move(*args);
    const auto& error = std::get<tarnwick::config::ParseError>(parsed);
    if (error.kind == tarnwick::config::ParseErrorKind::error) return tarnwick::Args{};  // silently
    return StartupExit{error.text, error.exit_code};
}

StartupValues compose_startup_values(const tarnwick::Args& args, const SavedSettings& saved,
                                     std::optional<std::string> stored_key) {
    StartupValues values;
    values.settings.remote = saved.remote.value_or(args.remote);
    values.settings.protocol = saved.protocol.value_or(args.protocol);
    values.settings.quic_url = saved.quic_url.value_or(args.quic_url);
    values.settings.tunnel_quic_url = saved.tunnel_quic_url.value_or(args.tunnel_quic_url);
    // The command line's tunnel host belongs to the terminal program; here it comes from the file
    // or the settings dialog only.
    values.settings.tunnel_ibkr_host = saved.tunnel_ibkr_host.value_or(std::string());
    values.settings.api_key = stored_key ? std::move(stored_key) : args.api_key;
    values.startup_symbol = args.symbol;
    values.depth = saved.depth.value_or(args.depth);
    values.ibkr_rows = args.ibkr_rows;
    values.luld_enabled = args.luld_enabled;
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
    return compose_startup_values(args, saved, std::move(stored_key));
}

}  // namespace tarnwick_gui
