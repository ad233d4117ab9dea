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
#include <deque>
#include <utility>
#include <vector>

namespace tarnwick::quic {

template <class T>
class ReorderQueue {
public:
    explicit ReorderQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    bool empty() const noexcept { return entries_.empty(); }
    bool full() const noexcept { return entries_.size() >= capacity_; }
    std::size_t size() const noexcept { return entries_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }

    /// Adds a message. False, and nothing changes, when the queue is full.
    bool push(std::uint64_t seq, T value) {
        if (full()) return false;
        const std::size_t slot = store(std::move(value));
        // In-order traffic appends; anything else goes after every entry with a seq <= its own,
        // so equal sequence numbers leave in arrival order. Only the small (seq, slot) pairs
        // move, never the messages.
        if (entries_.empty() || entries_.back().seq <= seq) {
            entries_.push_back(Entry{seq, slot});
        } else {
            auto at = std::upper_bound(entries_.begin(), entries_.end(), seq,
                                       [](std::uint64_t s, const Entry& e) { return s < e.seq; });
            entries_.insert(at, Entry{seq, slot});
        }
        return true;
    }

    /// The lowest sequence number held; the queue must not be empty.
    std::uint64_t front_seq() const noexcept { return entries_.front().seq; }

    /// Takes the message with the lowest sequence number (the earliest arrival among equals).
    T pop() {
        const std::size_t slot = entries_.front().slot;
        entries_.pop_front();
        T value = std::move(slots_[slot]);
        free_slots_.push_back(slot);
        return value;
    }

private:
    struct Entry {
        std::uint64_t seq;
        std::size_t slot;  // where the message waits in slots_
    };

    std::size_t store(T&& value) {
        if (free_slots_.empty()) {
            slots_.push_back(std::move(value));
            return slots_.size() - 1;
        }
        const std::size_t slot = free_slots_.back();
        free_slots_.pop_back();
        slots_[slot] = std::move(value);
        return slot;
    }

    std::deque<Entry> entries_;  // ascending by seq, arrival order among equals
    std::vector<T> slots_;       // the messages, where they stay until taken; never more than capacity
    std::vector<std::size_t> free_slots_;
    std::size_t capacity_;
};

}  // namespace tarnwick::quic
