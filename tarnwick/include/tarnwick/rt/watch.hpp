#pragma once

// Single-value broadcast cell (the shutdown signal). Receivers remember the version they have
// seen; `changed` waits for a newer one. When every sender is gone, `changed` reports false.

#include <concepts>
#include <cstdint>
#include <memory>
#include <utility>

#include <tarnwick/rt/notify.hpp>

namespace tarnwick::rt {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 0;
    Notify changed;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)), seen_(state_->version) {}

    const T& borrow() const noexcept { return state_->value; }
    const T& borrow_and_update() noexcept {
        seen_ = state_->version;
        return state_->value;
    }
    /// A value newer than the one last seen is waiting.
    bool has_changed() const noexcept { return state_->version != seen_; }
    /// Every sender is gone: no change can come any more.
    bool sender_closed() const noexcept { return state_->senders == 0; }
    /// Ready for the select loops: a change waits, or the cell is closed.
    bool ready() const noexcept { return has_changed() || sender_closed(); }
    Notify& readiness() noexcept { return state_->changed; }

    /// For the shutdown signal: stopping has been asked for, because the signal is raised or
    /// because no sender is left to raise it (nothing can change any more, so waiting on would
    /// never end). Marks the current value seen.
    bool stop_requested() noexcept requires std::same_as<T, bool> { return borrow_and_update() || sender_closed(); }
    /// For the shutdown signal, where any news gives a wait up whatever the value (a connect, a
    /// reconnect delay): a new value waits, a lowered one too, or no sender is left. Marks nothing
    /// seen, so the caller can still read the value with stop_requested().
    bool changed_or_closed() const noexcept requires std::same_as<T, bool> { return ready(); }
    /// For the shutdown signal: returns once stop_requested() holds. A lowered value only waits on.
    asio::awaitable<void> wait_for_stop() requires std::same_as<T, bool> {
        while (!stop_requested()) co_await wait_any(state_->changed);
    }

    /// Waits for a newer value and marks it seen. False when the cell closed without one.
    asio::awaitable<bool> changed() {
        for (;;) {
            if (has_changed()) {
                seen_ = state_->version;
                co_return true;
            }
            if (sender_closed()) co_return false;
            co_await wait_any(state_->changed);
        }
    }

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

private:
    std::shared_ptr<WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)) {
        if (state_) ++state_->senders;
    }
    WatchSender(const WatchSender& other) : WatchSender(other.state_) {}
    WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~WatchSender() { release(); }

    /// Stores the value and wakes every receiver, listening or not.
    void send(T value) {
        state_->value = std::move(value);
        ++state_->version;
        state_->changed.notify_all();
    }
    const T& borrow() const noexcept { return state_->value; }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

    void release() noexcept {
        if (!state_) return;
        if (--state_->senders == 0) state_->changed.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<WatchState<T>>(std::move(initial));
    WatchSender<T> sender(state);
    WatchReceiver<T> receiver(state);
    return {std::move(sender), std::move(receiver)};
}

using ShutdownSender = WatchSender<bool>;
using ShutdownReceiver = WatchReceiver<bool>;

}  // namespace tarnwick::rt
