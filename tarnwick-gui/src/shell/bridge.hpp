#pragma once

// The page bridge: the user script that gives the page invoke() and listen(), the script-message
// handler that turns page calls into dispatcher calls, and the script that delivers events.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace tarnwick_gui::shell {

/// Name of the script-message handler (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view bridge_handler_name = "orlo";

/// The user script injected at document start into every page of the view.
std::string_view bridge_user_script();

/// A JavaScript statement that delivers one event to every listener of the page.
/// `payload_json` must be valid JSON (which is valid JavaScript).
std::string event_script(std::string_view event, std::string_view payload_json);

/// Installs the user script and the command handler on `manager`. `config` must outlive the view.
void install_bridge(WebKitUserContentManager* manager, const ShellConfig* config);

}  // namespace tarnwick_gui::shell
