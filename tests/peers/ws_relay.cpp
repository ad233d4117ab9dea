/*
 * Runs a loopback WebSocket server, plain or TLS, on its own io_context thread, so a test can
 * script what a client receives and inspect what it sent. accept_loop spawns a serve coroutine per
 * connection, which answers the HTTP upgrade, records text frames, pongs and close codes in the
 * shared stats, and starts a write loop that drains the actions queued by the send_ calls. Stats
 * and flags sit under the mutex; session lists are touched only on the runtime thread, which
 * run_here enters when a caller must wait. The free functions at the end build relay_wire
 * envelopes and raw frames.
 */
#include <peers/ws_relay.hpp>

#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <tarnwick/relay_wire/writer.hpp>

namespace orlo_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One outbound step for a session; code is used only by close.
struct Action {
    enum Kind { text, binary, ping, close, raw } kind;
    std::string payload;
    int code = 0;
};

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void enqueue(Action action) = 0;
    virtual void close_socket() = 0;
};

}  // namespace

struct WsRelay::Impl {
    asio::io_context io{1};  // first member: destroyed last, after everything that uses it
    std::shared_ptr<ssl::context> tls;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    WsRelayStats stats;   // under mutex
    bool stall = false;   // under mutex
    bool reject = false;  // under mutex

    // Runtime thread only.
    std::vector<std::weak_ptr<SessionBase>> sessions;
    // The session that most recently entered serve; every send_ call and drop target it, and an
    // expired pointer makes them do nothing.
    std::weak_ptr<SessionBase> newest;
    // Sockets accepted while stalling, held open here without being read, so the client's
    // handshake waits until close_everything.
    std::vector<std::shared_ptr<tcp::socket>> stalled;

    // Keeps io.run from returning when nothing is pending, for example after stop closes every
    // socket, so a later start still finds the loop running.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;

    // Runs fn on the runtime thread and blocks until it has finished, which keeps the reference
    // captures valid; calling it from the runtime thread itself would wait forever.
    template <class F>
    void run_here(F fn) {
        std::promise<void> done;
        asio::post(io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    template <class F>
    void with_stats(F fn) {
        std::lock_guard lock(mutex);
        fn(stats);
    }

    // Port 0 lets the system pick a free port; start passes the earlier port back, so URLs handed
    // out before stop stay valid.
    void listen(std::uint16_t wanted_port) {
        acceptor.open(tcp::v4());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), wanted_port));
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        asio::co_spawn(io, accept_loop(), asio::detached);
    }

    // If no session is alive when the posted handler runs, the action is dropped.
    void to_newest(Action action) {
        asio::post(io, [this, action = std::move(action)]() mutable {
            if (auto session = newest.lock()) session->enqueue(std::move(action));
        });
    }

    // Closing the acceptor fails the pending accept with the acceptor shut, which ends
    // accept_loop; closing each socket ends that session's reads and write loop.
    void close_everything() {
        error_code ignored;
        acceptor.close(ignored);
        for (auto& weak : sessions) {
            if (auto session = weak.lock()) session->close_socket();
        }
        sessions.clear();
        for (auto& socket : stalled) socket->close(ignored);
        stalled.clear();
    }

    asio::awaitable<void> accept_loop();
    template <class Ws>
    asio::awaitable<void> serve(tcp::socket socket);
};

namespace {

// The write loop sleeps on a timer set to expire never; enqueue and close_socket, both run on the
// runtime thread, wake it by cancelling that timer.
template <class Ws>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Ws>> {
public:
    template <class... Args>
    explicit Session(Args&&... args) : ws(std::forward<Args>(args)...), wake(ws.get_executor()) {}

    void enqueue(Action action) override {
        queue.push_back(std::move(action));
        wake.cancel();
    }
    void close_socket() override {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        ended = true;
        wake.cancel();
    }

    // Holding self keeps the session alive while actions are pending. Actions go out in queue
    // order; once ended is set, or a write fails, anything still queued stays unsent.
    asio::awaitable<void> write_loop() {
        auto self = this->shared_from_this();
        for (;;) {
            // The conditions are checked again after each wake, so the timer works as a condition
            // variable.
            while (queue.empty() && !ended) {
                error_code ignored;
                wake.expires_at(asio::steady_timer::time_point::max());
                co_await wake.async_wait(redirect_error(use_awaitable, ignored));
            }
            if (ended) co_return;
            Action action = std::move(queue.front());
            queue.pop_front();
            error_code ec;
            switch (action.kind) {
                case Action::text:
                    ws.text(true);
                    co_await ws.async_write(asio::buffer(action.payload), redirect_error(use_awaitable, ec));
                    break;
                case Action::binary:
                    ws.binary(true);
                    co_await ws.async_write(asio::buffer(action.payload), redirect_error(use_awaitable, ec));
                    break;
                case Action::ping:
                    co_await ws.async_ping(websocket::ping_data(action.payload.c_str()),
                                           redirect_error(use_awaitable, ec));
                    break;
                case Action::close:
                    // Marks the close as started here, so serve does not record the echoed code as
                    // the client's.
                    we_closed = true;
                    co_await ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(action.code)),
                                            redirect_error(use_awaitable, ec));
                    break;
                // Bypasses WebSocket framing and writes to the TCP or TLS layer, so tests can send
                // hand-built frames such as raw_frame output.
                case Action::raw:
                    co_await asio::async_write(ws.next_layer(), asio::buffer(action.payload),
                                               redirect_error(use_awaitable, ec));
                    break;
            }
            if (ec) co_return;
        }
    }

    Ws ws;
    asio::steady_timer wake;
    std::deque<Action> queue;
    bool ended = false;
    bool we_closed = false;
};

}  // namespace

asio::awaitable<void> WsRelay::Impl::accept_loop() {
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
        if (ec) {
            // An error while the acceptor is open is treated as transient; one after
            // close_everything ends the loop.
            if (!acceptor.is_open()) co_return;
            continue;
        }
        bool stall_now = false;
        with_stats([&](WsRelayStats& s) { ++s.tcp_accepts; });
        {
            std::lock_guard lock(mutex);
            stall_now = stall;
        }
        // Stalled accepts still count in tcp_accepts, which therefore also includes sockets that
        // never reach the upgrade.
        if (stall_now) {
            stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
            continue;
        }
        if (tls) {
            asio::co_spawn(io, serve<TlsWs>(std::move(socket)), asio::detached);
        } else {
            asio::co_spawn(io, serve<PlainWs>(std::move(socket)), asio::detached);
        }
    }
}

template <class Ws>
asio::awaitable<void> WsRelay::Impl::serve(tcp::socket socket) {
    std::shared_ptr<Session<Ws>> session;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        session = std::make_shared<Session<Ws>>(std::move(socket), *tls);
    } else {
        session = std::make_shared<Session<Ws>>(std::move(socket));
    }
    // Listed before any handshake, so close_everything can also close a session still in its TLS
    // or HTTP handshake.
    sessions.push_back(session);
    auto& ws = session->ws;
    error_code ec;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        co_await ws.next_layer().async_handshake(ssl::stream_base::server, redirect_error(use_awaitable, ec));
        if (ec) co_return;
    }

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(ws.next_layer(), buffer, request, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    bool reject_now = false;
    with_stats([&](WsRelayStats& s) { s.targets.emplace_back(request.target()); });
    {
        std::lock_guard lock(mutex);
        reject_now = reject;
    }
    // A refused or non-upgrade request gets a 403 response, then the socket is closed whether or
    // not that write succeeded.
    if (reject_now || !websocket::is_upgrade(request)) {
        http::response<http::string_body> response(http::status::forbidden, request.version());
        response.body() = "forbidden";
        response.prepare_payload();
        co_await http::async_write(ws.next_layer(), response, redirect_error(use_awaitable, ec));
        session->close_socket();
        co_return;
    }

    // Beast calls this from inside reads, so pongs are recorded only while the read loop below is
    // running.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) {
            with_stats([&](WsRelayStats& s) { s.pongs.emplace_back(payload); });
        }
    });
    // The newest session before the handshake's answer goes out: a client may send its
    // subscription and the test its first frame as soon as the answer arrives, before this
    // coroutine resumes. Frames queued until then wait for the write loop below.
    newest = session;
    co_await ws.async_accept(request, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    with_stats([&](WsRelayStats& s) {
        ++s.connections;
        ++s.open_sessions;
    });
    // Beast allows one read and one write outstanding at once, which is how this write loop and
    // the read loop below share ws.
    asio::co_spawn(io, session->write_loop(), asio::detached);

    for (;;) {
        beast::flat_buffer message;
        co_await ws.async_read(message, redirect_error(use_awaitable, ec));
        if (ec) break;
        if (ws.got_text())
            with_stats([&](WsRelayStats& s) { s.text_frames.push_back(beast::buffers_to_string(message.data())); });
    }
    // The client's close code is recorded only when the close was not started by a close action; a
    // client closing with 1000 appends 1000.
    if (ec == websocket::error::closed && !session->we_closed) {
        const int code = ws.reason().code;
        with_stats([&](WsRelayStats& s) { s.close_codes.push_back(code); });
    }
    with_stats([&](WsRelayStats& s) { --s.open_sessions; });
    session->close_socket();
}

// listen runs before the thread starts, so port_ is already set when the constructor returns.
WsRelay::WsRelay(const TestCertificate* certificate) : impl_(std::make_shared<Impl>()), tls_(certificate != nullptr) {
    if (certificate) {
        impl_->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(certificate->cert.string());
        impl_->tls->use_private_key_file(certificate->key.string(), ssl::context::pem);
    }
    impl_->listen(0);
    port_ = impl_->port;
    impl_->work.emplace(impl_->io.get_executor());
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

WsRelay::~WsRelay() {
    // Sockets are closed on the runtime thread first; then the guard is dropped and the loop is
    // stopped, so join returns even with coroutines still suspended.
    impl_->run_here([impl = impl_.get()] { impl->close_everything(); });
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
}

std::string WsRelay::url(std::string_view path_and_query, std::string_view host) const {
    return std::string(tls_ ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path_and_query);
}

WsRelayStats WsRelay::stats() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stats;
}

void WsRelay::set_stall_handshake(bool stall) {
    std::lock_guard lock(impl_->mutex);
    impl_->stall = stall;
}

void WsRelay::set_reject_upgrade(bool reject) {
    std::lock_guard lock(impl_->mutex);
    impl_->reject = reject;
}

// Each send goes to whichever session is newest when the posted handler runs, not when the call is
// made.
void WsRelay::send_binary(std::string bytes) { impl_->to_newest(Action{Action::binary, std::move(bytes)}); }
void WsRelay::send_text(std::string text) { impl_->to_newest(Action{Action::text, std::move(text)}); }
void WsRelay::send_ping(std::string payload) { impl_->to_newest(Action{Action::ping, std::move(payload)}); }
void WsRelay::send_close(int code) { impl_->to_newest(Action{Action::close, {}, code}); }
void WsRelay::send_raw(std::string bytes) { impl_->to_newest(Action{Action::raw, std::move(bytes)}); }

// Closes the socket without a close frame, so the client sees an abrupt drop while the acceptor
// stays open for reconnects.
void WsRelay::drop() {
    impl_->run_here([impl = impl_.get()] {
        if (auto session = impl->newest.lock()) session->close_socket();
    });
}

void WsRelay::stop() {
    impl_->run_here([impl = impl_.get()] { impl->close_everything(); });
}

// Expects the acceptor closed by stop, since it opens it again on the same port and spawns a new
// accept loop.
void WsRelay::start() {
    impl_->run_here([impl = impl_.get(), port = port_] { impl->listen(port); });
}

// ---- envelopes -----------------------------------------------------------------------------------

namespace {

namespace wire = tarnwick::relay_wire;

// The map's declared entry count, 4 or 5, matches the pairs written, because exchange is added
// only when present.
void pack_entry(wire::Writer& p, const WireSnapshotEntry& e) {
    p.map(e.exchange ? 5 : 4);
    p.str("position").sint(e.position).str("side").str(e.side).str("price").f64(e.price);
    p.str("size").sint(e.size);
    if (e.exchange) p.str("exchange").str(*e.exchange);
}

}  // namespace

std::string depth_envelope(std::uint64_t seq, std::int64_t position, std::int64_t operation, std::string_view side,
                           double price, std::int64_t size, std::optional<std::string_view> exchange,
                           std::string_view symbol) {
    wire::Writer p;
    // The count given to envelope_head equals the key/value pairs that follow: five here, six with
    // exchange; snapshot passes two, and the hand-built luld passes three.
    p.envelope_head(exchange ? 6 : 5, seq, "depth", symbol).str("position").sint(position);
    p.str("operation").sint(operation).str("side").str(side).str("price").f64(price).str("size").sint(size);
    if (exchange) p.str("exchange").str(*exchange);
    return p.take();
}

std::string trade_envelope(std::uint64_t seq, std::string_view time, double price, std::int64_t size,
                           std::string_view exchange, std::string_view symbol) {
    wire::Writer p;
    return std::string(wire::trade(p, seq, symbol, {time, price, size, exchange}));
}

std::string volume_envelope(std::uint64_t seq, double total_volume, double vwap, std::string_view symbol) {
    wire::Writer p;
    return std::string(wire::rt_volume(p, seq, symbol, total_volume, vwap));
}

std::string contract_info_envelope(std::uint64_t seq, std::string_view long_name, std::string_view industry,
                                   std::string_view category, std::string_view symbol) {
    wire::Writer p;
    return std::string(wire::contract_info(p, seq, symbol, long_name, industry, category));
}

std::string snapshot_envelope(std::uint64_t seq, const std::vector<WireSnapshotEntry>& bids,
                              const std::vector<WireSnapshotEntry>& asks, std::string_view symbol) {
    wire::Writer p;
    p.envelope_head(2, seq, "snapshot", symbol);
    p.str("bids").array(static_cast<std::uint32_t>(bids.size()));
    for (const auto& e : bids) pack_entry(p, e);
    p.str("asks").array(static_cast<std::uint32_t>(asks.size()));
    for (const auto& e : asks) pack_entry(p, e);
    return p.take();
}

std::string depth_status_envelope(std::uint64_t seq, std::string_view message, std::string_view symbol) {
    wire::Writer p;
    return std::string(wire::depth_status(p, seq, symbol, message));
}

std::string luld_envelope(std::uint64_t seq, double limit_up, double limit_down,
                          std::optional<std::string_view> indicator, std::string_view symbol) {
    wire::Writer p;
    // Without an indicator the shared relay_wire helper is used; with one, the envelope is built
    // here with a third field.
    if (!indicator) return std::string(wire::luld(p, seq, symbol, limit_up, limit_down));
    p.envelope_head(3, seq, "luld", symbol).str("limit_up").f64(limit_up);
    p.str("limit_down").f64(limit_down).str("indicator").str(*indicator);
    return p.take();
}

// Builds an unmasked server-to-client frame as in RFC 6455: FIN in the top bit, the opcode in the
// low four bits, then a 7-bit, 16-bit or 64-bit big-endian length. Example: a final frame with
// opcode 1 and a 300-byte payload starts 0x81, 126, 0x01, 0x2C.
std::string raw_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
    std::string frame;
    frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0f)));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
        frame.push_back(126);
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xff));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    frame.append(payload);
    return frame;
}

}  // namespace orlo_test
