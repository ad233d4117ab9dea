// The TWS feed set-up against the gateway stand-in: the four receivers, the one company item,
// the holder's release at shutdown, and the connection's end once every task has let go.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <peers/tws_gateway.hpp>
#include <support/async.hpp>
#include <support/eventually.hpp>
#include <support/tws_args.hpp>
#include <tarnwick/ibkr_client.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/rt/watch.hpp>

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
using namespace std::chrono_literals;
using orlo_test::args_for;
using orlo_test::eventually;
using orlo_test::run_until_complete;
using orlo_test::TwsGateway;
using orlo_test::TwsGatewayScript;
using spdlog::level::level_enum;
using tarnwick::log::Capture;

constexpr const char* target = "tarnwick::ibkr_client";
constexpr const char* released_line = "IBKR direct connection released for ABAT";

template <class T>
asio::awaitable<std::optional<T>> next_record(rt::Receiver<T>& rx) {
    EXPECT_TRUE(co_await eventually([&] { return rx.ready(); }, 5s)) << "no record and no close within 5 s";
    co_return rx.try_receive();
}

TwsGatewayScript full_script() {
    TwsGatewayScript script;
    script.depth_rows = {{0, "ARCA", 0, 1, 10.25, "100"}};
    script.trades = {{1765893909, 10.3, "50", "NASDAQ", ""}};
    script.ticks = {{orlo_test::TwsTickSpec::Kind::size, 8, "777"}};
    script.contracts = {{"ABAT", "American Battery Technology Co", "Industrial", "Environmental Control", ""}};
    return script;
}

TEST(IbkrClientSubscribe, HandsBackFourReceiversAndReleasesTheConnectionAtShutdown) {
    asio::io_context ctx;
    TwsGateway gw(ctx, full_script());
    Capture cap;

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        auto feed = co_await tarnwick::ibkr_client::subscribe(args_for(gw), "ABAT", std::move(shutdown_rx));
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
        CO_ASSERT_TRUE(company->has_value());
        EXPECT_EQ((*company)->long_name, "American Battery Technology Co");
        EXPECT_TRUE(co_await eventually([&] { return feed->company_info.closed(); })) << "one item, then closed";

        // A change that still reads false keeps the holder waiting.
        shutdown_tx.send(false);
        co_await tarnwick::rt::sleep_for(30ms);
        EXPECT_EQ(cap.count(level_enum::info, released_line, target), 0u);

        // Shutdown with no market data flowing: the holder lets go at once, the stream tasks
        // keep the connection until they notice that their receivers are gone.
        shutdown_tx.send(true);
        EXPECT_TRUE(co_await eventually([&] { return cap.count(level_enum::info, released_line, target) == 1; }));
        EXPECT_EQ(gw.connections_open(), 1);

        feed->depth.release();
        feed->trades.release();
        feed->volume.release();
        gw.push_depth_rows({{1, "ARCA", 0, 1, 10.2, "1"}});
        gw.push_trades({{1765893910, 10.3, "1", "ARCA", ""}});
        gw.push_ticks({{orlo_test::TwsTickSpec::Kind::size, 8, "778"}});
        EXPECT_TRUE(co_await eventually([&] { return gw.connections_open() == 0; }));
    }());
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
        std::optional<rt::ShutdownSender> shutdown_tx;
        auto [tx, rx] = rt::make_watch(false);
        shutdown_tx.emplace(std::move(tx));
        auto feed = co_await tarnwick::ibkr_client::subscribe(args_for(gw), "ABAT", std::move(rx));
        CO_ASSERT_TRUE(feed.has_value());
        co_await tarnwick::rt::sleep_for(20ms);
        EXPECT_EQ(cap.count(level_enum::info, released_line, target), 0u);
        shutdown_tx.reset();
        EXPECT_TRUE(co_await eventually([&] { return cap.count(level_enum::info, released_line, target) == 1; }));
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
        auto feed = co_await tarnwick::ibkr_client::subscribe(args_for(gw), "NOPE", std::move(shutdown_rx));
        CO_ASSERT_TRUE(feed.has_value());
        auto company = co_await next_record(feed->company_info);
        CO_ASSERT_TRUE(company.has_value());
        EXPECT_FALSE(company->has_value());
        EXPECT_TRUE(co_await eventually([&] { return feed->company_info.closed(); }));
        EXPECT_TRUE(co_await eventually(
            [&] { return feed->depth.closed() && feed->trades.closed() && feed->volume.closed(); }));
        shutdown_tx.send(true);
    }());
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
        auto feed = co_await tarnwick::ibkr_client::subscribe(args_for(gw), "ABAT", std::move(shutdown_rx));
        CO_ASSERT_TRUE(!feed.has_value());
        EXPECT_NE(feed.error().message.find("early eof"), std::string::npos);
    }());
    EXPECT_EQ(gw.connections_accepted(), 10);
}

}  // namespace
