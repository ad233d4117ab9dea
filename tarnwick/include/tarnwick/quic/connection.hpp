#pragma once

// A QUIC client connection (ngtcp2 + GnuTLS) driven by the runtime's io_context.
//
// One connection owns one UDP socket. Every ngtcp2 call happens synchronously on the runtime
// thread, between two awaits, so the library is never re-entered. Streams are independent: each
// has its own buffers, its own flow-control credit (handed back as the application reads) and its
// own wake-up point, so one stream waiting for data or for send credit never holds up another.
//
// Waiting operations use non-consuming wake-ups (rt::Notify); aborting a task at any of them leaves
// the connection consistent. When the connection ends, for whatever reason, every waiter wakes and
// gets an error carrying the close reason.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <tarnwick/result.hpp>
#include <tarnwick/rt/notify.hpp>

namespace tarnwick::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace detail {
struct ConnectionState;
struct StreamState;
}  // namespace detail

/// Unidirectional streams the peer may have open at a time on a client connection (more as the
/// application finishes them).
inline constexpr std::uint64_t kPeerUniStreamsAtOnce = 100;

struct ClientOptions {
    /// Checked against the server certificate: a DNS name, or an IP address in text form. SNI is
    /// sent only for DNS names.
    std::string server_name;
    /// The one application protocol offered; the handshake fails unless the server selects it.
    std::string alpn;
    /// Our max_idle_timeout; the effective one is the smaller of ours and the server's.
    std::chrono::milliseconds idle_timeout{30000};
    /// Unidirectional streams the peer may open over the whole life of the connection. ngtcp2 0.12
    /// keeps the state of every stream the peer opens (about 200 bytes) until the connection
    /// ends, so the connection stops granting new streams once this many have been granted; see
    /// `Connection::renewal_due`.
    std::uint64_t peer_stream_limit = 65536;
    /// The last this-many of `peer_stream_limit` are granted all at once instead of one per
    /// stream finished, so that `renewal_due` comes while the peer still has that many streams
    /// more to use: time to get a replacement connection ready before it runs out.
    std::uint64_t final_grant = 0;
};

/// What a connection holds for the application right now, and what it has handed out so far.
struct ConnectionStats {
    std::uint64_t peer_streams_opened = 0;   // unidirectional streams the peer has opened
    std::uint64_t peer_streams_granted = 0;  // the peer's stream limit as we have advertised it
    std::size_t queued_streams = 0;          // opened by the peer, not yet taken by the application
    std::size_t buffered_stream_bytes = 0;   // received on streams, not yet read by the application
    std::size_t queued_datagrams = 0;
    std::size_t queued_datagram_bytes = 0;
    std::uint64_t coalesced_receives = 0;  // socket reads that brought several packets at once (GRO)
};

/// One QUIC stream: a bidirectional stream we opened, or a unidirectional stream the peer opened
/// (read side only). Move-only. Dropping it stops reading (STOP_SENDING, code 0) if the peer has
/// not finished, and finishes our sending side if it is still open; queued data is still
/// delivered.
class Stream {
public:
    Stream() = default;
    Stream(std::shared_ptr<detail::ConnectionState> conn, std::shared_ptr<detail::StreamState> stream);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    std::int64_t id() const noexcept;
    explicit operator bool() const noexcept { return static_cast<bool>(stream_); }

    /// Queues every byte, then waits while too much of this stream's data is still unacknowledged.
    asio::awaitable<Result<void>> write_all(std::string_view data);
    /// Ends our sending side after the queued data (FIN).
    Result<void> finish();
    /// Fills `out` completely; an early end of stream or a reset is an error.
    asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out);
    /// Reads what is available (at least one byte); 0 means the peer finished the stream.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
    /// As `read_some` without waiting: nothing while no byte is buffered and the stream is open.
    std::optional<Result<std::size_t>> try_read_some(std::span<std::uint8_t> out);
    /// Notified when `try_read_some` may have something new (data, FIN, reset, connection end).
    rt::Notify& readiness() noexcept;
    /// The bytes received and not read yet, left in place (valid until the next call on this
    /// stream or its connection). Looking does not hand flow-control credit back.
    std::span<const std::uint8_t> peek() const noexcept;
    /// True when nothing beyond `peek()` will ever arrive: the peer finished or reset the stream,
    /// or the connection has ended.
    bool at_end() const noexcept;
    /// Aborts both directions with an application error code (RESET_STREAM / STOP_SENDING).
    void reset(std::uint64_t code);

private:
    void release() noexcept;

    std::shared_ptr<detail::ConnectionState> conn_;
    std::shared_ptr<detail::StreamState> stream_;
};

class Connection {
public:
    Connection() = default;
    explicit Connection(std::shared_ptr<detail::ConnectionState> state);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    /// Closes the connection (application code 0, no reason) unless it has already ended.
    ~Connection();

    /// Binds a UDP socket on the wildcard address of `remote`'s family (port chosen by the system)
    /// and sends the first handshake packet. Returns at once; see `handshake` and `events`.
    static Result<Connection> start(const asio::any_io_executor& executor, const udp::endpoint& remote,
                                    const ClientOptions& options);

    /// Waits for the handshake to complete (certificate verified, ALPN agreed) or to fail.
    asio::awaitable<Result<void>> handshake();

    bool established() const noexcept;
    bool closed() const noexcept;
    /// Why the connection ended ("timed out", "closed by peer: ...", TLS failures, ...); empty while
    /// it lives.
    std::string close_reason() const;

    /// Notified when the handshake completes, a datagram or a peer-opened stream arrives, data or
    /// the end arrives on a peer-opened stream, and when the connection ends. For select loops: after waking, look with
    /// `try_*` and `closed`.
    rt::Notify& events() noexcept;

    /// Opens a bidirectional stream, waiting while the server's stream limit is reached.
    asio::awaitable<Result<Stream>> open_bidi_stream();

    std::optional<std::string> try_receive_datagram();
    /// Hands the queued datagrams, oldest first, to `take` in place (straight from the
    /// connection's buffer, so `take` must not call back into the connection), until `take`
    /// returns false or none is left. The number handed over.
    std::size_t receive_datagrams(const std::function<bool(std::span<const std::uint8_t>)>& take);
    std::optional<Stream> try_accept_uni_stream();
    /// Waits for the next DATAGRAM frame; an error once the connection has ended.
    asio::awaitable<Result<std::string>> receive_datagram();
    /// Waits for the next unidirectional stream opened by the peer.
    asio::awaitable<Result<Stream>> accept_uni_stream();

    /// True once the peer has been granted every unidirectional stream this connection allows
    /// (`ClientOptions::peer_stream_limit`): after the last of them the peer cannot open any more,
    /// so an application that needs more should move to a new connection.
    bool renewal_due() const noexcept;
    ConnectionStats stats() const;

    /// Sends CONNECTION_CLOSE with an application error code and reason and ends the connection.
    void close(std::uint64_t code, std::string_view reason);

    udp::endpoint local_endpoint() const;
    udp::endpoint remote_endpoint() const;
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

private:
    std::shared_ptr<detail::ConnectionState> state_;
};

}  // namespace tarnwick::quic
