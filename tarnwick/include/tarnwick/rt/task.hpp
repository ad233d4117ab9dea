#pragma once

// A detached coroutine that can be aborted and joined.
//
// `abort` emits terminal cancellation into the task's cancellation slot, so the task ends at
// whatever wait it is suspended on (every rt wait honours cancellation). `join` waits until the
// body has finished, however it finished. Dropping the handle neither aborts nor waits.

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <tarnwick/rt/notify.hpp>

namespace tarnwick::rt {

/// Reports an exception that escaped a task body (never operation_aborted, which is how an
/// aborted task ends). Defined in the library so that it can log.
void report_task_exception(std::exception_ptr error) noexcept;

class Task {
public:
    Task() = default;

    template <class Executor>
    static Task spawn(const Executor& executor, asio::awaitable<void> body) {
        Task task;
        task.state_ = std::make_shared<State>();
        auto state = task.state_;
        asio::co_spawn(executor, run(state, std::move(body)),
                       asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                           if (error) report_task_exception(error);
                           state->finished = true;
                           state->done.notify_all();
                       }));
        return task;
    }

    /// Asks the task to end at its current (or next) wait. Harmless once it has finished.
    void abort() {
        if (!state_ || state_->finished) return;
        state_->aborted = true;
        state_->signal.emit(asio::cancellation_type::terminal);
    }

    /// Waits until the task has finished.
    asio::awaitable<void> join() {
        if (!state_) co_return;
        auto state = state_;
        while (!state->finished) co_await wait_any(state->done);
    }

    bool finished() const noexcept { return !state_ || state_->finished; }
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

private:
    struct State {
        asio::cancellation_signal signal;
        bool aborted = false;
        bool finished = false;
        Notify done;
    };

    static asio::awaitable<void> run(std::shared_ptr<State> state, asio::awaitable<void> body) {
        if (state->aborted) co_return;
        try {
            co_await std::move(body);
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted) throw;
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::rt
