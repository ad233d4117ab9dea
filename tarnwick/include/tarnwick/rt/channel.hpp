#pragma once

// Bounded multi-producer, single-consumer queue.
//
// `send` waits while the queue is full and fails once the receiver is gone; `receive` yields the
// next item, or nothing once every sender is gone and the queue is empty. The receiver also
// offers non-consuming readiness (`ready`, `readiness`) so that a loop can race the channel
// against other sources without ever dropping an item.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <tarnwick/rt/notify.hpp>

namespace tarnwick::rt {

/// FIFO storage of a channel: a ring (a power of two in size) that grows by doubling up to the
/// channel's capacity and then reuses its slots, so a busy channel allocates nothing per item.
template <class T>
class RingQueue {
public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    void push_back(T&& item) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(item));
        ++size_;
    }

    /// A default-constructed item at the back, for the caller to fill in place.
    T& emplace_back() {
        if (size_ == slots_.size()) grow();
        T& item = slots_[(head_ + size_) & (slots_.size() - 1)].emplace();
        ++size_;
        return item;
    }

    T& front() noexcept { return *slots_[head_]; }

    void pop_front() noexcept {
        slots_[head_].reset();
        head_ = (head_ + 1) & (slots_.size() - 1);
        --size_;
    }

    void clear() noexcept {
        while (size_ > 0) pop_front();
    }

private:
    void grow() {
        std::vector<std::optional<T>> bigger(slots_.empty() ? 8 : slots_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    RingQueue<T> queue;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
    Notify readable;  // an item arrived or the last sender left
    Notify writable;  // room appeared or the receiver left
};

enum class TrySend { sent, full, closed };

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
        if (state_) ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    /// Waits for room, then enqueues. False when the receiver is gone (the item is dropped).
    asio::awaitable<bool> send(T item) {
        for (;;) {
            switch (try_send(item)) {
                case TrySend::sent: co_return true;
                case TrySend::closed: co_return false;
                case TrySend::full: break;
            }
            co_await wait_any(state_->writable);
        }
    }

    /// Enqueues without waiting. On `full` or `closed` the item is left untouched.
    TrySend try_send(T& item) {
        if (!state_ || !state_->receiver_alive) return TrySend::closed;
        if (state_->queue.size() >= state_->capacity) return TrySend::full;
        state_->queue.push_back(std::move(item));
        state_->readable.notify_all();
        return TrySend::sent;
    }

    /// `try_send` of an item built in place: `fill(T&)` gets a default-constructed item in the
    /// queue and is called only when there is room, so nothing is built that cannot be sent and
    /// the item is never moved on the way in.
    template <class Fill>
    TrySend try_send_in_place(Fill&& fill) {
        if (!state_ || !state_->receiver_alive) return TrySend::closed;
        if (state_->queue.size() >= state_->capacity) return TrySend::full;
        fill(state_->queue.emplace_back());
        state_->readable.notify_all();
        return TrySend::sent;
    }

    bool is_closed() const noexcept { return !state_ || !state_->receiver_alive; }
    /// `try_send` would report `full` now: a producer can see that before building its item.
    bool is_full() const noexcept {
        return state_ && state_->receiver_alive && state_->queue.size() >= state_->capacity;
    }
    /// Notified when room may have appeared or the receiver left; for a send with a deadline
    /// (`try_send`, then `wait_any_until(deadline, writability())`).
    Notify& writability() noexcept { return state_->writable; }
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

    /// Drops this sender now; the receiver sees "closed" once every sender is gone.
    void release() noexcept {
        if (!state_) return;
        if (--state_->senders == 0) state_->readable.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    /// The next item, or nothing once the channel is closed and drained.
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto item = try_receive()) co_return item;
            if (closed()) co_return std::nullopt;
            co_await wait_any(state_->readable);
        }
    }

    std::optional<T> try_receive() {
        if (!state_ || state_->queue.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->queue.front()));
        state_->queue.pop_front();
        state_->writable.notify_all();
        return item;
    }

    /// `try_receive` without moving the item out: `use(T&)` gets the next item where it lies in
    /// the queue (it may move from it), then the item is removed. False when there is none.
    template <class Use>
    bool try_take(Use&& use) {
        if (!state_ || state_->queue.empty()) return false;
        use(state_->queue.front());
        state_->queue.pop_front();
        state_->writable.notify_all();
        return true;
    }

    /// Every sender is gone and nothing is left to read.
    bool closed() const noexcept { return !state_ || (state_->senders == 0 && state_->queue.empty()); }
    /// `receive` would complete at once (an item, or closed).
    bool ready() const noexcept { return closed() || !state_->queue.empty(); }
    /// Notified when `ready` may have turned true.
    Notify& readiness() noexcept { return state_->readable; }
    std::size_t size() const noexcept { return state_ ? state_->queue.size() : 0; }
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

    /// Drops the receiving end: queued items are discarded and every later send fails.
    void release() noexcept {
        if (!state_) return;
        state_->receiver_alive = false;
        state_->queue.clear();
        state_->writable.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarnwick::rt
