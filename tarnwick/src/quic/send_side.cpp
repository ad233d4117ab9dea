/*
 * Tracks the sending half of a stream by byte offsets. queue_bytes appends chunks, unsent_data
 * offers ngtcp2 the bytes from `sent` onwards in place, note_written advances `sent`, and
 * note_acked frees chunks once acknowledged. note_written must receive the same StreamWrite that
 * unsent_data produced.
 */
#include "quic/send_side.hpp"

#include <algorithm>

namespace tarnwick::quic::detail {

void queue_bytes(SendSide& side, std::string_view data) {
    // Skipped so that no zero-length chunk is queued.
    if (data.empty()) return;
    side.chunks.emplace_back(data);
    side.queued_end += data.size();
}

void note_acked(SendSide& side, std::uint64_t offset, std::uint64_t length) {
    side.acked = std::max(side.acked, offset + length);
    // A chunk is freed only when its whole range ends at or below `acked`.
    while (!side.chunks.empty() && side.chunks_base + side.chunks.front().size() <= side.acked) {
        side.chunks_base += side.chunks.front().size();
        side.chunks.pop_front();
    }
}

StreamWrite unsent_data(SendSide* side, std::int64_t stream_id) {
    StreamWrite write;
    if (!side) return write;
    write.stream_id = stream_id;
    std::uint64_t bytes = 0;
    std::uint64_t pos = side->chunks_base;
    for (auto& chunk : side->chunks) {
        const std::uint64_t end = pos + chunk.size();
        if (end > side->sent) {
            // Example: chunks_base 0, chunks of 100 and 50, sent 120. The first chunk is skipped;
            // the second gets skip 20 and length 30.
            const std::size_t skip = static_cast<std::size_t>(side->sent > pos ? side->sent - pos : 0);
            write.vec[write.count].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
            write.vec[write.count].len = chunk.size() - skip;
            bytes += write.vec[write.count].len;
            if (++write.count == write.vec.size()) break;
        }
        pos = end;
    }
    // FIN is offered only when the offered bytes reach queued_end, so not when kMaxIovecs cut the
    // list short.
    if (side->fin_queued && side->sent + bytes == side->queued_end) write.flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    return write;
}

bool note_written(SendSide* side, const StreamWrite& write, ngtcp2_ssize written) {
    // A negative `written` means ngtcp2 took nothing.
    if (!side || written < 0) return false;
    side->sent += static_cast<std::uint64_t>(written);
    // FIN counts as sent only once ngtcp2 has taken every queued byte along with it.
    if ((write.flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && side->sent == side->queued_end) side->fin_sent = true;
    return true;
}

}  // namespace tarnwick::quic::detail
