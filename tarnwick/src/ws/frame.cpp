/*
 * Parses a WebSocket byte stream incrementally and encodes outgoing frames. Received bytes go into
 * buffer_ through prepare and commit, or through append, which does both. next then walks the
 * frames between begin_ and end_, checks each header, unmasks the payload in place and yields
 * control frames and complete data messages as Event values. Fragments of one message are gathered
 * in message_, with fragmented_ holding the opcode of the first fragment. The first protocol error
 * is kept in failed_ and returned by every later next. append_frame writes one final frame, masked
 * when a key is given.
 */
#include <tarnwick/ws/frame.hpp>

#include <cstring>
#include <string_view>

#include <boost/beast/websocket/error.hpp>

#include <tarnwick/utf8.hpp>

namespace tarnwick::ws_frame {
namespace {

using boost::system::error_code;
namespace ws_error = boost::beast::websocket;

// Only reached after known_opcode has passed, so in practice it matches 0x8, 0x9 and 0xa.
bool is_control(std::uint8_t opcode) noexcept { return opcode >= 0x8; }

// Accepts continuation (0), text (1), binary (2) and 0x8 to 0xa. Any other opcode fails the stream
// with bad_opcode.
bool known_opcode(std::uint8_t opcode) noexcept { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xa); }

std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// XORs data with the repeating 4-byte key. The first loop works on whole words: key32 and each
// word are loaded with memcpy in memory order, so byte k of a word meets key[k] on any endianness.
// i leaves that loop as a multiple of 4, so the tail continues with key[i % 4]. For size 6, bytes
// 0 to 3 go as one word and bytes 4 and 5 use key[0] and key[1]. XOR is its own inverse, so the
// same routine both masks and unmasks.
void unmask(std::uint8_t* data, std::size_t size, const std::uint8_t* key) noexcept {
    std::uint32_t key32;
    std::memcpy(&key32, key, 4);
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, data + i, 4);
        word ^= key32;
        std::memcpy(data + i, &word, 4);
    }
    for (; i < size; ++i) data[i] ^= key[i % 4];
}

/// The close payload is empty, or a valid code with an optional UTF-8 reason.
error_code check_close_payload(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return {};
    if (payload.size() == 1) return ws_error::error::bad_close_size;
    // The code is big-endian, so bytes 0x03 0xE8 give 1000. Everything after those two bytes is
    // the reason.
    const auto code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
    if (!valid_close_code(code)) return ws_error::error::bad_close_code;
    if (!valid_utf8(as_text(payload.subspan(2)))) return ws_error::error::bad_close_payload;
    return {};
}

}  // namespace

// Accepts 1000 to 1003, 1007 to 1014 and 3000 to 4999. Codes 1004 to 1006, 1015 and all others are
// refused.
bool valid_close_code(std::uint16_t code) noexcept {
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1014) return true;
    return code >= 3000 && code <= 4999;
}

Reader::Reader(Role role, std::size_t max_message_size) : role_(role), max_message_size_(max_message_size) {}

// Returns writable space of at least min_size bytes after end_. A message that the previous next
// handed out is dropped first and the bytes are shifted, so no payload span from an earlier Event
// survives this call.
std::span<std::uint8_t> Reader::prepare(std::size_t min_size) {
    if (message_taken_) {
        message_.clear();
        message_taken_ = false;
    }
    // Move the unparsed tail to the front before growing, so the buffer stays as small as the
    // largest frame in flight.
    if (begin_ > 0) {
        const std::size_t pending = end_ - begin_;
        if (pending > 0) std::memmove(buffer_.data(), buffer_.data() + begin_, pending);
        begin_ = 0;
        end_ = pending;
    }
    // Grows only when the free tail is too short, and then to exactly end_ + min_size. A resize
    // may move buffer_, which also invalidates older payload spans.
    if (buffer_.size() - end_ < min_size) buffer_.resize(end_ + min_size);
    return {buffer_.data() + end_, buffer_.size() - end_};
}

// Copies the bytes into the room that prepare returns and commits that many. An empty span still
// goes through prepare, so the call can still compact the buffer.
void Reader::append(std::span<const std::uint8_t> bytes) {
    auto room = prepare(bytes.size());
    if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

// Makes the error sticky: failed_ keeps it for later calls to next, and this call reports it
// through error with no event.
std::optional<Event> Reader::fail(error_code& error, error_code reason) {
    failed_ = reason;
    error = reason;
    return std::nullopt;
}

// Returns at most one event per call. It returns nullopt with error empty when more bytes are
// needed, and with error set on failure. Callers loop until nullopt and must finish with each
// payload before the next append, prepare or next.
std::optional<Event> Reader::next(error_code& error) {
    error = {};
    if (failed_) {
        error = failed_;
        return std::nullopt;
    }
    // A reassembled message returned by the previous call lives in message_. It is released only
    // here, so its span stayed valid until now.
    if (message_taken_) {
        message_.clear();
        message_taken_ = false;
    }

    for (;;) {
        const std::uint8_t* const p = buffer_.data() + begin_;
        const std::size_t available = end_ - begin_;
        if (available < 2) return std::nullopt;

        const bool fin = (p[0] & 0x80) != 0;
        const std::uint8_t opcode = p[0] & 0x0f;
        const bool masked = (p[1] & 0x80) != 0;
        std::uint64_t length = p[1] & 0x7f;

        if (p[0] & 0x70) return fail(error, ws_error::error::bad_reserved_bits);
        if (!known_opcode(opcode)) return fail(error, ws_error::error::bad_opcode);
        if (is_control(opcode)) {
            if (!fin) return fail(error, ws_error::error::bad_control_fragment);
            if (length > 125) return fail(error, ws_error::error::bad_control_size);
        }
        // A client accepts only unmasked frames and a server only masked ones. The role fixed at
        // construction decides which case fails.
        if (role_ == Role::client && masked) return fail(error, ws_error::error::bad_masked_frame);
        if (role_ == Role::server && !masked) return fail(error, ws_error::error::bad_unmasked_frame);

        std::size_t header = 2;
        // Lengths must use their shortest form. The 16-bit form must carry at least 126, so a
        // stored 100 fails with bad_size. The 64-bit form must carry more than 0xffff and have its
        // top bit clear.
        if (length == 126) {
            if (available < 4) return std::nullopt;
            length = std::uint64_t(p[2]) << 8 | p[3];
            if (length < 126) return fail(error, ws_error::error::bad_size);  // not the shortest form
            header = 4;
        } else if (length == 127) {
            if (available < 10) return std::nullopt;
            length = 0;
            for (int i = 2; i < 10; ++i) length = length << 8 | p[i];
            if (length >> 63) return fail(error, ws_error::error::bad_size);
            if (length <= 0xffff) return fail(error, ws_error::error::bad_size);
            header = 10;
        }
        const std::uint8_t* key = nullptr;
        if (masked) {
            // The 4-byte key follows the extended length. Adding it to header makes the payload
            // start right after it.
            if (available < header + 4) return std::nullopt;
            key = p + header;
            header += 4;
        }

        if (!is_control(opcode)) {
            // A continuation frame needs an open fragmented message, and a new data frame must not
            // start while one is open.
            if (opcode == 0 && !fragmented_) return fail(error, ws_error::error::bad_continuation);
            if (opcode != 0 && fragmented_) return fail(error, ws_error::error::bad_data_frame);
            // Checked on the header, before any payload is buffered.
            const std::uint64_t so_far = fragmented_ ? message_.size() : 0;
            // Checking length on its own first keeps so_far + length from wrapping when the 64-bit
            // length is near its maximum. With a limit of 4096 and 4000 bytes already gathered, a
            // 200-byte fragment fails.
            if (length > max_message_size_ || so_far + length > max_message_size_)
                return fail(error, ws_error::error::message_too_big);
        }

        if (available - header < length) {
            // Make sure the whole frame will fit once it has arrived.
            const std::size_t frame = header + static_cast<std::size_t>(length);
            // prepare moves the frame's start to offset 0 and sizes buffer_ to hold the header
            // plus the whole payload, so the frame completes in place. With header 4, length 300
            // and 50 bytes available, the frame is 304 bytes and prepare(254) leaves room for
            // exactly the missing 254.
            if (buffer_.size() - begin_ < frame) {
                prepare(frame - available);
            }
            return std::nullopt;
        }

        std::uint8_t* payload = buffer_.data() + begin_ + header;
        const auto size = static_cast<std::size_t>(length);
        // The payload is unmasked inside buffer_, so the returned spans point there. begin_ moves
        // past the frame before anything is returned.
        if (key) unmask(payload, size, key);
        begin_ += header + size;
        const std::span<const std::uint8_t> bytes(payload, size);

        // Control frames may arrive between fragments. They are returned at once and leave
        // fragmented_ and message_ untouched.
        if (is_control(opcode)) {
            if (opcode == 0x8) {
                if (const auto bad = check_close_payload(bytes)) return fail(error, bad);
            }
            return Event{static_cast<Opcode>(opcode), bytes};
        }

        // An unfragmented data frame is returned straight from buffer_ without a copy.
        if (opcode != 0 && fin) {
            if (opcode == 0x1 && !valid_utf8(as_text(bytes))) return fail(error, ws_error::error::bad_frame_payload);
            return Event{static_cast<Opcode>(opcode), bytes};
        }
        // The first fragment fixes the message type. continue keeps parsing frames already
        // buffered until the final fragment arrives or bytes run short.
        if (opcode != 0) fragmented_ = static_cast<Opcode>(opcode);
        message_.insert(message_.end(), bytes.begin(), bytes.end());
        if (!fin) continue;

        // The assembled message is checked for UTF-8 as a whole, since a multi-byte sequence can
        // be split across fragments. It is marked as taken so that the next call clears it.
        const Opcode whole = *fragmented_;
        fragmented_.reset();
        message_taken_ = true;
        if (whole == Opcode::text && !valid_utf8(as_text(message_)))
            return fail(error, ws_error::error::bad_frame_payload);
        return Event{whole, std::span<const std::uint8_t>(message_)};
    }
}

// Every frame is written as final (bit 0x80). The length takes its shortest form: 100 goes into
// the second byte, 200 becomes 126 followed by 0x00 0xC8, and 70000 becomes 127 followed by eight
// big-endian bytes. With a mask, the key goes before the payload and the copied payload is masked
// in place.
void append_frame(std::vector<std::uint8_t>& out, Opcode opcode, std::span<const std::uint8_t> payload,
                  const std::uint8_t* mask) {
    const std::size_t size = payload.size();
    const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
    out.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode)));
    if (size < 126) {
        out.push_back(static_cast<std::uint8_t>(mask_bit | size));
    } else if (size <= 0xffff) {
        out.push_back(mask_bit | 126);
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        out.push_back(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(std::uint64_t(size) >> shift));
    }
    const std::size_t start = out.size();
    if (mask) out.insert(out.end(), mask, mask + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    if (mask) unmask(out.data() + start + 4, size, mask);
}

}  // namespace tarnwick::ws_frame
