// The TWS API client against the gateway stand-in on loopback: handshake and its failures,
// each request's layout at several server versions, routing of answers, cancels on release,
// the socket's lifetime and its close (also towards a gateway that hangs), bad input from the
// gateway and a subscriber that stops reading.

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <peers/tws_gateway.hpp>
#include <support/async.hpp>
#include <support/eventually.hpp>

#include <tws/client.hpp>

namespace {

namespace asio = boost::asio;
using namespace tarnwick::tws;
using namespace std::chrono_literals;
using orlo_test::eventually;
using orlo_test::run_until_complete;
using orlo_test::TwsGateway;
using orlo_test::TwsGatewayScript;

// Builds the host:port string that Client::connect takes; the "no-port-here" connect below shows
// that a string without a port is refused.
std::string address_of(const TwsGateway& gw) { return gw.host() + ":" + std::to_string(gw.port()); }

// Ends every violation line with a newline, so a failing check prints the gateway's findings one
// per line instead of run together.
std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Two gateways share one io_context so that a single coroutine can drive every connect in turn:
// one reports server version 163 and treats id 7 as in use, the other hangs up during the
// handshake.
TEST(TwsClientConnect, NegotiatesTheVersionAndReportsTheGatewaysRefusals) {
    asio::io_context ctx;
    TwsGatewayScript script;
    script.server_version = 163;
    script.client_ids_in_use = {7};
    TwsGateway gw(ctx, script);
    TwsGatewayScript closing;
    closing.close_during_handshake = true;
    TwsGateway closer(ctx, closing);

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        // Id 8 is free, so this connect succeeds. ok stays in scope until the coroutine ends,
        // which keeps client 8 connected for the third connect below.
        auto ok = co_await Client::connect(address_of(gw), 8);
        CO_ASSERT_TRUE(ok.has_value());
        EXPECT_EQ((*ok)->server_version(), 163);
        EXPECT_EQ((*ok)->connection_time(), "20261216 09:30:00 EST");
        EXPECT_EQ((*ok)->client_id(), 8);

        // The gateway refuses id 7. The client maps this to client_id_in_use and keeps the
        // gateway's code 326 and its wording in the message.
        auto taken = co_await Client::connect(address_of(gw), 7);
        CO_ASSERT_TRUE(!taken.has_value());
        EXPECT_EQ(taken.error().code, tarnwick::ErrorCode::client_id_in_use);
        EXPECT_NE(taken.error().message.find("326"), std::string::npos) << taken.error().message;
        EXPECT_NE(taken.error().message.find("already in use"), std::string::npos) << taken.error().message;

        // The id of a client that is connected right now is taken as well.
        auto twice = co_await Client::connect(address_of(gw), 8);
        CO_ASSERT_TRUE(!twice.has_value());
        EXPECT_EQ(twice.error().code, tarnwick::ErrorCode::client_id_in_use);
        EXPECT_NE(twice.error().message.find("326"), std::string::npos);

        // The second gateway closes mid-handshake. This must be told apart from a refusal: a
        // different code, and early-eof text instead of 326.
        auto closed = co_await Client::connect(address_of(closer), 1);
        CO_ASSERT_TRUE(!closed.has_value());
        EXPECT_EQ(closed.error().code, tarnwick::ErrorCode::handshake_closed);
        EXPECT_NE(closed.error().message.find("early eof"), std::string::npos) << closed.error().message;

        // Nothing listening: an ordinary connect error, none of the client-id texts.
        std::uint16_t free_port = 0;
        {
            // Binding to port 0 lets the OS choose a free port. The acceptor is destroyed at the
            // end of the block, so nothing listens there for the connect that follows.
            asio::ip::tcp::acceptor probe(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            free_port = probe.local_endpoint().port();
        }
        // Connecting to that port gets an ordinary refusal. The checks make sure none of the
        // handshake texts leak into it and that the address tried is named.
        auto refused = co_await Client::connect("127.0.0.1:" + std::to_string(free_port), 1);
        CO_ASSERT_TRUE(!refused.has_value());
        EXPECT_EQ(refused.error().code, tarnwick::ErrorCode::connect_refused);
        const auto& text = refused.error().message;
        EXPECT_EQ(text.find("326"), std::string::npos);
        EXPECT_EQ(text.find("early eof"), std::string::npos);
        EXPECT_NE(text.find("127.0.0.1:"), std::string::npos) << text;

        // Only failure is required for a string without a colon; which error code it yields is
        // left open.
        auto bad = co_await Client::connect("no-port-here", 1);
        EXPECT_FALSE(bad.has_value());
    }());
    // Records only the ids that reached this gateway's start-API step, in order: 8, then the
    // refused 7, then the second 8. The closing gateway and the unused port never appear here.
    EXPECT_EQ(gw.start_api_client_ids(), (std::vector<std::int32_t>{8, 7, 8}));
    // The gateway's list of layout violations must be empty; join prints each entry on its own
    // line if it is not.
    EXPECT_TRUE(gw.violations().empty()) << join(gw.violations());
}

// The script makes the gateway answer a depth request with one notice, then two rows: the first
// without a market maker, the second naming one with side 0. Release must write a cancel that
// carries the same request id and the smart-depth flag.
TEST(TwsClientDepth, DeliversNoticesAndRowsAndCancelsAtTheGatewayOnRelease) {
    asio::io_context ctx;
    TwsGatewayScript script;
    script.depth_notices = {{2152, "Exchanges - Depth: ARCA; NASDAQ; Top: BYX"}};
    script.depth_rows = {{0, std::nullopt, 0, 1, 10.25, "150.7"}, {1, "ARCA", 1, 0, 10.5, "200"}};
    TwsGateway gw(ctx, script);

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await Client::connect(address_of(gw), 1);
        CO_ASSERT_TRUE(client.has_value());
        // Ten rows with smart depth on. The gateway records these fields, and the checks after the
        // coroutine read them back.
        auto sub = (*client)->market_depth(stock_contract("ABAT"), 10, true);
        CO_ASSERT_TRUE(sub.has_value());

        // next() yields a DepthItem (a Notice or a DepthRow), an Error or a StreamEnd. get_if
        // returns null for anything other than a DepthItem, so the single assert covers both
        // levels of the variant.
        auto first = co_await sub->next();
        auto* notice = std::get_if<DepthItem>(&first);
        CO_ASSERT_TRUE(notice && std::holds_alternative<Notice>(*notice));
        EXPECT_EQ(std::get<Notice>(*notice).code, 2152);
        EXPECT_EQ(std::get<Notice>(*notice).message, "Exchanges - Depth: ARCA; NASDAQ; Top: BYX");

        auto second = co_await sub->next();
        CO_ASSERT_TRUE(std::holds_alternative<DepthItem>(second));
        // The script gives the size as the string "150.7", and it must arrive as the double 150.7,
        // so fractional sizes survive decoding.
        const auto plain = std::get<DepthRow>(std::get<DepthItem>(second));
        EXPECT_EQ(plain.position, 0);
        EXPECT_EQ(plain.operation, 0);
        EXPECT_EQ(plain.side, 1);
        EXPECT_EQ(plain.price, 10.25);
        EXPECT_EQ(plain.size, 150.7);
        EXPECT_FALSE(plain.market_maker.has_value());

        auto third = co_await sub->next();
        CO_ASSERT_TRUE(std::holds_alternative<DepthItem>(third));
        const auto attributed = std::get<DepthRow>(std::get<DepthItem>(third));
        EXPECT_EQ(attributed.market_maker, "ARCA");
        EXPECT_EQ(attributed.side, 0);
        EXPECT_TRUE(attributed.smart_depth);

        // The id is read before release, because the cancel recorded by the gateway is matched
        // against it afterwards.
        const auto req_id = sub->request_id();
        sub->release();
        // The cancel reaches the gateway asynchronously, so the count is polled with eventually
        // rather than checked at once.
        EXPECT_TRUE(co_await eventually([&] { return gw.requests("CANCEL_MKT_DEPTH").size() == 1; }));
        const auto cancel = gw.requests("CANCEL_MKT_DEPTH").at(0);
        EXPECT_EQ(cancel.req_id, req_id);
        EXPECT_TRUE(cancel.smart_depth);
    }());
    // Read after run_until_complete has returned, when the coroutine is over and the recorded
    // requests no longer change.
    const auto requests = gw.requests("REQ_MKT_DEPTH");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].symbol, "ABAT");
    EXPECT_EQ(requests[0].num_rows, 10);
    EXPECT_TRUE(requests[0].smart_depth);
    EXPECT_TRUE(gw.violations().empty()) << join(gw.violations());
}

// Every request and cancel, decoded field by field by the gateway at the version it negotiated.
TEST(TwsClientRequests, LayoutsMatchTheGatewayAtEveryServerVersion) {
    // Each version gets its own io_context and gateway, so request records and client ids never
    // carry over. SCOPED_TRACE tags every failure with the version being tested.
    for (int sv : {146, 148, 151, 163, 164, 175, 176}) {
        SCOPED_TRACE("server version " + std::to_string(sv));
        asio::io_context ctx;
        TwsGatewayScript script;
        script.server_version = sv;
        script.trades = {{1765893909, 10.5, "300", "NASDAQ", ""}};
        // Three scripted ticks of three kinds. The string tick's semicolon-packed value is passed
        // through whole, and only its tick type is checked below.
        script.ticks = {{orlo_test::TwsTickSpec::Kind::price, 4, "10.5"},
                        {orlo_test::TwsTickSpec::Kind::size, 8, "12345"},
                        {orlo_test::TwsTickSpec::Kind::string, 48, "10.5;100;1765893909000;5000;10.42;true"}};
        // Fields in order: symbol, long name, industry, category, plus one more. The checks below
        // read the middle three.
        script.contracts = {{"ABAT", "American Battery Technology Co", "Industrial", "Environmental Control", "Sub"}};
        TwsGateway gw(ctx, script);

        run_until_complete(ctx, [&]() -> asio::awaitable<void> {
            auto client = co_await Client::connect(address_of(gw), 3);
            CO_ASSERT_TRUE(client.has_value());
            EXPECT_EQ((*client)->server_version(), sv);
            const auto contract = stock_contract("ABAT");
            // All three subscriptions open before any is read, so their requests and answers
            // interleave on one socket, and each answer must reach its own subscription.
            auto depth = (*client)->market_depth(contract, 5, true);
            auto trades = (*client)->tick_by_tick(contract, "AllLast", 0, false);
            // The generic tick list "233" goes out as given, with snapshot and regulatory snapshot
            // both false; the gateway's record confirms all three at the end.
            auto ticks = (*client)->market_data(contract, "233", false, false);
            CO_ASSERT_TRUE(depth && trades && ticks);

            auto trade = co_await trades->next();
            CO_ASSERT_TRUE(std::holds_alternative<TickByTickLast>(trade));
            EXPECT_EQ(std::get<TickByTickLast>(trade).time, 1765893909);
            EXPECT_EQ(std::get<TickByTickLast>(trade).exchange, "NASDAQ");

            // The price tick is read past; size and string ticks arrive in order.
            auto volume = co_await ticks->next();
            CO_ASSERT_TRUE(std::holds_alternative<MarketDataItem>(volume));
            EXPECT_EQ(std::get<TickSize>(std::get<MarketDataItem>(volume)).size, 12345.0);
            auto rt_volume = co_await ticks->next();
            CO_ASSERT_TRUE(std::holds_alternative<MarketDataItem>(rt_volume));
            EXPECT_EQ(std::get<TickString>(std::get<MarketDataItem>(rt_volume)).tick_type, 48);

            // Unlike the streams above, contract_details is awaited once and returns the whole
            // list, here the single scripted entry.
            auto details = co_await (*client)->contract_details(contract);
            CO_ASSERT_TRUE(details.has_value());
            CO_ASSERT_EQ(details->size(), 1u);
            EXPECT_EQ(details->front().long_name, "American Battery Technology Co");
            EXPECT_EQ(details->front().industry, "Industrial");
            EXPECT_EQ(details->front().category, "Environmental Control");

            // Each release writes its own cancel. They reach the gateway with some delay, so
            // eventually waits until all three have been counted.
            depth->release();
            trades->release();
            ticks->release();
            EXPECT_TRUE(co_await eventually([&] {
                return gw.requests("CANCEL_MKT_DEPTH").size() == 1 &&
                       gw.requests("CANCEL_TICK_BY_TICK_DATA").size() == 1 &&
                       gw.requests("CANCEL_MKT_DATA").size() == 1;
            }));
        }());

        const auto tbt = gw.requests("REQ_TICK_BY_TICK_DATA");
        ASSERT_EQ(tbt.size(), 1u);
        EXPECT_EQ(tbt[0].tick_type, "AllLast");
        EXPECT_EQ(tbt[0].number_of_ticks, 0);
        EXPECT_FALSE(tbt[0].ignore_size);
        const auto md = gw.requests("REQ_MKT_DATA");
        ASSERT_EQ(md.size(), 1u);
        EXPECT_EQ(md[0].generic_ticks, "233");
        EXPECT_FALSE(md[0].snapshot);
        EXPECT_FALSE(md[0].regulatory_snapshot);
        const auto cd = gw.requests("REQ_CONTRACT_DATA");
        ASSERT_EQ(cd.size(), 1u);
        EXPECT_EQ(cd[0].symbol, "ABAT");
        // The stock contract leaves the primary exchange empty, and the request must keep it empty
        // at every version.
        EXPECT_TRUE(cd[0].primary_exchange.empty());
        // Each cancel names the request it cancels.
        EXPECT_EQ(gw.requests("CANCEL_MKT_DEPTH").at(0).req_id, gw.requests("REQ_MKT_DEPTH").at(0).req_id);
        EXPECT_EQ(gw.requests("CANCEL_TICK_BY_TICK_DATA").at(0).req_id, tbt[0].req_id);
        EXPECT_EQ(gw.requests("CANCEL_MKT_DATA").at(0).req_id, md[0].req_id);
        EXPECT_TRUE(gw.violations().empty()) << join(gw.violations());
    }
}

// The gateway rejects depth with code 10092 and does not know the symbol NOPE. A request the
// gateway has ended with an error is over on its side as well, so no cancel may follow it.
TEST(TwsClientRequests, GatewayRejectionEndsTheRequestWithItsErrorAndNeedsNoCancel) {
    asio::io_context ctx;
    TwsGatewayScript script;
    script.depth_rejection = std::make_pair(10092, "Deep market data is not supported for this combination");
    script.unknown_symbols = {"NOPE"};
    TwsGateway gw(ctx, script);

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await Client::connect(address_of(gw), 1);
        CO_ASSERT_TRUE(client.has_value());
        auto depth = (*client)->market_depth(stock_contract("ABAT"), 10, true);
        CO_ASSERT_TRUE(depth.has_value());
        auto error = co_await depth->next();
        CO_ASSERT_TRUE(std::holds_alternative<tarnwick::Error>(error));
        EXPECT_NE(std::get<tarnwick::Error>(error).message.find("10092"), std::string::npos);
        // StreamEnd follows the error. Releasing after that must not write a cancel, which the
        // checks after the coroutine confirm.
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(co_await depth->next()));
        depth->release();

        // Returns an expected. An unknown symbol turns into an error whose text carries the
        // gateway's code 200.
        auto details = co_await (*client)->contract_details(stock_contract("NOPE"));
        CO_ASSERT_TRUE(!details.has_value());
        EXPECT_NE(details.error().message.find("200"), std::string::npos) << details.error().message;

        auto none = co_await (*client)->contract_details(stock_contract("ABAT"));  // known, no entries
        CO_ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->empty());

        // The trade request for an unknown symbol ends the same way.
        auto trades = (*client)->tick_by_tick(stock_contract("NOPE"), "AllLast", 0, false);
        CO_ASSERT_TRUE(trades.has_value());
        EXPECT_TRUE(std::holds_alternative<tarnwick::Error>(co_await trades->next()));
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(co_await trades->next()));
    }());
    // The released depth request and the trade stream, which is only dropped when the coroutine
    // ends, were both ended by errors, so neither cancel may appear.
    EXPECT_TRUE(gw.requests("CANCEL_MKT_DEPTH").empty());
    EXPECT_TRUE(gw.requests("CANCEL_TICK_BY_TICK_DATA").empty());
    EXPECT_TRUE(gw.violations().empty()) << join(gw.violations());
}

// A subscription keeps its client alive. Dropping the test's own pointer must leave the connection
// open; releasing the last subscription must write its cancel and only then close the socket.
TEST(TwsClientLifetime, SocketClosesWhenTheLastReferenceGoesAfterTheCancelIsWritten) {
    asio::io_context ctx;
    TwsGateway gw(ctx, TwsGatewayScript{});
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto connected = co_await Client::connect(address_of(gw), 1);
        CO_ASSERT_TRUE(connected.has_value());
        // Moved into a shared_ptr so the test holds one reference it can drop explicitly with
        // reset.
        std::shared_ptr<Client> client = std::move(*connected);
        auto depth = client->market_depth(stock_contract("ABAT"), 10, true);
        CO_ASSERT_TRUE(depth.has_value());
        EXPECT_TRUE(co_await eventually([&] { return gw.requests("REQ_MKT_DEPTH").size() == 1; }));

        client.reset();  // the subscription still holds the client
        // One post lets any work queued by the reset run before the connection count is sampled.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // With EXPECT_FALSE and a 100 ms budget, the count must stay above zero for the whole
        // window; reaching zero would mean the socket closed while the subscription still needed
        // it.
        EXPECT_FALSE(co_await eventually([&] { return gw.connections_open() == 0; }, 100ms));

        depth->release();  // last reference: cancel written, then the socket closes
        EXPECT_TRUE(co_await eventually([&] { return gw.connections_open() == 0; }));
        // Exactly one cancel is on record once the socket is gone, so it was written before the
        // close.
        EXPECT_EQ(gw.requests("CANCEL_MKT_DEPTH").size(), 1u);
    }());
}

// Closing ends the session at once, quiet subscriptions and all: each open request is
// cancelled, the socket closes, and every holder of a subscription reads the end.
TEST(TwsClientLifetime, CloseCancelsEveryOpenRequestAndEndsTheSessionWhileItIsStillHeld) {
    // Three requests are open, and only the depth one has data: a single scripted row. The trade
    // and tick subscriptions stay quiet, which is what the close must also end.
    asio::io_context ctx;
    TwsGatewayScript script;
    script.depth_rows = {{0, "ARCA", 0, 1, 10.25, "100"}};
    TwsGateway gw(ctx, script);
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto connected = co_await Client::connect(address_of(gw), 5);
        CO_ASSERT_TRUE(connected.has_value());
        std::shared_ptr<Client> client = std::move(*connected);
        auto depth = client->market_depth(stock_contract("ABAT"), 10, true);
        auto trades = client->tick_by_tick(stock_contract("ABAT"), "AllLast", 0, false);
        auto ticks = client->market_data(stock_contract("ABAT"), "233", false, false);
        CO_ASSERT_TRUE(depth && trades && ticks);
        // requests() without a name returns every recorded request, so 3 means all three subscribe
        // messages have arrived.
        EXPECT_TRUE(co_await eventually([&] { return gw.requests().size() == 3; }));

        // Called while the client and all three subscriptions are still held; unlike release,
        // close does not wait for the last reference.
        client->close();
        // One second for all three cancels and the socket close together.
        EXPECT_TRUE(co_await eventually(
            [&] {
                return gw.requests("CANCEL_MKT_DEPTH").size() == 1 &&
                       gw.requests("CANCEL_TICK_BY_TICK_DATA").size() == 1 &&
                       gw.requests("CANCEL_MKT_DATA").size() == 1 && gw.connections_open() == 0;
            },
            1s))
            << "cancels seen: " << gw.requests().size() - 3 << ", connections open: " << gw.connections_open();

        // The row already received still comes first, then the end.
        CO_ASSERT_TRUE(std::holds_alternative<DepthItem>(co_await depth->next()));
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(co_await depth->next()));
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(co_await trades->next()));
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(co_await ticks->next()));
        EXPECT_FALSE(client->market_data(stock_contract("ABAT"), "233", false, false).has_value())
            << "a closed client takes no new request";
        client->close();  // a second close is harmless
        // Releasing after close must not write a second depth cancel; the count of one is checked
        // after the coroutine.
        depth->release();
    }());
    const auto depth_cancels = gw.requests("CANCEL_MKT_DEPTH");
    ASSERT_EQ(depth_cancels.size(), 1u);
    EXPECT_TRUE(depth_cancels[0].smart_depth);
    // Each cancel is paired with its request by id, so a cancel cannot have gone to the wrong
    // request.
    EXPECT_EQ(depth_cancels[0].req_id, gw.requests("REQ_MKT_DEPTH").at(0).req_id);
    EXPECT_EQ(gw.requests("CANCEL_TICK_BY_TICK_DATA").at(0).req_id, gw.requests("REQ_TICK_BY_TICK_DATA").at(0).req_id);
    EXPECT_EQ(gw.requests("CANCEL_MKT_DATA").at(0).req_id, gw.requests("REQ_MKT_DATA").at(0).req_id);
    EXPECT_TRUE(gw.violations().empty()) << join(gw.violations());
}

// A gateway that hangs stops reading: once the socket buffers are full our writes cannot
// finish, and a close that waited for them would leave the gateway with an open connection
// (and the client id taken) for good. The close is bounded and ends in a reset it does see.
TEST(TwsClientLifetime, AGatewayThatStopsReadingStillSeesTheConnectionEnd) {
    asio::io_context ctx;
    TwsGatewayScript script;
    // With these two settings the gateway stops reading this connection; the comment above says
    // why the close still has to get through.
    script.deaf_connection = 1;
    script.deaf_after_requests = 0;
    TwsGateway gw(ctx, script);
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto connected = co_await Client::connect(address_of(gw), 5);
        CO_ASSERT_TRUE(connected.has_value());
        std::shared_ptr<Client> client = std::move(*connected);
        // About 10 MB of requests: more than both kernels buffer for a peer that does not read.
        const std::string generic_ticks(4000, '1');
        std::vector<Subscription<MarketDataItem>> held;
        // 2500 requests with 4000-byte tick lists come to the 10 MB named above. Each subscription
        // is kept in held, so none is released before the close.
        for (int i = 0; i < 2500; ++i) {
            auto ticks = client->market_data(stock_contract("ABAT"), generic_ticks, false, false);
            CO_ASSERT_TRUE(ticks.has_value());
            held.push_back(std::move(*ticks));
        }
        co_await tarnwick::rt::sleep_for(50ms);  // let the writer run into the full buffers
        // The gateway must still count the connection as open before close is tried, or the test
        // would not involve a writer stuck on full buffers.
        CO_ASSERT_EQ(gw.connections_open(), 1);

        // Close has to finish within 1 s even though the queued writes can never drain.
        client->close();
        EXPECT_TRUE(co_await eventually([&] { return gw.connections_open() == 0; }, 1s))
            << "the hung gateway never saw the connection end";
        // One held subscription is read as a sample, and it must end like the rest.
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(co_await held.front().next()));
    }());
}

TEST(TwsClientBadInput, MalformedMessagesAreReportedAndBadFramesEndTheConnection) {
    asio::io_context ctx;
    TwsGateway gw(ctx, TwsGatewayScript{});
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await Client::connect(address_of(gw), 1);
        CO_ASSERT_TRUE(client.has_value());
        auto depth = (*client)->market_depth(stock_contract("ABAT"), 10, true);
        CO_ASSERT_TRUE(depth.has_value());
        EXPECT_TRUE(co_await eventually([&] { return gw.requests("REQ_MKT_DEPTH").size() == 1; }));

        // A garbled row is an error for that one message; the stream goes on.
        gw.push_raw_depth_fields({"zero", "0", "1", "10.0", "100"});
        gw.push_raw_depth_fields({"0", "0", "1"});  // truncated
        gw.push_depth_rows({{2, std::nullopt, 0, 1, 9.5, "100"}});
        auto bad = co_await depth->next();
        CO_ASSERT_TRUE(std::holds_alternative<tarnwick::Error>(bad));
        EXPECT_NE(std::get<tarnwick::Error>(bad).message.find("malformed"), std::string::npos);
        EXPECT_TRUE(std::holds_alternative<tarnwick::Error>(co_await depth->next()));
        auto good = co_await depth->next();
        CO_ASSERT_TRUE(std::holds_alternative<DepthItem>(good));
        EXPECT_EQ(std::get<DepthRow>(std::get<DepthItem>(good)).position, 2);

        // A frame announcing 2 GiB is refused without reading it: the connection ends.
        gw.push_bytes(std::string("\x7f\xff\xff\xff", 4) + "junk");
        // The refused frame ends every subscription, so depth yields StreamEnd, and the gateway
        // sees the connection close.
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(co_await depth->next()));
        EXPECT_TRUE(co_await eventually([&] { return gw.connections_open() == 0; }));
        // Requests on a closed connection fail at once.
        EXPECT_FALSE((*client)->market_depth(stock_contract("ABAT"), 10, true).has_value());
    }());
}

// A frame cut short by the gateway closing must not leave any subscription waiting forever: depth
// and trades both have to yield StreamEnd.
TEST(TwsClientBadInput, TruncatedFrameAtCloseEndsEverySubscription) {
    asio::io_context ctx;
    TwsGateway gw(ctx, TwsGatewayScript{});
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await Client::connect(address_of(gw), 1);
        CO_ASSERT_TRUE(client.has_value());
        auto depth = (*client)->market_depth(stock_contract("ABAT"), 10, true);
        auto trades = (*client)->tick_by_tick(stock_contract("ABAT"), "AllLast", 0, false);
        CO_ASSERT_TRUE(depth && trades);
        EXPECT_TRUE(co_await eventually([&] { return gw.requests().size() == 2; }));
        gw.push_bytes(
            std::string("\0\0\0\x40"
                        "12\0",
                        7));  // 64 bytes announced, 3 sent
        // The pause lets the client read the partial frame first, so the close arrives while it is
        // part-way through that frame.
        co_await tarnwick::rt::sleep_for(50ms);
        gw.close_all();
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(co_await depth->next()));
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(co_await trades->next()));
    }());
}

// A subscriber that stops reading holds up the reader only up to the stall limit; then its
// subscription ends with an error after the rows it had queued, and the others carry on.
TEST(TwsClientBackPressure, StalledSubscriberIsDroppedWithAnErrorAndOthersCarryOn) {
    // The twenty scripted rows are numbered 0 to 19. A queue of 4 and a 200 ms stall limit mean
    // rows 0 to 3 get queued, then the reader waits 200 ms for room and drops the subscriber.
    asio::io_context ctx;
    TwsGatewayScript script;
    for (int i = 0; i < 20; ++i) script.depth_rows.push_back({i, std::nullopt, 0, 1, 10.0 + i, "100"});
    TwsGateway gw(ctx, script);
    ClientOptions options;
    options.subscription_capacity = 4;
    options.stall_limit = 200ms;

    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        auto client = co_await Client::connect(address_of(gw), 1, options);
        CO_ASSERT_TRUE(client.has_value());
        auto depth = (*client)->market_depth(stock_contract("ABAT"), 10, true);
        auto trades = (*client)->tick_by_tick(stock_contract("ABAT"), "AllLast", 0, false);
        CO_ASSERT_TRUE(depth && trades);
        EXPECT_TRUE(co_await eventually([&] { return gw.requests().size() == 2; }));
        // Pushed after the depth rows, so the trade queues behind a reader that is stuck on the
        // full depth queue.
        gw.push_trades({{1765893909, 10.5, "1", "ARCA", ""}});

        // Nobody reads the depth: the trade still arrives once the stall limit has passed.
        auto trade = co_await trades->next();
        CO_ASSERT_TRUE(std::holds_alternative<TickByTickLast>(trade));
        EXPECT_EQ(std::get<TickByTickLast>(trade).exchange, "ARCA");

        int rows = 0;
        // Positions must count up from 0 without gaps, which shows the queued rows arrive
        // unchanged before the error.
        for (;;) {
            auto next = co_await depth->next();
            if (std::holds_alternative<DepthItem>(next)) {
                EXPECT_EQ(std::get<DepthRow>(std::get<DepthItem>(next)).position, rows);
                ++rows;
                continue;
            }
            CO_ASSERT_TRUE(std::holds_alternative<tarnwick::Error>(next));
            EXPECT_NE(std::get<tarnwick::Error>(next).message.find("fell behind"), std::string::npos);
            break;
        }
        EXPECT_EQ(rows, 4) << "the queued rows come before the error";
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(co_await depth->next()));
        // Dropping a stalled subscriber also cancels its request at the gateway.
        EXPECT_TRUE(co_await eventually([&] { return gw.requests("CANCEL_MKT_DEPTH").size() == 1; }));
    }());
}

}  // namespace
