// The WebSocket relay client against real relays on loopback: our scriptable Beast relay (plain
// and TLS) and an independent one written with python3-websockets.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <nlohmann/json.hpp>

#include <peers/ws_python_relay.hpp>
#include <peers/ws_relay.hpp>
#include <peers/ws_test_support.hpp>
#include <support/async.hpp>
#include <support/eventually.hpp>
#include <support/test_ca.hpp>
#include <tarnwick/log.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orlo_test::eventually;
using orlo_test::next_item;
using orlo_test::start_ws_client;
using orlo_test::WsRelay;
using spdlog::level::level_enum;
using tarnwick::log::Capture;

// The logger target the client writes under. count() matches only records of this target, so lines
// from other targets are never counted.
constexpr std::string_view kTarget = "tarnwick::ws_client";
// The exact JSON texts the client must send. They are compared byte for byte with the frames the
// relay recorded, so key order and spacing matter.
constexpr std::string_view kSubscribe = R"({"action":"subscribe","symbol":"AAPL"})";
constexpr std::string_view kLuldSubscribe = R"({"action":"subscribe_luld","symbol":"AAPL"})";
constexpr std::string_view kPong = R"({"action":"pong"})";

std::size_t count(const Capture& cap, level_enum level, std::string_view text) {
    return cap.count(level, text, kTarget);
}

/// No line of any target may carry the API key.
void expect_no_key_logged(const Capture& cap, std::string_view key) {
    for (const auto& record : cap.records()) {
        EXPECT_EQ(record.message.find(key), std::string::npos) << record.message;
    }
}

// Each call gets a fresh io_context, so loop iterations start clean. The 30 s default stops a hung
// test; the longer tests pass their own limit.
void run(asio::awaitable<void> body, std::chrono::seconds limit = 30s) {
    asio::io_context context;
    orlo_test::run_until_complete(context, std::move(body), limit);
}

/// Raises the shutdown signal and expects the task to end promptly, without a reconnect line.
asio::awaitable<void> shut_down(orlo_test::WsClientRun& client) {
    // Any send is a change of the watch value. The task then has 3 s to finish before the test
    // fails.
    client.shutdown.send(true);
    EXPECT_TRUE(co_await eventually([&] { return client.task.finished(); }, 3000ms)) << "task did not end";
}

TEST(WsClient, SubscribesAndFeedsEveryKindOfEnvelopeIntoItsChannel) {
    // Runs once with LULD and once without. The only differences expected are the second subscribe
    // frame and the wording of the connected line.
    for (const bool luld : {true, false}) {
        SCOPED_TRACE(luld ? "with LULD" : "without LULD");
        // The flag is a parameter rather than a capture. Parameters are copied into the coroutine
        // frame, while captures live in the lambda object, which here is a temporary that is gone
        // before the coroutine finishes.
        run([](bool luld) -> asio::awaitable<void> {
            Capture cap;
            WsRelay relay;
            // The API key travels in the URL query; the final check makes sure it appears in no
            // log line.
            auto client = co_await start_ws_client(relay.url("/v1/stream?api_key=secret-key-1"), luld);
            const std::string connected =
                luld ? "L2 WS connected, subscribed to AAPL (with LULD)" : "L2 WS connected, subscribed to AAPL";
            CO_ASSERT_TRUE(co_await eventually([&] { return count(cap, level_enum::info, connected) == 1; }));
            EXPECT_TRUE(client.depth_active->load());

            auto stats = relay.stats();
            // The full target, query included, must reach the relay, even though the logs may
            // never show it.
            EXPECT_EQ(stats.targets, std::vector<std::string>{"/v1/stream?api_key=secret-key-1"});
            std::vector<std::string> expected{std::string(kSubscribe)};
            if (luld) expected.emplace_back(kLuldSubscribe);
            // Waits until enough frames have arrived, then compares all of them, so a late LULD
            // subscribe is not missed and an extra frame still fails the equality.
            CO_ASSERT_TRUE(co_await eventually([&] { return relay.stats().text_frames.size() >= expected.size(); }));
            EXPECT_EQ(relay.stats().text_frames, expected);

            // One envelope of each kind with sequence numbers 1 to 7, so no gap warning fires.
            // Each kind lands in its own channel, and the snapshot adds two more depth entries.
            relay.send_binary(orlo_test::depth_envelope(1, 3, 1, "ask", 187.25, 300, "NSDQ"));
            relay.send_binary(orlo_test::trade_envelope(2, "09:30:01.123", 187.2, 50, "ARCA"));
            relay.send_binary(orlo_test::volume_envelope(3, 1'200'000, 186.91));
            relay.send_binary(orlo_test::contract_info_envelope(4, "Apple Inc", "Technology", "Computers"));
            relay.send_binary(orlo_test::depth_status_envelope(5, "Depth delayed"));
            relay.send_binary(orlo_test::luld_envelope(6, 196.5, 177.75, "A"));
            // The first array holds a bid entry; the second holds an entry whose own side is also
            // bid and which has no exchange. As traced below, "ask" maps to side 1 and "bid" to
            // side 0 wherever the entry sits.
            relay.send_binary(orlo_test::snapshot_envelope(7, {{0, "bid", 187.1, 100, "EDGX"}},
                                                           {{1, "bid", 187.0, 200, std::nullopt}}));

            auto depth = co_await next_item(client.feeds.depth);
            CO_ASSERT_TRUE(depth.has_value());
            EXPECT_EQ(depth->exchange, "NSDQ");
            EXPECT_EQ(depth->price, 187.25);
            EXPECT_EQ(depth->size, 300);
            EXPECT_EQ(depth->position, 3);
            EXPECT_EQ(depth->side, 1);
            EXPECT_EQ(depth->operation, 1);

            auto trade = co_await next_item(client.feeds.trades);
            CO_ASSERT_TRUE(trade.has_value());
            EXPECT_EQ(trade->time, "09:30:01.123");
            EXPECT_EQ(trade->exchange, "ARCA");
            EXPECT_EQ(trade->price, 187.2);
            EXPECT_EQ(trade->size, 50);

            auto volume = co_await next_item(client.feeds.volume);
            CO_ASSERT_TRUE(volume.has_value());
            EXPECT_EQ(volume->volume, 1'200'000);
            EXPECT_EQ(volume->vwap, 186.91);

            auto company = co_await next_item(client.feeds.company_info);
            // company_info carries an optional, so both the channel result and the value inside it
            // must be present.
            CO_ASSERT_TRUE(company.has_value() && company->has_value());
            EXPECT_EQ((*company)->long_name, "Apple Inc");
            EXPECT_EQ((*company)->industry, "Technology");
            EXPECT_EQ((*company)->category, "Computers");

            EXPECT_EQ(co_await next_item(client.feeds.depth_status), std::optional<std::string>("Depth delayed"));

            auto band = co_await next_item(client.feeds.luld);
            CO_ASSERT_TRUE(band.has_value());
            EXPECT_EQ(band->limit_up, 196.5);
            EXPECT_EQ(band->limit_down, 177.75);

            auto bid = co_await next_item(client.feeds.depth);
            // The snapshot's entries come out on the depth channel after the plain depth update,
            // in array order.
            auto from_asks = co_await next_item(client.feeds.depth);
            CO_ASSERT_TRUE(bid.has_value() && from_asks.has_value());
            EXPECT_EQ(bid->position, 0);
            EXPECT_EQ(bid->operation, 0);
            EXPECT_EQ(from_asks->position, 1);
            EXPECT_EQ(from_asks->side, 0) << "an entry's own side decides, not the array holding it";
            // An entry without an exchange ends up with an empty string.
            EXPECT_EQ(from_asks->exchange, "");

            co_await shut_down(client);
            EXPECT_EQ(count(cap, level_enum::info, "L2 WS task: shutdown signal for AAPL, closing"), 1u);
            EXPECT_FALSE(client.depth_active->load());
            EXPECT_TRUE(co_await eventually([&] { return relay.stats().close_codes == std::vector<int>{0}; }))
                << "the relay must receive one close frame without payload";
            EXPECT_EQ(count(cap, level_enum::info, "reconnecting"), 0u);
            // A single connection in all: the shutdown must not lead to a reconnect.
            EXPECT_EQ(relay.stats().connections, 1u);
            expect_no_key_logged(cap, "secret-key-1");
        }(luld));
    }
}

TEST(WsClient, LevelOneModeUsesItsOwnActionAndLabel) {
    run([]() -> asio::awaitable<void> {
        Capture cap;
        WsRelay relay;
        // Arguments after the URL, as this test uses them: LULD on, default capacities, no early
        // shutdown, symbol MSFT, level-one mode.
        auto client = co_await start_ws_client(relay.url("/"), true, {}, false, "MSFT", true);
        CO_ASSERT_TRUE(co_await eventually([&] { return relay.stats().text_frames.size() == 2; }));
        EXPECT_EQ(relay.stats().text_frames,
                  (std::vector<std::string>{R"({"action":"subscribe_l1","symbol":"MSFT"})",
                                            R"({"action":"subscribe_luld","symbol":"MSFT"})"}));
        EXPECT_TRUE(co_await eventually(
            [&] { return count(cap, level_enum::info, "L1 WS connected, subscribed to MSFT (with LULD)") == 1; }));
        co_await shut_down(client);
        EXPECT_EQ(count(cap, level_enum::info, "L2 WS task: shutdown signal for MSFT, closing"), 1u);
    }());
}

TEST(WsClient, AnswersTextPingsAndControlPingsAndLogsOtherTextMessages) {
    run([]() -> asio::awaitable<void> {
        Capture cap;
        WsRelay relay;
        auto client = co_await start_ws_client(relay.url("/"), false);
        CO_ASSERT_TRUE(co_await eventually([&] { return relay.stats().text_frames.size() == 1; }));

        // Near-misses of a ping: a lower-case type, a numeric type, an array, no type at all, a
        // nested type and a bare string. None may be answered, and each must be logged once as
        // unknown.
        const std::vector<std::string> unknown{
            R"({"type":"ping"})",       R"({"type":7})", R"([1,2,3])", R"({"msg":"x"})",
            R"({"a":{"type":"Ping"}})", R"("Ping")"};
        relay.send_text(R"({"type":"Ping"})");
        relay.send_text(R"({"type":"Status","detail":"ok"})");
        for (const auto& text : unknown) relay.send_text(text);
        // Text that is not JSON must never show up in the log, and neither it nor the truncated
        // JSON may produce an error line.
        relay.send_text("not json at all");
        relay.send_text(R"({"type":"Ping")");  // truncated JSON
        // A control-frame ping, answered with a pong that echoes its payload, separate from the
        // JSON pong sent for the text ping.
        relay.send_ping("hb-42");
        relay.send_binary(orlo_test::depth_envelope(1, 0, 0, "bid", 10.0, 1, "X"));

        // Frames are handled in arrival order, so the envelope arriving means every text was seen.
        CO_ASSERT_TRUE((co_await next_item(client.feeds.depth)).has_value());
        CO_ASSERT_TRUE(co_await eventually([&] { return relay.stats().pongs.size() == 1; }));
        EXPECT_EQ(relay.stats().pongs, std::vector<std::string>{"hb-42"});
        // Only one JSON pong: of all the texts sent, only the exact {"type":"Ping"} earns an
        // answer.
        EXPECT_EQ(relay.stats().text_frames, (std::vector<std::string>{std::string(kSubscribe), std::string(kPong)}));

        EXPECT_EQ(count(cap, level_enum::debug, R"(L2 WS status message: {"type":"Status","detail":"ok"})"), 1u);
        for (const auto& text : unknown) {
            EXPECT_EQ(count(cap, level_enum::debug, "L2 WS unknown text message: " + text), 1u) << text;
        }
        // The total equals the list size, so nothing else took the unknown path, not even the
        // non-JSON texts.
        EXPECT_EQ(count(cap, level_enum::debug, "L2 WS unknown text message: "), unknown.size());
        EXPECT_FALSE(cap.contains("not json at all"));
        EXPECT_EQ(count(cap, level_enum::err, "L2 WS error"), 0u);

        // A change of the signal to false is not a shutdown: streaming goes on.
        client.shutdown.send(false);
        relay.send_binary(orlo_test::depth_envelope(2, 1, 0, "bid", 10.0, 1, "X"));
        EXPECT_TRUE((co_await next_item(client.feeds.depth)).has_value());
        // The task is still running after the false signal, proof that only a true ends it while
        // connected.
        EXPECT_FALSE(client.task.finished());
        co_await shut_down(client);
    }());
}

TEST(WsClient, BadFramesAreDroppedAndTheConnectionStays) {
    run([]() -> asio::awaitable<void> {
        Capture cap;
        WsRelay relay;
        auto client = co_await start_ws_client(relay.url("/"), false);
        CO_ASSERT_TRUE(co_await eventually([&] { return relay.stats().connections == 1; }));
        CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));

        const std::string valid = orlo_test::depth_envelope(1, 0, 0, "bid", 10.0, 1, "X");
        // 8 << 20 is 8 MiB. Each byte is computed from its index, so the noise is the same on
        // every run.
        std::string big(8 << 20, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
        const std::vector<std::string> undecodable{
            "",                                 // empty
            "\xc1\xff\x00",                     // never-used MessagePack byte
            valid.substr(0, valid.size() / 2),  // truncated envelope
            "\x93\x01\x02\x03",                 // an array, not a map
            orlo_test::depth_envelope(1, 0, 0, "bid", 10.0, 1, "X").replace(valid.find("depth"), 5, "quote"),
            big,  // 8 MiB of noise
        };
        for (const auto& bytes : undecodable) relay.send_binary(bytes);
        // 1 << 20 is 1 MiB of brackets. Neither text may end the connection, and neither counts as
        // a binary decode failure.
        relay.send_text(std::string(1 << 20, '['));  // deeply nested, never closed
        relay.send_text(std::string(1 << 20, '[') + std::string(1 << 20, ']'));
        // A text message in two fragments, and a binary one in two fragments.
        relay.send_raw(orlo_test::raw_frame(0x1, R"({"type":)", false) + orlo_test::raw_frame(0x0, R"("Ping"})"));
        relay.send_raw(orlo_test::raw_frame(0x2, valid.substr(0, 5), false) +
                       orlo_test::raw_frame(0x0, valid.substr(5)));

        // Allows 10 s, because the 8 MiB frame and the two 1 MiB texts are handled before this
        // envelope.
        auto first = co_await next_item(client.feeds.depth, 10000ms);
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->exchange, "X");
        CO_ASSERT_TRUE(co_await eventually([&] { return relay.stats().text_frames.size() == 2; }));
        EXPECT_EQ(relay.stats().text_frames.back(), kPong) << "a fragmented Ping is still a Ping";
        // One failure line per undecodable frame, six in all, the empty frame included.
        EXPECT_EQ(count(cap, level_enum::debug, "Failed to decode msgpack L2 message: "), undecodable.size());
        EXPECT_EQ(count(cap, level_enum::err, "L2 WS error"), 0u);
        EXPECT_EQ(relay.stats().connections, 1u);
        // The relay still has the single session it started with, so none of the bad frames led to
        // a reconnect.
        EXPECT_EQ(relay.stats().open_sessions, 1u);
        co_await shut_down(client);
    }());
}

TEST(WsClient, ClosedChannels) {
    run([]() -> asio::awaitable<void> {
        Capture cap;
        WsRelay relay;
        auto client = co_await start_ws_client(relay.url("/"), true);
        CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));

        // Optional channels closed: their messages are dropped and streaming goes on.
        client.feeds.company_info.release();
        client.feeds.depth_status.release();
        client.feeds.luld.release();
        relay.send_binary(orlo_test::contract_info_envelope(1, "Apple Inc", "Technology", "Computers"));
        relay.send_binary(orlo_test::depth_status_envelope(2, "x"));
        relay.send_binary(orlo_test::luld_envelope(3, 2.0, 1.0, std::nullopt));
        relay.send_binary(orlo_test::depth_envelope(4, 0, 0, "bid", 10.0, 1, "X"));
        CO_ASSERT_TRUE((co_await next_item(client.feeds.depth)).has_value());

        // The depth pump is gone: the next depth message ends the task for good, with a close frame.
        client.feeds.depth.release();
        relay.send_binary(orlo_test::depth_envelope(5, 0, 0, "bid", 10.0, 1, "X"));
        CO_ASSERT_TRUE(co_await eventually([&] { return client.task.finished(); }, 3000ms));
        // Only one debug line, then the task ends, with no reconnect and one close frame to the
        // relay.
        EXPECT_EQ(count(cap, level_enum::debug, "Receiver dropped, closing WS"), 1u);
        EXPECT_TRUE(co_await eventually([&] { return relay.stats().close_codes == std::vector<int>{0}; }));
        EXPECT_FALSE(client.depth_active->load());
        EXPECT_EQ(count(cap, level_enum::info, "reconnecting"), 0u);
        EXPECT_EQ(relay.stats().connections, 1u);
    }());
}

TEST(WsClient, BackPressureKeepsEveryUpdateInOrder) {
    run([]() -> asio::awaitable<void> {
        Capture cap;
        WsRelay relay;
        tarnwick::FeedCapacities small;
        // The depth queue holds 4. With 300 depth envelopes coming, the dispatcher has to wait for
        // room instead of dropping.
        small.depth = 4;
        auto client = co_await start_ws_client(relay.url("/"), false, small);
        CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));

        constexpr int kCount = 300;
        for (int i = 1; i <= kCount; ++i) relay.send_binary(orlo_test::depth_envelope(i, i, 0, "bid", i, i, "X"));
        relay.send_binary(orlo_test::trade_envelope(kCount + 1, "10:00:00", 1.0, 1, "X"));
        // The queue fills to exactly its capacity of 4, and everything else waits in order behind
        // it.
        CO_ASSERT_TRUE(co_await eventually([&] { return client.feeds.depth.size() == 4; }));
        co_await tarnwick::rt::sleep_for(100ms);
        EXPECT_EQ(client.feeds.trades.size(), 0u) << "a dispatch waiting for room must hold back every later message";

        // Reading all 300 frees room one item at a time. Positions 1 to 300 in order show nothing
        // was dropped or reordered, and the trade comes only after them.
        for (int i = 1; i <= kCount; ++i) {
            auto item = co_await next_item(client.feeds.depth);
            CO_ASSERT_TRUE(item.has_value());
            EXPECT_EQ(item->position, i);
        }
        EXPECT_TRUE((co_await next_item(client.feeds.trades)).has_value());
        // Sequence numbers 1 to 301 run without a break, so no gap may be reported despite the
        // long blocking.
        EXPECT_EQ(count(cap, level_enum::warn, "L2 seq gap"), 0u);
        co_await shut_down(client);
    }());
}

// A quiet relay writes one small message at a time. Each of these must still arrive, in order,
// including a lone one after a pause (nothing behind it to make the socket look busy), over a
// plain and a TLS connection.
TEST(WsClient, TrickledMessagesArriveInOrderAndALoneOneAfterAPauseToo) {
    orlo_test::trust_test_ca();
    const auto& ca = orlo_test::test_ca();
    // nullptr runs a plain relay and the localhost certificate a TLS one. The TLS URL uses
    // localhost so the name matches the certificate.
    const std::array<const orlo_test::TestCertificate*, 2> certificates{nullptr, &ca.localhost};
    for (const auto* certificate : certificates) {
        SCOPED_TRACE(certificate ? "wss" : "ws");
        run([](const orlo_test::TestCertificate* certificate) -> asio::awaitable<void> {
            Capture cap;
            WsRelay relay(certificate);
            auto client = co_await start_ws_client(relay.url("/", certificate ? "localhost" : "127.0.0.1"), false);
            CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));

            std::uint64_t seq = 0;
            // Forty depth envelopes with a trade after every tenth, and pauses of i % 4, so 0 to 3
            // ms. Sequence numbers run on across both kinds without a gap.
            for (int i = 1; i <= 40; ++i) {
                relay.send_binary(orlo_test::depth_envelope(++seq, i, 0, "bid", i, i, "X"));
                if (i % 10 == 0) relay.send_binary(orlo_test::trade_envelope(++seq, "10:00:00", i, i, "X"));
                co_await tarnwick::rt::sleep_for(std::chrono::milliseconds(i % 4));
            }
            for (int i = 1; i <= 40; ++i) {
                auto item = co_await next_item(client.feeds.depth);
                SCOPED_TRACE("depth " + std::to_string(i));
                CO_ASSERT_TRUE(item.has_value());
                EXPECT_EQ(item->position, i);
            }
            // The trades follow i = 10, 20, 30, 40, and each carries size i.
            for (int i = 10; i <= 40; i += 10) {
                auto trade = co_await next_item(client.feeds.trades);
                SCOPED_TRACE("trade " + std::to_string(i));
                CO_ASSERT_TRUE(trade.has_value());
                EXPECT_EQ(trade->size, i);
            }

            // A burst right after the trickle is taken at the speed it comes, not one gathering
            // at a time (a TLS read brings one record, and each frame here is a record of its own).
            constexpr std::size_t kBurst = 600;
            for (std::size_t i = 0; i < kBurst; ++i)
                relay.send_binary(orlo_test::depth_envelope(++seq, 100, 0, "bid", 1, 1, "X"));
            // All 600 must be queued within 3 s while nothing reads, so the default depth capacity
            // has to hold the whole burst.
            EXPECT_TRUE(co_await eventually([&] { return client.feeds.depth.size() == kBurst; }, 3000ms))
                << client.feeds.depth.size() << " of " << kBurst;
            // Drains the burst without waiting, so the lone messages below are the next ones read.
            while (client.feeds.depth.try_receive()) {
            }

            // Each lone message follows 100 ms of silence and must arrive by itself, with no later
            // traffic to push it through.
            for (int lone = 41; lone <= 42; ++lone) {
                co_await tarnwick::rt::sleep_for(100ms);
                relay.send_binary(orlo_test::depth_envelope(++seq, lone, 0, "ask", lone, lone, "X"));
                auto item = co_await next_item(client.feeds.depth);
                SCOPED_TRACE("lone message " + std::to_string(lone));
                CO_ASSERT_TRUE(item.has_value());
                EXPECT_EQ(item->position, lone);
            }
            EXPECT_EQ(count(cap, level_enum::warn, "L2 seq gap"), 0u);
            co_await shut_down(client);
        }(certificate));
    }
}

TEST(WsClient, ShutdownBeforeConnectDuringHandshakeAndDuringTheWaitEndsTheTaskAtOnce) {
    run([]() -> asio::awaitable<void> {
        {
            SCOPED_TRACE("signal already raised");
            Capture cap;
            WsRelay relay;
            // The fourth argument raises the shutdown signal before the task starts, so the task
            // must end without making any TCP connection.
            auto client = co_await start_ws_client(relay.url("/"), false, {}, true);
            EXPECT_TRUE(co_await eventually([&] { return client.task.finished(); }, 1000ms));
            EXPECT_EQ(count(cap, level_enum::info, "L2 WS task: shutdown before connect for AAPL"), 1u);
            EXPECT_EQ(relay.stats().tcp_accepts, 0u);
        }
        {
            SCOPED_TRACE("every sender gone before the task first looks");
            Capture cap;
            WsRelay relay;
            // The watch starts at false. Releasing its only sender means no change can ever
            // arrive, and the task must treat this like a shutdown before connecting.
            auto [tx, watch] = tarnwick::rt::make_watch(false);
            tx.release();  // nothing can ever say "go on" now
            auto channels = tarnwick::make_feed_channels();
            auto task =
                tarnwick::rt::Task::spawn(co_await asio::this_coro::executor,
                                          tarnwick::ws_client::subscribe("AAPL", relay.url("/"), std::move(watch),
                                                                         std::make_shared<std::atomic<bool>>(false),
                                                                         std::move(channels.senders), false, false));
            EXPECT_TRUE(co_await eventually([&] { return task.finished(); }, 1000ms));
            EXPECT_EQ(count(cap, level_enum::info, "L2 WS task: shutdown before connect for AAPL"), 1u);
            EXPECT_EQ(relay.stats().tcp_accepts, 0u);
        }
        {
            SCOPED_TRACE("handshake stalled by the relay");
            Capture cap;
            WsRelay relay;
            // The relay accepts TCP but never answers the upgrade, so the task sits in the
            // handshake until it is signalled.
            relay.set_stall_handshake(true);
            auto client = co_await start_ws_client(relay.url("/feed?api_key=k"), false);
            CO_ASSERT_TRUE(co_await eventually([&] { return relay.stats().tcp_accepts == 1; }));
            // After 50 ms of waiting, the task must be stuck in the handshake, not finished with
            // an error.
            co_await tarnwick::rt::sleep_for(50ms);
            EXPECT_FALSE(client.task.finished());
            client.shutdown.send(true);
            EXPECT_TRUE(co_await eventually([&] { return client.task.finished(); }, 1000ms));
            EXPECT_EQ(count(cap, level_enum::info, "L2 WS task: shutdown during connect for AAPL"), 1u);
            // A shutdown during connect logs its own line and no connect failure.
            EXPECT_EQ(count(cap, level_enum::warn, "L2 WS connect failed"), 0u);
        }
        // gcc 12: no braced lists inside coroutines; named arrays instead.
        const std::array<bool, 2> refusals{true, false};
        // Two ways to fail before any WebSocket session exists: nothing listening, or the upgrade
        // refused.
        for (const bool refuse : refusals) {
            SCOPED_TRACE(refuse ? "relay down" : "upgrade rejected");
            Capture cap;
            WsRelay relay;
            if (refuse) {
                relay.stop();
            } else {
                relay.set_reject_upgrade(true);
            }
            auto client = co_await start_ws_client(relay.url("/feed?api_key=secret-key-2"), false);
            // The expected line uses the URL without its query, so the key cannot appear in it.
            const std::string failed = "L2 WS connect failed (" + relay.url("/feed") + "): ";
            CO_ASSERT_TRUE(co_await eventually([&] {
                return count(cap, level_enum::info, "L2 WS disconnected for AAPL, reconnecting in 5s...") == 1;
            }));
            EXPECT_EQ(count(cap, level_enum::warn, failed), 1u);
            EXPECT_EQ(relay.stats().connections, 0u);
            // Any change of the signal ends the wait and the task, whatever the new value.
            client.shutdown.send(false);
            EXPECT_TRUE(co_await eventually([&] { return client.task.finished(); }, 1000ms));
            // Exactly one failure line, so the false signal ended the 5-second wait before any
            // retry.
            EXPECT_EQ(count(cap, level_enum::warn, "L2 WS connect failed"), 1u) << "no second attempt";
            expect_no_key_logged(cap, "secret-key-2");
            // Not only the key's value but the parameter name must be absent, so no part of the
            // query shows.
            expect_no_key_logged(cap, "api_key");
        }
    }());
}

TEST(WsClient, UnusableUrlsFailTheHandshakeWithoutShowingTheQuery) {
    run([]() -> asio::awaitable<void> {
        // Wrong scheme, empty host, port out of range and no scheme at all. Each must fail at
        // connect and be logged with url_without_query applied to the same string.
        const std::array<std::string, 4> urls{
            "http://127.0.0.1:1/feed?api_key=secret-key-3", "ws://:80/x?api_key=secret-key-3",
            "ws://127.0.0.1:99999/?api_key=secret-key-3", "127.0.0.1/?api_key=secret-key-3"};
        for (const std::string& url : urls) {
            SCOPED_TRACE(url);
            Capture cap;
            auto client = co_await start_ws_client(url, false);
            const std::string failed = "L2 WS connect failed (" + tarnwick::ws_client::url_without_query(url) + "): ";
            EXPECT_TRUE(co_await eventually([&] { return count(cap, level_enum::warn, failed) == 1; }));
            co_await shut_down(client);
            expect_no_key_logged(cap, "secret-key-3");
        }
    }());
}

/// What a server must answer in Sec-WebSocket-Accept for `key`.
std::string accept_for(const std::string& key) {
    // Appends the fixed GUID defined by the WebSocket protocol, hashes with SHA-1, then
    // base64-encodes the digest.
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
    // For a 20-byte SHA-1 digest the buffer is 4 * ((20 + 2) / 3) + 1 = 29 bytes. EVP_EncodeBlock
    // writes 28 characters and a NUL and returns 28, which resize keeps.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, size)));
    return out;
}

/// Accepts one connection, reads the upgrade request and writes back whatever `answer` makes of
/// its Sec-WebSocket-Key.
asio::awaitable<void> answer_one_upgrade(asio::ip::tcp::acceptor& acceptor,
                                         std::function<std::string(const std::string&)> answer) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::string request;
    // Reads until the empty line that ends the request headers; the request may arrive in several
    // pieces.
    while (request.find("\r\n\r\n") == std::string::npos) {
        char buffer[1024];
        const auto n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        request.append(buffer, n);
    }
    const std::string field = "Sec-WebSocket-Key: ";
    const auto at = request.find(field);
    // Takes the value from just after the field name up to the end of its line. Without the header
    // the key is empty, and answer still runs.
    const std::string key = at == std::string::npos
                                ? std::string()
                                : request.substr(at + field.size(), request.find("\r\n", at) - at - field.size());
    const std::string reply = answer(key);
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    // Hold the connection open until the client hangs up.
    char sink[1024];
    boost::system::error_code ignored;
    // Reads until any error, end of stream included. Only then does the coroutine end and close
    // the socket.
    for (;;) {
        co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ignored));
        if (ignored) break;
    }
}

// Only a server that proves it understood the upgrade is taken for a relay; and frames that come
// in the same packet as its answer are not lost.
TEST(WsClient, UpgradeAnswersAreCheckedAndFramesBehindTheAnswerArrive) {
    using ws_error = boost::beast::websocket::error;
    // Each case pairs a crafted upgrade answer with the error the client must report. The error is
    // compared through its message text in the logged failure line.
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> answer;
        boost::system::error_code expected;
    };
    const std::vector<Case> cases{
        {"plain HTTP answer",
         [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
         ws_error::upgrade_declined},
        {"wrong accept key",
         [](const std::string& key) {
             return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    accept_for(key + "x") + "\r\n\r\n";
         },
         ws_error::bad_sec_accept},
        {"no Upgrade header",
         [](const std::string& key) {
             return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                    accept_for(key) + "\r\n\r\n";
         },
         ws_error::no_upgrade},
        {"no Connection: upgrade",
         [](const std::string& key) {
             return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
                    "Sec-WebSocket-Accept: " +
                    accept_for(key) + "\r\n\r\n";
         },
         ws_error::no_connection_upgrade},
    };
    // Each case gets its own acceptor on a free loopback port and a detached one-shot server. A
    // case passes when the logged failure carries that case's error message.
    auto body = [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Capture cap;
            asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
            const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
            asio::co_spawn(executor, answer_one_upgrade(acceptor, c.answer), asio::detached);
            auto client = co_await start_ws_client(url, false);
            const std::string failed = "L2 WS connect failed (" + url + "): " + c.expected.message();
            EXPECT_TRUE(co_await eventually([&] { return count(cap, level_enum::warn, failed) == 1; }));
            // No connected line may appear, so a wrong answer never counts as a working session.
            EXPECT_EQ(count(cap, level_enum::info, "L2 WS connected"), 0u);
            co_await shut_down(client);
        }

        // A good answer with two frames right behind it, in the same write.
        Capture cap;
        asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
        const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
        // Two binary frames follow the 101 answer in the same write. The client must keep the
        // bytes it read past the headers, or positions 3 and 4 would never arrive.
        auto good = [](const std::string& key) {
            return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                   accept_for(key) + "\r\n\r\n" +
                   orlo_test::raw_frame(0x2, orlo_test::depth_envelope(1, 3, 0, "bid", 10.5, 7, "X")) +
                   orlo_test::raw_frame(0x2, orlo_test::depth_envelope(2, 4, 0, "ask", 10.6, 8, "Y"));
        };
        asio::co_spawn(executor, answer_one_upgrade(acceptor, good), asio::detached);
        auto client = co_await start_ws_client(url, false);
        auto first = co_await next_item(client.feeds.depth);
        auto second = co_await next_item(client.feeds.depth);
        CO_ASSERT_TRUE(first.has_value());
        CO_ASSERT_TRUE(second.has_value());
        EXPECT_EQ(first->position, 3);
        EXPECT_EQ(second->position, 4);
        EXPECT_EQ(count(cap, level_enum::warn, "L2 WS connect failed"), 0u);
        co_await shut_down(client);
    };
    // body is a named local, not a temporary, so the captures it holds by reference stay valid
    // while run drives the coroutine.
    run(body());
}

// Every connection loss costs a real 5-second wait, so the kinds of loss share one test.
TEST(WsClient, ConnectionLossesLogTheirLinesWaitFiveSecondsAndReconnect) {
    // The 90 s limit covers four losses, each with a 5-second wait and up to 8 s allowed for the
    // reconnect.
    run(
        []() -> asio::awaitable<void> {
            Capture cap;
            WsRelay relay;
            auto client = co_await start_ws_client(relay.url("/"), false);
            CO_ASSERT_TRUE(co_await eventually([&] { return client.depth_active->load(); }));

            // Going from 11 to 15 skips 12, 13 and 14, which is the 3 missed in the warning line.
            const std::array<std::uint64_t, 3> sequence{10, 11, 15};
            for (const std::uint64_t seq : sequence)
                relay.send_binary(orlo_test::depth_envelope(seq, 0, 0, "bid", 1, 1, "X"));
            for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE((co_await next_item(client.feeds.depth)).has_value());
            EXPECT_EQ(count(cap, level_enum::warn, "L2 seq gap: 3 messages missed (last=11, got=15)"), 1u);

            // error_line says whether the loss must also log an error line; a clean close frame
            // logs only the disconnect line.
            struct Loss {
                const char* name;
                std::function<void()> cause;
                bool error_line;
            };
            const std::vector<Loss> losses{
                {"relay restarts with a close frame", [&] { relay.send_close(1001); }, false},
                {"truncated frame, then the socket drops",
                 [&] {
                     // A frame header promising more bytes than follow, then a hard drop, so the
                     // read ends part-way through the frame.
                     relay.send_raw(std::string("\x82\x7e\x03\xe8", 4) + "only ten b");
                     relay.drop();
                 },
                 true},
                {"text that is not UTF-8", [&] { relay.send_raw(orlo_test::raw_frame(0x1, "\xff\xfe\xfd")); }, true},
                {"message above the size limit", [&] { relay.send_binary(std::string(17 << 20, 'x')); }, true},
            };
            // connection counts sessions so far and errors counts the error lines expected. Both
            // grow with each loss and are compared as running totals.
            std::size_t connection = 1;
            std::size_t errors = 0;
            for (const auto& loss : losses) {
                SCOPED_TRACE(loss.name);
                loss.cause();
                CO_ASSERT_TRUE(co_await eventually([&] {
                    return count(cap, level_enum::info, "L2 WS disconnected for AAPL, reconnecting in 5s...") ==
                           connection;
                }));
                // Timing starts when the disconnect line is seen. The 4900 ms bound leaves a
                // little slack below the 5-second wait.
                const auto lost_at = std::chrono::steady_clock::now();
                EXPECT_FALSE(client.depth_active->load());
                if (loss.error_line) ++errors;
                EXPECT_EQ(count(cap, level_enum::err, "L2 WS error: "), errors);

                CO_ASSERT_TRUE(
                    co_await eventually([&] { return relay.stats().connections == connection + 1; }, 8000ms));
                EXPECT_GE(std::chrono::steady_clock::now() - lost_at, 4900ms) << "the reconnect must wait 5 seconds";
                ++connection;
                CO_ASSERT_TRUE(co_await eventually(
                    [&] { return count(cap, level_enum::info, "L2 WS connected, subscribed to AAPL") == connection; }));
                EXPECT_TRUE(client.depth_active->load());
                // text_frames builds up across connections, so one subscribe per connection makes
                // its size equal connection.
                EXPECT_TRUE(co_await eventually([&] { return relay.stats().text_frames.size() == connection; }))
                    << "one subscribe per connection";

                // The first envelope after a reconnect never reports a gap, whatever its number.
                relay.send_binary(orlo_test::depth_envelope(1000 * connection, 0, 0, "bid", 1, 1, "X"));
                CO_ASSERT_TRUE((co_await next_item(client.feeds.depth)).has_value());
                EXPECT_EQ(count(cap, level_enum::warn, "L2 seq gap"), 1u);
            }
            co_await shut_down(client);
            // The first connection plus one per loss makes five subscribes, all identical.
            EXPECT_EQ(relay.stats().text_frames, std::vector<std::string>(losses.size() + 1, std::string(kSubscribe)));
        }(),
        90s);
}

TEST(WsClient, TlsVerifiesTheChainAndTheHostName) {
    orlo_test::trust_test_ca();
    const auto& ca = orlo_test::test_ca();
    run(
        [](const orlo_test::TestCa& ca) -> asio::awaitable<void> {
            Capture cap;
            WsRelay good(&ca.localhost);
            // The by-name client has LULD and the by-address one does not: two subscribe texts
            // plus one makes the 3 awaited below.
            auto by_name = co_await start_ws_client(good.url("/feed?api_key=k", "localhost"), true);
            auto by_address = co_await start_ws_client(good.url("/feed?api_key=k", "127.0.0.1"), false);
            CO_ASSERT_TRUE(co_await eventually([&] { return good.stats().text_frames.size() == 3; }));
            good.send_binary(orlo_test::depth_envelope(1, 0, 0, "bid", 1, 1, "X"));
            CO_ASSERT_TRUE(
                co_await eventually([&] { return by_name.feeds.depth.size() + by_address.feeds.depth.size() == 1; }));
            co_await shut_down(by_name);
            co_await shut_down(by_address);
            EXPECT_EQ(count(cap, level_enum::warn, "L2 WS connect failed"), 0u);

            // Unknown issuer and wrong name side by side, so their 5-second retries overlap.
            WsRelay stranger(&ca.unknown_issuer);
            WsRelay other_name(&ca.other_host);
            auto a = co_await start_ws_client(stranger.url("/feed?api_key=secret-key-4", "localhost"), false);
            auto b = co_await start_ws_client(other_name.url("/feed?api_key=secret-key-4", "localhost"), false);
            const std::array<WsRelay*, 2> bad_relays{&stranger, &other_name};
            for (auto* relay : bad_relays) {
                const std::string failed = "L2 WS connect failed (" + relay->url("/feed", "localhost") + "): ";
                // Built with localhost so it matches the URL each client used, with the query
                // removed.
                EXPECT_TRUE(co_await eventually([&] { return count(cap, level_enum::warn, failed) >= 1; })) << failed;
                // Retried after the wait, and failing the same way.
                EXPECT_TRUE(co_await eventually([&] { return count(cap, level_enum::warn, failed) >= 2; }, 8000ms));
                // TCP got through at least twice, yet no WebSocket session ever formed, because
                // TLS verification stopped each attempt.
                EXPECT_EQ(relay->stats().connections, 0u);
                EXPECT_GE(relay->stats().tcp_accepts, 2u);
            }
            // Every warning in the test, from both bad relays, must name certificate verification
            // as its cause.
            for (const auto& record : cap.records()) {
                if (record.level == level_enum::warn) {
                    EXPECT_NE(record.message.find("certificate verify failed"), std::string::npos) << record.message;
                }
            }
            co_await shut_down(a);
            co_await shut_down(b);
            expect_no_key_logged(cap, "secret-key-4");
        }(ca),
        40s);
}

TEST(WsClient, WorksWithAnIndependentRelay) {
    run([]() -> asio::awaitable<void> {
        Capture cap;
        orlo_test::PythonWsRelay relay(2);
        // The external relay can take a while to start and report its port, hence the 20 s budget.
        CO_ASSERT_TRUE(co_await eventually([&] { return relay.port().has_value(); }, 20000ms));
        const std::string url = "ws://127.0.0.1:" + std::to_string(*relay.port()) + "/stream?api_key=py-key";
        auto client = co_await start_ws_client(url, true);

        auto depth = co_await next_item(client.feeds.depth, 10000ms);
        CO_ASSERT_TRUE(depth.has_value());
        EXPECT_EQ(depth->exchange, "NSDQ");
        EXPECT_EQ(depth->price, 187.25);
        EXPECT_EQ(depth->side, 0);
        auto trade = co_await next_item(client.feeds.trades);
        CO_ASSERT_TRUE(trade.has_value());
        EXPECT_EQ(trade->price, 187.0);
        EXPECT_EQ(trade->time, "09:30:01");
        auto volume = co_await next_item(client.feeds.volume);
        CO_ASSERT_TRUE(volume.has_value());
        EXPECT_EQ(volume->vwap, 186.9);
        auto company = co_await next_item(client.feeds.company_info);
        CO_ASSERT_TRUE(company.has_value() && company->has_value());
        EXPECT_EQ((*company)->long_name, "Apple Inc");
        std::vector<std::int32_t> positions;
        for (int i = 0; i < 3; ++i) {
            auto entry = co_await next_item(client.feeds.depth);
            CO_ASSERT_TRUE(entry.has_value());
            positions.push_back(entry->position);
        }
        // Positions are checked in the exact order they arrive.
        EXPECT_EQ(positions, (std::vector<std::int32_t>{1, 2, 0}));
        EXPECT_EQ(co_await next_item(client.feeds.depth_status), std::optional<std::string>("Depth delayed"));
        auto band = co_await next_item(client.feeds.luld);
        CO_ASSERT_TRUE(band.has_value());
        EXPECT_EQ(band->limit_up, 196.5);

        auto has_event = [&](const std::string& event) {
            for (const auto& line : relay.lines()) {
                if (line.find(event) != std::string::npos) return true;
            }
            return false;
        };
        // Waits until the relay has logged our pong before scanning its lines, so the pong is
        // among the texts collected.
        CO_ASSERT_TRUE(co_await eventually([&] { return has_event(R"("event": "pong")"); }));
        std::vector<std::string> texts;
        std::string path;
        for (const auto& line : relay.lines()) {
            // Each relay line is one JSON event; parse throws on a line that is not JSON, which
            // fails the test.
            const auto event = nlohmann::json::parse(line);
            if (event["event"] == "text") texts.push_back(event["data"]);
            if (event["event"] == "connected") path = event["path"];
        }
        EXPECT_EQ(path, "/stream?api_key=py-key");
        // Subscribe, then LULD subscribe, then the pong to the relay's ping, in that order and
        // nothing more.
        EXPECT_EQ(texts,
                  (std::vector<std::string>{std::string(kSubscribe), std::string(kLuldSubscribe), std::string(kPong)}));

        co_await shut_down(client);
        // 1005: a close frame without a status code.
        EXPECT_TRUE(co_await eventually([&] { return has_event(R"({"event": "closed", "code": 1005})"); }));
        // A clean run against this relay leaves no gap warning and no error line.
        EXPECT_EQ(count(cap, level_enum::warn, "L2 seq gap"), 0u);
        EXPECT_EQ(count(cap, level_enum::err, "L2 WS error"), 0u);
    }());
}

}  // namespace
