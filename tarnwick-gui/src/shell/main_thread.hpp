#pragma once

// Crossing to the GTK main thread.

#include <chrono>
#include <functional>

namespace tarnwick_gui::shell {

/// Runs `fn` on the thread that owns the default main context: at once when that is the calling
/// thread, otherwise from the main loop as soon as it is idle.
void run_on_main(std::function<void()> fn);

/// Runs `fn` on the main thread once `delay` has passed (from any thread).
void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> fn);

/// Whether the calling thread owns the default main context (is the GTK main thread).
bool on_main_thread();

}  // namespace tarnwick_gui::shell
