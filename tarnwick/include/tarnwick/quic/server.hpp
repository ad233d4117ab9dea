#pragma once

// A QUIC server (ngtcp2 + GnuTLS) for loopback use: the relay simulator and the test peers.
//
// It runs on the io_context it is given; every handler is called on that thread, never from inside
// an ngtcp2 callback, so handlers may call back into the server freely. Connections are told apart
// by the client's address (loopback clients never migrate).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tarnwick::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

using ConnectionId = std::uint64_t;

struct ServerOptions {
    std::filesystem::path cert;  // PEM chain presented to clients
    std::filesystem::path key;   // its PEM private key
    std::string alpn;            // the one protocol accepted; a ClientHello without it is refused
    std::chrono::milliseconds idle_timeout{30000};
    std::string bind_address = "127.0.0.1";
    /// DATAGRAM frames waiting for room in the congestion window, per connection; beyond this the
    /// oldest waiting one is dropped (datagrams are unreliable), so a peer that cannot keep up
    /// never grows the queue.
    std::size_t max_queued_datagrams = 4096;
    /// Stream data written after datagrams leaves only once those datagrams have gone (sent, or
    /// dropped from a full queue), so that a peer numbering its messages across both carriers has
    /// them arrive in the order they were written. Otherwise stream data, reliable and usually
    /// little, goes ahead of every queued datagram.
    bool streams_in_datagram_order = false;
    /// 0: a port chosen by the system. A fixed port lets a server be restarted in place.
    std::uint16_t port = 0;
    /// Largest UDP payload the server writes (never more than the client says it takes). Left at
    /// 0, the standard size with path MTU discovery. A server that only serves loopback (MTU 64 KB)
    /// may raise it: every packet costs a system call's worth of kernel work, a decryption and
    /// ngtcp2's per-packet handling at both ends, whatever it carries.
    std::size_t max_udp_payload = 0;
};

/// Datagram counters of one connection.
struct DatagramStats {
    std::size_t queued = 0;     // waiting to be sent now
    std::uint64_t sent = 0;     // handed to the connection and put in a packet
    std::uint64_t dropped = 0;  // dropped from a full queue before sending
};

/// How a connection ended, as far as the server saw it.
struct CloseInfo {
    bool by_peer = false;      // the client sent CONNECTION_CLOSE
    bool application = false;  // an application close (rather than a transport one)
    std::uint64_t code = 0;
    std::string reason;
    std::string description;  // readable summary
};

struct ServerHandlers {
    /// The handshake completed.
    std::function<void(ConnectionId)> on_connection;
    /// Bytes on a stream the client opened, in order; `fin` marks the end of that stream.
    std::function<void(ConnectionId, std::int64_t stream_id, std::string_view data, bool fin)> on_stream_data;
    /// The client raised the number of unidirectional streams we may open (`open_uni_stream`
    /// may succeed again).
    std::function<void(ConnectionId)> on_uni_streams_available;
    /// The connection is gone (client close, idle time-out, error; not our own close or stop).
    std::function<void(ConnectionId, const CloseInfo&)> on_closed;
};

class Server {
public:
    /// Binds and starts serving; throws std::runtime_error when the socket or credentials fail.
    Server(const asio::any_io_executor& executor, ServerOptions options, ServerHandlers handlers);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    udp::endpoint local_endpoint() const;
    std::size_t connection_count() const;
    /// Sends that carried several packets at once (GSO), since the server started.
    std::uint64_t joined_sends() const;

    /// Queues a DATAGRAM frame (dropping the oldest waiting one when the queue is full). False
    /// when the connection is unknown.
    bool send_datagram(ConnectionId id, std::string_view payload);
    /// Nothing when the connection is unknown.
    std::optional<DatagramStats> datagram_stats(ConnectionId id) const;
    /// Opens a server-initiated unidirectional stream; nothing when the client's limit is reached.
    std::optional<std::int64_t> open_uni_stream(ConnectionId id);
    /// Queues bytes (and optionally FIN) on a stream of the connection.
    bool write_stream(ConnectionId id, std::int64_t stream_id, std::string_view data, bool fin);
    /// Sends CONNECTION_CLOSE with an application code and reason and forgets the connection.
    void close_connection(ConnectionId id, std::uint64_t code, std::string_view reason);
    /// Forgets every connection without a word and closes the socket: to clients the server has
    /// simply gone away.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::quic
