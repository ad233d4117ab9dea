// Feed health and dead links over real transports: the "feed-health" event through relay
// restarts and silences, the TWS gateway's connectivity notices through the tunnel, and the
// keep-alive options on the relay and gateway sockets.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <peers/quic_envelopes.hpp>
#include <peers/quic_relay.hpp>
#include <peers/tunnel_server.hpp>
#include <peers/tws_gateway.hpp>
#include <peers/ws_relay.hpp>
#include <support/async.hpp>
#include <support/eventually.hpp>
#include <support/recording_app_handle.hpp>
#include <support/test_ca.hpp>
#include <tarnwick/config.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/rt.hpp>
#include <tarnwick/tws/ibkr.hpp>
#include <tarnwick/ws/client.hpp>

#include "app/app_state.hpp"
#include "connection/orchestration.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orlo_test::eventually;
using orlo_test::RecordingAppHandle;
using orlo_test::run_until_complete;

class FeedHealth : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
        // and not a string literal; each test gets its own fresh directory.
        char pattern[] = "/tmp/orlo-health-XXXXXX";
        // Config files and the session bus are pointed into the temporary directory, so whatever
        // the app writes stays inside it. The bus socket path does not exist, so no real session
        // bus can be reached.
        home_ = mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(), 1);
        orlo_test::trust_test_ca();
        // Every event the app emits is recorded here, and the helpers below read the "feed-health"
        // and "depth-update" events back from it.
        app_ = std::make_shared<RecordingAppHandle>();
        tarnwick_gui::AppSettings settings;
        // The WebSocket relay is the default transport. The QUIC and tunnel tests switch protocol
        // and URL on state_->settings before they connect.
        settings.remote = ws_relay_.url("/api/ws/l2");
        settings.protocol = "ws";
        settings.quic_url = "quic://127.0.0.1:9";
        settings.api_key = "k1";
        state_ = tarnwick_gui::make_app_state(25, 10, false, settings);
    }

    void TearDown() override {
        // Disconnecting first stops the feed's tasks before the directory they may write into is
        // removed; remove_all's errors are ignored so cleanup cannot fail the test.
        run_until_complete(ctx_, tarnwick_gui::disconnect_inner(state_));
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    // `from` is normally a count taken earlier with app_->count("feed-health"), so only events
    // emitted after that mark are returned; a `from` past the end yields an empty vector.
    std::vector<Json> health_events(std::size_t from = 0) const {
        std::vector<Json> out;
        const auto events = app_->events("feed-health");
        for (std::size_t i = from; i < events.size(); ++i) out.push_back(events[i].payload);
        return out;
    }

    /// True once a "feed-health" event after the first `from` satisfies `match`.
    asio::awaitable<bool> health_event(std::size_t from, std::function<bool(const Json&)> match,
                                       std::chrono::milliseconds limit = 10000ms) {
        // The lambda captures `from` and `match` by reference, which holds because they live in
        // this coroutine's frame until eventually returns.
        co_return co_await eventually(
            [&] {
                for (const auto& e : health_events(from)) {
                    if (match(e)) return true;
                }
                return false;
            },
            limit);
    }

    /// True once a "depth-update" shows `price` as the best bid.
    asio::awaitable<bool> best_bid_shown(double price) {
        co_return co_await eventually([&] {
            const auto updates = app_->events("depth-update");
            // Only the latest depth-update is checked, so a stale best bid from an earlier message
            // does not satisfy a wait for a new price.
            return !updates.empty() && updates.back().payload["best_bid"] == price;
        });
    }

    // The unique temporary directory made in SetUp, used as HOME and removed in TearDown.
    fs::path home_;
    asio::io_context ctx_;
    orlo_test::WsRelay ws_relay_;
    std::shared_ptr<RecordingAppHandle> app_;
    std::shared_ptr<tarnwick_gui::AppState> state_;
};

TEST_F(FeedHealth, AWebSocketRelayRestartedFiveTimesIsReportedReconnectingThenLive) {
    run_until_complete(
        ctx_,
        [&]() -> asio::awaitable<void> {
            CO_ASSERT_TRUE((co_await tarnwick_gui::connect_inner(app_, state_, "ABAT")).has_value());
            // Waiting for the relay's session makes sure the first envelope has a subscriber to
            // reach.
            CO_ASSERT_TRUE(co_await eventually([&] { return ws_relay_.stats().open_sessions == 1; }));
            std::uint64_t seq = 0;
            ws_relay_.send_binary(orlo_test::depth_envelope(++seq, 0, 0, "bid", 10.0, 100, "NSDQ", "ABAT"));
            CO_ASSERT_TRUE(co_await best_bid_shown(10.0));
            CO_ASSERT_TRUE(co_await health_event(0, [](const Json& e) {
                // The first live report must count exactly the one message sent and no reconnects
                // yet.
                return e["transport"] == "ws" && e["state"] == "live" && e["messages"] == 1 && e["reconnects"] == 0;
            }));

            for (int round = 1; round <= 5; ++round) {
                SCOPED_TRACE(round);
                // The mark is taken after stopping, so the check only looks at events that follow
                // this outage.
                ws_relay_.stop();
                auto mark = app_->count("feed-health");
                CO_ASSERT_TRUE(co_await health_event(mark, [](const Json& e) {
                    // A reconnecting report must carry the delay until the next attempt as an
                    // integer, and this test requires that delay to be at most 5 s.
                    return e["state"] == "reconnecting" && e["next_attempt_ms"].is_number_integer() &&
                           e["next_attempt_ms"] <= 5000;
                }));
                ws_relay_.start();
                mark = app_->count("feed-health");
                CO_ASSERT_TRUE(co_await health_event(
                    mark, [&](const Json& e) { return e["state"] == "live" && e["reconnects"] == round; }, 12000ms));
                CO_ASSERT_TRUE(co_await eventually([&] { return ws_relay_.stats().open_sessions == 1; }));
                // A new price each round (11.0, 12.0, …, 15.0) proves data flows over the new
                // session and not that an old update is still shown.
                const double price = 10.0 + round;
                ws_relay_.send_binary(orlo_test::depth_envelope(++seq, 0, 0, "bid", price, 100, "NSDQ", "ABAT"));
                CO_ASSERT_TRUE(co_await best_bid_shown(price));
            }
            for (const auto& e : health_events()) {
                // next_attempt_ms must be present in reconnecting reports and null in every other
                // state.
                EXPECT_EQ(e["next_attempt_ms"].is_null(), e["state"] != "reconnecting") << e.dump();
            }
        }(),
        120s);
}

TEST_F(FeedHealth, AQuicRelayRestartedFiveTimesIsReportedReconnectingThenLive) {
    orlo_peers::QuicRelayOptions options;
    options.cert = orlo_test::test_ca().localhost.cert;
    options.key = orlo_test::test_ca().localhost.key;
    // The client notices a vanished relay through this idle timeout, so each round's reconnecting
    // report comes within about half a second.
    options.idle_timeout = 500ms;  // a vanished relay is noticed within this
    auto relay = std::make_unique<orlo_peers::QuicRelay>(ctx_.get_executor(), options);
    // Later relays reuse the first relay's port, so the quic_url set below stays valid across
    // every restart.
    options.port = relay->local_endpoint().port();
    state_->settings.protocol = "quic";
    state_->settings.quic_url = relay->url();
    run_until_complete(
        ctx_,
        [&]() -> asio::awaitable<void> {
            CO_ASSERT_TRUE((co_await tarnwick_gui::connect_inner(app_, state_, "ABAT")).has_value());
            CO_ASSERT_TRUE(co_await eventually([&] { return relay->subscriptions() == 1; }));
            std::uint64_t seq = 0;
            relay->send_datagram(orlo_peers::envelopes::depth(++seq, "bid", 20.0, 100, 0, 0, "NSDQ"));
            CO_ASSERT_TRUE(co_await best_bid_shown(20.0));

            for (int round = 1; round <= 5; ++round) {
                SCOPED_TRACE(round);
                // go_away tells the client to leave; the old relay is then destroyed and a new one
                // built on the same port.
                relay->go_away();
                auto mark = app_->count("feed-health");
                CO_ASSERT_TRUE(co_await health_event(mark, [](const Json& e) {
                    return e["transport"] == "quic" && e["state"] == "reconnecting" &&
                           e["next_attempt_ms"].is_number_integer();
                }));
                relay.reset();
                relay = std::make_unique<orlo_peers::QuicRelay>(ctx_.get_executor(), options);
                mark = app_->count("feed-health");
                CO_ASSERT_TRUE(co_await health_event(
                    mark, [&](const Json& e) { return e["state"] == "live" && e["reconnects"] == round; }, 12000ms));
                CO_ASSERT_TRUE(co_await eventually([&] { return relay->subscriptions() == 1; }));
                const double price = 20.0 + round;
                relay->send_datagram(orlo_peers::envelopes::depth(++seq, "bid", price, 100, 0, 0, "NSDQ"));
                CO_ASSERT_TRUE(co_await best_bid_shown(price));
            }
            // Six messages in total: the first envelope plus one per round, since seq runs 1 to 6
            // across all the relays.
            CO_ASSERT_TRUE(co_await health_event(0, [](const Json& e) { return e["messages"] == 6; }));
            for (const auto& e : health_events()) {
                // seq keeps increasing across relays, so any gap would come only from how the
                // first message after a reconnect is handled.
                EXPECT_EQ(e["gaps"], 0) << "the first message after a reconnect never counts as a gap";
            }
        }(),
        120s);
}

TEST_F(FeedHealth, ASilentRelayTurnsStaleAfterTheThresholdAndTheNextMessageClearsIt) {
    // A shorter threshold than usual keeps the wait for staleness within the 6 s limit below.
    state_->feed_health_options.stale_after = 1500ms;
    run_until_complete(
        ctx_,
        [&]() -> asio::awaitable<void> {
            CO_ASSERT_TRUE((co_await tarnwick_gui::connect_inner(app_, state_, "ABAT")).has_value());
            CO_ASSERT_TRUE(co_await eventually([&] { return ws_relay_.stats().open_sessions == 1; }));
            ws_relay_.send_binary(orlo_test::depth_envelope(1, 0, 0, "bid", 10.0, 100, "NSDQ", "ABAT"));
            // Sequence 4 right after 1 leaves out 2 and 3, so one gap with two missed messages is
            // expected below. The second bid is lower, so the best bid stays at 10.0.
            ws_relay_.send_binary(orlo_test::depth_envelope(4, 1, 0, "bid", 9.9, 100, "NSDQ", "ABAT"));
            CO_ASSERT_TRUE(co_await best_bid_shown(10.0));

            // The relay keeps the connection but sends nothing.
            auto mark = app_->count("feed-health");
            CO_ASSERT_TRUE(co_await health_event(
                mark, [](const Json& e) { return e["stale"] == true; }, 6000ms));
            auto events = health_events(mark);
            // Starting below any possible age makes the first comparison always pass.
            std::int64_t previous_age = -1;
            bool first = true;  // may still count the two messages in its second
            for (const auto& e : events) {
                CO_ASSERT_TRUE(e["last_message_age_ms"].is_number_integer());
                const auto age = e["last_message_age_ms"].get<std::int64_t>();
                EXPECT_GT(age, previous_age) << "the age grows while nothing arrives";
                previous_age = age;
                // Staleness is decided by age alone: for example an age of 1400 ms must report
                // false and 1600 ms true.
                EXPECT_EQ(e["stale"].get<bool>(), age > 1500) << e.dump();
                EXPECT_EQ(e["state"], "live");
                // The first event may still count the two messages in its rate window, so only the
                // later ones must show zero messages per second.
                if (!first) {
                    EXPECT_EQ(e["messages_per_second"], 0);
                }
                first = false;
                EXPECT_EQ(e["messages"], 2);
                EXPECT_EQ(e["gaps"], 1);
                EXPECT_EQ(e["missed"], 2);
            }
            // The wait above returned only once a stale event arrived, so the last event collected
            // must be past the threshold.
            EXPECT_GT(events.back()["last_message_age_ms"].get<std::int64_t>(), 1500);

            // Sequence 5 follows 4 directly, and the first report after it must already drop the
            // stale flag and count the third message.
            ws_relay_.send_binary(orlo_test::depth_envelope(5, 0, 1, "bid", 10.0, 300, "NSDQ", "ABAT"));
            mark = app_->count("feed-health");
            CO_ASSERT_TRUE(co_await health_event(
                mark, [](const Json&) { return true; }, 3000ms));
            const auto cleared = health_events(mark).front();
            EXPECT_EQ(cleared["stale"], false) << cleared.dump();
            EXPECT_EQ(cleared["messages"], 3);
            EXPECT_LT(cleared["last_message_age_ms"].get<std::int64_t>(), 1500);
        }(),
        30s);
}

TEST_F(FeedHealth, StopsWithTheConnection) {
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE((co_await tarnwick_gui::connect_inner(app_, state_, "ABAT")).has_value());
        // At least two reports prove that the reports keep coming while connected, before the
        // check that they stop.
        CO_ASSERT_TRUE(co_await eventually([&] { return app_->count("feed-health") >= 2; }, 3000ms));
        co_await tarnwick_gui::disconnect_inner(state_);
        const auto after = app_->count("feed-health");
        // 1.5 s is long enough for a periodic report to have been emitted had the task survived
        // the disconnect.
        co_await rt::sleep_for(1500ms);
        EXPECT_EQ(app_->count("feed-health"), after) << "no event once the connection is gone";
    }());
}

// ---- the TWS path -------------------------------------------------------------------------------

/// A TWS error frame about no request (id -1), as the gateway sends its connectivity notices.
std::string gateway_notice_frame(int code, const std::string& text) {
    // Each field ends with a NUL byte, including the last, empty one.
    std::string payload;
    for (const std::string& field :
         {std::string("4"), std::string("2"), std::string("-1"), std::to_string(code), text, std::string()}) {
        payload += field;
        payload += '\0';
    }
    // The frame starts with the payload length as a 4-byte big-endian integer; for example, a
    // 300-byte payload gives the bytes 0x00 0x00 0x01 0x2C.
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                      static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
    return frame + payload;
}

TEST_F(FeedHealth, TheTunnelPathReportsTheGatewaysConnectivityNotices) {
    orlo_test::TwsGatewayScript script;
    // One depth row is enough to get a live report with at least one message before any notice is
    // pushed.
    script.depth_rows = {{0, "ARCA", 0, 1, 10.25, "100"}};
    orlo_test::TwsGateway gateway(ctx_, script);
    orlo_peers::TunnelServerOptions tunnel_options;
    tunnel_options.cert = orlo_test::test_ca().localhost.cert;
    tunnel_options.key = orlo_test::test_ca().localhost.key;
    tunnel_options.target_port = gateway.port();
    orlo_peers::TunnelServer tunnel(ctx_.get_executor(), tunnel_options);
    state_->settings.protocol = "quic-tunnel";
    state_->settings.tunnel_quic_url = tunnel.url();
    state_->settings.tunnel_ibkr_host = "ibkr-gateway:4001";
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE((co_await tarnwick_gui::connect_inner(app_, state_, "ABAT")).has_value());
        CO_ASSERT_TRUE(co_await health_event(0, [](const Json& e) {
            return e["transport"] == "quic-tunnel" && e["state"] == "live" && e["messages"].get<int>() >= 1 &&
                   e["gateway_notice"].is_null();
        }));
        // Notice 1100 must switch the report to reconnecting while leaving next_attempt_ms null,
        // since the client schedules no retry of its own.
        gateway.push_bytes(gateway_notice_frame(1100, "Connectivity between IB and Trader Workstation has been lost."));
        auto mark = app_->count("feed-health");
        CO_ASSERT_TRUE(co_await health_event(mark, [](const Json& e) {
            return e["state"] == "reconnecting" && e["gateway_notice"] == 1100 && e["next_attempt_ms"].is_null();
        }));
        // Notice 1102 must bring the state back to live and count it as one reconnect.
        gateway.push_bytes(
            gateway_notice_frame(1102, "Connectivity between IB and TWS has been restored - data maintained."));
        mark = app_->count("feed-health");
        CO_ASSERT_TRUE(co_await health_event(mark, [](const Json& e) {
            return e["state"] == "live" && e["gateway_notice"] == 1102 && e["reconnects"] == 1;
        }));
    }());
}

// ---- keep-alive ---------------------------------------------------------------------------------

struct KeepAliveOptions {
    // -1 marks a value that was never read, which the expectations below then reject.
    int enabled = -1, idle = -1, interval = -1, probes = -1;
};

/// The keep-alive settings of every TCP socket of this process connected to `port` on loopback.
std::vector<KeepAliveOptions> keepalive_of_sockets_to(std::uint16_t port) {
    std::vector<KeepAliveOptions> out;
    // Reads /proc/self/fd, which exists on Linux only. The fd of this directory listing shows up
    // too but fails the socket check.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int type = 0;
        socklen_t len = sizeof type;
        // getsockopt fails on anything that is not a socket, which drops files and pipes; datagram
        // sockets such as QUIC's are dropped by the type check.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        sockaddr_in peer{};
        len = sizeof peer;
        // Sockets that are not connected, not IPv4 or whose peer is on another port are skipped.
        // Server-side sockets of the in-process relay or gateway have the client's ephemeral port
        // as their peer, so only the client's end matches.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port) {
            continue;
        }
        KeepAliveOptions o;
        // All four options are ints, so one length serves every call; a failed read leaves that
        // field at -1.
        len = sizeof(int);
        ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &o.enabled, &len);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.idle, &len);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.interval, &len);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &o.probes, &len);
        out.push_back(o);
    }
    return out;
}

void expect_feed_keepalive(const std::vector<KeepAliveOptions>& sockets) {
    // ASSERT here returns only from this helper, so the checks below are skipped but the calling
    // test goes on.
    ASSERT_EQ(sockets.size(), 1u) << "one client socket to the peer";
    EXPECT_EQ(sockets[0].enabled, 1);
    // With a 10 s idle time, 5 s between probes and 3 probes, a dead path is declared after about
    // 10 + 3 × 5 = 25 s without a reply.
    EXPECT_EQ(sockets[0].idle, 10);
    EXPECT_EQ(sockets[0].interval, 5);
    EXPECT_EQ(sockets[0].probes, 3);
}

TEST_F(FeedHealth, TheRelayWebSocketAndTheGatewaySocketProbeADeadPath) {
    // The relay's WebSocket.
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE((co_await tarnwick_gui::connect_inner(app_, state_, "ABAT")).has_value());
        CO_ASSERT_TRUE(co_await eventually([&] { return ws_relay_.stats().open_sessions == 1; }));
        // The check runs while the session is open, and the disconnect below closes the socket
        // before the second part counts its own sockets.
        expect_feed_keepalive(keepalive_of_sockets_to(ws_relay_.port()));
        co_await tarnwick_gui::disconnect_inner(state_);
    }());

    // The TWS socket (here straight to the gateway; in the tunnel mode it is the same client).
    orlo_test::TwsGateway gateway(ctx_, orlo_test::TwsGatewayScript{});
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        tarnwick::ibkr::TwsSettings args;
        args.host = gateway.host();
        args.port = gateway.port();
        // `client` stays in scope until the coroutine ends, so its socket is still open when it is
        // inspected.
        auto client = co_await tarnwick::ibkr::connect(args);
        CO_ASSERT_TRUE(client.has_value());
        expect_feed_keepalive(keepalive_of_sockets_to(gateway.port()));
    }());
}

}  // namespace
