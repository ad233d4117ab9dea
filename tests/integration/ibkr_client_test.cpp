// The TWS feed set-up against the gateway stand-in: the four receivers, the one company item,
// and the end of the gateway session at shutdown, also while it is still connecting.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peers/tws_gateway.hpp>
#include <support/async.hpp>
#include <support/eventually.hpp>
#include <support/tws_args.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/rt/task.hpp>
#include <tarnwick/rt/watch.hpp>
#include <tarnwick/tws/ibkr_client.hpp>

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
using namespace std::chrono_literals;
using orlo_test::eventually;
using orlo_test::run_until_complete;
using orlo_test::settings_for;
using orlo_test::TwsGateway;
using orlo_test::TwsGatewayScript;
using spdlog::level::level_enum;
using tarnwick::log::Capture;

constexpr const char* target = "tarnwick::ibkr_client";
constexpr const char* released_line = "IBKR direct connection released for ABAT";

template <class T>
asio::awaitable<std::optional<T>> next_record(rt::Receiver<T>& rx) {
    // Waits up to 5 s for the receiver to become ready, meaning a record or its close is pending;
    // a timeout is only recorded as a failure. try_receive then yields the record, or nullopt when
    // the receiver closed or nothing came.
    EXPECT_TRUE(co_await eventually([&] { return rx.ready(); }, 5s)) << "no record and no close within 5 s";
    co_return rx.try_receive();
}

// Each list holds one entry, so each receiver is expected to carry exactly one record.
TwsGatewayScript full_script() {
    TwsGatewayScript script;
    script.depth_rows = {{0, "ARCA", 0, 1, 10.25, "100"}};
    // 1765893909 mod 86400 = 50709 s, which is 14 h 5 min 9 s into the day. That is the "14:05:09"
    // the trade receiver must show.
    script.trades = {{1765893909, 10.3, "50", "NASDAQ", ""}};
    // The size string "777" must reach the volume receiver as the double 777.0.
    script.ticks = {{orlo_test::TwsTickSpec::Kind::size, 8, "777"}};
    script.contracts = {{"ABAT", "American Battery Technology Co", "Industrial", "Environmental Control", ""}};
    return script;
}

TEST(IbkrClientSubscribe, HandsBackFourReceiversAndReleasesTheConnectionAtShutdown) {
    asio::io_context ctx;
    TwsGateway gw(ctx, full_script());
    Capture cap;

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        // The watch starts at false, and the sender stays here. The client keeps running only
        // while the value it reads stays false and the sender exists.
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        auto feed = co_await tarnwick::ibkr_client::subscribe(settings_for(gw), "ABAT", std::move(shutdown_rx));
        CO_ASSERT_TRUE(feed.has_value());

        auto depth = co_await next_record(feed->depth);
        CO_ASSERT_TRUE(depth.has_value());
        EXPECT_EQ(depth->exchange, "ARCA");
        auto trade = co_await next_record(feed->trades);
        CO_ASSERT_TRUE(trade.has_value());
        EXPECT_EQ(trade->time, "14:05:09");
        auto volume = co_await next_record(feed->volume);
        CO_ASSERT_TRUE(volume.has_value());
        EXPECT_EQ(volume->volume, 777.0);
        auto company = co_await next_record(feed->company_info);
        CO_ASSERT_TRUE(company.has_value());
        // Two layers of optional: the outer one says an item arrived, the inner one says the
        // contract was found. The unknown-symbol test expects the inner one empty.
        CO_ASSERT_TRUE(company->has_value());
        EXPECT_EQ((*company)->long_name, "American Battery Technology Co");
        EXPECT_TRUE(co_await eventually([&] { return feed->company_info.closed(); })) << "one item, then closed";

        // A change that still reads false keeps the holder waiting.
        shutdown_tx.send(false);
        // Gives the client time to react to the false value. The release line must still be absent
        // afterwards.
        co_await tarnwick::rt::sleep_for(30ms);
        EXPECT_EQ(cap.count(level_enum::info, released_line, target), 0u);

        // Shutdown with no market data flowing and the receivers still held: the session ends
        // at once all the same, every request cancelled, and each stream closes.
        shutdown_tx.send(true);
        EXPECT_TRUE(co_await eventually(
            [&] {
                return gw.requests("CANCEL_MKT_DEPTH").size() == 1 &&
                       gw.requests("CANCEL_TICK_BY_TICK_DATA").size() == 1 &&
                       gw.requests("CANCEL_MKT_DATA").size() == 1 && gw.connections_open() == 0;
            },
            1s));
        EXPECT_EQ(cap.count(level_enum::info, released_line, target), 1u);
        EXPECT_TRUE(co_await eventually(
            [&] { return feed->depth.closed() && feed->trades.closed() && feed->volume.closed(); }));
    }());
    // Checked again after the run, so a second cancel sent late would show up here.
    EXPECT_EQ(gw.requests("CANCEL_MKT_DEPTH").size(), 1u);
    EXPECT_EQ(gw.requests("CANCEL_TICK_BY_TICK_DATA").size(), 1u);
    EXPECT_EQ(gw.requests("CANCEL_MKT_DATA").size(), 1u);
    const auto depth_requests = gw.requests("REQ_MKT_DEPTH");
    ASSERT_EQ(depth_requests.size(), 1u);
    EXPECT_EQ(depth_requests[0].num_rows, 10);
    EXPECT_EQ(depth_requests[0].client_id, 1100);
    EXPECT_TRUE(gw.violations().empty());
}

TEST(IbkrClientSubscribe, ClosedShutdownSignalReleasesToo) {
    asio::io_context ctx;
    TwsGateway gw(ctx, full_script());
    Capture cap;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        // Held in an optional so that reset() can destroy the sender mid-coroutine. A closed watch
        // must end the session just as true does.
        std::optional<rt::ShutdownSender> shutdown_tx;
        auto [tx, rx] = rt::make_watch(false);
        shutdown_tx.emplace(std::move(tx));
        auto feed = co_await tarnwick::ibkr_client::subscribe(settings_for(gw), "ABAT", std::move(rx));
        CO_ASSERT_TRUE(feed.has_value());
        co_await tarnwick::rt::sleep_for(20ms);
        EXPECT_EQ(cap.count(level_enum::info, released_line, target), 0u);
        shutdown_tx.reset();
        EXPECT_TRUE(co_await eventually([&] { return cap.count(level_enum::info, released_line, target) == 1; }));
    }());
}

// A gateway that accepts the socket and then never answers the handshake: the shutdown signal
// ends the wait for it, and the half-made connection goes with it.
TEST(IbkrClientSubscribe, ShutdownDuringAConnectThatHangsGivesUpTheConnect) {
    asio::io_context ctx;
    // Port 0 lets the system pick a free port, which is read back for the settings.
    asio::ip::tcp::acceptor silent(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket accepted(ctx);
    silent.async_accept(accepted, [](boost::system::error_code) {});
    tarnwick::ibkr::TwsSettings args;
    args.host = "127.0.0.1";
    args.port = silent.local_endpoint().port();
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        // nullopt means subscribe has not returned yet, which separates "still connecting" from
        // either kind of result.
        std::optional<tarnwick::Result<tarnwick::ibkr_client::TwsFeedReceivers>> feed;
        rt::Task::spawn(co_await asio::this_coro::executor,
                        [](auto& out, tarnwick::ibkr::TwsSettings a, rt::ShutdownReceiver rx) -> asio::awaitable<void> {
                            out = co_await tarnwick::ibkr_client::subscribe(a, "ABAT", std::move(rx));
                        }(feed, args, std::move(shutdown_rx)));
        CO_ASSERT_TRUE(co_await eventually([&] { return accepted.is_open(); }));
        // 50 ms with no result shows that subscribe does not give up by itself.
        co_await tarnwick::rt::sleep_for(50ms);
        EXPECT_FALSE(feed.has_value()) << "the gateway has not answered yet";

        shutdown_tx.send(true);
        CO_ASSERT_TRUE(co_await eventually([&] { return feed.has_value(); }, 1s));
        CO_ASSERT_TRUE(!feed->has_value());
        // The shutdown must produce an error whose message contains "shut down", not a feed.
        EXPECT_NE(feed->error().message.find("shut down"), std::string::npos) << feed->error().message;

        // The socket of the abandoned attempt is closed: past the client's hello, the silent
        // gateway reads the end.
        boost::system::error_code end_of_socket;
        // Reads and throws away whatever the client sent until the read fails. An eof here means
        // the client closed its side of the abandoned socket.
        rt::Task::spawn(co_await asio::this_coro::executor,
                        [](asio::ip::tcp::socket& socket, boost::system::error_code& out) -> asio::awaitable<void> {
                            char buffer[256];
                            for (;;) {
                                auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                                               asio::as_tuple(asio::use_awaitable));
                                (void)n;
                                if (ec) {
                                    out = ec;
                                    co_return;
                                }
                            }
                        }(accepted, end_of_socket));
        // An error_code converts to true only once an error has been stored.
        CO_ASSERT_TRUE(co_await eventually([&] { return static_cast<bool>(end_of_socket); }, 1s));
        EXPECT_EQ(end_of_socket, asio::error::eof) << end_of_socket.message();
    }());
}

TEST(IbkrClientSubscribe, UnknownSymbolGivesOneAbsentCompanyItemAndStreamErrors) {
    asio::io_context ctx;
    TwsGatewayScript script;
    script.unknown_symbols = {"NOPE"};
    TwsGateway gw(ctx, script);
    Capture cap;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        auto feed = co_await tarnwick::ibkr_client::subscribe(settings_for(gw), "NOPE", std::move(shutdown_rx));
        CO_ASSERT_TRUE(feed.has_value());
        auto company = co_await next_record(feed->company_info);
        CO_ASSERT_TRUE(company.has_value());
        EXPECT_FALSE(company->has_value());
        // The company receiver still delivers one empty item and then closes, instead of closing
        // with nothing.
        EXPECT_TRUE(co_await eventually([&] { return feed->company_info.closed(); }));
        EXPECT_TRUE(co_await eventually(
            [&] { return feed->depth.closed() && feed->trades.closed() && feed->volume.closed(); }));
        // Raising shutdown lets the session end before the coroutine returns, even though every
        // stream has already closed.
        shutdown_tx.send(true);
    }());
    // These warnings come from the "tarnwick::ibkr" target, not the client's, and each is expected
    // exactly once.
    EXPECT_EQ(cap.count(level_enum::warn, "Depth error for NOPE: TWS error 200", "tarnwick::ibkr"), 1u);
    EXPECT_EQ(cap.count(level_enum::warn, "Trade tick error for NOPE: TWS error 200", "tarnwick::ibkr"), 1u);
    EXPECT_EQ(cap.count(level_enum::warn, "RT Volume tick error for NOPE: TWS error 200", "tarnwick::ibkr"), 1u);
    EXPECT_EQ(cap.count(level_enum::warn, "Failed to fetch contract details for NOPE", "tarnwick::ibkr"), 1u);
}

TEST(IbkrClientSubscribe, GatewayClosingEveryHandshakeFailsAfterTenClientIds) {
    asio::io_context ctx;
    TwsGatewayScript script;
    script.close_during_handshake = true;
    TwsGateway gw(ctx, script);
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        auto feed = co_await tarnwick::ibkr_client::subscribe(settings_for(gw), "ABAT", std::move(shutdown_rx));
        CO_ASSERT_TRUE(!feed.has_value());
        EXPECT_NE(feed.error().message.find("early eof"), std::string::npos);
    }());
    // Exactly ten accepted connections: subscribe tries ten client ids, then returns the last
    // error.
    EXPECT_EQ(gw.connections_accepted(), 10);
}

}  // namespace
