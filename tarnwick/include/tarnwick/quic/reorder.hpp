#pragma once

// The QUIC relay client's reorder step. A relay sends one sequence of messages over two carriers
// (datagrams and one-message streams) that QUIC does not order against each other, so messages
// that have already arrived are handed out lowest sequence number first. Nothing here waits for
// a message that has not arrived. The queue is bounded: when it is full the caller takes no more
// from the connection until the lowest (oldest) message has been handled, so a relay that floods
// out-of-order or repeated sequence numbers can neither grow it nor stall it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarnwick::quic {

template <class T>
class ReorderQueue {
public:
    explicit ReorderQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {
        // Everything the queue will ever hold is allocated once: the messages pass through it at
        // the full rate of the feed.
        entries_.reserve(2 * capacity_);
        slots_.reserve(capacity_);
        free_slots_.reserve(capacity_);
    }

    bool empty() const noexcept { return size() == 0; }
    bool full() const noexcept { return size() >= capacity_; }
    std::size_t size() const noexcept { return entries_.size() - head_; }
    std::size_t capacity() const noexcept { return capacity_; }

    /// Adds a message. False, and nothing changes, when the queue is full.
    template <class U>
    bool push(std::uint64_t seq, U&& value) {
        if (full()) return false;
        const std::size_t slot = store(std::forward<U>(value));
        // In-order traffic appends; anything else goes after every entry with a seq <= its own,
        // so equal sequence numbers leave in arrival order. Only the small (seq, slot) pairs
        // move, never the messages.
        if (empty() || entries_.back().seq <= seq) {
            compact();
            entries_.push_back(Entry{seq, slot});
            return true;
        }
        const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(head_);
        const auto at =
            std::upper_bound(first, entries_.end(), seq, [](std::uint64_t s, const Entry& e) { return s < e.seq; });
        if (at == first && head_ > 0) {
            // Lower than everything held: the place just handed out takes it, nothing moves.
            entries_[--head_] = Entry{seq, slot};
            return true;
        }
        const auto behind = at - first;
        compact();
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(head_) + behind, Entry{seq, slot});
        return true;
    }

    /// The lowest sequence number held; the queue must not be empty.
    std::uint64_t front_seq() const noexcept { return entries_[head_].seq; }

    /// Takes the message with the lowest sequence number (the earliest arrival among equals).
    T pop() {
        const std::size_t slot = entries_[head_].slot;
        if (++head_ == entries_.size()) {
            entries_.clear();
            head_ = 0;
        }
        T value = std::move(slots_[slot]);
        free_slots_.push_back(slot);
        return value;
    }

private:
    struct Entry {
        std::uint64_t seq;
        std::size_t slot;  // where the message waits in slots_
    };

    /// Keeps the entries within their reserved storage: once the handed-out front is as long as
    /// the queue's capacity, the held entries move down to the start (once per capacity's worth of
    /// messages handed out).
    void compact() {
        if (head_ < capacity_) return;
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }

    template <class U>
    std::size_t store(U&& value) {
        if (free_slots_.empty()) {
            slots_.push_back(std::forward<U>(value));
            return slots_.size() - 1;
        }
        const std::size_t slot = free_slots_.back();
        free_slots_.pop_back();
        slots_[slot] = std::forward<U>(value);
        return slot;
    }

    // Ascending by seq, arrival order among equals, from head_ on; those before head_ have been
    // handed out. Contiguous, so an out-of-order insert is one short move of small pairs.
    std::vector<Entry> entries_;
    std::size_t head_ = 0;
    std::vector<T> slots_;  // the messages, where they stay until taken; never more than capacity
    std::vector<std::size_t> free_slots_;
    std::size_t capacity_;
};

}  // namespace tarnwick::quic
