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
        // In-order traffic appends; anything else goes after every entry with a seq <= its own,
        // so equal sequence numbers leave in arrival order.
        if (entries_.empty() || entries_.back().seq <= seq) {
            entries_.push_back(Entry{seq, std::move(value)});
        } else {
            auto at = std::upper_bound(entries_.begin(), entries_.end(), seq,
                                       [](std::uint64_t s, const Entry& e) { return s < e.seq; });
            entries_.insert(at, Entry{seq, std::move(value)});
        }
        return true;
    }

    /// The lowest sequence number held; the queue must not be empty.
    std::uint64_t front_seq() const noexcept { return entries_.front().seq; }

    /// Takes the message with the lowest sequence number (the earliest arrival among equals).
    T pop() {
        T value = std::move(entries_.front().value);
        entries_.pop_front();
        return value;
    }

private:
    struct Entry {
        std::uint64_t seq;
        T value;
    };
    std::deque<Entry> entries_;  // ascending by seq, arrival order among equals
    std::size_t capacity_;
};

}  // namespace tarnwick::quic
