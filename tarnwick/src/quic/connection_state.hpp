#pragma once

// The state behind a quic::Connection and its streams. Private to the QUIC layer.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <tarnwick/quic/connection.hpp>
#include <tarnwick/rt/notify.hpp>

#include "quic/datagram_queue.hpp"
#include "quic/io.hpp"
#include "quic/send_side.hpp"
#include "quic/tls.hpp"

namespace tarnwick::quic::detail {

/// A stream of the client connection: the shared send side plus the receive side.
struct StreamState : SendSide {
    explicit StreamState(std::int64_t stream_id, bool sendable) : id(stream_id), can_send(sendable) {}

    std::int64_t id;
    bool can_send;

    // Receive side: bytes delivered in order by ngtcp2, not yet read by the application. Credit
    // for them goes back to the peer only as the application consumes them.
    std::string rbuf;
    std::size_t rpos = 0;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;  // the peer reset its sending side
    bool read_stopped = false;                // we sent STOP_SENDING or dropped the handle

    // Send side beyond SendSide's.
    std::optional<std::uint64_t> stop_sending_code;  // the peer asked us to stop
    bool write_reset = false;

    bool closed = false;               // ngtcp2 has forgotten the stream
    bool uni_credit_returned = false;  // a peer stream's slot has been given back
    bool pending = false;              // listed in ConnectionState::pending

    rt::Notify notify;  // data, FIN, reset, acknowledgement, close

    std::size_t available() const noexcept { return rbuf.size() - rpos; }
    bool has_unsent() const noexcept { return !closed && !write_reset && !stop_sending_code && has_unsent_bytes(); }
};

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
    explicit ConnectionState(const asio::any_io_executor& executor);
    ~ConnectionState();
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    asio::any_io_executor executor;
    udp::socket socket;
    asio::steady_timer timer;
    udp::endpoint local;
    udp::endpoint remote;
    SendBatch outgoing;  // the packets of the flush in progress

    std::string server_name;  // GnuTLS keeps a pointer to it for the name check
    std::string alpn;
    SharedCredentials credentials;
    Session session;
    ngtcp2_crypto_conn_ref conn_ref{};
    ngtcp2_conn* conn = nullptr;

    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
    std::deque<std::int64_t> pending;  // streams with data or FIN to send, in round-robin order
    std::deque<std::shared_ptr<StreamState>> incoming_uni;
    DatagramQueue datagrams;
    std::uint64_t peer_stream_limit = 0;     // lifetime total of peer streams we will grant
    std::uint64_t final_grant = 0;           // the last streams of that total, granted at once
    std::uint64_t peer_streams_granted = 0;  // the peer's stream limit as advertised so far
    std::uint64_t peer_streams_opened = 0;
    std::uint64_t coalesced_receives = 0;  // counted by the receive loop

    bool handshake_done = false;
    bool terminated = false;
    bool flush_scheduled = false;
    std::string close_reason;
    std::string handshake_error;  // set by our own checks inside callbacks

    rt::Notify events;

    // ---- driving ngtcp2 (all synchronous) ----
    void on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from, std::uint64_t ts);
    void on_timer();
    void flush();
    void schedule_flush();
    void arm_timer();
    void send_packet(const std::uint8_t* data, std::size_t size);

    /// Sends CONNECTION_CLOSE built from `error` (when there is a connection to close) and ends.
    void close_with(const ngtcp2_connection_close_error& error, std::string reason);
    void fail(int liberr);
    /// Ends the connection locally: no more I/O, every waiter wakes.
    void terminate(std::string reason);
    std::string peer_close_text();

    void mark_pending(StreamState& stream);
    /// Called once the application is done with a peer's unidirectional stream (read to its end,
    /// reset, or dropped): lets the peer open one more in its place, within the lifetime limit.
    /// This is the only place that credit goes back: a stream the application has not taken yet
    /// keeps its slot, so the peer can never have more streams queued than its limit. (ngtcp2 0.12
    /// never reports a peer's unidirectional stream as closed, so stream_close cannot drive this.)
    void return_uni_credit(StreamState& stream);
    void consume(StreamState& stream, std::size_t n);
    void notify_all_streams();
};

}  // namespace tarnwick::quic::detail
