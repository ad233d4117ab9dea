#pragma once

// The desktop shell: one GTK window labelled "main" showing the embedded page in a WebKit web view,
// a command bridge from the page to the backend and event delivery from the backend to the page.
// The shell knows nothing about the backend; the program plugs it in through `ShellConfig`.
//
// Page side (defined by a user script before any page script runs):
//   invoke(command, args) -> Promise   resolves with the command's JSON result, rejects with its
//                                      error text (a string)
//   listen(event, handler) -> unlisten handler receives { event, payload }

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_handle.hpp"

namespace tarnwick_gui::shell {

/// Answers one page call: `ok` with the result as JSON text ("null" for none), or not `ok` with
/// the plain error text that the page's promise rejects with. Callable from any thread; only the
/// first call counts. A reply that is dropped without being called rejects the page's call.
using Reply = std::function<void(bool ok, std::string json_or_error)>;

struct ShellConfig {
    /// Runs one page command. Called on the GTK main thread and must not block it: hand the work to
    /// the backend and call `reply` later from any thread. `args_json` is always a JSON object.
    /// Every call comes from the one window, labelled `main_window_label`.
    std::function<void(std::string command, std::string args_json, Reply reply)> dispatch;

    /// The one-time set-up step: called once on the main thread with the application handle after the
    /// window exists and before the page can call any command.
    std::function<void(std::shared_ptr<AppHandle>)> setup;

    /// When not empty, calls to any other command name are rejected by the shell itself with
    /// "command <name> not found" and never reach `dispatch`.
    std::vector<std::string> commands;
};

/// Builds the window and runs the GTK main loop on the calling thread (which becomes the user
/// interface thread) until the window is closed. Returns 0 then, or 1 after logging why the shell
/// could not be built (no display, for example). The process's command line is not read: GTK gets
/// none. After the return every handle call is refused (returns false); the caller ends the process.
int run_shell(ShellConfig config);

}  // namespace tarnwick_gui::shell
