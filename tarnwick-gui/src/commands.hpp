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

#include "app_handle.hpp"
#include "app_state.hpp"

namespace tarnwick_gui {

using CommandResult = tarnwick::Result<nlohmann::ordered_json>;

/// Trims white space at both ends, then upper-cases.
std::string normalize_symbol(std::string_view symbol);
/// A depth a command stores is at least 10.
std::uint64_t floor_depth(std::uint64_t depth);

/// Runs the command `name` with `args` (a JSON object). Missing or mistyped arguments and unknown
/// names are rejected with a text naming them, before any command body runs.
boost::asio::awaitable<CommandResult> dispatch_command(std::string name, nlohmann::json args,
                                                       std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

/// `get_version` answers without a task.
std::string get_version();

}  // namespace tarnwick_gui
