// The QUIC client connection against the loopback test server: handshake and certificate checks,
// streams, datagrams, flow control, close and time-out.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <support/async.hpp>
#include <support/eventually.hpp>
#include <support/test_ca.hpp>
#include <tarnwick/quic/connection.hpp>
#include <tarnwick/quic/server.hpp>
#include <tarnwick/rt.hpp>

namespace {

namespace asio = boost::asio;
namespace quic = tarnwick::quic;
namespace rt = tarnwick::rt;
using namespace std::chrono_literals;
using orlo_test::eventually;
using orlo_test::run_until_complete;
using quic::ConnectionId;

constexpr const char* kAlpn = "orlo-test";

asio::awaitable<void> settle(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

/// A server that echoes every client stream and remembers its connections and how they ended.
struct EchoServer {
    explicit EchoServer(asio::io_context& ctx, orlo_test::TestCertificate cert = orlo_test::test_ca().localhost,
                        std::chrono::milliseconds idle = 30s, std::string bind = "127.0.0.1")
        : EchoServer(ctx, tarnwick::quic::ServerOptions{cert.cert, cert.key, kAlpn, idle, bind}) {}
    EchoServer(asio::io_context& ctx, tarnwick::quic::ServerOptions server_options) {
        tarnwick::quic::ServerHandlers handlers;
        handlers.on_connection = [this](ConnectionId id) { connections.push_back(id); };
        handlers.on_stream_data = [this](ConnectionId id, std::int64_t sid, std::string_view data, bool fin) {
            received[sid] += data;
            if (echo) server->write_stream(id, sid, data, fin);
        };
        handlers.on_closed = [this](ConnectionId, const tarnwick::quic::CloseInfo& info) { closes.push_back(info); };
        server = std::make_unique<quic::Server>(ctx.get_executor(), std::move(server_options), std::move(handlers));
    }
    std::unique_ptr<quic::Server> server;
    bool echo = true;
    std::vector<ConnectionId> connections;
    std::map<std::int64_t, std::string> received;
    std::vector<tarnwick::quic::CloseInfo> closes;
};

quic::ClientOptions options(std::string name = "localhost", std::string alpn = kAlpn) {
    return quic::ClientOptions{std::move(name), std::move(alpn)};
}

asio::awaitable<std::string> read_n(quic::Stream& stream, std::size_t n) {
    std::string out(n, '\0');
    auto r = co_await stream.read_exact(std::span(reinterpret_cast<std::uint8_t*>(out.data()), n));
    if (!r) co_return "error: " + r.error().message;
    co_return out;
}

/// Opens one-message streams (message and FIN) until the client's stream limit stops it.
std::size_t open_streams_while_allowed(quic::Server& server, ConnectionId id, const std::string& message) {
    std::size_t n = 0;
    while (auto sid = server.open_uni_stream(id)) {
        server.write_stream(id, *sid, message, true);
        ++n;
    }
    return n;
}

tarnwick::quic::ServerOptions server_options() {
    return {orlo_test::test_ca().localhost.cert, orlo_test::test_ca().localhost.key, kAlpn};
}

/// A client connection with its handshake done, and the server's id for it.
struct Connected {
    quic::Connection conn;
    ConnectionId id = 0;
};

asio::awaitable<std::optional<Connected>> connect_to(EchoServer& server,
                                                     quic::ClientOptions client_options = options()) {
    auto conn =
        quic::Connection::start(co_await asio::this_coro::executor, server.server->local_endpoint(), client_options);
    if (!conn || !(co_await conn->handshake()).has_value()) co_return std::nullopt;
    if (!co_await eventually([&] { return !server.connections.empty(); })) co_return std::nullopt;
    co_return Connected{std::move(*conn), server.connections.back()};
}

class QuicConnection : public ::testing::Test {
protected:
    void SetUp() override { orlo_test::trust_test_ca(); }
    asio::io_context ctx;
};

TEST_F(QuicConnection, HandshakeThenBidiStreamDatagramAndUniStream) {
    // A DNS name and IP literals of both families are checked against the certificate.
    for (std::string name : {"localhost", "127.0.0.1", "::1"}) {
        SCOPED_TRACE(name);
        EchoServer echo(ctx, orlo_test::test_ca().localhost, 30s, name == "::1" ? "::1" : "127.0.0.1");
        run_until_complete(ctx, [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto conn = quic::Connection::start(ex, echo.server->local_endpoint(), options(name));
            CO_ASSERT_TRUE(conn.has_value());
            auto hs = co_await conn->handshake();
            CO_ASSERT_TRUE(hs.has_value());
            EXPECT_TRUE(conn->established());

            auto stream = co_await conn->open_bidi_stream();
            CO_ASSERT_TRUE(stream.has_value());
            EXPECT_TRUE((co_await stream->write_all("hello\n")).has_value());
            EXPECT_EQ(co_await read_n(*stream, 6), "hello\n");

            const ConnectionId id = echo.connections.back();
            echo.server->send_datagram(id, "dgram-1");
            auto datagram = co_await conn->receive_datagram();
            CO_ASSERT_TRUE(datagram.has_value());
            EXPECT_EQ(*datagram, "dgram-1");

            auto uni_id = echo.server->open_uni_stream(id);
            CO_ASSERT_TRUE(uni_id.has_value());
            echo.server->write_stream(id, *uni_id, "one-way", true);
            auto uni = co_await conn->accept_uni_stream();
            CO_ASSERT_TRUE(uni.has_value());
            EXPECT_EQ(co_await read_n(*uni, 7), "one-way");
            std::array<std::uint8_t, 4> rest{};
            auto end = co_await uni->read_some(rest);
            CO_ASSERT_TRUE(end.has_value());
            EXPECT_EQ(*end, 0u) << "FIN after the data";
            EXPECT_FALSE((co_await uni->write_all("x")).has_value()) << "a peer's uni stream is receive-only";
            EXPECT_EQ(conn->local_endpoint().address().is_v6(), name == "::1") << "socket family follows the target";
        }());
    }
}

TEST_F(QuicConnection, CertificateProblemsAndProtocolMismatchFailTheHandshake) {
    struct Case {
        const char* what;
        orlo_test::TestCertificate cert;
        std::string name;
        std::string alpn;
        std::string expected;
    };
    const auto& ca = orlo_test::test_ca();
    const std::vector<Case> cases = {
        {"unknown issuer", ca.unknown_issuer, "localhost", kAlpn, "issuer is unknown"},
        {"other host", ca.other_host, "localhost", kAlpn, "does not match"},
        {"IP not in the certificate", ca.other_host, "127.0.0.1", kAlpn, "does not match"},
        {"no common protocol", ca.localhost, "localhost", "other-proto", "TLS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EchoServer echo(ctx, c.cert);
        run_until_complete(
            ctx,
            [&]() -> asio::awaitable<void> {
                auto conn = quic::Connection::start(co_await asio::this_coro::executor, echo.server->local_endpoint(),
                                                    options(c.name, c.alpn));
                CO_ASSERT_TRUE(conn.has_value());
                auto hs = co_await conn->handshake();
                CO_ASSERT_TRUE(!hs.has_value());
                EXPECT_NE(hs.error().message.find("TLS handshake failed"), std::string::npos) << hs.error().message;
                EXPECT_NE(hs.error().message.find(c.expected), std::string::npos) << hs.error().message;
                EXPECT_TRUE(conn->closed());
                EXPECT_EQ(conn->close_reason(), hs.error().message);
                EXPECT_TRUE(echo.connections.empty()) << "the server must not see a completed handshake";
            }(),
            10s);
    }
}

TEST_F(QuicConnection, EachConnectVerifiesAgainstTheTrustInForceThen) {
    // Connections alive at the same time share their trust roots, but a changed trust file takes
    // effect at the next connect even while an older connection still runs.
    const auto& ca = orlo_test::test_ca();
    EchoServer echo(ctx);
    struct RestoreTrust {
        ~RestoreTrust() { orlo_test::trust_test_ca(); }
    } restore;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto first = quic::Connection::start(ex, echo.server->local_endpoint(), options());
        CO_ASSERT_TRUE(first.has_value());
        CO_ASSERT_TRUE((co_await first->handshake()).has_value());

        // A bundle without the test CA: the server's chain no longer leads to a trusted root.
        ::setenv("SSL_CERT_FILE", ca.unknown_issuer.cert.c_str(), 1);
        auto distrusted = quic::Connection::start(ex, echo.server->local_endpoint(), options());
        CO_ASSERT_TRUE(distrusted.has_value());
        auto refused = co_await distrusted->handshake();
        CO_ASSERT_TRUE(!refused.has_value());
        EXPECT_NE(refused.error().message.find("issuer is unknown"), std::string::npos) << refused.error().message;
        EXPECT_TRUE(first->established()) << "the older connection is not affected";

        orlo_test::trust_test_ca();
        auto trusted = quic::Connection::start(ex, echo.server->local_endpoint(), options());
        CO_ASSERT_TRUE(trusted.has_value());
        EXPECT_TRUE((co_await trusted->handshake()).has_value());
    }());
}

TEST_F(QuicConnection, ABlockedStreamDoesNotStallOthersAndCreditFollowsTheReader) {
    EchoServer echo(ctx);
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto conn = quic::Connection::start(ex, echo.server->local_endpoint(), options());
        CO_ASSERT_TRUE(conn.has_value());
        CO_ASSERT_TRUE((co_await conn->handshake()).has_value());

        // A reader parked on a silent stream...
        auto silent = co_await conn->open_bidi_stream();
        CO_ASSERT_TRUE(silent.has_value());
        bool silent_done = false;
        auto parked = rt::Task::spawn(ex, [](quic::Stream& s, bool& done) -> asio::awaitable<void> {
            std::array<std::uint8_t, 16> buf{};
            (void)co_await s.read_some(buf);
            done = true;
        }(*silent, silent_done));

        // ...while many other streams carry data concurrently.
        std::vector<quic::Stream> streams;
        for (int i = 0; i < 20; ++i) {
            auto s = co_await conn->open_bidi_stream();
            CO_ASSERT_TRUE(s.has_value());
            streams.push_back(std::move(*s));
        }
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE((co_await streams[i].write_all("stream " + std::to_string(i) + ";")).has_value());
        }
        for (int i = 0; i < 20; ++i) {
            const std::string expected = "stream " + std::to_string(i) + ";";
            EXPECT_EQ(co_await read_n(streams[i], expected.size()), expected);
        }

        // 5 MB through one stream: far more than the initial stream window, so it only completes
        // if credit goes back as the reader consumes.
        const ConnectionId id = echo.connections.back();
        std::string big(5u << 20, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
        auto uni_id = echo.server->open_uni_stream(id);
        CO_ASSERT_TRUE(uni_id.has_value());
        echo.server->write_stream(id, *uni_id, big, true);
        auto uni = co_await conn->accept_uni_stream();
        CO_ASSERT_TRUE(uni.has_value());
        const auto got = co_await read_n(*uni, big.size());
        EXPECT_TRUE(got == big) << "payload differs";

        // And the other direction: a large client write is echoed back in full.
        auto up = co_await conn->open_bidi_stream();
        CO_ASSERT_TRUE(up.has_value());
        const std::string up_data = big.substr(0, 3u << 20);
        auto writer = rt::Task::spawn(ex, [](quic::Stream& s, const std::string& d) -> asio::awaitable<void> {
            EXPECT_TRUE((co_await s.write_all(d)).has_value());
            EXPECT_TRUE(s.finish().has_value());
        }(*up, up_data));
        const auto echoed = co_await read_n(*up, up_data.size());
        EXPECT_TRUE(echoed == up_data) << "echo differs";
        co_await writer.join();

        EXPECT_FALSE(silent_done) << "the silent stream's reader is still waiting";
        parked.abort();
        co_await parked.join();
        EXPECT_FALSE(silent_done) << "aborting the waiting task ends it at its wait";
        // The connection is still fine after the abort.
        echo.server->send_datagram(id, "after");
        auto d = co_await conn->receive_datagram();
        CO_ASSERT_TRUE(d.has_value());
        EXPECT_EQ(*d, "after");
    }());
}

TEST_F(QuicConnection, ThePeerCanOpenNoMoreStreamsThanTheApplicationHasRoomFor) {
    // A relay that opens one-message streams as fast as it is allowed to, against an application
    // that takes them only in bursts. Credit must follow what the application has finished with:
    // never more than 100 streams waiting, and never more than the connection's lifetime limit.
    // With a final grant, the connection's last streams are granted in one go instead: renewal
    // is then due while the relay still has that many to use, and only then may more wait.
    constexpr std::uint64_t kLimit = 250;
    for (const std::uint64_t final_grant : {std::uint64_t{0}, std::uint64_t{100}}) {
        SCOPED_TRACE(final_grant);
        EchoServer echo(ctx);
        run_until_complete(ctx, [&]() -> asio::awaitable<void> {
            auto opts = options();
            opts.peer_stream_limit = kLimit;
            opts.final_grant = final_grant;
            auto connected = co_await connect_to(echo, opts);
            CO_ASSERT_TRUE(connected.has_value());
            auto& [conn, id] = *connected;
            const std::string message(600, 'm');

            std::size_t opened = 0, taken = 0;
            std::optional<std::size_t> opened_when_due;
            for (int round = 0; round < 6; ++round) {
                // Let the relay fill whatever room it has, and everything it sent arrive.
                for (int i = 0; i < 12; ++i) {
                    opened += open_streams_while_allowed(*echo.server, id, message);
                    co_await rt::sleep_for(5ms);
                }
                const bool arrived = co_await eventually([&] { return conn.stats().peer_streams_opened == opened; });
                CO_ASSERT_TRUE(arrived);
                const auto stats = conn.stats();
                const bool all_granted = stats.peer_streams_granted == kLimit;
                EXPECT_EQ(stats.queued_streams, opened - taken);
                EXPECT_LE(stats.queued_streams, 100u + (all_granted ? final_grant : 0u));
                EXPECT_LE(stats.buffered_stream_bytes, stats.queued_streams * message.size());
                EXPECT_LE(stats.peer_streams_granted, kLimit);
                EXPECT_LE(opened, kLimit);
                EXPECT_EQ(conn.renewal_due(), all_granted) << "round " << round;

                // The application reads and drops 70 streams (or what is there).
                for (int i = 0; i < 70; ++i) {
                    auto stream = conn.try_accept_uni_stream();
                    if (!stream) break;
                    EXPECT_EQ(co_await read_n(*stream, message.size()), message);
                    ++taken;
                }
                if (!opened_when_due && conn.renewal_due()) opened_when_due = opened;
            }
            CO_ASSERT_TRUE(opened_when_due.has_value());
            if (final_grant == 0)
                EXPECT_LT(kLimit - *opened_when_due, 100u) << "due with no more than the usual room left";
            else
                EXPECT_GE(kLimit - *opened_when_due, final_grant) << "due with the final grant still to use";
            // 250 streams over the connection's life, all delivered, and no more.
            EXPECT_EQ(opened, kLimit);
            EXPECT_TRUE(conn.renewal_due());
            while (auto stream = conn.try_accept_uni_stream()) {
                EXPECT_EQ(co_await read_n(*stream, message.size()), message);
                ++taken;
            }
            EXPECT_EQ(taken, kLimit);
            co_await rt::sleep_for(20ms);
            EXPECT_FALSE(echo.server->open_uni_stream(id).has_value()) << "the lifetime limit holds";
            // Datagrams still flow on a connection whose streams are used up.
            echo.server->send_datagram(id, "still here");
            auto d = co_await conn.receive_datagram();
            CO_ASSERT_TRUE(d.has_value());
            EXPECT_EQ(*d, "still here");
        }());
    }
}

TEST_F(QuicConnection, AServersDatagramQueueIsBoundedAndKeepsTheNewest) {
    // Datagrams queued faster than the connection sends them: the server keeps the newest ones
    // up to its limit and counts the rest as dropped, so its memory does not follow the backlog.
    auto bounded = server_options();
    bounded.max_queued_datagrams = 8;
    EchoServer echo(ctx, bounded);
    quic::Server& server = *echo.server;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto connected = co_await connect_to(echo);
        CO_ASSERT_TRUE(connected.has_value());
        auto& [conn, id] = *connected;
        // All queued before the server's next flush can run.
        for (int i = 0; i < 100; ++i) server.send_datagram(id, "d" + std::to_string(i));
        auto stats = server.datagram_stats(id);
        CO_ASSERT_TRUE(stats.has_value());
        EXPECT_EQ(stats->queued, 8u);
        EXPECT_EQ(stats->dropped, 92u);
        std::vector<std::string> got;
        while (got.size() < 8) {
            auto d = co_await conn.receive_datagram();
            CO_ASSERT_TRUE(d.has_value());
            got.push_back(*d);
        }
        for (int i = 0; i < 8; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "d" + std::to_string(92 + i));
        stats = server.datagram_stats(id);
        CO_ASSERT_TRUE(stats.has_value());
        EXPECT_EQ(stats->sent, 8u);
        EXPECT_EQ(stats->queued, 0u);
    }());
}

TEST_F(QuicConnection, AServerCanKeepStreamDataBehindTheDatagramsQueuedBeforeIt) {
    // A relay numbers its messages across both carriers. Datagrams queued faster than a new
    // connection's congestion window sends them, then a one-message stream: with the option set
    // the stream's data leaves only after every datagram queued before it has gone (sent, or
    // dropped from a full queue), so the client sees the stream once all of them are there.
    struct Case {
        std::size_t queue_limit;
        int datagrams;
    };
    for (const Case c : {Case{4096, 2000}, Case{8, 100}}) {
        SCOPED_TRACE(c.datagrams);
        auto ordered = server_options();
        ordered.max_queued_datagrams = c.queue_limit;
        ordered.streams_in_datagram_order = true;
        EchoServer echo(ctx, ordered);
        quic::Server& server = *echo.server;
        run_until_complete(ctx, [&]() -> asio::awaitable<void> {
            auto connected = co_await connect_to(echo);
            CO_ASSERT_TRUE(connected.has_value());
            auto& [conn, id] = *connected;
            const std::string payload(200, 'd');
            for (int i = 0; i < c.datagrams; ++i) server.send_datagram(id, payload);
            auto stream_id = server.open_uni_stream(id);
            CO_ASSERT_TRUE(stream_id.has_value());
            server.write_stream(id, *stream_id, "after", true);

            auto stream = co_await conn.accept_uni_stream();
            CO_ASSERT_TRUE(stream.has_value());
            const std::size_t kept = std::min<std::size_t>(c.queue_limit, static_cast<std::size_t>(c.datagrams));
            EXPECT_EQ(conn.stats().queued_datagrams, kept) << "every datagram queued before the stream came first";
            EXPECT_EQ(co_await read_n(*stream, 5), "after");
        }());
    }
}

TEST_F(QuicConnection, ADatagramLargerThanAStandardPacketGoesOnlyWhereTheServerAllowsLargePackets) {
    // A DATAGRAM frame cannot be split over packets: whether one of 6000 bytes can go at all shows
    // the packet size the server really writes, and the client must read such a packet whole. One
    // that cannot go is dropped and must not hold up the datagrams queued behind it.
    struct Case {
        const char* what;
        std::size_t max_udp_payload;
        bool large_arrives;
    };
    const Case cases[] = {{"standard packets", 0, false}, {"16 KB packets", 16u << 10, true}};
    const std::string large(6000, 'L');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sized = server_options();
        sized.max_udp_payload = c.max_udp_payload;
        EchoServer echo(ctx, sized);
        quic::Server& server = *echo.server;
        run_until_complete(ctx, [&]() -> asio::awaitable<void> {
            auto connected = co_await connect_to(echo);
            CO_ASSERT_TRUE(connected.has_value());
            auto& [conn, id] = *connected;
            server.send_datagram(id, large);
            server.send_datagram(id, "after");  // sent in any case: it shows the first has had its turn

            std::vector<std::string> got;
            while (got.empty() || got.back() != "after") {
                auto d = co_await conn.receive_datagram();
                CO_ASSERT_TRUE(d.has_value());
                got.push_back(*d);
            }
            const std::vector<std::string> expected =
                c.large_arrives ? std::vector<std::string>{large, "after"} : std::vector<std::string>{"after"};
            EXPECT_EQ(got, expected);
            const auto stats = server.datagram_stats(id);
            CO_ASSERT_TRUE(stats.has_value());
            EXPECT_EQ(stats->dropped, c.large_arrives ? 0u : 1u);
        }());
    }
}

TEST_F(QuicConnection, PacketsThatArriveJoinedAreEachReadWhole) {
    // A long stream and a run of equal datagrams fill equal-size packets, which the server sends
    // joined and the client's socket receives joined. Each packet must be cut out at its own
    // boundary: one cut wrong fails its decryption and its content is missing or late.
    EchoServer echo(ctx);
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto connected = co_await connect_to(echo);
        CO_ASSERT_TRUE(connected.has_value());
        auto& [conn, id] = *connected;
        const auto joined_before = echo.server->joined_sends();

        std::string long_message;
        for (int i = 0; long_message.size() < 200'000; ++i) long_message += std::to_string(i) + ",";
        std::vector<std::string> datagrams;
        for (int i = 0; i < 60; ++i) datagrams.push_back(fmt::format("{:03}", i) + std::string(800, 'a' + i % 26));
        auto uni_id = echo.server->open_uni_stream(id);
        CO_ASSERT_TRUE(uni_id.has_value());
        echo.server->write_stream(id, *uni_id, long_message, true);
        for (const auto& d : datagrams) echo.server->send_datagram(id, d);

        std::vector<std::string> got;
        while (got.size() < datagrams.size()) {
            auto d = co_await conn.receive_datagram();
            CO_ASSERT_TRUE(d.has_value());
            got.push_back(*d);
        }
        EXPECT_EQ(got, datagrams);
        auto uni = co_await conn.accept_uni_stream();
        CO_ASSERT_TRUE(uni.has_value());
        EXPECT_EQ(co_await read_n(*uni, long_message.size()), long_message);

        EXPECT_GT(echo.server->joined_sends(), joined_before);
        EXPECT_GT(conn.stats().coalesced_receives, 0u) << "the client read several packets at once";
    }());
}

TEST_F(QuicConnection, PeerCloseWakesEveryWaiterWithTheReason) {
    EchoServer echo(ctx);
    echo.echo = false;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto conn = quic::Connection::start(ex, echo.server->local_endpoint(), options());
        CO_ASSERT_TRUE(conn.has_value());
        CO_ASSERT_TRUE((co_await conn->handshake()).has_value());
        auto stream = co_await conn->open_bidi_stream();
        CO_ASSERT_TRUE(stream.has_value());
        EXPECT_TRUE((co_await stream->write_all("x")).has_value());

        std::vector<std::string> errors;
        auto reader = rt::Task::spawn(ex, [](quic::Stream& s, std::vector<std::string>& out) -> asio::awaitable<void> {
            std::array<std::uint8_t, 4> buf{};
            auto r = co_await s.read_some(buf);
            out.push_back(r ? "data" : r.error().message);
        }(*stream, errors));
        auto dgram =
            rt::Task::spawn(ex, [](quic::Connection& c, std::vector<std::string>& out) -> asio::awaitable<void> {
                auto r = co_await c.receive_datagram();
                out.push_back(r ? "data" : r.error().message);
            }(*conn, errors));
        auto uni = rt::Task::spawn(ex, [](quic::Connection& c, std::vector<std::string>& out) -> asio::awaitable<void> {
            auto r = co_await c.accept_uni_stream();
            out.push_back(r ? "data" : r.error().message);
        }(*conn, errors));
        co_await settle();
        EXPECT_TRUE(errors.empty());
        CO_ASSERT_TRUE(co_await eventually([&] { return !echo.connections.empty(); }));

        echo.server->close_connection(echo.connections.back(), 7, "bye");
        co_await reader.join();
        co_await dgram.join();
        co_await uni.join();
        CO_ASSERT_EQ(errors.size(), 3u);
        for (const auto& e : errors) EXPECT_NE(e.find("closed by peer: bye (code 7)"), std::string::npos) << e;
        EXPECT_EQ(conn->close_reason(), "closed by peer: bye (code 7)");
        EXPECT_FALSE((co_await conn->open_bidi_stream()).has_value());
    }());
}

TEST_F(QuicConnection, ClientCloseCarriesCodeAndReasonToTheServer) {
    EchoServer echo(ctx);
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto conn =
            quic::Connection::start(co_await asio::this_coro::executor, echo.server->local_endpoint(), options());
        CO_ASSERT_TRUE(conn.has_value());
        CO_ASSERT_TRUE((co_await conn->handshake()).has_value());
        // One round trip first: before the handshake is confirmed an application close travels
        // in Handshake packets, where it is reduced to a bare APPLICATION_ERROR (RFC 9000 §10.2.3).
        auto ping = co_await conn->open_bidi_stream();
        CO_ASSERT_TRUE(ping.has_value());
        EXPECT_TRUE((co_await ping->write_all("ping")).has_value());
        EXPECT_EQ(co_await read_n(*ping, 4), "ping");
        conn->close(42, "done here");
        EXPECT_TRUE(conn->closed());
        EXPECT_TRUE(co_await eventually([&] { return !echo.closes.empty(); }));
        CO_ASSERT_EQ(echo.closes.size(), 1u);
        EXPECT_TRUE(echo.closes[0].by_peer);
        EXPECT_TRUE(echo.closes[0].application);
        EXPECT_EQ(echo.closes[0].code, 42u);
        EXPECT_EQ(echo.closes[0].reason, "done here");

        // Dropping a live connection closes it too (code 0, no reason).
        {
            auto other =
                quic::Connection::start(co_await asio::this_coro::executor, echo.server->local_endpoint(), options());
            CO_ASSERT_TRUE(other.has_value());
            CO_ASSERT_TRUE((co_await other->handshake()).has_value());
            auto s = co_await other->open_bidi_stream();
            CO_ASSERT_TRUE(s.has_value());
            EXPECT_TRUE((co_await s->write_all("ping")).has_value());
            EXPECT_EQ(co_await read_n(*s, 4), "ping");
        }
        EXPECT_TRUE(co_await eventually([&] { return echo.closes.size() >= 2; }));
        CO_ASSERT_EQ(echo.closes.size(), 2u);
        EXPECT_TRUE(echo.closes[1].application);
        EXPECT_EQ(echo.closes[1].code, 0u);
    }());
}

TEST_F(QuicConnection, AServerThatGoesAwayEndsTheConnectionByIdleTimeout) {
    EchoServer echo(ctx, orlo_test::test_ca().localhost, 300ms);
    run_until_complete(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto conn =
                quic::Connection::start(co_await asio::this_coro::executor, echo.server->local_endpoint(), options());
            CO_ASSERT_TRUE(conn.has_value());
            CO_ASSERT_TRUE((co_await conn->handshake()).has_value());
            echo.server->stop();
            auto r = co_await conn->receive_datagram();
            CO_ASSERT_TRUE(!r.has_value());
            EXPECT_EQ(r.error().message, "timed out");
        }(),
        10s);
}

}  // namespace
