/*
 * Implements the handlers that the command table binds, plus the dispatcher that routes a named
 * call to them. dispatch_command looks up the row and answers get_version at once. Otherwise it
 * turns null arguments into an empty object and awaits the handler with a CommandCall. Each public
 * handler first reads and checks its arguments through string_arg, depth_arg or bool_arg,
 * returning their error before any state changes. It then calls a body in the anonymous namespace,
 * which updates the shared AppState, saves settings and, for settings or LULD changes, reconnects
 * through connect_inner only while a symbol is set and connected.
 */
#include "commands/commands.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include <tarnwick/log.hpp>

#include "app/version.hpp"
#include "commands/command_args.hpp"
#include "config/direct_settings.hpp"
#include "config/secret_store.hpp"
#include "config/settings.hpp"
#include "config/view_settings.hpp"
#include "connection/orchestration.hpp"
#include "connection/payloads.hpp"
#include "recording/recording_control.hpp"

namespace tarnwick_gui {
namespace {

using tarnwick::Error;
using Json = nlohmann::ordered_json;

// The success value of each command that has nothing else to return.
Json null_result() { return Json(nullptr); }

// ---- the commands ----------------------------------------------------------------------------

boost::asio::awaitable<CommandResult> connect(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                              std::string symbol_arg, std::uint64_t depth) {
    // Trims and upper-cases first, so "  aapl " connects as "AAPL"; an all-space symbol becomes
    // empty and is refused before the depth is touched.
    const std::string symbol = normalize_symbol(symbol_arg);
    if (symbol.empty()) co_return Error{"Symbol cannot be empty"};
    // Stored in the state before connect_inner runs, and kept even if the connect fails; a
    // requested depth of 3 is stored as 10.
    state->depth = floor_depth(depth);
    auto result = co_await connect_inner(app, state, symbol);
    if (!result) co_return result.error();
    co_return null_result();
}

boost::asio::awaitable<CommandResult> disconnect(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
    co_await disconnect_inner(state);
    // Reports disconnected while keeping the last symbol and ibkr_rows from the state in the
    // payload.
    emit_quietly(*app, connection_status_event,
                 ConnectionStatusPayload{false, state->symbol, state->ibkr_rows, std::nullopt});
    // The title is reset only when the main window exists; a missing window is not an error here.
    if (app->has_window(main_window_label)) app->set_title(main_window_label, idle_title());
    co_return null_result();
}

boost::asio::awaitable<CommandResult> set_depth(std::shared_ptr<AppState> state, std::uint64_t depth) {
    const std::uint64_t stored = floor_depth(depth);
    state->depth = stored;
    // Set before the awaited load, so the change is flagged even if loading or saving the file
    // goes wrong.
    state->depth_dirty.store(true);
    // Loads the whole saved record and overwrites only its depth, so the other saved fields are
    // written back unchanged.
    SavedSettings saved = co_await load_async();
    saved.depth = stored;
    (void)save(saved);  // the new depth applies in any case; persisting it is best effort
    co_return null_result();
}

boost::asio::awaitable<CommandResult> set_always_on_top(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                        bool enabled) {
    // The flag changes even when the window is missing and the command reports "window not found".
    state->always_on_top = enabled;
    if (!app->set_always_on_top(main_window_label, enabled)) co_return Error{"window not found"};
    co_return null_result();
}

boost::asio::awaitable<CommandResult> set_luld_enabled(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                       bool enabled) {
    state->luld_enabled = enabled;
    if (state->symbol && state->connected) {
        // Reconnects the current symbol so the new LULD choice takes effect; on failure the flag
        // stays changed and the disconnected event below is not emitted.
        auto result = co_await connect_inner(app, state, *state->symbol);
        if (!result) co_return result.error();
    }
    if (!enabled) emit_quietly(*app, luld_connection_status_event, LuldConnectionStatusPayload{false});
    co_return null_result();
}

Json get_state(const AppState& state) {
    Json out = Json::object();
    // A missing symbol is sent as JSON null; the page reads snake_case keys here, unlike the
    // camelCase argument keys.
    out["symbol"] = state.symbol ? Json(*state.symbol) : Json(nullptr);
    out["connected"] = state.connected;
    out["depth"] = state.depth;
    out["ibkr_rows"] = state.ibkr_rows;
    if (state.company_info) {
        Json info;
        to_json(info, *state.company_info);
        out["company_info"] = std::move(info);
    } else {
        out["company_info"] = nullptr;
    }
    out["stats_visible"] = state.stats_visible;
    out["always_on_top"] = state.always_on_top;
    return out;
}

/// The `save_settings` arguments; the first one missing or not a string is reported.
tarnwick::Result<AppSettings> connection_settings_from_args(const nlohmann::json& args) {
    AppSettings next;
    std::string key;
    // Checked in this order, so with both remote and apiKey missing the error names remote; all
    // six must be strings.
    const std::pair<const char*, std::string*> fields[] = {
        {"remote", &next.remote},
        {"apiKey", &key},
        {"protocol", &next.protocol},
        {"quicUrl", &next.quic_url},
        {"tunnelQuicUrl", &next.tunnel_quic_url},
        {"tunnelIbkrHost", &next.tunnel_ibkr_host},
    };
    for (const auto& [name, field] : fields) {
        auto value = string_arg(args, name);
        if (!value) return value.error();
        *field = std::move(*value);
    }
    // An empty apiKey means no key: api_key stays absent and save_settings deletes the stored key.
    if (!key.empty()) next.api_key = key;
    return next;
}

Json get_settings(const AppState& state) {
    const AppSettings& s = state.settings;
    Json out = Json::object();
    out["remote"] = s.remote;
    // An absent key is sent as an empty string, the same text that clears it on save.
    out["api_key"] = s.api_key.value_or("");
    out["protocol"] = s.protocol;
    out["quic_url"] = s.quic_url;
    out["tunnel_quic_url"] = s.tunnel_quic_url;
    out["tunnel_ibkr_host"] = s.tunnel_ibkr_host;
    return out;
}

boost::asio::awaitable<CommandResult> save_settings(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                    AppSettings next) {
    // The state and the secret store change before the file is written, so a failed save still
    // leaves the new settings in force.
    state->settings = next;
    if (next.api_key)
        co_await keyring_set(*next.api_key);
    else
        co_await keyring_delete();

    SavedSettings saved = co_await load_async();
    saved.remote = next.remote;
    saved.protocol = next.protocol;
    saved.quic_url = next.quic_url;
    saved.tunnel_quic_url = next.tunnel_quic_url;
    saved.tunnel_ibkr_host = next.tunnel_ibkr_host;
    saved.api_key.reset();  // the file never holds the key
    // A write failure ends the command before the reconnect below.
    if (auto written = save(saved); !written) co_return written.error();

    if (state->symbol && state->connected) {
        auto result = co_await connect_inner(app, state, *state->symbol);
        if (!result) co_return result.error();
    }
    co_return null_result();
}

boost::asio::awaitable<CommandResult> close_window(std::shared_ptr<AppHandle> app) {
    if (!app->close_window(main_window_label)) co_return Error{"window not found"};
    co_return null_result();
}

}  // namespace

std::string normalize_symbol(std::string_view symbol) {
    // The unsigned char parameter keeps std::isspace and std::toupper defined for bytes above 127.
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!symbol.empty() && is_space(symbol.front())) symbol.remove_prefix(1);
    while (!symbol.empty() && is_space(symbol.back())) symbol.remove_suffix(1);
    std::string out(symbol);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// 5 becomes 10, 25 stays 25.
std::uint64_t floor_depth(std::uint64_t depth) { return std::max<std::uint64_t>(depth, 10); }

std::string get_version() { return std::string(version_text); }

// ---- the handlers the command table binds ----------------------------------------------------

boost::asio::awaitable<CommandResult> connect_command(CommandCall call) {
    // The symbol is checked before the depth, so a call missing both reports the symbol.
    auto symbol = string_arg(call.args, "symbol");
    if (!symbol) co_return symbol.error();
    const auto depth = depth_arg(call.args, "depth");
    if (!depth) co_return depth.error();
    co_return co_await connect(call.app, call.state, std::move(*symbol), *depth);
}

boost::asio::awaitable<CommandResult> disconnect_command(CommandCall call) {
    co_return co_await disconnect(call.app, call.state);
}

boost::asio::awaitable<CommandResult> set_depth_command(CommandCall call) {
    const auto depth = depth_arg(call.args, "depth");
    if (!depth) co_return depth.error();
    co_return co_await set_depth(call.state, *depth);
}

boost::asio::awaitable<CommandResult> set_stats_visible_command(CommandCall call) {
    const auto visible = bool_arg(call.args, "visible");
    if (!visible) co_return visible.error();
    // Only the state flag changes; nothing is saved and no event is emitted.
    call.state->stats_visible = *visible;
    co_return null_result();
}

boost::asio::awaitable<CommandResult> set_always_on_top_command(CommandCall call) {
    const auto enabled = bool_arg(call.args, "enabled");
    if (!enabled) co_return enabled.error();
    co_return co_await set_always_on_top(call.app, call.state, *enabled);
}

boost::asio::awaitable<CommandResult> set_luld_enabled_command(CommandCall call) {
    const auto enabled = bool_arg(call.args, "enabled");
    if (!enabled) co_return enabled.error();
    co_return co_await set_luld_enabled(call.app, call.state, *enabled);
}

boost::asio::awaitable<CommandResult> get_state_command(CommandCall call) { co_return get_state(*call.state); }

boost::asio::awaitable<CommandResult> get_settings_command(CommandCall call) { co_return get_settings(*call.state); }

boost::asio::awaitable<CommandResult> save_settings_command(CommandCall call) {
    auto next = connection_settings_from_args(call.args);
    if (!next) co_return next.error();
    co_return co_await save_settings(call.app, call.state, std::move(*next));
}

boost::asio::awaitable<CommandResult> close_window_command(CommandCall call) {
    co_return co_await close_window(call.app);
}

nlohmann::ordered_json get_version_command() { return Json(get_version()); }

boost::asio::awaitable<CommandResult> get_direct_settings_command(CommandCall call) {
    // Answers from the state, which holds what the last save put in force, not a fresh read of the
    // file.
    co_return direct_settings_payload(call.state->direct);
}

boost::asio::awaitable<CommandResult> save_direct_settings_command(CommandCall call) {
    auto next = direct_settings_from_args(call.args);
    if (!next) co_return next.error();
    // In force from the next connect; the settings dialog saves these first, then the
    // connection settings, whose save reconnects.
    call.state->direct = *next;
    if (auto written = save_direct_settings(*next); !written) co_return written.error();
    co_return null_result();
}

boost::asio::awaitable<CommandResult> get_view_settings_command(CommandCall /*call*/) {
    // Read from the file on each call; the view settings are not kept in the state.
    co_return view_settings_payload(load_view_settings());
}

boost::asio::awaitable<CommandResult> save_view_settings_command(CommandCall call) {
    auto next = view_settings_from_args(call.args);
    if (!next) co_return next.error();
    // Only the file changes; nothing in the state is updated.
    if (auto written = save_view_settings(*next); !written) co_return written.error();
    co_return null_result();
}

boost::asio::awaitable<CommandResult> dispatch_command(std::string name, nlohmann::json args,
                                                       std::shared_ptr<AppHandle> app,
                                                       std::shared_ptr<AppState> state) {
    const CommandEntry* entry = find_command(name);
    // An unknown name is refused before any arguments are looked at.
    if (entry == nullptr) co_return Error{"unknown command `" + name + "`"};
    // Answer rows run without arguments or state, so a bad argument object cannot fail them.
    if (const auto* answer = std::get_if<CommandAnswer>(&entry->run)) co_return (*answer)();
    // Lets handlers assume an object, so a call sent without arguments behaves like {}.
    if (args.is_null()) args = nlohmann::json::object();
    const CommandTask task = std::get<CommandTask>(entry->run);
    // A named call, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    CommandCall call{std::move(args), std::move(app), std::move(state)};
    auto result = co_await task(std::move(call));
    // Only argument errors gain the command name, for example "invalid args for command `connect`:
    // …"; every other error passes through unchanged.
    if (!result && result.error().code == tarnwick::ErrorCode::bad_argument) {
        co_return Error{tarnwick::ErrorCode::bad_argument,
                        "invalid args for command `" + name + "`: " + result.error().message};
    }
    co_return result;
}

}  // namespace tarnwick_gui
