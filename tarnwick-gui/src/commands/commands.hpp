#pragma once

// The commands the page calls by name. Each takes its arguments as one JSON object (multi-word
// keys in camelCase) and gives a JSON result or a plain error text, which the page receives as
// the rejection of its call.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <tarnwick/result.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "commands/command_table.hpp"

namespace tarnwick_gui {

/// Trims white space at both ends, then upper-cases.
std::string normalize_symbol(std::string_view symbol);
/// A depth a command stores is at least 10.
std::uint64_t floor_depth(std::uint64_t depth);

/// Runs the command `name` of the command table with `args` (a JSON object; null counts as empty).
/// Missing or mistyped arguments and unknown names are rejected with a text naming them, before
/// any command body runs.
boost::asio::awaitable<CommandResult> dispatch_command(std::string name, nlohmann::json args,
                                                       std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

/// `get_version` answers without a task.
std::string get_version();

// The handlers of the connection, window and settings commands (rows of the command table).
boost::asio::awaitable<CommandResult> connect_command(CommandCall call);
boost::asio::awaitable<CommandResult> disconnect_command(CommandCall call);
boost::asio::awaitable<CommandResult> set_depth_command(CommandCall call);
boost::asio::awaitable<CommandResult> set_stats_visible_command(CommandCall call);
boost::asio::awaitable<CommandResult> set_always_on_top_command(CommandCall call);
boost::asio::awaitable<CommandResult> set_luld_enabled_command(CommandCall call);
boost::asio::awaitable<CommandResult> get_state_command(CommandCall call);
boost::asio::awaitable<CommandResult> get_settings_command(CommandCall call);
boost::asio::awaitable<CommandResult> save_settings_command(CommandCall call);
boost::asio::awaitable<CommandResult> close_window_command(CommandCall call);
nlohmann::ordered_json get_version_command();
boost::asio::awaitable<CommandResult> get_direct_settings_command(CommandCall call);
boost::asio::awaitable<CommandResult> save_direct_settings_command(CommandCall call);
boost::asio::awaitable<CommandResult> get_view_settings_command(CommandCall call);
boost::asio::awaitable<CommandResult> save_view_settings_command(CommandCall call);

}  // namespace tarnwick_gui
