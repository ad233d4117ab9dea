/*
 * Batches UDP traffic for the QUIC layer through Linux recvmmsg and sendmmsg. ReceiveBatch cuts
 * one flat buffer into equal slots, each with its own header, iovec, address and control buffer;
 * receive fills them and the per-index accessors read each one back. SendBatch takes packets
 * through next_slot then commit, in that order. send groups the committed packets into messages
 * with build_headers, sends until all have gone or an error stops it, then empties the batch.
 */
#include "quic/io.hpp"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::quic::detail {

namespace {

/// The kernel's limit on packets in one GSO send (UDP_MAX_SEGMENTS).
constexpr std::size_t kMaxSegments = 64;
/// The most bytes one GSO send may carry: one IPv4 datagram less its headers.
constexpr std::size_t kMaxSegmentedBytes = 65507;

}  // namespace

// False when setsockopt refuses, for example on a kernel without UDP_GRO.
bool enable_receive_coalescing(int fd) noexcept {
    const int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

ReceiveBatch::ReceiveBatch(bool coalescing)
    : slot_size(coalescing ? kMaxCoalescedReceive : kMaxReceivedPacket),
      bytes(std::make_unique_for_overwrite<std::uint8_t[]>(
          static_cast<std::size_t>(coalescing ? kCoalescedReceiveBatch : kReceiveBatch) * slot_size)),
      headers(coalescing ? kCoalescedReceiveBatch : kReceiveBatch),
      slices(headers.size()),
      names(headers.size()),
      controls(headers.size()) {}

int ReceiveBatch::receive(int fd) {
    // Every header is rebuilt on each call because the previous recvmmsg overwrote its name
    // length, control length and flags.
    for (std::size_t i = 0; i < headers.size(); ++i) {
        slices[i] = iovec{bytes.get() + i * slot_size, slot_size};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_iov = &slices[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &names[i];
        headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        headers[i].msg_hdr.msg_control = controls[i].bytes;
        headers[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    int count = -1;
    // Only EINTR is retried; EAGAIN and every other error come back as 0 receives.
    do {
        count = ::recvmmsg(fd, headers.data(), static_cast<unsigned>(headers.size()), MSG_DONTWAIT, nullptr);
    } while (count < 0 && errno == EINTR);
    return count < 0 ? 0 : count;
}

std::span<const std::uint8_t> ReceiveBatch::bytes_of(int i) const {
    // Slot `i`, cut to the length the kernel reported for that receive.
    return {bytes.get() + static_cast<std::size_t>(i) * slot_size, headers[i].msg_len};
}

std::size_t ReceiveBatch::segment_size(int i) const {
    auto& message = const_cast<msghdr&>(headers[i].msg_hdr);  // the CMSG macros take no const
    // No UDP_GRO entry, or a non-positive size, means the receive holds a single packet.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

bool ReceiveBatch::whole(int i) const { return (headers[i].msg_hdr.msg_flags & MSG_TRUNC) == 0; }

udp::endpoint ReceiveBatch::sender(int i) const {
    udp::endpoint from;
    // Clamped so that a long address cannot overrun the endpoint's storage.
    const auto length = std::min<std::size_t>(headers[i].msg_hdr.msg_namelen, from.capacity());
    std::memcpy(from.data(), &names[i], length);
    from.resize(length);
    return from;
}

SendBatch::SendBatch(std::size_t packet_room)
    : slot_size(packet_room),
      bytes(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPacketsPerFlush * packet_room)),
      slices(kMaxPacketsPerFlush),
      targets(kMaxPacketsPerFlush),
      headers(kMaxPacketsPerFlush),
      packets_in(kMaxPacketsPerFlush),
      controls(kMaxPacketsPerFlush) {}

// The slot after the last committed packet; the caller checks full() before writing here.
std::span<std::uint8_t> SendBatch::next_slot() { return {bytes.get() + count * slot_size, slot_size}; }

void SendBatch::commit(std::size_t size, const udp::endpoint& to) {
    slices[count] = iovec{bytes.get() + count * slot_size, size};
    targets[count] = to;
    ++count;
}

std::size_t SendBatch::build_headers(std::size_t first) {
    std::size_t sends = 0;
    // Example with GSO on: sizes 1200, 1200, 800, 1200 to one peer give most = min(64, 65507 /
    // 1200 = 54). The first header carries three packets totalling 3200 bytes, and the second
    // starts at the last 1200.
    for (std::size_t p = first; p < count; ++sends) {
        // A joined send: packets of the first one's size to the same peer, the last possibly
        // shorter (the kernel cuts the joined bytes at every `segment`).
        const std::size_t segment = slices[p].iov_len;
        std::size_t n = 1;
        std::size_t total = segment;
        if (segmentation) {
            const std::size_t most = std::min(kMaxSegments, kMaxSegmentedBytes / segment);
            while (p + n < count && n < most && targets[p + n] == targets[p] && slices[p + n].iov_len <= segment &&
                   total + slices[p + n].iov_len <= kMaxSegmentedBytes) {
                total += slices[p + n].iov_len;
                // A shorter packet closes the run, since only the last segment of a GSO send may
                // be short.
                if (slices[p + n++].iov_len < segment) break;
            }
        }
        auto& message = headers[sends].msg_hdr;
        headers[sends] = mmsghdr{};
        message.msg_iov = &slices[p];
        message.msg_iovlen = n;
        message.msg_name = targets[p].data();
        message.msg_namelen = static_cast<socklen_t>(targets[p].size());
        // A single packet goes out with no control data, as a plain datagram.
        if (n > 1) {
            message.msg_control = controls[sends].bytes;
            message.msg_controllen = sizeof controls[sends].bytes;
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size = static_cast<std::uint16_t>(segment);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        packets_in[sends] = n;
        p += n;
    }
    return sends;
}

void SendBatch::send(udp::socket& socket) {
    std::size_t done = 0;  // packets
    // sendmmsg may send fewer messages than it was given, so each round rebuilds the headers from
    // the first packet not yet sent.
    while (done < count && socket.is_open()) {
        const std::size_t sends = build_headers(done);
        const int sent = ::sendmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(sends), MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            // sendmmsg fails only when its first message fails, so this fallback applies only when
            // that first message was a joined send.
            if (segmentation && packets_in[0] > 1 && (errno == EIO || errno == EINVAL)) {
                // This route cannot take joined packets (EIO: no checksum offload): send them
                // one by one from now on.
                segmentation = false;
                continue;
            }
            break;  // a full socket buffer or an unreachable peer: the rest is lost like any packet
        }
        for (int i = 0; i < sent; ++i) {
            const auto packets = packets_in[static_cast<std::size_t>(i)];
            done += packets;
            if (packets > 1) ++joined_sends;
        }
    }
    // Reset whether or not everything went, so the next flush starts writing at slot 0.
    count = 0;
}

}  // namespace tarnwick::quic::detail
