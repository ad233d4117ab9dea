#include "quic/io.hpp"

#include <cerrno>
#include <cstring>

namespace tarnwick::quic::detail {

ReceiveBatch::ReceiveBatch()
    : bytes(kReceiveBatch * kMaxReceivedPacket), headers(kReceiveBatch), slices(kReceiveBatch), names(kReceiveBatch) {}

int ReceiveBatch::receive(int fd) {
    for (int i = 0; i < kReceiveBatch; ++i) {
        slices[i] = iovec{bytes.data() + static_cast<std::size_t>(i) * kMaxReceivedPacket, kMaxReceivedPacket};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_iov = &slices[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &names[i];
        headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int count = -1;
    do {
        count = ::recvmmsg(fd, headers.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
    } while (count < 0 && errno == EINTR);
    return count < 0 ? 0 : count;
}

std::span<const std::uint8_t> ReceiveBatch::packet(int i) const {
    return {bytes.data() + static_cast<std::size_t>(i) * kMaxReceivedPacket, headers[i].msg_len};
}

bool ReceiveBatch::whole(int i) const { return (headers[i].msg_hdr.msg_flags & MSG_TRUNC) == 0; }

udp::endpoint ReceiveBatch::sender(int i) const {
    udp::endpoint from;
    const auto length = std::min<std::size_t>(headers[i].msg_hdr.msg_namelen, from.capacity());
    std::memcpy(from.data(), &names[i], length);
    from.resize(length);
    return from;
}

SendBatch::SendBatch()
    : bytes(kMaxPacketsPerFlush * kMaxPacket),
      headers(kMaxPacketsPerFlush),
      slices(kMaxPacketsPerFlush),
      targets(kMaxPacketsPerFlush) {}

std::span<std::uint8_t> SendBatch::next_slot() { return {bytes.data() + count * kMaxPacket, kMaxPacket}; }

void SendBatch::commit(std::size_t size, const udp::endpoint& to) {
    slices[count] = iovec{bytes.data() + count * kMaxPacket, size};
    targets[count] = to;
    headers[count] = mmsghdr{};
    headers[count].msg_hdr.msg_iov = &slices[count];
    headers[count].msg_hdr.msg_iovlen = 1;
    headers[count].msg_hdr.msg_name = targets[count].data();
    headers[count].msg_hdr.msg_namelen = static_cast<socklen_t>(targets[count].size());
    ++count;
}

void SendBatch::send(udp::socket& socket) {
    std::size_t done = 0;
    while (done < count && socket.is_open()) {
        const int sent = ::sendmmsg(socket.native_handle(), headers.data() + done, static_cast<unsigned>(count - done),
                                    MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            break;  // a full socket buffer or an unreachable peer: the rest is lost like any packet
        }
        done += static_cast<std::size_t>(sent);
    }
    count = 0;
}

}  // namespace tarnwick::quic::detail
