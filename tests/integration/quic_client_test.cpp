// The QUIC relay client against the loopback relay peer: control lines, envelopes on both
// carriers, failures, reconnects and shutdown in every phase.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <peers/quic_envelopes.hpp>
#include <peers/quic_relay.hpp>
#include <support/async.hpp>
#include <support/captured_log_test.hpp>
#include <support/eventually.hpp>
#include <support/test_ca.hpp>
#include <tarnwick/book.hpp>
#include <tarnwick/feed_health.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/quic/client.hpp>
#include <tarnwick/rt.hpp>

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
namespace envelopes = orlo_peers::envelopes;
using namespace std::chrono_literals;
using orlo_peers::QuicRelay;
using orlo_peers::QuicRelayOptions;
using orlo_test::eventually;
using orlo_test::run_until_complete;
using spdlog::level::level_enum;

constexpr const char* kTarget = "tarnwick::quic_client";
constexpr const char* kKey = "secret-key-7f3a";

QuicRelayOptions relay_options(orlo_test::TestCertificate cert = orlo_test::test_ca().localhost) {
    QuicRelayOptions options;
    options.cert = cert.cert;
    options.key = cert.key;
    return options;
}

/// quic_client::subscribe running as a task, with fresh channels and a fresh shutdown signal.
struct Client {
    Client(const asio::any_io_executor& ex, std::string url, std::optional<std::string> key = std::string(kKey),
           bool luld = false, bool l1 = false, bool shut_down_first = false,
           std::shared_ptr<tarnwick::FeedHealth> health_record = nullptr)
        : health(std::move(health_record)) {
        auto channels = tarnwick::make_feed_channels();
        rx = std::move(channels.receivers);
        auto [tx, watch] = rt::make_watch(false);
        shutdown = std::move(tx);
        if (shut_down_first) shutdown.send(true);
        depth_active = std::make_shared<std::atomic<bool>>(false);
        task = rt::Task::spawn(
            ex, tarnwick::quic_client::subscribe("AAPL", std::move(url), std::move(key), std::move(watch), depth_active,
                                                 std::move(channels.senders), luld, l1, health));
    }
    /// Raises the shutdown signal; true when the task has ended within `limit`.
    asio::awaitable<bool> stop(std::chrono::milliseconds limit = 1s) {
        shutdown.send(true);
        co_return co_await eventually([this] { return task.finished(); }, limit);
    }

    tarnwick::FeedReceivers rx;
    rt::ShutdownSender shutdown;
    std::shared_ptr<std::atomic<bool>> depth_active;
    std::shared_ptr<tarnwick::FeedHealth> health;
    rt::Task task;
};

class QuicClient : public orlo_test::CapturedLogTest {
protected:
    QuicClient() : CapturedLogTest(kTarget, kKey) {}
};

TEST_F(QuicClient, ControlLinesReachTheRelayExactlyAsWritten) {
    struct Case {
        const char* what;
        std::optional<std::string> key;
        bool luld, l1;
        std::string expected_bytes;
        std::string subscribed_line;
    };
    const std::vector<Case> cases = {
        {"key, Level II", std::string(kKey), false, false,
         std::string("{\"action\":\"auth\",\"api_key\":\"") + kKey +
             "\"}\n{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n",
         "L2 QUIC: authenticated and subscribed to AAPL"},
        {"no key, LULD", std::nullopt, true, false,
         "{\"action\":\"auth\",\"api_key\":\"\"}\n{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n"
         "{\"action\":\"subscribe_luld\",\"symbol\":\"AAPL\"}\n",
         "L2 QUIC: authenticated and subscribed to AAPL (with LULD)"},
        {"escaped key, Level I", std::string("k\"y\\"), false, true,
         "{\"action\":\"auth\",\"api_key\":\"k\\\"y\\\\\"}\n{\"action\":\"subscribe_l1\",\"symbol\":\"AAPL\"}\n",
         "L1 QUIC: authenticated and subscribed to AAPL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cap.clear();
        QuicRelay relay(ctx.get_executor(), relay_options());
        run_until_complete(ctx, [&]() -> asio::awaitable<void> {
            Client client(co_await asio::this_coro::executor, relay.url(), c.key, c.luld, c.l1);
            CO_ASSERT_TRUE(co_await eventually([&] {
                return relay.connections() == 1 && relay.control_bytes(0).size() >= c.expected_bytes.size() &&
                       client.depth_active->load();
            }));
            co_await rt::sleep_for(50ms);  // nothing more may follow
            EXPECT_EQ(relay.control_bytes(0), c.expected_bytes);
            if (!c.key) {
                EXPECT_EQ(relay.lines(0).at(0).size() + 1, 31u) << "the fixed auth line without a key";
            }
            EXPECT_EQ(exact(level_enum::info, "L2 QUIC: connected to " + relay.url().substr(7)), 1u);
            EXPECT_EQ(exact(level_enum::info, c.subscribed_line), 1u);

            CO_ASSERT_TRUE(co_await client.stop());
            EXPECT_EQ(exact(level_enum::info, "L2 QUIC: shutdown signal for AAPL"), 1u);
            EXPECT_EQ(exact(level_enum::info, "L2 QUIC: clean disconnect for AAPL"), 1u);
            EXPECT_EQ(count(level_enum::info, "reconnecting"), 0u);
            EXPECT_FALSE(client.depth_active->load());
            CO_ASSERT_TRUE(co_await eventually([&] { return !relay.closes().empty(); }));
            EXPECT_TRUE(relay.closes()[0].by_peer);
            EXPECT_TRUE(relay.closes()[0].application);
            EXPECT_EQ(relay.closes()[0].code, 0u);
            EXPECT_EQ(relay.closes()[0].reason, "");
        }());
    }
}

TEST_F(QuicClient, RefusedAuthIsAnErrorAndTheClientReconnectsAfterThreeSeconds) {
    auto options = relay_options();
    options.auth_reply = "{\"status\":\"error\",\"message\":\"invalid key\"}\n";
    QuicRelay relay(ctx.get_executor(), options);
    run_until_complete(
        ctx,
        [&]() -> asio::awaitable<void> {
            Client client(co_await asio::this_coro::executor, relay.url());
            CO_ASSERT_TRUE(co_await eventually([&] { return count(level_enum::info, "reconnecting in 3s") == 1; }));
            const auto first = std::chrono::steady_clock::now();
            EXPECT_EQ(exact(level_enum::warn,
                            "L2 QUIC connection error for AAPL: QUIC auth failed: "
                            "{\"status\":\"error\",\"message\":\"invalid key\"}"),
                      1u);
            EXPECT_EQ(exact(level_enum::info, "L2 QUIC disconnected for AAPL, reconnecting in 3s..."), 1u);
            EXPECT_EQ(relay.subscriptions(), 0u) << "no subscribe line after a refused auth";
            EXPECT_FALSE(client.depth_active->load());

            CO_ASSERT_TRUE(co_await eventually([&] { return relay.connections() == 2; }, 6s));
            const auto waited = std::chrono::steady_clock::now() - first;
            EXPECT_GE(waited, 2900ms);
            EXPECT_LE(waited, 4500ms);
            CO_ASSERT_TRUE(co_await client.stop());
        }(),
        20s);
}

TEST_F(QuicClient, EnvelopesFromDatagramsAndStreamsReachTheirChannels) {
    QuicRelay relay(ctx.get_executor(), relay_options());
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Client client(co_await asio::this_coro::executor, relay.url(), std::string(kKey), true);
        CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));

        relay.send_datagram(envelopes::depth(1, "bid", 187.5, 300, 2, 0, "NSDQ"));
        auto depth = co_await client.rx.depth.receive();
        CO_ASSERT_TRUE(depth.has_value());
        EXPECT_EQ(depth->exchange, "NSDQ");
        EXPECT_EQ(depth->price, 187.5);
        EXPECT_EQ(depth->size, 300);
        EXPECT_EQ(depth->position, 2);
        EXPECT_EQ(depth->side, 0);
        EXPECT_EQ(depth->operation, 0);

        relay.send_stream_message(envelopes::trade(2, "09:30:01", 187.25, 50, "ARCA"));
        auto trade = co_await client.rx.trades.receive();
        CO_ASSERT_TRUE(trade.has_value());
        EXPECT_EQ(trade->time, "09:30:01");
        EXPECT_EQ(trade->exchange, "ARCA");
        EXPECT_EQ(trade->price, 187.25);
        EXPECT_EQ(trade->size, 50);

        relay.send_datagram(envelopes::luld(3, 190.0, 180.0));
        auto band = co_await client.rx.luld.receive();
        CO_ASSERT_TRUE(band.has_value());
        EXPECT_EQ(band->limit_up, 190.0);
        EXPECT_EQ(band->limit_down, 180.0);

        relay.send_stream_message(envelopes::depth_status(4, "Depth feed halted"));
        auto status = co_await client.rx.depth_status.receive();
        CO_ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, "Depth feed halted");

        // Two messages in one stream: only the first counts.
        relay.send_stream(envelopes::length_prefixed(envelopes::depth(5, "ask", 1.0, 1, 0, 0, "A")) +
                          envelopes::length_prefixed(envelopes::depth(6, "ask", 2.0, 1, 0, 0, "B")));
        depth = co_await client.rx.depth.receive();
        CO_ASSERT_TRUE(depth.has_value());
        EXPECT_EQ(depth->price, 1.0);
        EXPECT_EQ(depth->side, 1);

        // Undecodable payloads and a stream that ends inside its message are dropped, nothing else.
        relay.send_datagram("\xc1 not msgpack");
        relay.send_stream_message("\x93\x01");
        relay.send_stream(envelopes::length_prefix(100) + "short", true);
        CO_ASSERT_TRUE(co_await eventually([&] {
            return count(level_enum::debug, "Failed to decode QUIC datagram: ") == 1 &&
                   count(level_enum::debug, "Failed to decode QUIC stream payload: ") == 1;
        }));

        // A shutdown value that changes but stays false changes nothing.
        client.shutdown.send(false);
        relay.send_datagram(envelopes::depth(20, "bid", 3.0, 1, 0, 1, "C"));
        depth = co_await client.rx.depth.receive();
        CO_ASSERT_TRUE(depth.has_value());
        EXPECT_EQ(depth->price, 3.0) << "the second message of the two-message stream never arrives";
        EXPECT_EQ(depth->operation, 1);
        EXPECT_EQ(exact(level_enum::warn, "L2 seq gap: 14 messages missed (last=5, got=20)"), 1u)
            << "both carriers share one sequence tracker";
        EXPECT_EQ(count(level_enum::info, "shutdown signal"), 0u);
        EXPECT_EQ(relay.connections(), 1u);
        CO_ASSERT_TRUE(co_await client.stop());
    }());
}

TEST_F(QuicClient, StreamLengthIsCheckedBeforeTheBodyIsRead) {
    QuicRelay relay(ctx.get_executor(), relay_options());
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Client client(co_await asio::this_coro::executor, relay.url());
        CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));

        // Only the prefix is sent and the stream stays open: the client must not wait for a body.
        relay.send_stream(envelopes::length_prefix(1000001), false);
        CO_ASSERT_TRUE(co_await eventually(
            [&] { return exact(level_enum::warn, "QUIC reliable stream payload too large: 1000001 bytes") == 1; }));

        // Exactly at the limit is accepted.
        relay.send_stream_message(envelopes::padded_depth(1, 1000000));
        auto depth = co_await client.rx.depth.receive();
        CO_ASSERT_TRUE(depth.has_value());
        EXPECT_EQ(depth->exchange, "PAD");
        EXPECT_EQ(relay.connections(), 1u);
        EXPECT_EQ(count(level_enum::warn, "connection error"), 0u);
        CO_ASSERT_TRUE(co_await client.stop());
    }());
}

TEST_F(QuicClient, ClosedDepthChannelEndsTheAttemptCleanlyAndShutdownEndsTheWait) {
    QuicRelay relay(ctx.get_executor(), relay_options());
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Client client(co_await asio::this_coro::executor, relay.url());
        CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));
        client.rx.depth.release();
        relay.send_datagram(envelopes::depth(1, "bid", 1.0, 1, 0, 0, "X"));
        CO_ASSERT_TRUE(co_await eventually([&] { return count(level_enum::info, "reconnecting in 3s") == 1; }));
        EXPECT_EQ(exact(level_enum::info, "L2 QUIC: clean disconnect for AAPL"), 1u);
        EXPECT_EQ(count(level_enum::warn, "connection error"), 0u);
        EXPECT_FALSE(client.depth_active->load());
        CO_ASSERT_TRUE(co_await eventually([&] { return !relay.closes().empty(); }));
        EXPECT_TRUE(relay.closes()[0].application);
        EXPECT_EQ(relay.closes()[0].code, 0u);

        // Shutdown during the 3-second wait ends the task at once, with no further attempt.
        const auto before = std::chrono::steady_clock::now();
        CO_ASSERT_TRUE(co_await client.stop(500ms));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
        EXPECT_EQ(relay.connections(), 1u);
    }());
}

TEST_F(QuicClient, ShutdownBeforeConnectDuringHandshakeAndDuringAuthEndsTheTask) {
    // Before connecting.
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Client client(co_await asio::this_coro::executor, "quic://127.0.0.1:9", std::nullopt, false, false, true);
        CO_ASSERT_TRUE(co_await eventually([&] { return client.task.finished(); }, 1s));
        EXPECT_EQ(exact(level_enum::info, "L2 QUIC task: shutdown before connect for AAPL"), 1u);
        EXPECT_EQ(count(level_enum::info, "connected"), 0u);
    }());

    // Every sender gone before the task first looks: nothing can ever say "go on".
    cap.clear();
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto [tx, watch] = rt::make_watch(false);
        tx.release();
        auto channels = tarnwick::make_feed_channels();
        auto task =
            rt::Task::spawn(co_await asio::this_coro::executor,
                            tarnwick::quic_client::subscribe(
                                "AAPL", "quic://127.0.0.1:9", std::nullopt, std::move(watch),
                                std::make_shared<std::atomic<bool>>(false), std::move(channels.senders), false, false));
        CO_ASSERT_TRUE(co_await eventually([&] { return task.finished(); }, 1s));
        EXPECT_EQ(exact(level_enum::info, "L2 QUIC task: shutdown before connect for AAPL"), 1u);
        EXPECT_EQ(count(level_enum::info, "connected"), 0u);
        EXPECT_EQ(count(level_enum::info, "reconnecting"), 0u);
    }());

    // During the handshake: a UDP port that swallows everything.
    cap.clear();
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        asio::ip::udp::socket silent(co_await asio::this_coro::executor,
                                     asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        Client client(co_await asio::this_coro::executor,
                      "quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
        co_await rt::sleep_for(200ms);
        CO_ASSERT_TRUE(co_await client.stop(300ms));
        EXPECT_EQ(exact(level_enum::info, "L2 QUIC: clean disconnect for AAPL"), 1u);
        EXPECT_EQ(count(level_enum::warn, ""), 0u);
        EXPECT_EQ(count(level_enum::info, "reconnecting"), 0u);
    }());

    // During auth: the relay never answers the auth line.
    cap.clear();
    auto options = relay_options();
    options.auth_reply.reset();
    QuicRelay relay(ctx.get_executor(), options);
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Client client(co_await asio::this_coro::executor, relay.url());
        CO_ASSERT_TRUE(co_await eventually([&] { return relay.connections() == 1 && !relay.lines(0).empty(); }));
        CO_ASSERT_TRUE(co_await client.stop(300ms));
        EXPECT_EQ(exact(level_enum::info, "L2 QUIC: clean disconnect for AAPL"), 1u);
        EXPECT_EQ(relay.subscriptions(), 0u);
        EXPECT_EQ(count(level_enum::info, "reconnecting"), 0u);
    }());
}

TEST_F(QuicClient, CertificateFailuresAreConnectionErrorsAndAreRetried) {
    struct Case {
        const char* what;
        orlo_test::TestCertificate cert;
        bool wait_for_retry;
    };
    const auto& ca = orlo_test::test_ca();
    const std::vector<Case> cases = {{"certificate for another host", ca.other_host, false},
                                     {"certificate from an unknown CA", ca.unknown_issuer, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cap.clear();
        QuicRelay relay(ctx.get_executor(), relay_options(c.cert));
        run_until_complete(
            ctx,
            [&]() -> asio::awaitable<void> {
                Client client(co_await asio::this_coro::executor, relay.url());
                const std::string prefix =
                    "L2 QUIC connection error for AAPL: TLS handshake failed: certificate verification failed: ";
                CO_ASSERT_TRUE(co_await eventually([&] { return count(level_enum::warn, prefix) == 1; }));
                CO_ASSERT_TRUE(co_await eventually([&] { return count(level_enum::info, "reconnecting in 3s") == 1; }));
                EXPECT_EQ(relay.connections(), 0u) << "the handshake never completes";
                EXPECT_EQ(count(level_enum::info, "L2 QUIC: connected to"), 0u);
                if (c.wait_for_retry) {
                    CO_ASSERT_TRUE(co_await eventually([&] { return count(level_enum::warn, prefix) == 2; }, 5s));
                }
                CO_ASSERT_TRUE(co_await client.stop());
            }(),
            20s);
    }
}

TEST_F(QuicClient, ARelayThatClosesOrGoesAwayLeadsToTheReconnectLine) {
    struct Case {
        const char* what;
        std::chrono::milliseconds idle;
        bool close;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"relay closes", 30000ms, true, "QUIC datagram read error: closed by peer: maintenance (code 1)"},
        {"relay vanishes", 300ms, false, "QUIC datagram read error: timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cap.clear();
        auto options = relay_options();
        options.idle_timeout = c.idle;
        QuicRelay relay(ctx.get_executor(), options);
        run_until_complete(ctx, [&]() -> asio::awaitable<void> {
            Client client(co_await asio::this_coro::executor, relay.url());
            CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));
            if (c.close) {
                relay.close(1, "maintenance");
            } else {
                relay.go_away();
            }
            CO_ASSERT_TRUE(co_await eventually([&] { return count(level_enum::info, "reconnecting in 3s") == 1; }));
            EXPECT_EQ(exact(level_enum::err, c.error), 1u);
            EXPECT_EQ(exact(level_enum::warn, "L2 QUIC connection error for AAPL: " + c.error), 1u);
            EXPECT_FALSE(client.depth_active->load());
            CO_ASSERT_TRUE(co_await client.stop());
        }());
    }
}

TEST_F(QuicClient, AuthReplyLinesAreBoundedAndMustBeUtf8) {
    struct Case {
        const char* what;
        std::string reply;
        std::string error;  // empty: accepted
    };
    const std::string ok_4096 = "{\"status\":\"ok\"}" + std::string(4096 - 15, ' ');
    const std::vector<Case> cases = {
        {"4096 bytes and a line feed", ok_4096 + "\n", ""},
        {"ok anywhere in the line", "welcome, \"ok\" then more\n", ""},
        {"4097 bytes without a line feed", std::string(4097, 'x'), "Response too large"},
        {"ok without quotes", "OK ok\n", "QUIC auth failed: OK ok"},
        {"empty line", "\n", "QUIC auth failed: "},
        {"not UTF-8", "\"ok\"\xff\n", "invalid utf-8 sequence of 1 bytes from index 4"},
        {"cut inside a character", "\"ok\" \xe2\x82\n", "incomplete utf-8 byte sequence from index 5"},
        {"bad third byte", "\"ok\" \xe2\x82(\n", "invalid utf-8 sequence of 2 bytes from index 5"},
        {"bad fourth byte", "\"ok\" \xf0\x9f\x98(\n", "invalid utf-8 sequence of 3 bytes from index 5"},
        {"surrogate", "\"ok\" \xed\xa0\x80\n", "invalid utf-8 sequence of 1 bytes from index 5"},
        {"refusal that echoes the key", std::string("{\"error\":\"unknown key ") + kKey + "\"}\n",
         "QUIC auth failed: {\"error\":\"unknown key ***\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cap.clear();
        auto options = relay_options();
        options.auth_reply = c.reply;
        QuicRelay relay(ctx.get_executor(), options);
        run_until_complete(ctx, [&]() -> asio::awaitable<void> {
            Client client(co_await asio::this_coro::executor, relay.url());
            if (c.error.empty()) {
                CO_ASSERT_TRUE(co_await eventually([&] { return relay.subscriptions() == 1; }));
            } else {
                CO_ASSERT_TRUE(co_await eventually([&] { return count(level_enum::warn, "connection error") == 1; }));
                EXPECT_EQ(exact(level_enum::warn, "L2 QUIC connection error for AAPL: " + c.error), 1u);
                EXPECT_EQ(relay.subscriptions(), 0u);
            }
            CO_ASSERT_TRUE(co_await client.stop());
        }());
    }
}

TEST_F(QuicClient, UrlErrorsAreConnectionErrors) {
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Client client(co_await asio::this_coro::executor, "QUIC://127.0.0.1:4433");
        CO_ASSERT_TRUE(co_await eventually([&] { return count(level_enum::info, "reconnecting in 3s") == 1; }));
        EXPECT_EQ(exact(level_enum::warn, "L2 QUIC connection error for AAPL: QUIC URL must start with quic://"), 1u);
        CO_ASSERT_TRUE(co_await client.stop());
    }());
}

TEST_F(QuicClient, StreamMessagesKeepFlowingPastTheStreamLimit) {
    QuicRelay relay(ctx.get_executor(), relay_options());
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Client client(co_await asio::this_coro::executor, relay.url());
        CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));
        // Far more one-message streams than the 100 the client lets the relay open at once: the
        // limit must be raised again as streams are consumed.
        constexpr int kMessages = 350;
        int sent = 0, received = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (received < kMessages && std::chrono::steady_clock::now() < deadline) {
            while (sent < kMessages && relay.send_stream_message(envelopes::depth(static_cast<std::uint64_t>(sent + 1),
                                                                                  "bid", 1.0 + sent, 1, 0, 0, "S"))) {
                ++sent;
            }
            while (auto d = client.rx.depth.try_receive()) {
                EXPECT_EQ(d->price, 1.0 + received);
                ++received;
            }
            co_await rt::sleep_for(2ms);
        }
        EXPECT_EQ(received, kMessages);
        EXPECT_EQ(count(level_enum::warn, "seq gap"), 0u);
        CO_ASSERT_TRUE(co_await client.stop());
    }());
}

/// Sends `count` datagrams, each made by `next()`, on connection `index` of `relay` in slices its
/// queue takes whole, each slice once the last has left. False when one is not taken or a slice
/// does not leave.
template <class Next>
asio::awaitable<bool> send_datagrams_in_slices(QuicRelay& relay, std::size_t index, std::size_t count, Next next) {
    constexpr std::size_t kSlice = 200;
    const auto stats = relay.datagram_stats_on(index);
    if (!stats) co_return false;
    const std::uint64_t before = stats->sent;
    for (std::size_t i = 1; i <= count; ++i) {
        if (!relay.send_datagram_on(index, next())) co_return false;
        if (i % kSlice == 0 || i == count) {
            const bool left = co_await eventually([&] {
                const auto now = relay.datagram_stats_on(index);
                return now && now->queued == 0 && now->sent == before + i;
            });
            if (!left) co_return false;
        }
    }
    co_return true;
}

/// One connect_and_run attempt with a small per-connection stream allowance; ends on shutdown.
asio::awaitable<void> run_attempt(std::string url, std::uint64_t streams_per_connection, tarnwick::FeedSenders& senders,
                                  rt::ShutdownReceiver& shutdown, std::optional<tarnwick::Result<void>>& result) {
    std::atomic<bool> active{false};
    result = co_await tarnwick::quic_client::connect_and_run("AAPL", url, std::string(kKey), shutdown, active, senders,
                                                             false, false, streams_per_connection);
}

TEST_F(QuicClient, StreamMessagesMoveToAFreshConnectionInOrderAndWithoutLoss) {
    // Every connection takes a bounded number of relay streams (the QUIC library keeps state for
    // each until the connection ends); past that the client subscribes on a new connection and
    // moves to it once the old one has nothing queued.
    QuicRelay relay(ctx.get_executor(), relay_options());
    auto channels = tarnwick::make_feed_channels();
    auto [stop, shutdown] = rt::make_watch(false);
    std::optional<tarnwick::Result<void>> result;
    constexpr std::uint64_t kPerConnection = 120;
    constexpr std::uint64_t kFirstGrant = 100;  // streams a connection grants the relay at the start
    constexpr int kMessages = 370;
    std::vector<int> per_connection;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto task = rt::Task::spawn(ex, run_attempt(relay.url(), kPerConnection, channels.senders, shutdown, result));
        CO_ASSERT_TRUE(co_await eventually([&] { return relay.subscriptions() == 1; }));
        int sent = 0, received = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (received < kMessages && std::chrono::steady_clock::now() < deadline) {
            while (sent < kMessages && relay.send_stream_message(envelopes::depth(static_cast<std::uint64_t>(sent + 1),
                                                                                  "bid", 1.0 + sent, 1, 0, 0, "S"))) {
                per_connection.resize(relay.connections());
                ++per_connection.back();
                ++sent;
            }
            while (auto d = channels.receivers.depth.try_receive()) {
                EXPECT_EQ(d->price, 1.0 + received) << "in order, none lost, none twice";
                ++received;
            }
            co_await rt::sleep_for(2ms);
        }
        EXPECT_EQ(received, kMessages);
        // A replacement the client has started by now is subscribed before the stop.
        const bool settled = co_await eventually(
            [&] { return relay.subscriptions() == count(level_enum::info, "opening a new one") + 1; });
        EXPECT_TRUE(settled) << "every replacement started gets subscribed";
        stop.send(true);
        CO_ASSERT_TRUE(co_await eventually([&] { return task.finished(); }));
    }());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value()) << "a clean end, no error";
    EXPECT_EQ(count(level_enum::warn, "seq gap"), 0u);
    // How many messages each connection carries depends on when the relay sees the replacement
    // (it sends on its newest connection), not on the client alone. What the client decides: no
    // connection takes more than its allowance, and it moves only once the relay has been granted
    // every stream of the current one (the first grant, then one more per message handled).
    EXPECT_GE(per_connection.size(), 4u) << "370 messages at 120 per connection at most";
    for (int n : per_connection) EXPECT_LE(n, static_cast<int>(kPerConnection));
    for (std::size_t i = 0; i + 1 < per_connection.size(); ++i) {
        EXPECT_GE(per_connection[i], static_cast<int>(kPerConnection - kFirstGrant)) << "connection " << i;
    }
    EXPECT_EQ(relay.subscriptions(), relay.connections()) << "every connection subscribed";
    // The client moved onto every connection that carried messages. One opened at the very end,
    // with nothing sent on it, it moves onto only if the relay had used up the old one.
    const std::size_t moves = count(level_enum::info, "L2 QUIC: moved to a new connection");
    EXPECT_GE(moves, per_connection.size() - 1);
    EXPECT_LE(moves, relay.connections() - 1);
    std::size_t client_closes = 0;
    for (const auto& close : relay.closes()) client_closes += close.by_peer && close.application && close.code == 0;
    EXPECT_EQ(client_closes, relay.connections()) << "each replaced connection, then the last ones at shutdown";
}

TEST_F(QuicClient, AClientThatFallsBehindHandlesWhatTheOldConnectionQueuedBeforeMoving) {
    // The client stops on a full depth channel while the relay fills the current connection's
    // last stream allowance; the replacement connection gets ready meanwhile. Once the channel
    // has room again, everything queued on the old connection comes first, then the new one's.
    QuicRelay relay(ctx.get_executor(), relay_options());
    auto channels = tarnwick::make_feed_channels();
    auto [stop, shutdown] = rt::make_watch(false);
    std::optional<tarnwick::Result<void>> result;
    constexpr std::uint64_t kPerConnection = 120;
    constexpr int kMessages = 1150;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto task = rt::Task::spawn(ex, run_attempt(relay.url(), kPerConnection, channels.senders, shutdown, result));
        CO_ASSERT_TRUE(co_await eventually([&] { return relay.subscriptions() == 1; }));
        int sent = 0, received = 0;
        auto send_allowed = [&] {
            while (sent < kMessages && relay.send_stream_message(envelopes::depth(static_cast<std::uint64_t>(sent + 1),
                                                                                  "bid", 1.0 + sent, 1, 0, 0, "S"))) {
                ++sent;
            }
        };
        // Nothing is read until the relay can send no more: the channel (1000) fills up first. A
        // pause in the relay's progress only counts once the channel is full; before that it is
        // the machine being slow, not the client being held up.
        auto last_progress = std::chrono::steady_clock::now();
        const auto fill_deadline = last_progress + 20s;
        while ((sent <= 1000 || std::chrono::steady_clock::now() - last_progress < 300ms) &&
               std::chrono::steady_clock::now() < fill_deadline) {
            const int before = sent;
            send_allowed();
            if (sent != before) last_progress = std::chrono::steady_clock::now();
            co_await rt::sleep_for(2ms);
        }
        EXPECT_GT(sent, 1000) << "the client was held up with streams queued";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (received < kMessages && std::chrono::steady_clock::now() < deadline) {
            send_allowed();
            while (auto d = channels.receivers.depth.try_receive()) {
                EXPECT_EQ(d->price, 1.0 + received) << "in order, none lost, none twice";
                ++received;
            }
            co_await rt::sleep_for(2ms);
        }
        EXPECT_EQ(received, kMessages);
        stop.send(true);
        CO_ASSERT_TRUE(co_await eventually([&] { return task.finished(); }));
    }());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(count(level_enum::warn, "seq gap"), 0u);
    EXPECT_GE(relay.connections(), 10u);
}

TEST_F(QuicClient, DatagramsStillQueuedOnTheOldConnectionAreHandedOnBeforeTheMove) {
    // The client has granted the old connection's last stream and the relay goes on there with
    // datagrams, more than the depth channel and the reorder step hold, while nothing is read:
    // part of them stay queued in the old connection. The replacement gets ready meanwhile and
    // the relay carries on over it, numbering from elsewhere (how a relay numbers a new
    // subscription is its own affair). Once the channel is read again every datagram of the old
    // connection comes first, none lost, then the new one's, and the jump is no gap.
    QuicRelay relay(ctx.get_executor(), relay_options());
    auto channels = tarnwick::make_feed_channels();
    auto [stop, shutdown] = rt::make_watch(false);
    std::optional<tarnwick::Result<void>> result;
    constexpr std::uint64_t kPerConnection = 101;  // the first grant (100), then one more: the last
    constexpr std::size_t kChannel = 1000;         // the depth channel's capacity (make_feed_channels)
    constexpr std::uint64_t kOldDatagrams = kChannel + 700;
    constexpr std::uint64_t kNewDatagrams = 50;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto task = rt::Task::spawn(ex, run_attempt(relay.url(), kPerConnection, channels.senders, shutdown, result));
        CO_ASSERT_TRUE(co_await eventually([&] { return relay.subscriptions() == 1; }));
        std::uint64_t seq = 0;       // also the price: the order the client must keep
        std::uint64_t numbered = 0;  // what the relay puts in "seq"
        auto depth = [&] {
            ++seq;
            ++numbered;
            return envelopes::depth(numbered, "bid", static_cast<double>(seq), 1, 0, 0, "S");
        };

        // The one stream past the first grant: handing it on grants the relay the last stream of
        // the connection, and the replacement is opened in the background.
        CO_ASSERT_TRUE(relay.send_stream_message(depth()));
        auto first = co_await channels.receivers.depth.receive();
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->price, 1.0);

        CO_ASSERT_TRUE(co_await send_datagrams_in_slices(relay, 0, kOldDatagrams, depth));
        CO_ASSERT_TRUE(co_await eventually([&] { return channels.receivers.depth.size() == kChannel; }));
        CO_ASSERT_TRUE(co_await eventually([&] { return relay.subscriptions() == 2; }));
        numbered += 5000;
        CO_ASSERT_TRUE(co_await send_datagrams_in_slices(relay, 1, kNewDatagrams, depth));
        // Time for the client's socket readers to take in what the relay sent on both.
        co_await rt::sleep_for(200ms);

        std::uint64_t received = 1;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (received < seq && std::chrono::steady_clock::now() < deadline) {
            while (auto d = channels.receivers.depth.try_receive()) {
                ++received;
                EXPECT_EQ(d->price, static_cast<double>(received)) << "in order, none lost, none twice";
            }
            co_await rt::sleep_for(2ms);
        }
        EXPECT_EQ(received, seq);
        stop.send(true);
        CO_ASSERT_TRUE(co_await eventually([&] { return task.finished(); }));
    }());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(count(level_enum::warn, "seq gap"), 0u);
    EXPECT_EQ(count(level_enum::info, "L2 QUIC: moved to a new connection"), 1u);
}

// ---- order across the two carriers -----------------------------------------------------------

TEST_F(QuicClient, DatagramsAndAStreamSentInOneFlightAreHandledInSeqOrder) {
    // A position's insert, update and delete go out as datagrams and, in the same flight, a new
    // insert at that position on a stream. In seq order the new row stays; the stream message
    // taken ahead of the datagrams would be deleted by the older delete.
    QuicRelay relay(ctx.get_executor(), relay_options());
    auto health = std::make_shared<tarnwick::FeedHealth>();
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Client client(co_await asio::this_coro::executor, relay.url(), std::string(kKey), false, false, false, health);
        CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));
        auto book = tarnwick::book::make("AAPL");
        std::uint64_t seq = 0;
        for (int round = 0; round < 50; ++round) {
            SCOPED_TRACE(round);
            const double price = 100.0 + round;
            relay.send_datagram(envelopes::depth(++seq, "bid", price, 100, 0, 0, "DGRM"));
            relay.send_datagram(envelopes::depth(++seq, "bid", price, 200, 0, 1, "DGRM"));
            relay.send_datagram(envelopes::depth(++seq, "bid", price, 0, 0, 2, "DGRM"));
            relay.send_stream_message(envelopes::depth(++seq, "bid", price + 0.5, 300, 0, 0, "STRM"));
            for (int i = 0; i < 4; ++i) {
                auto update = co_await client.rx.depth.receive();
                CO_ASSERT_TRUE(update.has_value());
                tarnwick::book::apply(book, std::move(*update));
            }
            CO_ASSERT_EQ(book.bids.size(), 1u);
            const auto& row = book.bids.at(0);
            EXPECT_EQ(row.exchange, "STRM");
            EXPECT_EQ(row.price, price + 0.5);
            EXPECT_EQ(row.size, 300);
        }
        EXPECT_EQ(count(level_enum::warn, "seq gap"), 0u);
        EXPECT_EQ(health->messages.load(), 200u);
        EXPECT_EQ(health->gaps.load(), 0u);
        CO_ASSERT_TRUE(co_await client.stop());
    }());
}

TEST_F(QuicClient, AStreamMessageOlderThanTheDatagramsFillingTheReorderStepIsHandledFirst) {
    // A full depth channel holds the client back while the relay sends a stream message and,
    // right behind it in seq, more datagrams than the reorder step holds. Once the channel is
    // read again the client finds all of them waiting at once, the datagrams alone enough to
    // fill the step: the stream message must still be handled before them. The datagram right
    // behind it deletes the row it inserts, so handled late its row outlives the delete.
    QuicRelay relay(ctx.get_executor(), relay_options());
    auto health = std::make_shared<tarnwick::FeedHealth>();
    run_until_complete(
        ctx,
        [&]() -> asio::awaitable<void> {
            Client client(co_await asio::this_coro::executor, relay.url(), std::string(kKey), false, false, false,
                          health);
            CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));
            constexpr std::size_t kChannel = 1000;  // the depth channel's capacity (make_feed_channels)
            constexpr std::size_t kBehind = 600;    // datagrams after the stream message: over twice the step
            constexpr int kRounds = 4;

            std::vector<tarnwick::DepthUpdate> in_order;
            auto book = tarnwick::book::make("AAPL");
            auto expected = tarnwick::book::make("AAPL");
            // The updates of in_order from `from` up to `to` as datagrams, numbered by their place.
            auto send_datagrams = [&](std::size_t from, std::size_t to) -> asio::awaitable<bool> {
                std::size_t i = from;
                co_return co_await send_datagrams_in_slices(relay, relay.connections() - 1, to - from, [&] {
                    const auto& u = in_order[i];
                    ++i;
                    return envelopes::depth(i, "bid", u.price, u.size, u.position, u.operation, u.exchange);
                });
            };
            for (int round = 0; round < kRounds; ++round) {
                SCOPED_TRACE(round);
                // The channel's worth and one more, which the client then waits to hand on: rows
                // at positions of their own, never touched by what follows.
                const std::size_t first = in_order.size();
                for (std::size_t i = 0; i <= kChannel; ++i)
                    in_order.push_back({"FILL", 10.0 + static_cast<double>(i % 7), static_cast<int>(i + 1),
                                        static_cast<int>(100 + i % 7), 0, 0});
                CO_ASSERT_TRUE(co_await send_datagrams(first, in_order.size()));
                CO_ASSERT_TRUE(co_await eventually([&] { return client.rx.depth.size() == kChannel; }));

                // The stream message inserts a row; the next datagram deletes it, the rest
                // insert rows of their own.
                const std::size_t stream_at = in_order.size();
                const double price = 50.0 + round;
                in_order.push_back({"STRM", price, 300, 0, 0, 0});
                in_order.push_back({"DGRM", price, 0, 0, 0, 2});
                for (std::size_t i = 1; i < kBehind; ++i)
                    in_order.push_back({"DGRM", price - 0.01 * static_cast<double>(i), static_cast<int>(i),
                                        static_cast<int>(1 + i % 50), 0, 0});
                const auto& s = in_order[stream_at];
                CO_ASSERT_TRUE(relay.send_stream_message(
                    envelopes::depth(stream_at + 1, "bid", s.price, s.size, s.position, s.operation, s.exchange)));
                CO_ASSERT_TRUE(co_await send_datagrams(stream_at + 1, in_order.size()));
                // Time for the client's socket reader to take in what the relay has sent (the
                // client itself stays held back). Less only weakens the check: what has not
                // arrived when the channel is read cannot overtake anything.
                co_await rt::sleep_for(200ms);

                for (std::size_t i = first; i < in_order.size(); ++i) {
                    auto update = co_await client.rx.depth.receive();
                    CO_ASSERT_TRUE(update.has_value());
                    tarnwick::book::apply(book, std::move(*update));
                    tarnwick::book::apply(expected, in_order[i]);
                }
                EXPECT_FALSE(book.bids.contains(0)) << "the stream message's row outlived its delete";
                CO_ASSERT_EQ(book.bids.size(), expected.bids.size());
                for (const auto& [position, row] : expected.bids) {
                    SCOPED_TRACE(position);
                    CO_ASSERT_TRUE(book.bids.contains(position));
                    EXPECT_EQ(book.bids.at(position).exchange, row.exchange);
                    EXPECT_EQ(book.bids.at(position).price, row.price);
                    EXPECT_EQ(book.bids.at(position).size, row.size);
                }
            }
            EXPECT_EQ(count(level_enum::warn, "seq gap"), 0u);
            EXPECT_EQ(health->gaps.load(), 0u);
            EXPECT_EQ(health->messages.load(), in_order.size());
            CO_ASSERT_TRUE(co_await client.stop());
        }(),
        60s);
}

TEST_F(QuicClient, DatagramsSpreadOverSeveralPacketsAheadOfAStreamFromARelayOnItsOwnThread) {
    // As above, with the relay on a thread of its own and datagrams of about 1 KB, so that one
    // flight is several packets: the stream message travels in the first of them and the older
    // datagrams reach the socket a little later.
    asio::io_context relay_ctx;
    auto work = asio::make_work_guard(relay_ctx);
    QuicRelay relay(relay_ctx.get_executor(), relay_options());
    const std::string url = relay.url();
    std::thread relay_thread([&] { relay_ctx.run(); });
    struct StopRelay {
        asio::io_context& ctx;
        std::thread& thread;
        ~StopRelay() {
            ctx.stop();
            thread.join();
        }
    } stop_relay{relay_ctx, relay_thread};
    const std::string padding(900, 'x');
    run_until_complete(
        ctx,
        [&]() -> asio::awaitable<void> {
            Client client(co_await asio::this_coro::executor, url);
            CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));
            auto book = tarnwick::book::make("AAPL");
            std::uint64_t seq = 0;
            for (int round = 0; round < 200; ++round) {
                SCOPED_TRACE(round);
                const double price = 100.0 + round;
                const std::uint64_t first = seq + 1;
                seq += 4;
                asio::post(relay_ctx, [&relay, first, price, padding] {
                    relay.send_datagram(envelopes::depth(first, "bid", price, 100, 0, 0, "D" + padding));
                    relay.send_datagram(envelopes::depth(first + 1, "bid", price, 200, 0, 1, "D" + padding));
                    relay.send_datagram(envelopes::depth(first + 2, "bid", price, 0, 0, 2, "D" + padding));
                    relay.send_stream_message(envelopes::depth(first + 3, "bid", price + 0.5, 300, 0, 0, "STRM"));
                });
                for (int i = 0; i < 4; ++i) {
                    auto update = co_await client.rx.depth.receive();
                    CO_ASSERT_TRUE(update.has_value());
                    tarnwick::book::apply(book, std::move(*update));
                }
                CO_ASSERT_EQ(book.bids.size(), 1u);
                EXPECT_EQ(book.bids.at(0).exchange, "STRM");
            }
            EXPECT_EQ(count(level_enum::warn, "seq gap"), 0u);
            CO_ASSERT_TRUE(co_await client.stop());
        }(),
        60s);
}

TEST_F(QuicClient, AShuffledFlightOnBothCarriersReadInOneGoBuildsTheInOrderBook) {
    // The relay writes a whole flight at once, in shuffled seq order, part as datagrams (several
    // to a packet) and part as streams, so the client finds all of its packets queued together
    // on the socket. Handled in seq order the book is the one the updates build in order; any
    // message handled out of turn (an update before its insert, a delete before its update)
    // leaves a different book.
    QuicRelay relay(ctx.get_executor(), relay_options());
    auto health = std::make_shared<tarnwick::FeedHealth>();
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Client client(co_await asio::this_coro::executor, relay.url(), std::string(kKey), false, false, false, health);
        CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));

        std::vector<tarnwick::DepthUpdate> in_order;
        for (int round = 0; round < 12; ++round) {
            const double price = 100.0 + round;
            const std::string maker = "M" + std::to_string(round);
            in_order.push_back({maker, price, 100, 0, 0, 0});
            in_order.push_back({maker, price, 200 + round, 0, 0, 1});
            if (round % 3 == 2) in_order.push_back({maker, price, 0, 0, 0, 2});
        }
        auto expected = tarnwick::book::make("AAPL");
        for (const auto& update : in_order) tarnwick::book::apply(expected, update);

        std::vector<std::size_t> order(in_order.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::mt19937 random(5);
        std::shuffle(order.begin(), order.end(), random);
        for (std::size_t k = 0; k < order.size(); ++k) {
            const auto i = order[k];
            const auto& u = in_order[i];
            const auto payload = envelopes::depth(i + 1, "bid", u.price, u.size, u.position, u.operation, u.exchange);
            if (k % 3 == 0)
                relay.send_stream_message(payload);
            else
                relay.send_datagram(payload);
        }

        auto book = tarnwick::book::make("AAPL");
        for (std::size_t i = 0; i < in_order.size(); ++i) {
            auto update = co_await client.rx.depth.receive();
            CO_ASSERT_TRUE(update.has_value());
            tarnwick::book::apply(book, std::move(*update));
        }
        CO_ASSERT_EQ(book.bids.size(), expected.bids.size());
        for (std::size_t row = 0; row < expected.bids.size(); ++row) {
            SCOPED_TRACE(row);
            EXPECT_EQ(book.bids.at(row).exchange, expected.bids.at(row).exchange);
            EXPECT_EQ(book.bids.at(row).price, expected.bids.at(row).price);
            EXPECT_EQ(book.bids.at(row).size, expected.bids.at(row).size);
        }
        EXPECT_EQ(count(level_enum::warn, "seq gap"), 0u);
        EXPECT_EQ(health->messages.load(), in_order.size());
        CO_ASSERT_TRUE(co_await client.stop());
    }());
}

/// A depth envelope of exactly `total` bytes, its exchange name lengthened to fit. Envelopes of
/// one size make packets of one size, which the relay sends joined (GSO) and the client's socket
/// receives joined (GRO).
std::string depth_of_size(std::size_t total, std::uint64_t seq, tarnwick::DepthUpdate& update) {
    const std::string maker = update.exchange;
    for (std::size_t extra = 0; extra < total; ++extra) {
        update.exchange = maker + std::string(extra, '.');
        auto payload =
            envelopes::depth(seq, "bid", update.price, update.size, update.position, update.operation, update.exchange);
        if (payload.size() == total) return payload;
        if (payload.size() > total) break;
    }
    throw std::logic_error("no exchange name gives that size");
}

TEST_F(QuicClient, ShuffledEnvelopesInJoinedPacketsOnBothCarriersBuildTheInOrderBook) {
    // The relay sends a shuffled flight of equal-size envelopes in one go: too large for two to
    // share a packet, so its packets are equal too and leave as joined sends, and the client's
    // socket hands several of them over in each read. Every packet of a read must reach the
    // connection whole, and the messages of both carriers must be handled in seq order: a packet
    // lost in the split leaves a gap, one handled out of turn a different book.
    QuicRelay relay(ctx.get_executor(), relay_options());
    auto health = std::make_shared<tarnwick::FeedHealth>();
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Client client(co_await asio::this_coro::executor, relay.url(), std::string(kKey), false, false, false, health);
        CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));

        // Fourteen packets of about 750 bytes fit the relay's first congestion window, so the
        // whole flight leaves in one flush and is on the client's socket before it reads: no part
        // of it depends on how soon acknowledgements come back, and the reorder hold never runs
        // out on a busy machine.
        constexpr std::size_t kEnvelopeSize = 700;
        std::vector<tarnwick::DepthUpdate> in_order;
        for (int round = 0; round < 6; ++round) {
            const double price = 100.0 + round;
            const std::string maker = "M" + std::to_string(round);
            in_order.push_back({maker, price, 100, 0, 0, 0});
            in_order.push_back({maker, price, 200 + round, 0, 0, 1});
            if (round % 3 == 2) in_order.push_back({maker, price, 0, 0, 0, 2});
        }
        std::vector<std::string> payloads;
        for (std::size_t i = 0; i < in_order.size(); ++i)
            payloads.push_back(depth_of_size(kEnvelopeSize, i + 1, in_order[i]));
        auto expected = tarnwick::book::make("AAPL");
        for (const auto& update : in_order) tarnwick::book::apply(expected, update);

        std::vector<std::size_t> order(in_order.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::mt19937 random(11);
        std::shuffle(order.begin(), order.end(), random);
        const auto joined_before = relay.server().joined_sends();
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k % 3 == 0)
                relay.send_stream_message(payloads[order[k]]);
            else
                relay.send_datagram(payloads[order[k]]);
        }

        auto book = tarnwick::book::make("AAPL");
        for (std::size_t i = 0; i < in_order.size(); ++i) {
            auto update = co_await client.rx.depth.receive();
            CO_ASSERT_TRUE(update.has_value());
            tarnwick::book::apply(book, std::move(*update));
        }
        EXPECT_GT(relay.server().joined_sends(), joined_before) << "the flight left in joined sends";
        CO_ASSERT_EQ(book.bids.size(), expected.bids.size());
        for (std::size_t row = 0; row < expected.bids.size(); ++row) {
            SCOPED_TRACE(row);
            EXPECT_EQ(book.bids.at(row).exchange, expected.bids.at(row).exchange);
            EXPECT_EQ(book.bids.at(row).price, expected.bids.at(row).price);
            EXPECT_EQ(book.bids.at(row).size, expected.bids.at(row).size);
        }
        EXPECT_EQ(count(level_enum::warn, "seq gap"), 0u);
        EXPECT_EQ(health->messages.load(), in_order.size());
        CO_ASSERT_TRUE(co_await client.stop());
    }());
}

TEST_F(QuicClient, ALostDatagramLogsItsGapOnceAndHoldsNothingBack) {
    QuicRelay relay(ctx.get_executor(), relay_options());
    auto health = std::make_shared<tarnwick::FeedHealth>();
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Client client(co_await asio::this_coro::executor, relay.url(), std::string(kKey), false, false, false, health);
        CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));
        relay.send_datagram(envelopes::depth(1, "bid", 1.0, 1, 0, 0, "A"));
        relay.send_datagram(envelopes::depth(2, "bid", 2.0, 1, 0, 0, "A"));
        // 3 is lost on the way; 4 arrives and nothing more is sent: it must not wait for 3.
        relay.send_datagram(envelopes::depth(4, "bid", 4.0, 1, 0, 0, "A"));
        for (double expected : {1.0, 2.0, 4.0}) {
            auto update = co_await client.rx.depth.receive();
            CO_ASSERT_TRUE(update.has_value());
            EXPECT_EQ(update->price, expected);
        }
        EXPECT_EQ(exact(level_enum::warn, "L2 seq gap: 1 messages missed (last=2, got=4)"), 1u);

        // Later traffic on either carrier goes straight through; the gap stays reported once.
        relay.send_stream_message(envelopes::depth(5, "bid", 5.0, 1, 0, 0, "A"));
        relay.send_datagram(envelopes::depth(6, "bid", 6.0, 1, 0, 0, "A"));
        for (double expected : {5.0, 6.0}) {
            auto update = co_await client.rx.depth.receive();
            CO_ASSERT_TRUE(update.has_value());
            EXPECT_EQ(update->price, expected);
        }
        EXPECT_EQ(count(level_enum::warn, "seq gap"), 1u);
        EXPECT_EQ(health->gaps.load(), 1u);
        EXPECT_EQ(health->missed.load(), 1u);
        EXPECT_EQ(health->messages.load(), 5u);
        EXPECT_NE(health->last_message_ns.load(), 0);
        CO_ASSERT_TRUE(co_await client.stop());
    }());
}

TEST_F(QuicClient, AFloodOfShuffledAndRepeatedSeqsNeitherStallsTheClientNorReordersWhatItHolds) {
    // Nothing is read while the relay floods both carriers with shuffled and repeated seqs: the
    // client fills its depth channel and stops taking messages, the rest waits (or is dropped)
    // in the bounded buffers. Once the channel is read again everything left comes through and
    // a message sent afterwards still arrives.
    QuicRelay relay(ctx.get_executor(), relay_options());
    run_until_complete(
        ctx,
        [&]() -> asio::awaitable<void> {
            Client client(co_await asio::this_coro::executor, relay.url());
            CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));
            std::mt19937 random(11);
            std::uniform_int_distribution<std::uint64_t> seqs(1, 1500);
            constexpr int kDatagrams = 4000;
            int streams = 0;
            for (int i = 0; i < kDatagrams; ++i) {
                const auto seq = seqs(random);
                relay.send_datagram(envelopes::depth(seq, "bid", static_cast<double>(seq), 1, 0, 1, "D"));
                if (i % 40 == 0 && relay.send_stream_message(envelopes::depth(seqs(random), "bid", 1.0, 1, 0, 1, "S")))
                    ++streams;
                if (i % 200 == 0) co_await rt::sleep_for(1ms);  // let the packets go out
            }
            co_await rt::sleep_for(300ms);
            int received = 0;
            bool done = false;
            relay.send_datagram(envelopes::depth(100000, "bid", 100000.0, 1, 0, 0, "END"));
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!done && std::chrono::steady_clock::now() < deadline) {
                while (auto update = client.rx.depth.try_receive()) {
                    ++received;
                    if (update->exchange == "END") done = true;
                }
                co_await rt::sleep_for(2ms);
            }
            EXPECT_TRUE(done) << "the client is still taking messages after the flood";
            EXPECT_LE(received, kDatagrams + streams + 1);
            EXPECT_GT(received, 1000) << "the channel's worth and what the buffers kept";
            EXPECT_EQ(relay.connections(), 1u);
            CO_ASSERT_TRUE(co_await client.stop());
        }(),
        60s);
}

}  // namespace
