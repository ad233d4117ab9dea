#pragma once

// The datagrams a connection has received and the application has not taken yet, oldest first.
// They arrive and leave at the full rate of the feed, so they are kept back to back in one byte
// buffer that is reused rather than one allocation each: taking them all (the usual case) empties
// the buffer for the next ones, and the space of datagrams taken from the front is reclaimed once
// it outweighs what is still held.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::quic::detail {

class DatagramQueue {
public:
    bool empty() const noexcept { return head_ == sizes_.size(); }
    /// Datagrams held.
    std::size_t size() const noexcept { return sizes_.size() - head_; }
    /// Their bytes in all.
    std::size_t bytes() const noexcept { return bytes_.size() - offset_; }

    void push(const std::uint8_t* data, std::size_t size) {
        bytes_.insert(bytes_.end(), data, data + size);
        sizes_.push_back(size);
    }

    /// The oldest datagram, in place: valid until the next push or pop.
    std::span<const std::uint8_t> front() const noexcept { return {bytes_.data() + offset_, sizes_[head_]}; }

    void pop() noexcept {
        offset_ += sizes_[head_];
        ++head_;
        if (head_ == sizes_.size()) {
            bytes_.clear();
            sizes_.clear();
            head_ = 0;
            offset_ = 0;
        } else if (offset_ >= kReclaimAt && offset_ > bytes_.size() - offset_) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset_));
            sizes_.erase(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
            offset_ = 0;
        }
    }

private:
    // Below this, space taken from the front waits for the queue to empty.
    static constexpr std::size_t kReclaimAt = 64u << 10;

    std::vector<std::uint8_t> bytes_;  // the datagrams back to back; those before offset_ are taken
    std::vector<std::size_t> sizes_;   // their sizes; those before head_ are taken
    std::size_t head_ = 0;
    std::size_t offset_ = 0;
};

}  // namespace tarnwick::quic::detail
