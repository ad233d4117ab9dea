#pragma once

// The socket and timer side shared by the client connection and the server: both drive ngtcp2 from
// one UDP socket and one expiry timer per connection, on the runtime thread.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <netinet/in.h>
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
/// Room for one receive with UDP GRO: the kernel joins up to 64 KB of packets of one sender.
inline constexpr std::size_t kMaxCoalescedReceive = 64u << 10;
/// Buffers per receive call with GRO: each may hold dozens of packets, so fewer are needed.
inline constexpr int kCoalescedReceiveBatch = 16;
/// Packets taken for one wake-up before the batch is answered, so that a flood cannot keep
/// acknowledgements and the application waiting for ever.
inline constexpr std::size_t kPacketsPerWake = 4 * kReceiveBatch;

/// Asks the kernel to join consecutive packets of one sender into one receive (UDP GRO); false
/// when it will not, and each receive then holds one packet.
bool enable_receive_coalescing(int fd) noexcept;

/// Calls `on_packet(packet)` for each packet in `buffer`, a receive of packets of `segment` bytes
/// each (the last may be shorter) as GRO delivers them; `segment` 0: one packet, the whole buffer.
template <class OnPacket>
void for_each_segment(std::span<const std::uint8_t> buffer, std::size_t segment, OnPacket on_packet) {
    if (segment == 0 || segment >= buffer.size()) {
        if (!buffer.empty()) on_packet(buffer);
        return;
    }
    for (std::size_t at = 0; at < buffer.size(); at += segment)
        on_packet(buffer.subspan(at, std::min(segment, buffer.size() - at)));
}

/// Buffers for receiving a batch of packets in one recvmmsg call, allocated once per receive loop
/// so that no packet costs an allocation: kReceiveBatch packets, or with GRO kCoalescedReceiveBatch
/// receives of up to kMaxCoalescedReceive bytes each.
struct ReceiveBatch {
    explicit ReceiveBatch(bool coalescing);
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    /// Reads what the socket has queued, without waiting; the number of receives (0 when none, or
    /// on an error, which loss recovery or the idle timer deal with).
    int receive(int fd);
    /// Receives one call can take; fewer means the socket is drained.
    int capacity() const noexcept { return static_cast<int>(headers.size()); }
    std::span<const std::uint8_t> bytes_of(int i) const;
    /// The size of each packet joined into receive `i`, 0 when it holds one packet.
    std::size_t segment_size(int i) const;
    /// False for a receive that did not fit its buffer.
    bool whole(int i) const;
    udp::endpoint sender(int i) const;

    struct alignas(cmsghdr) Control {
        unsigned char bytes[CMSG_SPACE(sizeof(int))];
    };

    std::size_t slot_size;
    // Left uninitialised: a connection starts with its buffers, and clearing them (a megabyte with
    // GRO) cost a new connection milliseconds of page faults. The kernel writes each receive
    // before anything reads it, and a slot a quiet socket never fills is never touched.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::vector<mmsghdr> headers;
    std::vector<iovec> slices;
    std::vector<sockaddr_storage> names;
    std::vector<Control> controls;
};

/// Reads `socket` until `stopped()` or the socket closes, handing each packet to
/// `on_packet(data, size, from, ts)`, `ts` being when the system call that brought it returned (one
/// clock read per call, not per packet). After a wake-up it takes everything already queued, up to a batch
/// per system call and kPacketsPerWake in all, and only then calls `after_batch()`: ngtcp2 sees every
/// packet of the read before anything is acted on, and the answers (acknowledgements, stream
/// credit) go out once, in fewer, fuller packets. Where the kernel offers GRO one receive brings
/// many packets of a sender at once; `coalesced`, when given, counts those receives.
/// The socket must be non-blocking and outlive the loop (the callables keep its owner alive, and
/// with it `coalesced`).
template <class Stopped, class OnPacket, class AfterBatch>
asio::awaitable<void> receive_loop(udp::socket& socket, Stopped stopped, OnPacket on_packet, AfterBatch after_batch,
                                   std::uint64_t* coalesced = nullptr) {
    ReceiveBatch batch(enable_receive_coalescing(socket.native_handle()));
    while (!stopped()) {
        boost::system::error_code ec;
        co_await socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (stopped()) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            continue;
        }
        for (std::size_t taken = 0; taken < kPacketsPerWake && !stopped();) {
            const int count = batch.receive(socket.native_handle());
            const std::uint64_t ts = timestamp();
            for (int i = 0; i < count && !stopped(); ++i) {
                if (!batch.whole(i)) {
                    ++taken;
                    continue;
                }
                const auto segment = batch.segment_size(i);
                const auto bytes = batch.bytes_of(i);
                if (coalesced && segment != 0 && segment < bytes.size()) ++*coalesced;
                const auto from = batch.sender(i);
                for_each_segment(bytes, segment, [&](std::span<const std::uint8_t> packet) {
                    ++taken;
                    if (!stopped()) on_packet(packet.data(), packet.size(), from, ts);
                });
            }
            if (count < batch.capacity()) break;
        }
        if (!stopped()) after_batch();
    }
}

/// Packets written by one flush, sent together with one sendmmsg call (one system call instead of
/// one per packet). Runs of equal-size packets to one peer go out as one GSO send (UDP_SEGMENT),
/// which the kernel splits again, until the kernel refuses it for this socket. Buffers are
/// allocated once, with the owner.
struct SendBatch {
    /// Room for kMaxPacketsPerFlush packets of up to `packet_room` bytes each.
    explicit SendBatch(std::size_t packet_room = kMaxPacket);
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    /// Where the next packet is written.
    std::span<std::uint8_t> next_slot();
    /// Keeps the `size` bytes just written into next_slot() for `to`.
    void commit(std::size_t size, const udp::endpoint& to);
    bool full() const noexcept { return count == kMaxPacketsPerFlush; }
    /// Sends what is kept; a full socket buffer drops the rest (loss recovery resends).
    void send(udp::socket& socket);

    struct alignas(cmsghdr) Control {
        unsigned char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    };

    std::size_t slot_size;
    std::unique_ptr<std::uint8_t[]> bytes;  // uninitialised, as the receive side's: written before sent
    std::vector<iovec> slices;              // one per packet
    std::vector<udp::endpoint> targets;
    std::vector<mmsghdr> headers;         // one per send, built by send()
    std::vector<std::size_t> packets_in;  // packets each header carries
    std::vector<Control> controls;
    std::size_t count = 0;
    std::uint64_t joined_sends = 0;  // sends that carried several packets
    /// Joined sends are tried until the kernel refuses one (no checksum offload on the route,
    /// an old kernel); then packets go one per message.
    bool segmentation = true;

private:
    /// Headers for the packets from `first` on; the number of headers.
    std::size_t build_headers(std::size_t first);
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
