#include <tarnwick/quic/server.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <stdexcept>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quic/io.hpp"
#include "quic/tls.hpp"

namespace tarnwick::quic {

namespace {

using detail::kMaxPacket;
using detail::timestamp;

struct SendStream {
    std::deque<std::string> chunks;  // immobile until acknowledged
    std::uint64_t chunks_base = 0;
    std::uint64_t queued_end = 0;
    std::uint64_t sent = 0;
    bool fin_queued = false;
    bool fin_sent = false;
    bool dead = false;
    bool has_unsent() const { return !dead && (sent < queued_end || (fin_queued && !fin_sent)); }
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
    std::deque<std::string> datagrams;
    std::uint64_t datagrams_sent = 0;
    std::uint64_t datagrams_dropped = 0;
    std::vector<Event> inbox;  // filled inside ngtcp2 callbacks, delivered after read_pkt
    bool dead = false;
    bool flush_scheduled = false;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(const asio::any_io_executor& ex, ServerOptions opts, ServerHandlers h)
        : executor(ex), socket(ex), options(std::move(opts)), handlers(std::move(h)) {}

    asio::any_io_executor executor;
    udp::socket socket;
    udp::endpoint local;
    ServerOptions options;
    ServerHandlers handlers;
    detail::Credentials credentials;
    std::map<udp::endpoint, std::shared_ptr<ServerConn>> by_endpoint;
    std::map<ConnectionId, std::shared_ptr<ServerConn>> by_id;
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
        if (ngtcp2_conn_is_in_closing_period(c.conn) || ngtcp2_conn_is_in_draining_period(c.conn)) return;
        std::array<std::uint8_t, kMaxPacket> buf{};
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &error, timestamp());
        if (n > 0) send_packet(c.remote, buf.data(), static_cast<std::size_t>(n));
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

    void on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from);
    void on_expiry(const std::shared_ptr<ServerConn>& c);
    std::shared_ptr<ServerConn> accept(const std::uint8_t* data, std::size_t size, const udp::endpoint& from);
    void flush(const std::shared_ptr<ServerConn>& c);
    void schedule_flush(const std::shared_ptr<ServerConn>& c) {
        if (c->flush_scheduled || c->dead) return;
        c->flush_scheduled = true;
        asio::post(executor, [self = shared_from_this(), c] {
            c->flush_scheduled = false;
            if (!c->dead && !self->stopped) self->flush(c);
        });
    }
    void arm_timer(ServerConn& c) {
        const auto when = detail::expiry_time(ngtcp2_conn_get_expiry(c.conn));
        if (c.timer.expiry() != when) c.timer.expires_at(when);
    }
};

namespace {

ServerConn& conn_of(void* user_data) { return *static_cast<ServerConn*>(user_data); }

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
    cid->datalen = cidlen;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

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
    auto& s = it->second;
    const auto acked = offset + datalen;
    while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= acked) {
        s.chunks_base += s.chunks.front().size();
        s.chunks.pop_front();
    }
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
    callbacks.rand = on_rand;
    callbacks.get_new_connection_id = on_get_new_connection_id;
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

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 16 << 20;
    params.initial_max_streams_bidi = 100;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = 65535;
    params.original_dcid = hd.dcid;

    ngtcp2_cid scid{};
    scid.datalen = 16;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

    ngtcp2_path path{};
    ngtcp2_addr_init(&path.local, reinterpret_cast<ngtcp2_sockaddr*>(local.data()),
                     static_cast<ngtcp2_socklen>(local.size()));
    ngtcp2_addr_init(&path.remote, const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data())),
                     static_cast<ngtcp2_socklen>(from.size()));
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

void Server::Impl::on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
    std::shared_ptr<ServerConn> c;
    if (auto it = by_endpoint.find(from); it != by_endpoint.end()) {
        c = it->second;
    } else {
        c = accept(data, size, from);
        if (!c) return;
    }
    ngtcp2_path path{};
    ngtcp2_addr_init(&path.local, reinterpret_cast<ngtcp2_sockaddr*>(local.data()),
                     static_cast<ngtcp2_socklen>(local.size()));
    ngtcp2_addr_init(&path.remote, const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data())),
                     static_cast<ngtcp2_socklen>(from.size()));
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, size, timestamp());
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
    if (!c->dead && !stopped) flush(c);
}

void Server::Impl::flush(const std::shared_ptr<ServerConn>& c) {
    if (c->dead || stopped) return;
    const auto ts = timestamp();
    std::array<std::uint8_t, kMaxPacket> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::size_t packets = 0;

    // Stream data (reliable, little of it) goes first; datagrams fill the rest of each packet. A
    // stream blocked by flow control sits out the rest of this flush, so it never holds up the
    // datagrams behind it.
    std::vector<std::int64_t> blocked;
    bool streams_done = false;  // nothing more to send on any stream in this flush
    auto next_stream = [&]() -> std::pair<std::int64_t, SendStream*> {
        if (!streams_done) {
            for (auto& [id, s] : c->streams) {
                if (s.has_unsent() && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) return {id, &s};
            }
            streams_done = true;
        }
        return {-1, nullptr};
    };
    const bool can_send_datagrams = ngtcp2_conn_get_handshake_completed(c->conn) != 0;

    for (;;) {
        ngtcp2_ssize n = 0;
        auto [stream_id, stream] = next_stream();
        if (!stream && !c->datagrams.empty() && can_send_datagrams) {
            auto& d = c->datagrams.front();
            ngtcp2_vec vec{reinterpret_cast<std::uint8_t*>(d.data()), d.size()};
            int accepted = 0;
            n = ngtcp2_conn_writev_datagram(c->conn, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, ts);
            if (accepted) {
                c->datagrams.pop_front();
                ++c->datagrams_sent;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
                if (!accepted) {  // too large or not supported: drop it
                    c->datagrams.pop_front();
                    ++c->datagrams_dropped;
                }
                continue;
            }
        } else {
            std::array<ngtcp2_vec, 16> vec{};
            std::size_t vcnt = 0;
            std::uint64_t vbytes = 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (stream) {
                std::uint64_t pos = stream->chunks_base;
                for (auto& chunk : stream->chunks) {
                    const auto end = pos + chunk.size();
                    if (end > stream->sent) {
                        const auto skip = static_cast<std::size_t>(stream->sent > pos ? stream->sent - pos : 0);
                        vec[vcnt].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
                        vec[vcnt].len = chunk.size() - skip;
                        vbytes += vec[vcnt].len;
                        if (++vcnt == vec.size()) break;
                    }
                    pos = end;
                }
                if (stream->fin_queued && stream->sent + vbytes == stream->queued_end) {
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                }
            }
            ngtcp2_ssize written = -1;
            n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, buf.data(), buf.size(), &written, flags, stream_id,
                                          vec.data(), vcnt, ts);
            if (stream && written >= 0) {
                stream->sent += static_cast<std::uint64_t>(written);
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->queued_end)
                    stream->fin_sent = true;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // Blocked: retried on a later flush (after the peer's next packet). Gone: forget it.
                if (stream) {
                    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED)
                        blocked.push_back(stream_id);
                    else
                        stream->dead = true;
                }
                continue;
            }
        }
        if (n < 0) {
            fail(c, static_cast<int>(n));
            return;
        }
        if (n == 0) break;
        send_packet(c->remote, buf.data(), static_cast<std::size_t>(n));
        if (++packets >= 64) {
            schedule_flush(c);
            break;
        }
    }
    ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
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
    // Each packet is answered at once (on_packet flushes its connection), so nothing is left for
    // the end of a batch.
    asio::co_spawn(executor,
                   detail::receive_loop(
                       s.socket, [impl = impl_] { return impl->stopped; },
                       [impl = impl_](const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
                           impl->on_packet(data, size, from);
                       },
                       [] {}),
                   asio::detached);
}

Server::~Server() { stop(); }

udp::endpoint Server::local_endpoint() const { return impl_->local; }
std::size_t Server::connection_count() const { return impl_->by_id.size(); }

bool Server::send_datagram(ConnectionId id, std::string_view payload) {
    auto c = impl_->find(id);
    if (!c) return false;
    if (c->datagrams.size() >= std::max<std::size_t>(1, impl_->options.max_queued_datagrams)) {
        c->datagrams.pop_front();
        ++c->datagrams_dropped;
    }
    c->datagrams.emplace_back(payload);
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
    if (!data.empty()) {
        s.chunks.emplace_back(data);
        s.queued_end += data.size();
    }
    if (fin) s.fin_queued = true;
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
