// The TWS market data adapter against the gateway stand-in: connect with the client-id
// fallback, the three stream tasks and their records, the company lookup, and their log lines.

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <peers/tws_gateway.hpp>
#include <support/async.hpp>
#include <support/eventually.hpp>
#include <support/tws_args.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/tws/ibkr.hpp>

#include <tws/client.hpp>

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
namespace ibkr = tarnwick::ibkr;
using namespace std::chrono_literals;
using orlo_test::eventually;
using orlo_test::run_until_complete;
using orlo_test::settings_for;
using orlo_test::TwsGateway;
using orlo_test::TwsGatewayScript;
using spdlog::level::level_enum;
using tarnwick::log::Capture;

// The log target that every expectation on captured lines below filters by.
constexpr const char* target = "tarnwick::ibkr";

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

/// The next record, or nothing once the channel is closed (fails the test after 5 s).
template <class T>
asio::awaitable<std::optional<T>> next_record(rt::Receiver<T>& rx) {
    // ready() turns true on a record or on close; after a timeout try_receive still runs, and its
    // empty result makes the caller's check fail too.
    EXPECT_TRUE(co_await eventually([&] { return rx.ready(); }, 5s)) << "no record and no close within 5 s";
    co_return rx.try_receive();
}

TEST(IbkrConnect, FallsBackToTheNextClientIdWhenTheFirstIsInUse) {
    asio::io_context ctx;
    TwsGatewayScript script;
    // With 1100 taken the adapter must retry with 1101. The gateway's list of received start-API
    // ids shows both attempts in order.
    script.client_ids_in_use = {1100};
    TwsGateway gw(ctx, script);
    Capture cap;
    const std::string address = "127.0.0.1:" + std::to_string(gw.port());

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await ibkr::connect(settings_for(gw));
        CO_ASSERT_TRUE(client.has_value());
        EXPECT_EQ((*client)->client_id(), 1101);
    }());
    EXPECT_EQ(gw.start_api_client_ids(), (std::vector<std::int32_t>{1100, 1101}));
    EXPECT_EQ(cap.count(level_enum::info, "Connecting to IBKR at " + address + " (client_id=1100)", target), 1u);
    EXPECT_EQ(cap.count(level_enum::warn, "Client ID 1100 in use, trying 1101", target), 1u);
    // Retries are logged with their number out of ten, the first retry being 2/10.
    EXPECT_EQ(cap.count(level_enum::info, "Connecting to IBKR at " + address + " (client_id=1101, retry 2/10)", target),
              1u);
    EXPECT_EQ(cap.count(level_enum::warn, "Connected with alternate client_id=1101 (original 1100 was in use)", target),
              1u);
    // After a fallback only the alternate-id line is logged, never the plain connected line.
    EXPECT_EQ(cap.count(level_enum::info, "Connected to IBKR at", target), 0u);
}

TEST(IbkrConnect, FirstIdAcceptedLogsThePlainConnectedLine) {
    asio::io_context ctx;
    TwsGateway gw(ctx, TwsGatewayScript{});
    Capture cap;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await ibkr::connect(settings_for(gw, 7));
        CO_ASSERT_TRUE(client.has_value());
        EXPECT_EQ((*client)->client_id(), 7);
    }());
    EXPECT_EQ(cap.count(level_enum::info, "Connected to IBKR at 127.0.0.1:" + std::to_string(gw.port()), target), 1u);
    // Matching the empty text counts every warning, so this asserts that none was logged at all.
    EXPECT_EQ(cap.count(level_enum::warn, "", target), 0u);
}

TEST(IbkrConnect, GivesUpAfterTenIdsAndReturnsTheLastError) {
    asio::io_context ctx;
    TwsGatewayScript taken;
    // Twenty ids are taken, more than the ten attempts, so every attempt is refused.
    for (int id = 1100; id < 1120; ++id) taken.client_ids_in_use.insert(id);
    TwsGateway busy(ctx, taken);
    TwsGatewayScript closing;
    // A connection closed during the handshake is retried like a client id clash: this gateway
    // also sees ten connections.
    closing.close_during_handshake = true;
    TwsGateway closer(ctx, closing);
    Capture cap;

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto refused = co_await ibkr::connect(settings_for(busy));
        CO_ASSERT_TRUE(!refused.has_value());
        // The refusing gateway's last error carries the code 326, and the closing one's an early
        // eof.
        EXPECT_NE(refused.error().message.find("326"), std::string::npos) << refused.error().message;

        auto closed = co_await ibkr::connect(settings_for(closer));
        CO_ASSERT_TRUE(!closed.has_value());
        EXPECT_NE(closed.error().message.find("early eof"), std::string::npos) << closed.error().message;
    }());
    std::vector<std::int32_t> ten;
    for (int id = 1100; id < 1110; ++id) ten.push_back(id);
    EXPECT_EQ(busy.start_api_client_ids(), ten);
    EXPECT_EQ(closer.connections_accepted(), 10);
    // Counts of 2 come from the two gateways, each going through ids 1100 to 1109. The tenth id
    // logs no "trying" line because no eleventh attempt follows.
    EXPECT_EQ(cap.count(level_enum::warn, "Client ID 1108 in use, trying 1109", target), 2u);
    EXPECT_EQ(cap.count(level_enum::warn, "Client ID 1109 in use", target), 0u);
    EXPECT_EQ(cap.count(level_enum::info, "(client_id=1109, retry 10/10)", target), 2u);
}

TEST(IbkrConnect, OtherErrorsReturnAfterTheFirstAttempt) {
    asio::io_context ctx;
    Capture cap;
    std::uint16_t free_port = 0;
    {
        // Binding port 0 yields a free port. The acceptor closes at the end of the block, so
        // nothing listens there and the connect is refused.
        asio::ip::tcp::acceptor probe(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        free_port = probe.local_endpoint().port();
    }
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        tarnwick::ibkr::TwsSettings args;
        args.host = "127.0.0.1";
        args.port = free_port;
        auto result = co_await ibkr::connect(args);
        EXPECT_FALSE(result.has_value());
    }());
    // A refused connection is not retried: a single attempt and no client id warnings.
    EXPECT_EQ(cap.count(level_enum::info, "Connecting to IBKR at", target), 1u);
    EXPECT_EQ(cap.count(level_enum::warn, "in use", target), 0u);
}

TEST(IbkrConnect, ARefusalWhoseTextHappensToRead326IsNotAClientIdClash) {
    asio::io_context ctx;
    Capture cap;
    // A free port whose number contains "326", so that the refusal's text does too.
    std::uint16_t port = 0;
    // Each port number contains 326, so the refusal's message, which carries the address, contains
    // it too. The first candidate that binds is used.
    for (const std::uint16_t candidate : {13260, 13261, 23260, 23261, 32600, 32601, 33260, 43260, 53260, 63260}) {
        boost::system::error_code ec;
        asio::ip::tcp::acceptor probe(ctx);
        probe.open(asio::ip::tcp::v4(), ec);
        // The acceptor closes at the end of each iteration, so the chosen port is free again when
        // the client connects.
        if (!ec) probe.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), candidate), ec);
        if (!ec) {
            port = candidate;
            break;
        }
    }
    if (port == 0) GTEST_SKIP() << "no free port containing 326";
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        tarnwick::ibkr::TwsSettings settings;
        settings.port = port;
        auto result = co_await ibkr::connect(settings);
        CO_ASSERT_TRUE(!result.has_value());
        EXPECT_NE(result.error().message.find("326"), std::string::npos) << result.error().message;
        // The error is classified by its code and not by searching its text for 326, so no second
        // client id is tried.
        EXPECT_EQ(result.error().code, tarnwick::ErrorCode::connect_refused);
    }());
    EXPECT_EQ(cap.count(level_enum::info, "Connecting to IBKR at", target), 1u) << "no second client id tried";
    EXPECT_EQ(cap.count(level_enum::warn, "in use", target), 0u);
}

TEST(IbkrDepth, RowsBecomeDepthUpdatesAndADroppedReceiverCancelsTheSubscription) {
    // A size too large for int64 is expected to saturate at this maximum.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    asio::io_context ctx;
    TwsGatewayScript script;
    script.depth_notices = {{2152, "Exchanges - Depth: ARCA; NASDAQ"}};
    script.depth_rows = {
        {0, std::nullopt, 0, 1, 10.25, "150.7"},  // bid, unattributed
        {1, "ARCA", 1, 0, 10.5, "200"},           // ask, attributed
        {2, "NSDQ", 2, 0, 10.75, "1e30"},         // delete, size beyond the range
        {3, std::nullopt, 7, 5, 10.0, "abc"},     // odd operation and side, size not a number
    };
    TwsGateway gw(ctx, script);
    Capture cap;

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await ibkr::connect(settings_for(gw));
        CO_ASSERT_TRUE(client.has_value());
        auto depth = ibkr::subscribe_depth(*client, "ABAT", 10);
        // Dropping the caller's client leaves the depth task as the last owner, which the socket
        // check at the end relies on.
        client->reset();  // the task keeps its own reference

        struct Expected {
            std::string exchange;
            double price;
            std::int64_t size;
            std::int32_t position;
            std::uint8_t side;
            std::uint8_t operation;
        } expected[] = {
            {"", 10.25, 150, 0, 0, 0},
            {"ARCA", 10.5, 200, 1, 1, 1},
            {"NSDQ", 10.75, max, 2, 1, 2},
            {"", 10.0, 0, 3, 1, 1},
        };
        for (const auto& e : expected) {
            auto update = co_await next_record(depth);
            CO_ASSERT_TRUE(update.has_value());
            EXPECT_EQ(update->exchange, e.exchange);
            EXPECT_EQ(update->price, e.price);
            EXPECT_EQ(update->size, e.size);
            EXPECT_EQ(update->position, e.position);
            EXPECT_EQ(update->side, e.side);
            EXPECT_EQ(update->operation, e.operation);
        }

        // Releasing the receiver is only noticed when the task next tries to send, hence the extra
        // row pushed next.
        depth.release();
        gw.push_depth_rows({{4, std::nullopt, 0, 1, 9.0, "1"}});  // the next send fails
        // The task must cancel the subscription with exactly one request and then end; its client
        // reference goes with it and the socket closes.
        EXPECT_TRUE(co_await eventually([&] { return gw.requests("CANCEL_MKT_DEPTH").size() == 1; }));
        // Last reference gone with the task: the socket closes.
        EXPECT_TRUE(co_await eventually([&] { return gw.connections_open() == 0; }));
    }());
    EXPECT_EQ(cap.count(level_enum::info, "Subscribing to market depth for ABAT (10 rows, smart_depth=true)", target),
              1u);
    EXPECT_EQ(cap.count(level_enum::info, "Market depth subscription active for ABAT", target), 1u);
    EXPECT_EQ(cap.count(level_enum::warn, "Depth notice for ABAT: Exchanges - Depth: ARCA; NASDAQ", target), 1u);
    EXPECT_EQ(cap.count(level_enum::debug, "Depth receiver dropped for ABAT", target), 1u);
    EXPECT_EQ(cap.count(level_enum::warn, "Market depth stream ended for ABAT", target), 1u);
    const auto requests = gw.requests("REQ_MKT_DEPTH");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].num_rows, 10);
    EXPECT_TRUE(requests[0].smart_depth);
    EXPECT_TRUE(gw.violations().empty()) << join(gw.violations());
}

TEST(IbkrDepth, RejectedDepthClosesItsChannelWhileTradesAndVolumeGoOn) {
    asio::io_context ctx;
    TwsGatewayScript script;
    // The gateway answers the depth request with this error code and text, which the adapter logs
    // and then ends the depth stream.
    script.depth_rejection = std::make_pair(10092, "Deep market data is not supported");
    TwsGateway gw(ctx, script);
    Capture cap;

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await ibkr::connect(settings_for(gw));
        CO_ASSERT_TRUE(client.has_value());
        auto depth = ibkr::subscribe_depth(*client, "ABAT", 10);
        auto trades = ibkr::subscribe_trades(*client, "ABAT");
        auto volume = ibkr::subscribe_rtvolume(*client, "ABAT");
        EXPECT_TRUE(co_await eventually([&] { return depth.closed(); }));
        // The channel closes without any record.
        EXPECT_FALSE(depth.try_receive().has_value());

        // All three requests must have reached the gateway before trades and ticks are pushed, or
        // those could arrive before a subscription exists.
        EXPECT_TRUE(co_await eventually([&] { return gw.requests().size() == 3; }));
        gw.push_trades({{1765893909, 10.5, "300", "ARCA", ""}});
        // A size tick of type 8 becomes the volume record checked below.
        gw.push_ticks({{orlo_test::TwsTickSpec::Kind::size, 8, "5000"}});
        auto trade = co_await next_record(trades);
        CO_ASSERT_TRUE(trade.has_value());
        EXPECT_EQ(trade->exchange, "ARCA");
        auto vol = co_await next_record(volume);
        CO_ASSERT_TRUE(vol.has_value());
        EXPECT_EQ(vol->volume, 5000.0);
    }());
    EXPECT_EQ(
        cap.count(level_enum::warn, "Depth error for ABAT: TWS error 10092: Deep market data is not supported", target),
        1u);
    EXPECT_EQ(cap.count(level_enum::warn, "Market depth stream ended for ABAT", target), 1u);
    // The depth error must not end the trade stream on the same connection.
    EXPECT_EQ(cap.count(level_enum::warn, "Trade tick stream ended", target), 0u);
}

TEST(IbkrDepth, SubscriptionThatCannotBeSentLogsAnErrorAndClosesTheChannel) {
    asio::io_context ctx;
    TwsGatewayScript script;
    // This server version is below the one SMART depth needs, so the request cannot be encoded.
    // The channel closes and nothing is sent.
    script.server_version = 145;  // too old for SMART depth
    TwsGateway gw(ctx, script);
    Capture cap;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await ibkr::connect(settings_for(gw));
        CO_ASSERT_TRUE(client.has_value());
        auto depth = ibkr::subscribe_depth(*client, "ABAT", 10);
        EXPECT_TRUE(co_await eventually([&] { return depth.closed(); }));
    }());
    EXPECT_EQ(cap.count(level_enum::err, "Failed to subscribe to market depth for ABAT: ", target), 1u);
    EXPECT_EQ(cap.count(level_enum::info, "Market depth subscription active", target), 0u);
    EXPECT_TRUE(gw.requests("REQ_MKT_DEPTH").empty());
}

TEST(IbkrTrades, TradesCarryTheUtcTimeOfDayAndEndWithTheStream) {
    asio::io_context ctx;
    TwsGatewayScript script;
    // Sizes "300.9" and "abc" are expected to become 300 and 0.
    script.trades = {{1765893909, 10.5, "300.9", "NASDAQ", ""},
                     {1765843200 + 9 * 3600 + 31 * 60 + 5, 10.25, "abc", "", ""}};
    TwsGateway gw(ctx, script);
    Capture cap;
    // A time zone other than UTC is set so that a time formatted in local time would fail:
    // 1765893909 is 50709 s past a multiple of 86400, that is 14:05:09 UTC.
    setenv("TZ", "America/New_York", 1);
    tzset();

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await ibkr::connect(settings_for(gw));
        CO_ASSERT_TRUE(client.has_value());
        auto trades = ibkr::subscribe_trades(*client, "ABAT");
        auto first = co_await next_record(trades);
        CO_ASSERT_TRUE(first.has_value());
        // 50709 s splits into 14 h (50400 s), 5 min (300 s) and 9 s.
        EXPECT_EQ(first->time, "14:05:09");
        EXPECT_EQ(first->exchange, "NASDAQ");
        EXPECT_EQ(first->price, 10.5);
        EXPECT_EQ(first->size, 300);
        auto second = co_await next_record(trades);
        CO_ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->time, "09:31:05");
        EXPECT_EQ(second->exchange, "");
        EXPECT_EQ(second->size, 0);

        // Closing the connection ends the trade task, and the task must close the channel.
        gw.close_all();
        EXPECT_FALSE((co_await next_record(trades)).has_value()) << "the channel closes with the stream";
    }());
    // The time zone is restored even if an expectation above failed, since EXPECT does not leave
    // the test.
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(cap.count(level_enum::info, "Subscribing to tick-by-tick trades for ABAT", target), 1u);
    EXPECT_EQ(cap.count(level_enum::info, "Trade tick subscription active for ABAT", target), 1u);
    EXPECT_EQ(cap.count(level_enum::warn, "Trade tick stream ended for ABAT", target), 1u);
    const auto requests = gw.requests("REQ_TICK_BY_TICK_DATA");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].tick_type, "AllLast");
}

TEST(IbkrVolume, VolumeTicksAndRtVolumeVwapBecomeSeparateRecords) {
    using Kind = orlo_test::TwsTickSpec::Kind;
    asio::io_context ctx;
    TwsGatewayScript script;
    script.ticks = {
        {Kind::price, 4, "10.5"},                                        // ignored
        {Kind::size, 0, "300"},                                          // bid size: ignored
        {Kind::size, 8, "123456"},                                       // volume
        {Kind::string, 48, "10.5;100;1765893909000;123456;10.42;true"},  // VWAP
        {Kind::string, 48, "10.5;100;1765893909000;123456"},             // four parts
        {Kind::string, 48, "10.5;100;1765893909000;123456;;true"},       // empty VWAP
        {Kind::string, 48, "10.5;100;1765893909000;123456;n/a;true"},    // not a number
        {Kind::string, 45, "1765893909"},                                // other string tick
        {Kind::size, 8, "123500"},
    };
    TwsGateway gw(ctx, script);
    Capture cap;

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await ibkr::connect(settings_for(gw));
        CO_ASSERT_TRUE(client.has_value());
        auto volume = ibkr::subscribe_rtvolume(*client, "ABAT");
        // All three records are already queued before the close, so none is lost when the stream
        // ends.
        EXPECT_TRUE(co_await eventually([&] { return volume.size() == 3; }));
        gw.close_all();
        std::vector<tarnwick::RtVolumeUpdate> got;
        while (auto v = co_await next_record(volume)) got.push_back(*v);
        CO_ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].volume, 123456.0);
        // A volume record leaves VWAP at 0.0 and a VWAP record leaves volume at 0.0, so each
        // record carries one value.
        EXPECT_EQ(got[0].vwap, 0.0);
        EXPECT_EQ(got[1].volume, 0.0);
        EXPECT_EQ(got[1].vwap, 10.42);
        EXPECT_EQ(got[2].volume, 123500.0);
    }());
    EXPECT_EQ(cap.count(level_enum::info, "Subscribing to RT Volume for ABAT", target), 1u);
    EXPECT_EQ(cap.count(level_enum::info, "RT Volume subscription active for ABAT", target), 1u);
    EXPECT_EQ(cap.count(level_enum::warn, "RT Volume stream ended for ABAT", target), 1u);
    const auto requests = gw.requests("REQ_MKT_DATA");
    ASSERT_EQ(requests.size(), 1u);
    // The request asks for generic tick list "233", the RTVolume strings parsed above.
    EXPECT_EQ(requests[0].generic_ticks, "233");
}

// The whole message must be equal, unlike a containment match; "RtVolume receiver dropped for
// ABAT" contains "Volume receiver dropped for ABAT", so only an exact match tells the two lines
// apart.
std::size_t exact_lines(const Capture& cap, level_enum level, const std::string& message) {
    std::size_t n = 0;
    for (const auto& r : cap.records()) n += (r.level == level && r.target == target && r.message == message) ? 1 : 0;
    return n;
}

TEST(IbkrVolume, DroppedReceiverEndsTheVolumeTaskAtItsNextTick) {
    using Kind = orlo_test::TwsTickSpec::Kind;
    asio::io_context ctx;
    TwsGateway gw(ctx, TwsGatewayScript{});
    Capture cap;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await ibkr::connect(settings_for(gw));
        CO_ASSERT_TRUE(client.has_value());
        auto first = ibkr::subscribe_rtvolume(*client, "ABAT");
        auto second = ibkr::subscribe_rtvolume(*client, "ABAT");
        // Two subscriptions on one client send two separate market-data requests.
        EXPECT_TRUE(co_await eventually([&] { return gw.requests("REQ_MKT_DATA").size() == 2; }));

        // A dropped receiver is only noticed when the next record is sent. An RTVolume string
        // reaches both tasks, so the first one cancels while the second still receives the VWAP of
        // 10.5, the fifth field.
        first.release();  // noticed at the next RTVolume tick
        gw.push_ticks({{Kind::string, 48, "1;1;1;1;10.5;true"}});
        EXPECT_TRUE(co_await eventually([&] { return gw.requests("CANCEL_MKT_DATA").size() == 1; }));
        auto vwap = co_await next_record(second);
        CO_ASSERT_TRUE(vwap.has_value());
        EXPECT_EQ(vwap->vwap, 10.5);

        // This time a plain volume tick is the next send; it makes the second task notice and
        // cancel too, so two cancels and two "stream ended" lines in total.
        second.release();  // noticed at the next volume tick
        gw.push_ticks({{Kind::size, 8, "1"}});
        EXPECT_TRUE(co_await eventually([&] { return gw.requests("CANCEL_MKT_DATA").size() == 2; }));
    }());
    EXPECT_EQ(exact_lines(cap, level_enum::debug, "RtVolume receiver dropped for ABAT"), 1u);
    EXPECT_EQ(exact_lines(cap, level_enum::debug, "Volume receiver dropped for ABAT"), 1u);
    EXPECT_EQ(exact_lines(cap, level_enum::warn, "RT Volume stream ended for ABAT"), 2u);
}

TEST(IbkrCompany, LookupFindsTheFirstContractOrNothing) {
    asio::io_context ctx;
    TwsGatewayScript script;
    script.unknown_symbols = {"NOPE"};
    // Two contracts share the symbol, and the lookup must return the first one.
    script.contracts = {{"ABAT", "American Battery Technology Co", "Industrial", "Environmental Control", "Sub"},
                        {"ABAT", "Second listing", "Other", "Other", ""}};
    TwsGateway gw(ctx, script);
    Capture cap;

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await ibkr::connect(settings_for(gw));
        CO_ASSERT_TRUE(client.has_value());
        auto found = co_await ibkr::fetch_company_info(*client, "ABAT");
        CO_ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->long_name, "American Battery Technology Co");
        EXPECT_EQ(found->industry, "Industrial");
        EXPECT_EQ(found->category, "Environmental Control");

        // An unknown symbol returns an error answer from the gateway and is logged as a failed
        // fetch, while a symbol with no contracts is logged as none found. Both return nothing.
        EXPECT_FALSE((co_await ibkr::fetch_company_info(*client, "NOPE")).has_value());
        EXPECT_FALSE((co_await ibkr::fetch_company_info(*client, "EMPTY")).has_value());
    }());
    EXPECT_EQ(cap.count(level_enum::info, "ABAT: American Battery Technology Co | Industrial / Environmental Control",
                        target),
              1u);
    EXPECT_EQ(cap.count(level_enum::warn,
                        "Failed to fetch contract details for NOPE: TWS error 200: No security definition", target),
              1u);
    EXPECT_EQ(cap.count(level_enum::warn, "No contract details found for EMPTY", target), 1u);
}

}  // namespace
