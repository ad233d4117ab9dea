/*
 * Runs an asio context on its own thread, kept busy by a work guard until stop, and logs
 * exceptions that end tasks.
 */
#include <tarnwick/rt/runtime.hpp>
#include <tarnwick/rt/task.hpp>

#include <tarnwick/log.hpp>

namespace tarnwick::rt {

Runtime::Runtime() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

Runtime::~Runtime() { stop(); }

// Releasing the guard and stopping the context lets run return; a second call finds the thread not
// joinable and skips the join.
void Runtime::stop() {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
}

void report_task_exception(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::get("tarnwick::rt")->error("task ended with an exception: {}", e.what());
    } catch (...) {
        log::get("tarnwick::rt")->error("task ended with an unknown exception");
    }
}

}  // namespace tarnwick::rt
