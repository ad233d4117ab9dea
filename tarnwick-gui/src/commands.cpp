/*
 * Implements the page's commands and the dispatcher that routes them by name. dispatch_command
 * reads each command's arguments with helpers that throw ArgError on a missing or mistyped key,
 * and turns that throw into an "invalid args" error before the command body changes anything.
 * Commands that change how a live session connects redo the connection through connect_inner on
 * the current symbol. Names not handled here go to the alert module, then the recording module,
 * and anything left is an unknown command.
 */
#include "commands.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <unordered_map>

#include <tarnwick/log.hpp>

#include "alerts/alert_commands.hpp"
#include "direct_settings.hpp"
#include "orchestration.hpp"
#include "payloads.hpp"
#include "recording_control.hpp"
#include "secret_store.hpp"
#include "settings.hpp"
#include "version.hpp"
#include "view_settings.hpp"

namespace tarnwick_gui {
namespace {

using tarnwick::Error;
using Json = nlohmann::ordered_json;
using Args = nlohmann::json;

// ---- argument extraction: a missing or mistyped argument fails before the body runs ----------

struct ArgError {
    // The part after the command prefix, e.g. "missing required argument `symbol`".
    std::string text;
};

// Throws for a non-object args as well as for a missing key; the returned reference points into
// args.
const Args& require(const Args& args, const char* key) {
    if (!args.is_object() || !args.contains(key))
        throw ArgError{std::string("missing required argument `") + key + "`"};
    return args.at(key);
}

std::string string_arg(const Args& args, const char* key) {
    const Args& value = require(args, key);
    if (!value.is_string()) throw ArgError{std::string("invalid type for argument `") + key + "`: expected a string"};
    return value.get<std::string>();
}

bool bool_arg(const Args& args, const char* key) {
    const Args& value = require(args, key);
    if (!value.is_boolean()) throw ArgError{std::string("invalid type for argument `") + key + "`: expected a boolean"};
    return value.get<bool>();
}

// Accepts unsigned integers and signed ones that are at least 0; -1, 2.5 and "10" all throw, while
// 25 passes as 25.
std::uint64_t depth_arg(const Args& args, const char* key) {
    const Args& value = require(args, key);
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        throw ArgError{std::string("invalid type for argument `") + key + "`: expected a non-negative integer"};
    return value.get<std::uint64_t>();
}

// Commands with nothing to return answer JSON null.
Json null_result() { return Json(nullptr); }

// ---- the commands ----------------------------------------------------------------------------

boost::asio::awaitable<CommandResult> connect(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                              std::string symbol_arg, std::uint64_t depth) {
    // Normalising first means " abat " connects as ABAT, and input that is only white space is
    // rejected.
    const std::string symbol = normalize_symbol(symbol_arg);
    if (symbol.empty()) co_return Error{"Symbol cannot be empty"};
    // The floored depth is stored before the connect so that the connect reads it; it stays stored
    // even when the connect fails.
    state->depth = floor_depth(depth);
    auto result = co_await connect_inner(app, state, symbol);
    if (!result) co_return result.error();
    co_return null_result();
}

boost::asio::awaitable<CommandResult> disconnect(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
    co_await disconnect_inner(state);
    // A disconnect keeps state->symbol, so the status event still carries the last symbol.
    emit_quietly(*app, connection_status_event,
                 ConnectionStatusPayload{false, state->symbol, state->ibkr_rows, std::nullopt});
    // The title goes back to idle only while the main window exists.
    if (app->has_window(main_window_label)) app->set_title(main_window_label, idle_title());
    co_return null_result();
}

boost::asio::awaitable<CommandResult> set_depth(std::shared_ptr<AppState> state, std::uint64_t depth) {
    const std::uint64_t stored = floor_depth(depth);
    state->depth = stored;
    // Forces one depth emission without a book change, so the ladder redraws at the new depth.
    state->depth_dirty.store(true);
    // Reloading the saved file before writing keeps its other fields; only depth is replaced.
    SavedSettings saved = co_await load_async();
    saved.depth = stored;
    (void)save(saved);  // the new depth applies in any case; persisting it is best effort
    co_return null_result();
}

boost::asio::awaitable<CommandResult> set_always_on_top(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                        bool enabled) {
    // The flag is recorded even when the window is missing and the command returns an error.
    state->always_on_top = enabled;
    if (!app->set_always_on_top(main_window_label, enabled)) co_return Error{"window not found"};
    co_return null_result();
}

boost::asio::awaitable<CommandResult> set_luld_enabled(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                       bool enabled) {
    state->luld_enabled = enabled;
    // A live connection is redone so the LULD choice takes effect now; without one it applies at
    // the next connect.
    if (state->symbol && state->connected) {
        auto result = co_await connect_inner(app, state, *state->symbol);
        if (!result) co_return result.error();
    }
    // Disabling always tells the page the LULD feed is off, after any reconnect has run.
    if (!enabled) emit_quietly(*app, luld_connection_status_event, LuldConnectionStatusPayload{false});
    co_return null_result();
}

// Snapshot for the page; symbol and company_info are null when absent, so every key is always
// present.
Json get_state(const AppState& state) {
    Json out = Json::object();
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

Json get_settings(const AppState& state) {
    const AppSettings& s = state.settings;
    Json out = Json::object();
    out["remote"] = s.remote;
    // A missing key is sent as an empty string, the same value save_settings reads as no key.
    out["api_key"] = s.api_key.value_or("");
    out["protocol"] = s.protocol;
    out["quic_url"] = s.quic_url;
    out["tunnel_quic_url"] = s.tunnel_quic_url;
    out["tunnel_ibkr_host"] = s.tunnel_ibkr_host;
    return out;
}

boost::asio::awaitable<CommandResult> save_settings(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                    AppSettings next) {
    // The settings are in force before anything is persisted, so a later keyring or file failure
    // still leaves them applied to the next connect.
    state->settings = next;
    // The key lives only in the secret store; an absent key deletes the stored one.
    if (next.api_key)
        co_await keyring_set(*next.api_key);
    else
        co_await keyring_delete();

    // Reloading first keeps the file's other fields, such as the depth.
    SavedSettings saved = co_await load_async();
    saved.remote = next.remote;
    saved.protocol = next.protocol;
    saved.quic_url = next.quic_url;
    saved.tunnel_quic_url = next.tunnel_quic_url;
    saved.tunnel_ibkr_host = next.tunnel_ibkr_host;
    saved.api_key.reset();  // the file never holds the key
    // A failed write returns before the reconnect, so the live session keeps running on the old
    // settings.
    if (auto written = save(saved); !written) co_return written.error();

    // Only a connected session is redone, with the new settings, on its current symbol.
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

// Example: "\t msft \n" becomes "MSFT"; the casts to unsigned char keep isspace and toupper
// defined for bytes above 127.
std::string normalize_symbol(std::string_view symbol) {
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!symbol.empty() && is_space(symbol.front())) symbol.remove_prefix(1);
    while (!symbol.empty() && is_space(symbol.back())) symbol.remove_suffix(1);
    std::string out(symbol);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// Example: 3 becomes 10, while 25 stays 25.
std::uint64_t floor_depth(std::uint64_t depth) { return std::max<std::uint64_t>(depth, 10); }

std::string get_version() { return std::string(version_text); }

boost::asio::awaitable<CommandResult> dispatch_command(std::string name, nlohmann::json args,
                                                       std::shared_ptr<AppHandle> app,
                                                       std::shared_ptr<AppState> state) {
    // A call without arguments arrives as null; as an empty object it lets commands that need none
    // run, and others report a missing argument.
    if (args.is_null()) args = nlohmann::json::object();
    // An ArgError from any argument reader below, or from the settings parsers, becomes an
    // "invalid args" rejection naming the command.
    try {
        if (name == "connect") {
            auto symbol = string_arg(args, "symbol");
            auto depth = depth_arg(args, "depth");
            co_return co_await connect(app, state, std::move(symbol), depth);
        }
        if (name == "disconnect") co_return co_await disconnect(app, state);
        if (name == "set_depth") co_return co_await set_depth(state, depth_arg(args, "depth"));
        if (name == "set_stats_visible") {
            // Only the state flag changes; get_state reports it back to the page.
            state->stats_visible = bool_arg(args, "visible");
            co_return null_result();
        }
        if (name == "set_always_on_top") co_return co_await set_always_on_top(app, state, bool_arg(args, "enabled"));
        if (name == "set_luld_enabled") co_return co_await set_luld_enabled(app, state, bool_arg(args, "enabled"));
        if (name == "get_state") co_return get_state(*state);
        if (name == "get_settings") co_return get_settings(*state);
        // All six keys are required; an empty apiKey means no key, so saving with a blank field
        // deletes the stored key.
        if (name == "save_settings") {
            AppSettings next;
            next.remote = string_arg(args, "remote");
            const std::string key = string_arg(args, "apiKey");
            if (!key.empty()) next.api_key = key;
            next.protocol = string_arg(args, "protocol");
            next.quic_url = string_arg(args, "quicUrl");
            next.tunnel_quic_url = string_arg(args, "tunnelQuicUrl");
            next.tunnel_ibkr_host = string_arg(args, "tunnelIbkrHost");
            co_return co_await save_settings(app, state, std::move(next));
        }
        if (name == "close_window") co_return co_await close_window(app);
        if (name == "get_version") co_return Json(get_version());
        if (name == "get_direct_settings") co_return direct_settings_payload(state->direct);
        if (name == "save_direct_settings") {
            // A parse failure is rethrown as ArgError so that it is reported like any other bad
            // argument.
            auto next = direct_settings_from_args(args);
            if (!next) throw ArgError{next.error().message};
            // In force from the next connect; the settings dialog saves these first, then the
            // connection settings, whose save reconnects.
            state->direct = *next;
            if (auto written = save_direct_settings(*next); !written) co_return written.error();
            co_return null_result();
        }
        if (name == "get_view_settings") co_return view_settings_payload(load_view_settings());
        // View settings are not held in the state; get_view_settings reads them from the file on
        // each call.
        if (name == "save_view_settings") {
            auto next = view_settings_from_args(args);
            if (!next) throw ArgError{next.error().message};
            if (auto written = save_view_settings(*next); !written) co_return written.error();
            co_return null_result();
        }
        // Alert commands run without awaiting and work on the state directly, while recording
        // commands may await.
        if (is_alert_command(name)) co_return run_alert_command(name, args, *state);
        if (is_recording_command(name)) co_return co_await run_recording_command(name, args, app, state);
    } catch (const ArgError& e) {
        co_return Error{"invalid args for command `" + name + "`: " + e.text};
    }
    // Reached for any name no branch above claims.
    co_return Error{"unknown command `" + name + "`"};
}

}  // namespace tarnwick_gui
