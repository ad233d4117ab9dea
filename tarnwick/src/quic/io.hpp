#pragma once

// The socket and timer side shared by the client connection and the server: both drive ngtcp2 from
// one UDP socket and one expiry timer per connection, on the runtime thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::quic::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

/// Largest packet we write.
inline constexpr std::size_t kMaxPacket = 1500;
/// Most packets one flush writes before it lets other work run.
inline constexpr std::size_t kMaxPacketsPerFlush = 64;
/// Packets taken from the socket at once after a wake-up, before answering.
inline constexpr int kReceiveBatch = 64;

/// Nanoseconds on the steady clock, as ngtcp2 wants its timestamps.
inline std::uint64_t timestamp() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

/// Room for one received packet. Larger ones (a peer ignoring our max_udp_payload_size) arrive
/// truncated and are dropped.
inline constexpr std::size_t kMaxReceivedPacket = 2048;
/// System calls made for one wake-up before the batch is answered, so that a flood cannot keep
/// acknowledgements and the application waiting for ever.
inline constexpr int kReceiveCalls = 4;

/// Buffers for receiving up to kReceiveBatch packets in one recvmmsg call, allocated once per
/// receive loop so that no packet costs an allocation.
struct ReceiveBatch {
    ReceiveBatch();
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    /// Reads what the socket has queued, without waiting; the number of packets (0 when none, or
    /// on an error, which loss recovery or the idle timer deal with).
    int receive(int fd);
    std::span<const std::uint8_t> packet(int i) const;
    /// False for a packet that did not fit its buffer.
    bool whole(int i) const;
    udp::endpoint sender(int i) const;

    std::vector<std::uint8_t> bytes;
    std::vector<mmsghdr> headers;
    std::vector<iovec> slices;
    std::vector<sockaddr_storage> names;
};

/// Reads `socket` until `stopped()` or the socket closes, handing each packet to
/// `on_packet(data, size, from)`. After a wake-up it takes everything already queued, up to
/// kReceiveBatch packets per system call and kReceiveCalls calls, and only then calls
/// `after_batch()`: ngtcp2 sees every packet of the read before anything is acted on, and the
/// answers (acknowledgements, stream credit) go out once, in fewer, fuller packets.
/// The socket must be non-blocking and outlive the loop (the callables keep its owner alive).
template <class Stopped, class OnPacket, class AfterBatch>
asio::awaitable<void> receive_loop(udp::socket& socket, Stopped stopped, OnPacket on_packet, AfterBatch after_batch) {
    ReceiveBatch batch;
    while (!stopped()) {
        boost::system::error_code ec;
        co_await socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (stopped()) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            continue;
        }
        for (int call = 0; call < kReceiveCalls && !stopped(); ++call) {
            const int count = batch.receive(socket.native_handle());
            for (int i = 0; i < count && !stopped(); ++i) {
                if (!batch.whole(i)) continue;
                const auto packet = batch.packet(i);
                on_packet(packet.data(), packet.size(), batch.sender(i));
            }
            if (count < kReceiveBatch) break;
        }
        if (!stopped()) after_batch();
    }
}

/// Packets written by one flush, sent together with one sendmmsg call (one system call instead of
/// one per packet). Buffers are allocated once, with the owner.
struct SendBatch {
    SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    /// Where the next packet is written.
    std::span<std::uint8_t> next_slot();
    /// Keeps the `size` bytes just written into next_slot() for `to`.
    void commit(std::size_t size, const udp::endpoint& to);
    bool full() const noexcept { return count == kMaxPacketsPerFlush; }
    /// Sends what is kept; a full socket buffer drops the rest (loss recovery resends).
    void send(udp::socket& socket);

    std::vector<std::uint8_t> bytes;
    std::vector<mmsghdr> headers;
    std::vector<iovec> slices;
    std::vector<udp::endpoint> targets;
    std::size_t count = 0;
};

/// Waits on a connection's expiry timer until `stopped()`, calling `on_expiry()` each time the
/// timer really reaches its expiry. A re-armed timer completes its old wait early: that wait is
/// simply repeated.
template <class Stopped, class OnExpiry>
asio::awaitable<void> timer_loop(asio::steady_timer& timer, Stopped stopped, OnExpiry on_expiry) {
    while (!stopped()) {
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopped()) break;
        if (asio::steady_timer::clock_type::now() >= timer.expiry()) on_expiry();
    }
}

/// The point in time of an ngtcp2 expiry (UINT64_MAX: never).
inline asio::steady_timer::time_point expiry_time(std::uint64_t expiry) {
    if (expiry == UINT64_MAX) return asio::steady_timer::time_point::max();
    return asio::steady_timer::time_point(
        std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::nanoseconds(expiry)));
}

}  // namespace tarnwick::quic::detail
