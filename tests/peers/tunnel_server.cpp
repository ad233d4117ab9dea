/*
 * Implements TunnelServer through a shared Impl that owns the QUIC server, the per-connection
 * sessions and the logs the getters copy out. Stream data enters on_data: the first stream of a
 * connection collects the auth line, and any other stream gets a Tunnel that buffers until its
 * request line. If the session is authenticated, connect opens a TCP socket to the target;
 * write_target then drains client bytes into it and read_target copies target bytes back onto the
 * stream. The coroutines hold shared_ptrs to Impl and Tunnel, and the Tunnel's closed flag tells
 * them to stop.
 */
#include <peers/tunnel_server.hpp>

#include <map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orlo_peers {

namespace {
using tcp = asio::ip::tcp;
// Awaited operations return their error code in a tuple instead of throwing, so each coroutine
// checks ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// shared_from_this lets coroutines spawned from member functions keep Impl alive, which requires
// Impl to be owned by a shared_ptr; the TunnelServer constructor does that.
struct TunnelServer::Impl : std::enable_shared_from_this<TunnelServer::Impl> {
    /// One service stream and its TCP connection to the target.
    struct Tunnel {
        quic::ConnectionId conn = 0;
        std::int64_t stream = -1;
        std::string head;  // bytes before the end of the request line
        // requested means the request line has been seen, and connected means the TCP connect
        // succeeded. writing means a write_target coroutine is running, so kick must not start
        // another. client_fin means the client ended its stream, and closed means the tunnel was
        // torn down and coroutines must stop using it.
        bool requested = false;
        bool connected = false;
        bool writing = false;
        bool client_fin = false;
        bool closed = false;
        std::string pending;  // client bytes not yet written to the target
        tcp::socket socket;
        explicit Tunnel(const asio::any_io_executor& ex) : socket(ex) {}
    };
    struct Session {
        quic::ConnectionId id = 0;
        // Stream id of the auth stream, -1 until the connection's first data arrives.
        std::int64_t auth_stream = -1;
        std::string auth;
        bool answered = false;
        bool authenticated = false;
        // Keyed by stream id. The shared_ptr lets spawned coroutines keep a tunnel alive after
        // close_tunnels clears the map.
        std::map<std::int64_t, std::shared_ptr<Tunnel>> tunnels;
    };

    asio::any_io_executor executor;
    TunnelServerOptions options;
    std::unique_ptr<quic::Server> server;
    std::vector<Session> sessions;
    std::vector<std::string> auth_lines;
    std::vector<std::string> service_lines;
    std::vector<std::string> service_requests;
    std::vector<quic::CloseInfo> closes;
    std::size_t target_connects = 0;

    Session* find(quic::ConnectionId id) {
        for (auto& s : sessions) {
            if (s.id == id) return &s;
        }
        return nullptr;
    }

    // Each tunnel is marked closed before its socket closes, so coroutines woken by the
    // cancellation see closed and stop without writing to the QUIC stream.
    void close_tunnels(Session& session) {
        for (auto& [id, t] : session.tunnels) {
            t->closed = true;
            boost::system::error_code ignored;
            t->socket.close(ignored);
        }
        session.tunnels.clear();
    }

    void on_data(quic::ConnectionId id, std::int64_t stream_id, std::string_view data, bool fin) {
        Session* session = find(id);
        if (!session) return;
        // The first stream to deliver data becomes the auth stream; every other stream is treated
        // as a tunnel.
        if (session->auth_stream < 0) session->auth_stream = stream_id;
        if (stream_id == session->auth_stream) {
            session->auth.append(data);
            const auto end = session->auth.find('\n');
            if (end != std::string::npos && !session->answered) {
                session->answered = true;
                auth_lines.push_back(session->auth.substr(0, end));
                if (options.auth_reply) {
                    // Decided once, on the first line. With no auth_reply configured,
                    // authenticated stays false, so every service request on that connection is
                    // refused.
                    session->authenticated = options.auth_reply->find("\"ok\"") != std::string::npos;
                    server->write_stream(id, stream_id, *options.auth_reply, false);
                }
            }
            return;
        }
        // operator[] inserts an empty slot the first time a stream id is seen; it is filled just
        // below.
        auto& slot = session->tunnels[stream_id];
        if (!slot) {
            slot = std::make_shared<Tunnel>(executor);
            slot->conn = id;
            slot->stream = stream_id;
        }
        // A local copy shares ownership with the coroutines spawned below.
        auto tunnel = slot;
        if (!tunnel->requested) {
            tunnel->head.append(data);
            const auto end = tunnel->head.find('\n');
            // Until a line feed arrives, everything is buffered in head.
            if (end == std::string::npos) return;
            tunnel->requested = true;
            service_lines.push_back(tunnel->head.substr(0, end));
            service_requests.push_back(tunnel->head.substr(0, end + 1));
            // Bytes after the line feed in the same chunk become the first client payload.
            // Example: "svc\nHELLO" logs "svc", records "svc\n" and leaves "HELLO" pending.
            tunnel->pending = tunnel->head.substr(end + 1);
            tunnel->client_fin = fin;
            if (!session->authenticated) {
                // The refusal also ends the stream. The tunnel stays in the map with requested
                // set, so later data only appends to pending, and kick does nothing because
                // connected stays false.
                server->write_stream(id, stream_id, options.service_refusal, true);
                return;
            }
            asio::co_spawn(executor, connect(shared_from_this(), tunnel), asio::detached);
            return;
        }
        tunnel->pending.append(data);
        if (fin) tunnel->client_fin = true;
        // Before connect succeeds, kick returns at once. connect calls kick itself after success,
        // so data buffered meanwhile still gets sent.
        kick(tunnel);
    }

    void kick(const std::shared_ptr<Tunnel>& tunnel) {
        // Only one write_target runs per tunnel. Its loop re-checks pending, so bytes appended
        // during a write are picked up by the same coroutine.
        if (!tunnel->connected || tunnel->writing || tunnel->closed) return;
        tunnel->writing = true;
        asio::co_spawn(executor, write_target(shared_from_this(), tunnel), asio::detached);
    }

    static asio::awaitable<void> connect(std::shared_ptr<Impl> self, std::shared_ptr<Tunnel> tunnel) {
        boost::system::error_code ec;
        // A target_host that is not a literal IP address fails here without a name lookup, and the
        // tunnel gets the refusal as on a failed connect.
        const auto address = asio::ip::make_address(self->options.target_host, ec);
        if (!ec) {
            const tcp::endpoint target(address, self->options.target_port);
            auto [connect_ec] = co_await tunnel->socket.async_connect(target, kTuple);
            ec = connect_ec;
        }
        // close_tunnels may have run while the connect was pending; in that case nothing more is
        // written to the stream.
        if (tunnel->closed) co_return;
        if (ec) {
            self->server->write_stream(tunnel->conn, tunnel->stream, self->options.service_refusal, true);
            co_return;
        }
        ++self->target_connects;
        // The service reply goes out before any target bytes, because read_target is spawned only
        // afterwards. The stream stays open.
        self->server->write_stream(tunnel->conn, tunnel->stream, self->options.service_reply, false);
        tunnel->connected = true;
        self->kick(tunnel);
        asio::co_spawn(self->executor, read_target(self, tunnel), asio::detached);
    }

    static asio::awaitable<void> write_target(std::shared_ptr<Impl> self, std::shared_ptr<Tunnel> tunnel) {
        // Moving pending out lets on_data append new bytes during the write. The loop ends when
        // pending is empty, closed is set or a write fails.
        while (!tunnel->pending.empty() && !tunnel->closed) {
            std::string chunk = std::move(tunnel->pending);
            tunnel->pending.clear();
            auto [ec, n] = co_await asio::async_write(tunnel->socket, asio::buffer(chunk), kTuple);
            if (ec) break;
        }
        // Half-closes toward the target only after the client ended its stream and nothing is left
        // pending, so the target sees end of file after the last byte.
        if (tunnel->client_fin && tunnel->pending.empty() && !tunnel->closed) {
            boost::system::error_code ignored;
            tunnel->socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
        tunnel->writing = false;
        (void)self;
    }

    static asio::awaitable<void> read_target(std::shared_ptr<Impl> self, std::shared_ptr<Tunnel> tunnel) {
        // One 16 KiB buffer is reused for every read, and each chunk is forwarded as soon as it
        // arrives, without ending the stream.
        std::string buffer(16 * 1024, '\0');
        for (;;) {
            auto [ec, n] = co_await tunnel->socket.async_read_some(asio::buffer(buffer), kTuple);
            if (tunnel->closed) co_return;
            if (ec) break;
            self->server->write_stream(tunnel->conn, tunnel->stream, std::string_view(buffer.data(), n), false);
        }
        // Any read error, including end of file from the target, ends the QUIC stream with an
        // empty write that carries fin.
        self->server->write_stream(tunnel->conn, tunnel->stream, "", true);
    }

    void stop() {
        for (auto& s : sessions) close_tunnels(s);
        // Tunnels are closed before the server stops, so their coroutines see closed first.
        if (server) server->stop();
    }
};

TunnelServer::TunnelServer(const asio::any_io_executor& executor, TunnelServerOptions options)
    : impl_(std::make_shared<Impl>()) {
    impl_->executor = executor;
    impl_->options = std::move(options);
    // The handlers capture a raw Impl pointer rather than the shared_ptr, so the server stored
    // inside Impl does not keep Impl alive through its own handlers.
    Impl* impl = impl_.get();
    quic::ServerHandlers handlers;
    handlers.on_connection = [impl](quic::ConnectionId id) {
        Impl::Session session;
        session.id = id;
        impl->sessions.push_back(std::move(session));
    };
    handlers.on_stream_data = [impl](quic::ConnectionId id, std::int64_t stream_id, std::string_view data, bool fin) {
        impl->on_data(id, stream_id, data, fin);
    };
    handlers.on_closed = [impl](quic::ConnectionId id, const quic::CloseInfo& info) {
        impl->closes.push_back(info);
        // A connection close tears down its tunnels' TCP sockets. The Session itself stays, so
        // connection counts and indexes remain stable.
        if (auto* session = impl->find(id)) impl->close_tunnels(*session);
    };
    const auto& o = impl_->options;
    // Positional aggregate initialization relies on ServerOptions declaring cert, key, alpn and
    // idle_timeout first; its later fields, such as port, keep their defaults.
    impl_->server = std::make_unique<quic::Server>(executor, quic::ServerOptions{o.cert, o.key, o.alpn, o.idle_timeout},
                                                   std::move(handlers));
}

// Impl can outlive this object while spawned coroutines still hold shared_ptrs to it.
TunnelServer::~TunnelServer() { impl_->stop(); }

std::string TunnelServer::url() const {
    return "quic://127.0.0.1:" + std::to_string(impl_->server->local_endpoint().port());
}
udp::endpoint TunnelServer::local_endpoint() const { return impl_->server->local_endpoint(); }
std::size_t TunnelServer::connections() const { return impl_->sessions.size(); }
// The getters return copies, so callers get a snapshot that later events do not change.
std::vector<std::string> TunnelServer::auth_lines() const { return impl_->auth_lines; }
std::vector<std::string> TunnelServer::service_lines() const { return impl_->service_lines; }
std::vector<std::string> TunnelServer::service_requests() const { return impl_->service_requests; }
std::size_t TunnelServer::target_connects() const { return impl_->target_connects; }
std::vector<quic::CloseInfo> TunnelServer::closes() const { return impl_->closes; }

void TunnelServer::close_latest(std::uint64_t code, std::string_view reason) {
    if (impl_->sessions.empty()) return;
    auto& session = impl_->sessions.back();
    // Tunnels are closed before the QUIC close, so their coroutines stop writing to the streams of
    // the closing connection.
    impl_->close_tunnels(session);
    impl_->server->close_connection(session.id, code, reason);
}

}  // namespace orlo_peers
