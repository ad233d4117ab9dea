#pragma once

// WebSocket framing (RFC 6455) without I/O: a reader that turns received bytes into whole
// messages and control frames, and a writer of single unfragmented frames.
//
// The reader works on its own buffer, so that a caller can receive a large block of bytes with
// one socket read and take every message in it without another trip through the event loop.
// No extension is ever negotiated, so reserved bits are always an error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/system/error_code.hpp>

namespace tarnwick::ws_frame {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xa,
};

/// Which end reads: a client accepts only unmasked frames, a server only masked ones.
enum class Role { client, server };

/// A whole text or binary message (fragments joined), or one control frame. `payload` points
/// into the reader and stays valid until the reader is next used.
struct Event {
    Opcode opcode = Opcode::binary;
    std::span<const std::uint8_t> payload;
};

class Reader {
public:
    Reader(Role role, std::size_t max_message_size);

    /// Room for at least `min_size` more received bytes; `commit` says how many were written.
    /// Invalidates the payload of the last event.
    std::span<std::uint8_t> prepare(std::size_t min_size);
    void commit(std::size_t size) noexcept { end_ += size; }
    /// Received bytes (copies them in).
    void append(std::span<const std::uint8_t> bytes);

    /// The next event, or nothing when more bytes are needed. A protocol violation sets `error`
    /// (Beast's websocket error codes); the reader then stays failed.
    std::optional<Event> next(boost::system::error_code& error);

    /// Received bytes not yet taken by `next`.
    std::size_t buffered() const noexcept { return end_ - begin_; }

private:
    std::optional<Event> fail(boost::system::error_code& error, boost::system::error_code reason);

    Role role_;
    std::size_t max_message_size_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;              // first byte not yet parsed
    std::size_t end_ = 0;                // one past the last received byte
    std::vector<std::uint8_t> message_;  // fragments of an unfinished message
    std::optional<Opcode> fragmented_;   // opcode of that message
    bool message_taken_ = false;         // message_ was handed out and must be cleared
    boost::system::error_code failed_;
};

/// Appends one final frame. `mask` is the 4-byte masking key a client must use; a server
/// passes nothing.
void append_frame(std::vector<std::uint8_t>& out, Opcode opcode, std::span<const std::uint8_t> payload,
                  const std::uint8_t* mask = nullptr);

/// Close codes that may travel in a close frame.
bool valid_close_code(std::uint16_t code) noexcept;

}  // namespace tarnwick::ws_frame
