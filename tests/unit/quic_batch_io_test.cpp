// The QUIC layer's batched UDP input and output on loopback: runs of packets that leave as joined
// sends (GSO) and arrive as joined receives (GRO) must come apart into exactly the packets that
// were written, in order.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "quic/io.hpp"

namespace {

namespace asio = boost::asio;
namespace detail = tarnwick::quic::detail;
using udp = asio::ip::udp;

// for_each_segment cuts a received buffer into packets of the segment size, with the remainder as
// a shorter last packet. A segment size of 0, or one at least as large as the buffer, gives the
// whole buffer as one packet, and an empty buffer gives none. For example, 3000 bytes with a
// 1200-byte segment give 1200, 1200 and 600.
TEST(QuicBatchIo, ForEachSegmentCutsAtEverySegmentAndLeavesTheLastShorter) {
    struct Case {
        const char* what;
        std::size_t buffer;
        std::size_t segment;
        std::vector<std::size_t> sizes;
    };
    const std::vector<Case> cases = {
        {"one packet, no segment size", 1200, 0, {1200}},
        {"exact multiple", 3600, 1200, {1200, 1200, 1200}},
        {"shorter last", 3000, 1200, {1200, 1200, 600}},
        {"last of one byte", 2401, 1200, {1200, 1200, 1}},
        {"segment as large as the buffer", 900, 900, {900}},
        {"segment larger than the buffer", 900, 1200, {900}},
        {"nothing received", 0, 1200, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> buffer(c.buffer);
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
        std::vector<std::size_t> sizes;
        std::size_t next = 0;
        detail::for_each_segment(buffer, c.segment, [&](std::span<const std::uint8_t> packet) {
            // Each packet must be a view into the buffer that starts exactly where the previous
            // one ended, so the packets are neither copied nor separated by skipped bytes.
            EXPECT_EQ(packet.data(), buffer.data() + next) << "packets follow each other without gaps";
            next += packet.size();
            sizes.push_back(packet.size());
        });
        EXPECT_EQ(sizes, c.sizes);
    }
}

/// Two loopback sockets: one sends through a SendBatch, the other reads with a ReceiveBatch.
struct LoopbackPair {
    // Both sockets bind to loopback on an ephemeral port. Non-blocking mode lets drain stop when
    // the queue is empty instead of waiting. The 4 MB receive buffer is requested so that a whole
    // batch can queue up before it is read, and coalescing records whether the receiver accepted
    // joined receives.
    LoopbackPair()
        : sender(context, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          receiver(context, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        sender.non_blocking(true);
        receiver.non_blocking(true);
        receiver.set_option(asio::socket_base::receive_buffer_size(4 << 20));
        coalescing = detail::enable_receive_coalescing(receiver.native_handle());
    }
    /// Every packet queued on the receiver, cut apart as the receive loop does.
    std::vector<std::string> drain(std::size_t& coalesced) {
        // Receives repeatedly until receive returns zero or less, the end once the non-blocking
        // socket is empty. Every entry must be whole, meaning not truncated. An entry whose
        // segment size is set and smaller than its byte count arrived joined, and is counted in
        // coalesced.
        detail::ReceiveBatch batch(coalescing);
        std::vector<std::string> packets;
        for (int count; (count = batch.receive(receiver.native_handle())) > 0;) {
            for (int i = 0; i < count; ++i) {
                EXPECT_TRUE(batch.whole(i));
                const auto bytes = batch.bytes_of(i);
                if (batch.segment_size(i) != 0 && batch.segment_size(i) < bytes.size()) ++coalesced;
                detail::for_each_segment(bytes, batch.segment_size(i), [&](std::span<const std::uint8_t> p) {
                    packets.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
                });
            }
        }
        return packets;
    }

    asio::io_context context;
    udp::socket sender;
    udp::socket receiver;
    bool coalescing = false;
};

// Packets committed to a SendBatch go out in one send call. A run of equal-sized packets, which
// may end with one shorter packet, leaves as a single joined send, and joined_sends counts the
// sends that carry more than one packet. A longer packet never extends a run, and a run holds at
// most 64 KB: 64 × 1000 bytes fit in one send, but 60 × 1400 = 84000 bytes need two.
TEST(QuicBatchIo, RunsOfEqualPacketsLeaveJoinedAndArriveAsTheSamePackets) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        std::uint64_t joined;  // sends that carry several packets
    };
    auto repeat = [](std::size_t n, std::size_t size) { return std::vector<std::size_t>(n, size); };
    auto then = [](std::vector<std::size_t> a, std::vector<std::size_t> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"a run of equal packets", repeat(5, 1200), 1},
        {"a shorter packet ends its run", {1200, 1200, 700}, 1},
        {"a packet after a shorter one starts a new run", {1200, 700, 1200, 1200}, 2},
        {"a longer packet never joins a run of shorter ones", {500, 1200}, 0},
        {"a full batch in one send", repeat(64, 1000), 1},
        {"at most 64 KB to a send", repeat(60, 1400), 2},
        {"mixed", then(then(repeat(3, 1452), {1300, 40}), repeat(4, 1452)), 2},
        {"one packet", {1200}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackPair pair;
        detail::SendBatch batch;
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // Each packet is filled with one letter and begins with a three-digit index (100 + i),
            // so any reordered, merged or truncated packet compares unequal.
            std::string packet(c.sizes[i], static_cast<char>('a' + i % 26));
            packet.replace(0, std::min<std::size_t>(packet.size(), 3), std::to_string(100 + i), 0, 3);
            // next_slot gives writable space for the next packet, and commit records how many of
            // its bytes are used and where the packet is going.
            auto slot = batch.next_slot();
            std::copy(packet.begin(), packet.end(), slot.begin());
            batch.commit(packet.size(), pair.receiver.local_endpoint());
            sent.push_back(std::move(packet));
        }
        batch.send(pair.sender);
        std::size_t coalesced = 0;
        EXPECT_EQ(pair.drain(coalesced), sent);
        // Join counts are checked only when the batch uses segmentation, and joined arrival only
        // when the receiver enabled coalescing. The packets themselves must match in every case.
        if (batch.segmentation) {
            EXPECT_EQ(batch.joined_sends, c.joined);
            if (pair.coalescing && c.joined > 0) {
                EXPECT_GT(coalesced, 0u) << "joined sends arrive joined";
            }
        }
    }
}

}  // namespace
