#pragma once

// The program's entry: logging, command line, settings and key, then the shell and its event
// loop until the window closes.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "config/startup_config.hpp"

namespace tarnwick_gui {

/// The shell's one-time set-up step: builds the state from the start-up values and, when a
/// symbol was given, starts a background connect on `executor`.
std::shared_ptr<AppState> setup(const StartupValues& values, std::shared_ptr<AppHandle> app,
                                const boost::asio::any_io_executor& executor);

/// Never returns: ends the process when the window closes (or after printing help or version).
[[noreturn]] void run(int argc, char** argv);

}  // namespace tarnwick_gui
