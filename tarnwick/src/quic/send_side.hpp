#pragma once

// The sending half of a QUIC stream as both ends keep it: queued chunks that ngtcp2 reads in place
// until the peer acknowledges them, and how far sending and acknowledgement have got. Private to
// the QUIC layer.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include <ngtcp2/ngtcp2.h>

namespace tarnwick::quic::detail {

struct SendSide {
    // ngtcp2 keeps pointers into these chunks until they are acknowledged, so they stay where they
    // are (a deque of strings never moves its elements on push_back/pop_front).
    std::deque<std::string> chunks;
    std::uint64_t chunks_base = 0;  // stream offset of chunks.front()
    std::uint64_t queued_end = 0;   // offset after the last queued byte
    std::uint64_t sent = 0;         // bytes handed to ngtcp2
    std::uint64_t acked = 0;        // bytes acknowledged by the peer
    bool fin_queued = false;
    bool fin_sent = false;

    /// Bytes or a FIN that ngtcp2 has not taken yet.
    bool has_unsent_bytes() const noexcept { return sent < queued_end || (fin_queued && !fin_sent); }
};

/// Appends `data` to what the stream will send.
void queue_bytes(SendSide& side, std::string_view data);

/// Notes the peer's acknowledgement of [offset, offset + length) and frees the chunks wholly
/// acknowledged.
void note_acked(SendSide& side, std::uint64_t offset, std::uint64_t length);

/// Most queued chunks handed to ngtcp2 in one write.
inline constexpr std::size_t kMaxIovecs = 16;

/// A stream's unsent bytes as ngtcp2 takes them (up to kMaxIovecs queued chunks), with FIN when
/// they are the last. Nothing but the MORE flag without a stream.
struct StreamWrite {
    std::array<ngtcp2_vec, kMaxIovecs> vec{};
    std::size_t count = 0;
    std::int64_t stream_id = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
};

/// What the next write of stream `stream_id` offers ngtcp2 (`side` null: no stream).
StreamWrite unsent_data(SendSide* side, std::int64_t stream_id);

/// Counts what ngtcp2 took of `write` as sent. True when it took stream data (or its FIN), so that
/// the turn passes to the next stream.
bool note_written(SendSide* side, const StreamWrite& write, ngtcp2_ssize written);

}  // namespace tarnwick::quic::detail
