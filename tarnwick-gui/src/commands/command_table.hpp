#pragma once

// The one list of the commands the page can call: each row binds a command name to its handler.
// The backend dispatches through it, the shell lets through exactly its names and the demo backend
// offers the same names, so a command cannot exist on one side only. A new command is one handler
// in its module and one row in `command_table.cpp`.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <tarnwick/result.hpp>

#include "app/app_handle.hpp"

namespace tarnwick_gui {

struct AppState;

using CommandResult = tarnwick::Result<nlohmann::ordered_json>;

/// One call of a command: its arguments (always a JSON object by the time a handler runs), the
/// application handle and the shared state.
struct CommandCall {
    nlohmann::json args;
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<AppState> state;
};

/// A command that runs as a task on the runtime.
using CommandTask = boost::asio::awaitable<CommandResult> (*)(CommandCall call);
/// A command that answers at once, on the caller's thread, without the state (`get_version`).
using CommandAnswer = nlohmann::ordered_json (*)();

struct CommandEntry {
    std::string_view name;
    std::variant<CommandTask, CommandAnswer> run;
};

/// Every command, in a fixed order.
std::span<const CommandEntry> command_table();

/// The row of `name`, or null for a name no command has.
const CommandEntry* find_command(std::string_view name);

/// Adapts a handler that needs only its arguments and the state and never waits.
using StateCommand = CommandResult (*)(const nlohmann::json& args, AppState& state);
template <StateCommand Body>
boost::asio::awaitable<CommandResult> on_state(CommandCall call) {
    co_return Body(call.args, *call.state);
}

}  // namespace tarnwick_gui
