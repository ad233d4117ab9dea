// The QUIC tunnel against the loopback tunnel server: local TCP connections carried as QUIC
// streams to a TCP target, one shared authenticated connection, reconnects, half-close, shutdown
// and the failures a local connection can meet.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <peers/tunnel_server.hpp>
#include <support/async.hpp>
#include <support/captured_log_test.hpp>
#include <support/eventually.hpp>
#include <support/test_ca.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/rt.hpp>
#include <tarnwick/tws/tunnel_client.hpp>

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
using namespace std::chrono_literals;
using orlo_peers::TunnelServer;
using orlo_peers::TunnelServerOptions;
using orlo_test::eventually;
using orlo_test::run_until_complete;
using spdlog::level::level_enum;
using tcp = asio::ip::tcp;

// The log target whose records the fixture captures.
constexpr const char* kTarget = "tarnwick::tunnel_client";
// The API key the client sends. The server's recorded auth line must contain it verbatim.
constexpr const char* kKey = "tunnel-secret-5c1e";
// Awaited operations return their error code inside a tuple instead of throwing, so helpers can
// inspect it or ignore it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

/// A TCP target behind the tunnel server: echoes every byte, and once the client has ended its
/// writing half it sends "bye\n" and ends its own.
class EchoTarget {
public:
    // Port 0 lets the OS pick a free loopback port, which port() then reports. The accept loop
    // only starts running once ctx is run.
    explicit EchoTarget(asio::io_context& ctx) : acceptor_(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(ctx, accept_loop(), asio::detached);
    }
    // Closing the acceptor makes the pending async_accept complete with an error, and that ends
    // accept_loop.
    ~EchoTarget() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int accepted() const { return *accepted_; }

private:
    asio::awaitable<void> accept_loop() {
        // The coroutine frame keeps its own reference to the counter, so the increment does not go
        // through this.
        auto count = accepted_;
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
            if (ec) co_return;
            ++*count;
            // Each accepted connection is served by its own coroutine, so several tunnel streams
            // can be served at the same time.
            asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> serve(tcp::socket socket) {
        std::string buffer(4096, '\0');
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
            // End of file means the client has half-closed its side. Only this case leads to the
            // parting line; any other error ends the session silently.
            if (ec == asio::error::eof) break;
            if (ec) co_return;
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kTuple);
            if (wec) co_return;
        }
        const std::string bye = "bye\n";
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(bye), kTuple);
        boost::system::error_code ignored;
        // Half-closing after "bye\n" lets the client's read_to_end see end of file and return.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        (void)wec;
    }

    tcp::acceptor acceptor_;
    std::shared_ptr<int> accepted_ = std::make_shared<int>(0);
};

// A failed connect is recorded as a test failure, but an unconnected socket is still returned to
// the caller.
asio::awaitable<tcp::socket> connect_local(tcp::endpoint at) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(at, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    co_return socket;
}

asio::awaitable<std::string> read_exactly(tcp::socket& socket, std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out), kTuple);
    // async_read stops early on an error such as end of file. The resize trims the string to the
    // bytes actually received, so a short read shows up as a shorter string.
    out.resize(got);
    co_return out;
}

/// Everything until the other side ends its writing half (or the connection fails).
asio::awaitable<std::string> read_to_end(tcp::socket& socket) {
    std::string out;
    std::string buffer(4096, '\0');
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
        // Any error, including a normal end of file, ends the loop and returns everything read so
        // far.
        if (ec) co_return out;
        out.append(buffer.data(), n);
    }
}

asio::awaitable<void> write_text(tcp::socket& socket, std::string text) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), kTuple);
    EXPECT_FALSE(ec) << ec.message();
}

/// One echo exchange, a half-close, and the target's parting line.
asio::awaitable<std::string> echo_session(tcp::endpoint at, std::string text) {
    auto socket = co_await connect_local(at);
    co_await write_text(socket, text);
    auto echoed = co_await read_exactly(socket, text.size());
    boost::system::error_code ignored;
    // The half-close is the signal that tells EchoTarget to send "bye\n". Sending it only after
    // the echo has been read checks that data still flows back after our side has closed.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // For "hello tunnel", this gives the 12 echoed bytes followed by "bye\n", which makes 16 bytes
    // in total.
    co_return echoed + co_await read_to_end(socket);
}

TunnelServerOptions server_options(std::uint16_t target_port) {
    TunnelServerOptions options;
    // The certificate is signed by the test CA, which the client is expected to trust.
    const auto cert = orlo_test::test_ca().localhost;
    options.cert = cert.cert;
    options.key = cert.key;
    options.target_port = target_port;
    return options;
}

/// start_tunnel with a shutdown signal of its own.
struct Tunnel {
    rt::ShutdownSender shutdown;
    tcp::endpoint local;
};

asio::awaitable<Tunnel> start(std::string url, std::string key = kKey) {
    // The watch starts at false. The sender goes into the Tunnel, and the receiver goes to
    // start_tunnel, which uses it to end the listener.
    auto [tx, rx] = rt::make_watch(false);
    Tunnel tunnel;
    tunnel.shutdown = std::move(tx);
    auto started = co_await tarnwick::tunnel_client::start_tunnel(std::move(url), std::move(key), "ibkr", rx);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
    // If the tunnel failed to start, local keeps its default endpoint, and the failure has already
    // been recorded above.
    if (started) tunnel.local = *started;
    co_return tunnel;
}

class TunnelClient : public orlo_test::CapturedLogTest {
protected:
    TunnelClient() : CapturedLogTest(kTarget, kKey) {}
};

TEST_F(TunnelClient, CarriesALocalConnectionWithHalfCloseAndLogsEachStep) {
    EchoTarget target(ctx);
    TunnelServer server(ctx.get_executor(), server_options(target.port()));
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto tunnel = co_await start(server.url());
        CO_ASSERT_TRUE(tunnel.local.address() == asio::ip::address_v4::loopback());
        CO_ASSERT_TRUE(tunnel.local.port() != 0);
        const std::string local = fmt::format("127.0.0.1:{}", tunnel.local.port());
        EXPECT_EQ(exact(level_enum::info, "Tunnel listener bound on " + local), 1u);
        // Nothing reaches the server before the first local connection.
        co_await rt::sleep_for(50ms);
        EXPECT_EQ(server.connections(), 0u);

        // The target's "bye" is sent only after our half-close: it still reaches us.
        const std::string got = co_await echo_session(tunnel.local, "hello tunnel");
        EXPECT_EQ(got, "hello tunnelbye\n");

        const auto server_address = fmt::format("127.0.0.1:{}", server.local_endpoint().port());
        EXPECT_EQ(exact(level_enum::info, fmt::format("Tunnel connecting to {} ({})", server.url(), server_address)),
                  1u);
        EXPECT_EQ(exact(level_enum::info, "Tunnel QUIC connected to " + server_address), 1u);
        EXPECT_EQ(exact(level_enum::info, "Tunnel authenticated with " + server.url()), 1u);
        // Matched as a substring because the local port is ephemeral.
        EXPECT_EQ(count(level_enum::debug, "Tunnel accepted TCP from 127.0.0.1:"), 1u);
        EXPECT_EQ(count(level_enum::debug, " -> " + server.url() + " (service: ibkr)"), 1u);
        // The close line is logged after both directions end, which can be after echo_session
        // returns, so the check polls for it.
        EXPECT_TRUE(co_await eventually([&] { return count(level_enum::debug, "Tunnel closed: 127.0.0.1:") == 1; }));
        // 12 bytes went from the client towards the target, and 16 came back: the echoed 12 plus
        // the 4 bytes of "bye\n".
        EXPECT_EQ(count(level_enum::debug, "(tcp->quic: Ok(12), quic->tcp: Ok(16))"), 1u);

        CO_ASSERT_EQ(server.auth_lines().size(), 1u);
        EXPECT_EQ(server.auth_lines()[0], std::string("{\"action\":\"auth\",\"api_key\":\"") + kKey + "\"}");
        CO_ASSERT_EQ(server.service_requests().size(), 1u);
        EXPECT_EQ(server.service_requests()[0], "{\"service\":\"ibkr\"}\n");
        // The 18-byte JSON object plus its newline gives 19 bytes, so the request carries nothing
        // beyond the line.
        EXPECT_EQ(server.service_requests()[0].size(), 19u);
        tunnel.shutdown.send(true);
    }());
}

TEST_F(TunnelClient, ConcurrentLocalConnectionsShareOneConnectAndAuthentication) {
    EchoTarget target(ctx);
    TunnelServer server(ctx.get_executor(), server_options(target.port()));
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto tunnel = co_await start(server.url());
        auto ex = co_await asio::this_coro::executor;
        std::string first, second;
        // Named, so that the closures outlive the coroutines that refer to them.
        auto run_first = [&]() -> asio::awaitable<void> { first = co_await echo_session(tunnel.local, "one"); };
        auto run_second = [&]() -> asio::awaitable<void> { second = co_await echo_session(tunnel.local, "two!"); };
        // Both sessions are in flight before either connects, so they compete for the first
        // connection and authentication.
        auto a = rt::Task::spawn(ex, run_first());
        auto b = rt::Task::spawn(ex, run_second());
        co_await a.join();
        co_await b.join();
        EXPECT_EQ(first, "onebye\n");
        EXPECT_EQ(second, "two!bye\n");
        EXPECT_EQ(server.connections(), 1u);
        EXPECT_EQ(server.auth_lines().size(), 1u);
        // Each local connection sends its own service line, while authentication happens once per
        // QUIC connection.
        EXPECT_EQ(server.service_lines().size(), 2u);
        // Each tunnel stream opens its own TCP connection to the target.
        EXPECT_EQ(target.accepted(), 2);
        EXPECT_EQ(count(level_enum::info, "Tunnel connecting to "), 1u);
        EXPECT_EQ(count(level_enum::info, "Tunnel authenticated with "), 1u);

        // A later local connection reuses the same connection as well.
        EXPECT_EQ(co_await echo_session(tunnel.local, "three"), "threebye\n");
        EXPECT_EQ(server.connections(), 1u);
        EXPECT_EQ(server.service_lines().size(), 3u);
        tunnel.shutdown.send(true);
    }());
}

TEST_F(TunnelClient, ReconnectsAfterTheServerClosedTheConnection) {
    EchoTarget target(ctx);
    TunnelServer server(ctx.get_executor(), server_options(target.port()));
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto tunnel = co_await start(server.url());
        auto open = co_await connect_local(tunnel.local);
        co_await write_text(open, "ping");
        EXPECT_EQ(co_await read_exactly(open, 4), "ping");

        // The server closes the client's current QUIC connection with application code 9 and the
        // reason "maintenance".
        server.close_latest(9, "maintenance");
        // The connection open on the old QUIC connection ends: its local side sees the end.
        EXPECT_EQ(co_await read_to_end(open), "");
        open.close();
        EXPECT_TRUE(co_await eventually([&] { return count(level_enum::debug, "Tunnel closed: ") == 1; }));
        EXPECT_EQ(count(level_enum::debug, "quic->tcp: Err("), 1u);
        // The reconnect happens lazily, so nothing is logged until the next local connection needs
        // a connection.
        EXPECT_EQ(exact(level_enum::info, "Tunnel QUIC connection lost, reconnecting..."), 0u);

        EXPECT_EQ(co_await echo_session(tunnel.local, "again"), "againbye\n");
        EXPECT_EQ(exact(level_enum::info, "Tunnel QUIC connection lost, reconnecting..."), 1u);
        EXPECT_EQ(server.connections(), 2u);
        EXPECT_EQ(server.auth_lines().size(), 2u);
        EXPECT_EQ(count(level_enum::info, "Tunnel authenticated with "), 2u);
        tunnel.shutdown.send(true);
    }());
}

TEST_F(TunnelClient, ShutdownClosesTheConnectionWithCodeZeroAndTheListener) {
    EchoTarget target(ctx);
    TunnelServer server(ctx.get_executor(), server_options(target.port()));
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto tunnel = co_await start(server.url());
        EXPECT_EQ(co_await echo_session(tunnel.local, "a"), "abye\n");

        // A change that stays false changes nothing.
        tunnel.shutdown.send(false);
        co_await rt::sleep_for(20ms);
        EXPECT_EQ(co_await echo_session(tunnel.local, "b"), "bbye\n");
        EXPECT_EQ(count(level_enum::info, "Tunnel accept loop shutting down"), 0u);
        EXPECT_TRUE(server.closes().empty());

        tunnel.shutdown.send(true);
        // The close is recorded by the server. by_peer and application show that the client closed
        // the connection itself, with code 0 and the reason "shutdown".
        CO_ASSERT_TRUE(co_await eventually([&] { return !server.closes().empty(); }));
        const auto close = server.closes().front();
        EXPECT_TRUE(close.by_peer);
        EXPECT_TRUE(close.application);
        EXPECT_EQ(close.code, 0u);
        EXPECT_EQ(close.reason, "shutdown");
        EXPECT_EQ(exact(level_enum::info, "Tunnel accept loop shutting down"), 1u);

        tcp::socket late(co_await asio::this_coro::executor);
        auto [ec] = co_await late.async_connect(tunnel.local, kTuple);
        // The listener is closed, so a new local connection is refused.
        EXPECT_EQ(ec, asio::error::connection_refused);
        // Shutting down did not open any further connection to the server.
        EXPECT_EQ(server.connections(), 1u);
    }());
}

// Before any local connection: a raised signal, or a signal whose sender is gone without having
// said anything, ends the listener and never reaches the server.
TEST_F(TunnelClient, ShutdownBeforeAnyLocalConnectionClosesTheListenerQuietly) {
    EchoTarget target(ctx);
    TunnelServer server(ctx.get_executor(), server_options(target.port()));
    for (const bool raise : {true, false}) {
        SCOPED_TRACE(raise ? "raised" : "sender dropped");
        // The same server serves both passes, and clearing the capture makes the counts cover only
        // the current pass.
        cap.clear();
        run_until_complete(ctx, [&]() -> asio::awaitable<void> {
            auto tunnel = co_await start(server.url());
            if (raise) {
                tunnel.shutdown.send(true);
            } else {
                // Moving the sender into a block-local means it is destroyed at the closing brace
                // without ever sending a value.
                rt::ShutdownSender dropped = std::move(tunnel.shutdown);
            }
            CO_ASSERT_TRUE(
                co_await eventually([&] { return exact(level_enum::info, "Tunnel accept loop shutting down") == 1; }));
            tcp::socket late(co_await asio::this_coro::executor);
            auto [ec] = co_await late.async_connect(tunnel.local, kTuple);
            EXPECT_EQ(ec, asio::error::connection_refused);
            EXPECT_EQ(server.connections(), 0u);
        }());
    }
}

// A local connection that cannot be carried is closed without a byte and the reason is logged
// once; a later connection tries again.
TEST_F(TunnelClient, FailuresEndTheLocalConnectionWithTheReason) {
    EchoTarget target(ctx);
    struct Case {
        const char* what;
        std::optional<std::string> url;  // nothing: the server's
        std::optional<std::string> auth_reply;
        std::uint16_t target_port;  // 0: the echo target
        std::string error;
        std::optional<std::size_t> quic_connections_after_two;  // nothing: not checked
        bool untrusted_certificate = false;
    };
    // 4097 bytes with no newline is one byte over the 4096-byte reply limit.
    const std::string too_long(4097, 'x');
    // The refusal echoes the key back, and the expected log line shows it replaced by ***.
    const std::string refusal = std::string("{\"status\":\"denied\",\"key\":\"") + kKey + "\"}";
    // The last count is 0 where the URL is rejected before any connect. It is 2 where
    // authentication fails, so each attempt opens a new connection. It is 1 where only the stream
    // is refused on an authenticated connection, which is then reused.
    const std::vector<Case> cases = {
        {"no port", std::string("quic://127.0.0.1"), std::nullopt, 0, "QUIC URL must include port: 127.0.0.1", 0},
        {"port too large", std::string("quic://localhost:99999"), std::nullopt, 0,
         "Invalid port '99999': number too large to fit in target type", 0},
        {"port with a path", std::string("quic://localhost:4433/x"), std::nullopt, 0,
         "Invalid port '4433/x': invalid digit found in string", 0},
        {"scheme", std::string("https://127.0.0.1:4433"), std::nullopt, 0, "QUIC URL must start with quic://", 0},
        {"auth refused, key echoed", std::nullopt, refusal + "\n", 0,
         "Tunnel auth failed: {\"status\":\"denied\",\"key\":\"***\"}", 2},
        {"ok without its quotes", std::nullopt, std::string("{status: ok}\n"), 0, "Tunnel auth failed: {status: ok}",
         2},
        {"reply too large", std::nullopt, too_long, 0, "Response too large", 2},
        {"service refused", std::nullopt, std::nullopt, 1,
         "Tunnel handshake failed: {\"status\":\"error\",\"message\":\"unavailable\"}", 1},
        {"certificate from an unknown CA", std::nullopt, std::nullopt, 0,
         "TLS handshake failed: certificate verification failed: ", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cap.clear();
        // With target port 1 the expected outcome is the server's error reply to the service
        // request; otherwise the echo target's port is used.
        auto options = server_options(c.target_port ? c.target_port : target.port());
        if (c.auth_reply) options.auth_reply = c.auth_reply;
        if (c.untrusted_certificate) {
            options.cert = orlo_test::test_ca().unknown_issuer.cert;
            options.key = orlo_test::test_ca().unknown_issuer.key;
        }
        TunnelServer server(ctx.get_executor(), options);
        run_until_complete(ctx, [&]() -> asio::awaitable<void> {
            auto tunnel = co_await start(c.url.value_or(server.url()));
            // Two attempts show that a failure does not stick: each new local connection tries
            // again and logs its own warning.
            for (int attempt = 0; attempt < 2; ++attempt) {
                auto socket = co_await connect_local(tunnel.local);
                // The tunnel may already have closed its end: a failed write is fine here.
                const std::string hello = "hello";
                auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(hello), kTuple);
                (void)wec;
                // The socket is closed without a single byte coming back.
                EXPECT_EQ(co_await read_to_end(socket), "");
                EXPECT_TRUE(co_await eventually(
                    [&] { return count(level_enum::warn, "Tunnel session from 127.0.0.1:") == attempt + 1u; }));
            }
            EXPECT_EQ(count(level_enum::warn, "ended: " + c.error), 2u);
            if (c.quic_connections_after_two) {
                EXPECT_EQ(server.connections(), *c.quic_connections_after_two);
            }
            EXPECT_EQ(count(level_enum::debug, "Tunnel established"), 0u);
            tunnel.shutdown.send(true);
            // Waits for the listener to end before this case's server is destroyed and the next
            // case starts.
            co_await eventually([&] { return count(level_enum::info, "Tunnel accept loop shutting down") == 1; });
        }());
    }
}

TEST_F(TunnelClient, AcceptsAReplyLineOfExactlyTheLimit) {
    EchoTarget target(ctx);
    auto options = server_options(target.port());
    std::string reply = "{\"status\":\"ok\",\"pad\":\"";
    // The prefix {"status":"ok","pad":" is 22 bytes. 4096 - 22 - 2 = 4072 'p' characters, plus the
    // closing "} gives exactly 4096 bytes.
    reply += std::string(4096 - reply.size() - 2, 'p') + "\"}";
    ASSERT_EQ(reply.size(), 4096u);
    // The line itself is 4096 bytes and is accepted, while the 4097-byte reply in the failure
    // cases is rejected as too large.
    options.auth_reply = reply + "\n";
    TunnelServer server(ctx.get_executor(), options);
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto tunnel = co_await start(server.url());
        EXPECT_EQ(co_await echo_session(tunnel.local, "x"), "xbye\n");
        EXPECT_EQ(count(level_enum::info, "Tunnel authenticated with "), 1u);
        tunnel.shutdown.send(true);
    }());
}

}  // namespace
