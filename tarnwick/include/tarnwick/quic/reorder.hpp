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
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwick::quic {

template <class T>
class ReorderQueue {
public:
    explicit ReorderQueue(std::size_t capacity)
        : capacity_(capacity < 1 ? 1 : capacity), slots_(std::make_unique<Slot[]>(capacity_)) {
        // Everything the queue will ever hold is allocated once: the messages pass through it at
        // the full rate of the feed.
        entries_.reserve(2 * capacity_);
        free_slots_.reserve(capacity_);
        for (std::size_t slot = capacity_; slot > 0; --slot) free_slots_.push_back(slot - 1);
    }
    ReorderQueue(const ReorderQueue&) = delete;
    ReorderQueue& operator=(const ReorderQueue&) = delete;
    ~ReorderQueue() {
        for (std::size_t i = head_; i < entries_.size(); ++i) std::destroy_at(at(entries_[i].slot));
    }

    bool empty() const noexcept { return size() == 0; }
    bool full() const noexcept { return size() >= capacity_; }
    std::size_t size() const noexcept { return entries_.size() - head_; }
    std::size_t capacity() const noexcept { return capacity_; }

    /// Adds a message. False, and nothing changes, when the queue is full.
    template <class U>
    bool push(std::uint64_t seq, U&& value) {
        if (full()) return false;
        ::new (static_cast<void*>(at(free_slots_.back()))) T(std::forward<U>(value));
        link(seq);
        return true;
    }

    /// Builds a message where it will wait, from what `make()` returns (no move on the way in),
    /// and adds it under the seq `seq_of(message)` gives; when that gives nothing the message is
    /// dropped. False when the queue is full (`make` is not called) or the message was dropped.
    template <class Make, class SeqOf>
    bool emplace(Make&& make, SeqOf&& seq_of) {
        if (full()) return false;
        T* message = ::new (static_cast<void*>(at(free_slots_.back()))) T(make());
        const std::optional<std::uint64_t> seq = seq_of(*message);
        if (!seq) {
            std::destroy_at(message);
            return false;
        }
        link(*seq);
        return true;
    }

    /// The lowest sequence number held; the queue must not be empty.
    std::uint64_t front_seq() const noexcept { return entries_[head_].seq; }

    /// The message with the lowest sequence number (the earliest arrival among equals), in place;
    /// the queue must not be empty.
    T& front() noexcept { return *at(entries_[head_].slot); }

    /// Removes the message `front` gives.
    void drop_front() noexcept {
        const std::size_t slot = entries_[head_].slot;
        if (++head_ == entries_.size()) {
            entries_.clear();
            head_ = 0;
        }
        std::destroy_at(at(slot));
        free_slots_.push_back(slot);
    }

    /// Takes the message with the lowest sequence number (the earliest arrival among equals).
    T pop() {
        T value = std::move(front());
        drop_front();
        return value;
    }

private:
    struct Entry {
        std::uint64_t seq;
        std::size_t slot;  // where the message waits in slots_
    };
    struct alignas(T) Slot {
        std::byte bytes[sizeof(T)];
    };

    T* at(std::size_t slot) noexcept { return std::launder(reinterpret_cast<T*>(slots_[slot].bytes)); }

    /// Files the message just built in the next free slot under `seq`.
    void link(std::uint64_t seq) {
        const std::size_t slot = free_slots_.back();
        free_slots_.pop_back();
        // In-order traffic appends; anything else goes after every entry with a seq <= its own,
        // so equal sequence numbers leave in arrival order. Only the small (seq, slot) pairs
        // move, never the messages.
        if (empty() || entries_.back().seq <= seq) {
            compact();
            entries_.push_back(Entry{seq, slot});
            return;
        }
        const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(head_);
        const auto place =
            std::upper_bound(first, entries_.end(), seq, [](std::uint64_t s, const Entry& e) { return s < e.seq; });
        if (place == first && head_ > 0) {
            // Lower than everything held: the place just handed out takes it, nothing moves.
            entries_[--head_] = Entry{seq, slot};
            return;
        }
        const auto behind = place - first;
        compact();
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(head_) + behind, Entry{seq, slot});
    }

    /// Keeps the entries within their reserved storage: once the handed-out front is as long as
    /// the queue's capacity, the held entries move down to the start (once per capacity's worth of
    /// messages handed out).
    void compact() {
        if (head_ < capacity_) return;
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }

    // Ascending by seq, arrival order among equals, from head_ on; those before head_ have been
    // handed out. Contiguous, so an out-of-order insert is one short move of small pairs.
    std::vector<Entry> entries_;
    std::size_t head_ = 0;
    std::size_t capacity_;
    std::unique_ptr<Slot[]> slots_;  // the messages, where they stay until taken
    std::vector<std::size_t> free_slots_;
};

}  // namespace tarnwick::quic
