#pragma once

// One WebSocket connection to the relay, plain ("ws") or TLS ("wss"), behind a small interface
// so that the client's state machine is written once. Every operation reports its error as a
// value; `drop` closes the socket so that whatever is pending completes at once.
//
// Reading hands out batches: everything one socket read brought in, split into messages. At a
// million small frames a second, a trip through the event loop per frame would cost more than
// the frames themselves.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <tarnwick/ws/client.hpp>
#include <tarnwick/ws/frame.hpp>

namespace tarnwick::ws_client::detail {

namespace asio = boost::asio;
using boost::system::error_code;

/// One received message or control frame of a batch; its bytes are `Batch::bytes[offset,
/// offset + size)`. Pongs are not reported.
struct Inbound {
    ws_frame::Opcode opcode = ws_frame::Opcode::binary;  // text, binary, ping or close
    std::size_t offset = 0;
    std::size_t size = 0;
};

struct Batch {
    std::vector<std::uint8_t> bytes;
    std::vector<Inbound> items;
    /// Set on the last batch of a connection, after its items: the read error, or
    /// websocket::error::closed after a close frame (which is then the last item).
    error_code error;

    std::span<const std::uint8_t> payload(const Inbound& item) const {
        return std::span<const std::uint8_t>(bytes).subspan(item.offset, item.size);
    }
};

/// A read at most this large is part of a trickle: the relay writes faster than that when busy.
constexpr std::size_t kTrickleReadBytes = 4096;
/// How long the read after a trickle waits for more to gather.
constexpr std::chrono::milliseconds kTrickleDelay{10};

/// The batch of a small read; the last batch of a connection is none (nothing is read after it).
inline bool is_trickle(const Batch& batch) { return !batch.error && batch.bytes.size() <= kTrickleReadBytes; }

class Connection {
public:
    virtual ~Connection() = default;

    /// Name resolution, TCP connect, the TLS handshake for "wss" (chain and host name verified)
    /// and the WebSocket upgrade.
    virtual asio::awaitable<error_code> open() = 0;
    /// The messages already received, reading the socket once if there are none; a batch holds
    /// at least one item or an error.
    virtual asio::awaitable<void> read(Batch& batch) = 0;
    /// One masked frame: a text message, a pong or a close.
    virtual asio::awaitable<error_code> write(ws_frame::Opcode opcode, std::span<const std::uint8_t> payload) = 0;
    /// Closes the socket; pending operations complete with an error. Idempotent.
    virtual void drop() noexcept = 0;
    /// Received bytes below `bytes` do not make the socket readable for the event loop (1: any
    /// byte does). A read still takes whatever has arrived. Best effort.
    virtual void set_wake_threshold(std::size_t bytes) noexcept = 0;
    /// A small read means the relay had little to give: a plain read takes everything that has
    /// arrived, but a TLS read takes one record, however many more are waiting behind it.
    virtual bool small_read_is_trickle() const noexcept = 0;

    /// An empty batch, reusing the storage of one handed back by `recycle`: batches are large
    /// and come a thousand times a second.
    Batch fresh_batch() {
        if (spares_.empty()) return Batch{};
        Batch batch = std::move(spares_.back());
        spares_.pop_back();
        return batch;
    }

    void recycle(Batch&& batch) {
        if (spares_.size() >= 2) return;
        batch.bytes.clear();
        batch.items.clear();
        batch.error = {};
        spares_.push_back(std::move(batch));
    }

    asio::awaitable<error_code> write_text(std::string_view text) {
        return write(ws_frame::Opcode::text,
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

private:
    std::vector<Batch> spares_;
};

/// A "wss" URL needs `tls`; the connection keeps it alive.
std::shared_ptr<Connection> make_connection(const asio::any_io_executor& executor, const RelayUrl& url,
                                            std::shared_ptr<asio::ssl::context> tls);

}  // namespace tarnwick::ws_client::detail
