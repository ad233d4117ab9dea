#include <tarnwick/quic/server.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quic/datagram_queue.hpp"
#include "quic/io.hpp"
#include "quic/send_side.hpp"
#include "quic/tls.hpp"
#include "quic/transport.hpp"

namespace tarnwick::quic {

namespace {

using detail::kMaxPacket;
using detail::timestamp;

/// Most that a 1-RTT packet adds around one DATAGRAM frame's payload: first byte, a connection id
/// of up to 20 bytes, a packet number of up to 4, the frame's type and length (up to 8), the AEAD tag.
constexpr std::size_t kDatagramPacketOverhead = 64;

/// A stream the server sends on. `dead` once the peer stopped it or ngtcp2 has forgotten it.
struct SendStream : detail::SendSide {
    bool dead = false;
    // With ServerOptions::streams_in_datagram_order: the connection's count of datagrams queued
    // when this stream was last written to. Its data waits until that many have left the queue.
    std::uint64_t after_datagrams = 0;
    bool has_unsent() const noexcept { return !dead && has_unsent_bytes(); }
};

struct Event {
    enum Kind { handshake, data, uni_streams } kind;
    std::int64_t stream_id = -1;
    std::string bytes;
    bool fin = false;
};

}  // namespace

struct ServerConn {
    ServerConn(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    ~ServerConn() {
        if (conn) ngtcp2_conn_del(conn);  // before the session it uses
    }
    ConnectionId id = 0;
    Server::Impl* server = nullptr;
    udp::endpoint remote;
    ngtcp2_conn* conn = nullptr;
    detail::Session session;
    ngtcp2_crypto_conn_ref conn_ref{};
    asio::steady_timer timer;
    std::map<std::int64_t, SendStream> streams;
    // Back to back in one reused buffer: a relay queues them at the full rate of its feed, and
    // one allocation each was a large share of its sending cost.
    detail::DatagramQueue datagrams;
    std::uint64_t datagrams_sent = 0;
    std::uint64_t datagrams_dropped = 0;
    std::uint64_t datagrams_queued = 0;  // over the connection's life
    std::uint64_t datagrams_gone() const noexcept { return datagrams_sent + datagrams_dropped; }
    std::vector<Event> inbox;  // filled inside ngtcp2 callbacks, delivered after read_pkt
    bool dead = false;
    bool flush_scheduled = false;
    bool flush_after_batch = false;  // read from in this receive batch, listed in Impl::touched
};

/// The state of one flush of a server connection. A stream blocked by flow control sits out the
/// rest of the flush, so it never holds up the datagrams behind it.
struct FlushPass {
    std::uint64_t ts = timestamp();
    ngtcp2_path_storage path = [] {
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        return storage;
    }();
    ngtcp2_pkt_info info{};
    std::vector<std::int64_t> blocked;
    bool streams_done = false;  // nothing more to send on any stream in this flush...
    // ...until this many datagrams have left the queue (a stream waiting for older datagrams).
    std::uint64_t streams_wait_for = std::numeric_limits<std::uint64_t>::max();

    /// The first stream, in id order, with something to send, not blocked in this flush and not
    /// waiting for datagrams queued before its data.
    std::pair<std::int64_t, SendStream*> next_stream(ServerConn& c) {
        const std::uint64_t gone = c.datagrams_gone();
        if (streams_done && gone >= streams_wait_for) streams_done = false;
        if (!streams_done) {
            streams_wait_for = std::numeric_limits<std::uint64_t>::max();
            for (auto& [id, s] : c.streams) {
                if (!s.has_unsent() || std::find(blocked.begin(), blocked.end(), id) != blocked.end()) continue;
                if (s.after_datagrams > gone) {
                    streams_wait_for = std::min(streams_wait_for, s.after_datagrams);
                    continue;
                }
                return {id, &s};
            }
            streams_done = true;
        }
        return {-1, nullptr};
    }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(const asio::any_io_executor& ex, ServerOptions opts, ServerHandlers h)
        : executor(ex),
          socket(ex),
          options(std::move(opts)),
          handlers(std::move(h)),
          outgoing(std::max(kMaxPacket, options.max_udp_payload)) {}

    asio::any_io_executor executor;
    udp::socket socket;
    udp::endpoint local;
    ServerOptions options;
    ServerHandlers handlers;
    detail::Credentials credentials;
    detail::SendBatch outgoing;  // the packets of the flush in progress
    std::map<udp::endpoint, std::shared_ptr<ServerConn>> by_endpoint;
    std::map<ConnectionId, std::shared_ptr<ServerConn>> by_id;
    // Connections that received packets in the current receive batch: each is answered once,
    // after the whole batch, in fewer and fuller packets than one flush per packet would write.
    std::vector<std::shared_ptr<ServerConn>> touched;
    ConnectionId next_id = 1;
    bool stopped = false;

    std::shared_ptr<ServerConn> find(ConnectionId id) {
        auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : it->second;
    }

    void send_packet(const udp::endpoint& to, const std::uint8_t* data, std::size_t size) {
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(data, size), to, 0, ignored);
    }

    void forget(const std::shared_ptr<ServerConn>& c) {
        if (c->dead) return;
        c->dead = true;
        c->timer.cancel();
        by_endpoint.erase(c->remote);
        by_id.erase(c->id);
    }

    void closed_by_event(const std::shared_ptr<ServerConn>& c, CloseInfo info) {
        if (c->dead) return;
        forget(c);
        if (handlers.on_closed) handlers.on_closed(c->id, info);
    }

    CloseInfo peer_close(ServerConn& c) {
        ngtcp2_connection_close_error error;
        ngtcp2_conn_get_connection_close_error(c.conn, &error);
        CloseInfo info;
        info.by_peer = true;
        info.application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        info.code = error.error_code;
        info.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
        info.description = (info.application ? "application close " : "transport close ") + std::to_string(info.code) +
                           (info.reason.empty() ? "" : ": " + info.reason);
        return info;
    }

    void fail(const std::shared_ptr<ServerConn>& c, int liberr) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_default(&error);
        if (liberr == NGTCP2_ERR_CRYPTO) {
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(c->conn),
                                                                        nullptr, 0);
        } else {
            ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
        }
        write_close(*c, error);
        closed_by_event(c, CloseInfo{false, false, 0, "", std::string("server error: ") + ngtcp2_strerror(liberr)});
    }

    void write_close(ServerConn& c, const ngtcp2_connection_close_error& error) {
        std::array<std::uint8_t, kMaxPacket> buf{};
        if (const auto n = detail::write_close_packet(c.conn, error, buf); n > 0) send_packet(c.remote, buf.data(), n);
    }

    void deliver(const std::shared_ptr<ServerConn>& c) {
        auto events = std::move(c->inbox);
        c->inbox.clear();
        for (auto& e : events) {
            if (c->dead || stopped) return;
            if (e.kind == Event::handshake) {
                if (handlers.on_connection) handlers.on_connection(c->id);
            } else if (e.kind == Event::uni_streams) {
                if (handlers.on_uni_streams_available) handlers.on_uni_streams_available(c->id);
            } else if (handlers.on_stream_data) {
                handlers.on_stream_data(c->id, e.stream_id, e.bytes, e.fin);
            }
        }
    }

    void on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from, std::uint64_t ts);
    void on_expiry(const std::shared_ptr<ServerConn>& c);
    std::shared_ptr<ServerConn> accept(const std::uint8_t* data, std::size_t size, const udp::endpoint& from);
    void flush(const std::shared_ptr<ServerConn>& c);
    /// Flushes the connections the last receive batch read from.
    void flush_touched();
    /// One packet (or, with MORE, part of one) of the next unblocked stream's data, or of control
    /// frames alone when no stream has any. Negative: an ngtcp2 error, with the stream's state noted.
    ngtcp2_ssize write_stream_packet(ServerConn& c, FlushPass& pass, std::pair<std::int64_t, SendStream*> next,
                                     std::span<std::uint8_t> buf);
    /// One packet (or, with MORE, part of one) that carries the oldest queued datagram.
    ngtcp2_ssize write_datagram_packet(ServerConn& c, FlushPass& pass, std::span<std::uint8_t> buf);
    void schedule_flush(const std::shared_ptr<ServerConn>& c) {
        if (c->flush_scheduled || c->dead) return;
        c->flush_scheduled = true;
        asio::post(executor, [self = shared_from_this(), c] {
            c->flush_scheduled = false;
            if (!c->dead && !self->stopped) self->flush(c);
        });
    }
    void arm_timer(ServerConn& c) { detail::rearm_timer(c.timer, c.conn); }
};

namespace {

ServerConn& conn_of(void* user_data) { return *static_cast<ServerConn*>(user_data); }

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    conn_of(user_data).inbox.push_back(Event{Event::handshake, -1, {}, false});
    return 0;
}

int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
    // The server hands everything to its handler at once, so credit goes straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    Event e{Event::data, stream_id, std::string(reinterpret_cast<const char*>(data), datalen),
            (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0};
    conn_of(user_data).inbox.push_back(std::move(e));
    return 0;
}

int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen,
                                void* user_data, void*) {
    auto& c = conn_of(user_data);
    auto it = c.streams.find(stream_id);
    if (it == c.streams.end()) return 0;
    detail::note_acked(it->second, offset, datalen);
    return 0;
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
    auto& c = conn_of(user_data);
    c.streams.erase(stream_id);
    if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    return 0;
}

int on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
    auto& c = conn_of(user_data);
    auto it = c.streams.find(stream_id);
    if (it != c.streams.end()) it->second.dead = true;
    return 0;
}

int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t*, std::size_t, void*) { return 0; }

int on_extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
    auto& inbox = conn_of(user_data).inbox;
    // One wake-up per packet is enough, however many MAX_STREAMS frames it carried.
    if (inbox.empty() || inbox.back().kind != Event::uni_streams)
        inbox.push_back(Event{Event::uni_streams, -1, {}, false});
    return 0;
}

ngtcp2_conn* conn_from_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<ServerConn*>(ref->user_data)->conn; }

}  // namespace

std::shared_ptr<ServerConn> Server::Impl::accept(const std::uint8_t* data, std::size_t size,
                                                 const udp::endpoint& from) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, size) != 0) return nullptr;

    auto c = std::make_shared<ServerConn>(executor);
    c->id = next_id++;
    c->server = this;
    c->remote = from;

    c->conn_ref.get_conn = conn_from_ref;
    c->conn_ref.user_data = c.get();
    auto session = detail::make_server_session(credentials.get(), options.alpn, &c->conn_ref);
    if (!session) return nullptr;
    c->session = std::move(*session);

    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    detail::use_crypto_callbacks(callbacks);
    callbacks.rand = detail::on_rand;
    callbacks.get_new_connection_id = detail::on_get_new_connection_id;
    callbacks.handshake_completed = on_handshake_completed;
    callbacks.recv_stream_data = on_recv_stream_data;
    callbacks.acked_stream_data_offset = on_acked_stream_data_offset;
    callbacks.stream_close = on_stream_close;
    callbacks.stream_stop_sending = on_stream_stop_sending;
    callbacks.recv_datagram = on_recv_datagram;
    callbacks.extend_max_local_streams_uni = on_extend_max_local_streams_uni;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    settings.token = hd.token;
    // BBR v2 paces to the delivery rate it measures. With Cubic, a relay feeding a client on a
    // busy machine had its congestion window hold datagrams back until the bounded queue
    // overflowed (a large share of a high-rate feed dropped); with BBR v2 the queue hardly drops.
    settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
    if (options.max_udp_payload > 0) {
        settings.max_tx_udp_payload_size = options.max_udp_payload;
        settings.no_tx_udp_payload_size_shaping = 1;
    }

    const ngtcp2_transport_params params = detail::server_transport_params(options.idle_timeout, hd.dcid);

    // Without randomness the connection is not accepted: its ids must be unpredictable.
    ngtcp2_cid scid{};
    if (!detail::random_cid(scid)) return nullptr;

    const ngtcp2_path path = detail::path_between(local, from);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr,
                               c.get()) != 0) {
        c->conn = nullptr;
        return nullptr;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session.get());
    by_endpoint[from] = c;
    by_id[c->id] = c;
    asio::co_spawn(executor,
                   detail::timer_loop(
                       c->timer, [self = shared_from_this(), c] { return c->dead || self->stopped; },
                       [self = shared_from_this(), c] { self->on_expiry(c); }),
                   asio::detached);
    return c;
}

void Server::Impl::on_expiry(const std::shared_ptr<ServerConn>& c) {
    const int rv = ngtcp2_conn_handle_expiry(c->conn, timestamp());
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        closed_by_event(c, CloseInfo{false, false, 0, "", "idle timeout"});
        return;
    }
    if (rv != 0) {
        fail(c, rv);
        return;
    }
    flush(c);
}

void Server::Impl::on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from, std::uint64_t ts) {
    std::shared_ptr<ServerConn> c;
    if (auto it = by_endpoint.find(from); it != by_endpoint.end()) {
        c = it->second;
    } else {
        c = accept(data, size, from);
        if (!c) return;
    }
    const ngtcp2_path path = detail::path_between(local, from);
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, size, ts);
    if (rv == NGTCP2_ERR_DRAINING) {
        auto info = peer_close(*c);
        closed_by_event(c, info);
        return;
    }
    if (rv == NGTCP2_ERR_DISCARD_PKT) return;
    if (rv != 0) {
        fail(c, rv);
        return;
    }
    deliver(c);
    if (!c->dead && !stopped && !c->flush_after_batch) {
        c->flush_after_batch = true;
        touched.push_back(c);
    }
}

void Server::Impl::flush_touched() {
    for (std::size_t i = 0; i < touched.size(); ++i) {
        const auto c = touched[i];  // a handler run by the flush may add to the list
        c->flush_after_batch = false;
        if (!c->dead && !stopped) flush(c);
    }
    touched.clear();
}

ngtcp2_ssize Server::Impl::write_stream_packet(ServerConn& c, FlushPass& pass,
                                               std::pair<std::int64_t, SendStream*> next, std::span<std::uint8_t> buf) {
    auto [stream_id, stream] = next;
    const detail::StreamWrite write = detail::unsent_data(stream, stream_id);
    ngtcp2_ssize written = -1;
    const auto n = ngtcp2_conn_writev_stream(c.conn, &pass.path.path, &pass.info, buf.data(), buf.size(), &written,
                                             write.flags, write.stream_id, write.vec.data(), write.count, pass.ts);
    detail::note_written(stream, write, written);
    if (stream &&
        (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // Blocked: retried on a later flush (after the peer's next packet). Gone: forget it.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED)
            pass.blocked.push_back(stream_id);
        else
            stream->dead = true;
        return NGTCP2_ERR_WRITE_MORE;  // the packet is still open for the rest
    }
    return n;
}

ngtcp2_ssize Server::Impl::write_datagram_packet(ServerConn& c, FlushPass& pass, std::span<std::uint8_t> buf) {
    const auto datagram = c.datagrams.front();
    // ngtcp2 answers a datagram that no packet can hold as it answers a full congestion window
    // (nothing written), so it would wait at the head of the queue for ever: drop it here.
    const std::size_t room = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn), buf.size());
    if (datagram.size() + kDatagramPacketOverhead > room) {
        c.datagrams.pop();
        ++c.datagrams_dropped;
        return NGTCP2_ERR_WRITE_MORE;
    }
    ngtcp2_vec vec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    int accepted = 0;
    const auto n = ngtcp2_conn_writev_datagram(c.conn, &pass.path.path, &pass.info, buf.data(), buf.size(), &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, pass.ts);
    if (accepted) {
        c.datagrams.pop();
        ++c.datagrams_sent;
    }
    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        if (!accepted) {  // too large or not supported: drop it
            c.datagrams.pop();
            ++c.datagrams_dropped;
        }
        return NGTCP2_ERR_WRITE_MORE;
    }
    return n;
}

void Server::Impl::flush(const std::shared_ptr<ServerConn>& c) {
    if (c->dead || stopped) return;
    FlushPass pass;
    // Stream data (reliable, little of it) goes first, unless it waits for older datagrams;
    // datagrams fill the rest of each packet.
    const bool can_send_datagrams = ngtcp2_conn_get_handshake_completed(c->conn) != 0;
    std::size_t packets = 0;
    for (;;) {
        const auto next = pass.next_stream(*c);
        const bool datagram_turn = !next.second && !c->datagrams.empty() && can_send_datagrams;
        // The handshake goes in standard-size packets whatever the payload limit.
        const auto slot = outgoing.next_slot();
        const auto buf = can_send_datagrams ? slot : slot.first(std::min(slot.size(), kMaxPacket));
        const auto n = datagram_turn ? write_datagram_packet(*c, pass, buf) : write_stream_packet(*c, pass, next, buf);
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n < 0) {
            outgoing.send(socket);
            fail(c, static_cast<int>(n));
            return;
        }
        if (n == 0) break;
        outgoing.commit(static_cast<std::size_t>(n), c->remote);
        if (++packets >= detail::kMaxPacketsPerFlush) {
            // Give other work a turn and carry on right after.
            schedule_flush(c);
            break;
        }
    }
    outgoing.send(socket);
    ngtcp2_conn_update_pkt_tx_time(c->conn, pass.ts);
    arm_timer(*c);
}

Server::Server(const asio::any_io_executor& executor, ServerOptions options, ServerHandlers handlers)
    : impl_(std::make_shared<Impl>(executor, std::move(options), std::move(handlers))) {
    auto& s = *impl_;
    auto credentials = detail::make_server_credentials(s.options.cert, s.options.key);
    if (!credentials) throw std::runtime_error(credentials.error().message);
    s.credentials = std::move(*credentials);
    const udp::endpoint bind_to(asio::ip::make_address(s.options.bind_address), s.options.port);
    s.socket.open(bind_to.protocol());
    s.socket.bind(bind_to);
    s.socket.non_blocking(true);
    s.local = s.socket.local_endpoint();
    asio::co_spawn(executor,
                   detail::receive_loop(
                       s.socket, [impl = impl_] { return impl->stopped; },
                       [impl = impl_](const std::uint8_t* data, std::size_t size, const udp::endpoint& from,
                                      std::uint64_t ts) { impl->on_packet(data, size, from, ts); },
                       [impl = impl_] { impl->flush_touched(); }),
                   asio::detached);
}

Server::~Server() { stop(); }

udp::endpoint Server::local_endpoint() const { return impl_->local; }
std::size_t Server::connection_count() const { return impl_->by_id.size(); }
std::uint64_t Server::joined_sends() const { return impl_->outgoing.joined_sends; }

bool Server::send_datagram(ConnectionId id, std::string_view payload) {
    auto c = impl_->find(id);
    if (!c) return false;
    if (c->datagrams.size() >= std::max<std::size_t>(1, impl_->options.max_queued_datagrams)) {
        c->datagrams.pop();
        ++c->datagrams_dropped;
    }
    c->datagrams.push(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    ++c->datagrams_queued;
    impl_->schedule_flush(c);
    return true;
}

std::optional<DatagramStats> Server::datagram_stats(ConnectionId id) const {
    auto c = impl_->find(id);
    if (!c) return std::nullopt;
    return DatagramStats{c->datagrams.size(), c->datagrams_sent, c->datagrams_dropped};
}

std::optional<std::int64_t> Server::open_uni_stream(ConnectionId id) {
    auto c = impl_->find(id);
    if (!c) return std::nullopt;
    std::int64_t stream_id = -1;
    if (ngtcp2_conn_open_uni_stream(c->conn, &stream_id, nullptr) != 0) return std::nullopt;
    c->streams[stream_id];
    return stream_id;
}

bool Server::write_stream(ConnectionId id, std::int64_t stream_id, std::string_view data, bool fin) {
    auto c = impl_->find(id);
    if (!c) return false;
    auto& s = c->streams[stream_id];
    detail::queue_bytes(s, data);
    if (fin) s.fin_queued = true;
    if (impl_->options.streams_in_datagram_order) s.after_datagrams = c->datagrams_queued;
    impl_->schedule_flush(c);
    return true;
}

void Server::close_connection(ConnectionId id, std::uint64_t code, std::string_view reason) {
    auto c = impl_->find(id);
    if (!c) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    impl_->write_close(*c, error);
    impl_->forget(c);
}

void Server::stop() {
    auto& s = *impl_;
    if (s.stopped) return;
    s.stopped = true;
    for (auto& [id, c] : s.by_id) {
        c->dead = true;
        c->timer.cancel();
    }
    s.by_id.clear();
    s.by_endpoint.clear();
    boost::system::error_code ignored;
    s.socket.close(ignored);
}

}  // namespace tarnwick::quic
