// Sequence tracking, dispatch of decoded messages to the feed channels, and the control lines.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <support/async.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/relay_wire/control.hpp>
#include <tarnwick/rt.hpp>

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
using namespace tarnwick;
using namespace tarnwick::l2_types;
using orlo_test::run_until_complete;

// Yields to the executor 20 times by posting to it, so coroutines on the same io_context, such as
// a spawned dispatch task, get turns to run before the test looks at channel state.
asio::awaitable<void> settle() {
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// ---- sequence tracking ------------------------------------------------------------------------

TEST(L2Sequence, GapsAreReportedOnlyForJumpsForward) {
    // One input run: `last` starts at `start`, each entry of `seqs` goes through track_sequence in
    // order, and `warnings` lists every warn-level message expected, word for word and in order.
    struct Case {
        const char* name;
        std::uint64_t start;
        std::vector<std::uint64_t> seqs;
        std::vector<std::string> warnings;
        std::uint64_t missed;  // what track_sequence reported, summed
    };
    // The rule these cases pin down: a gap is reported only when the new number is above last + 1,
    // with got - last - 1 missed; a `last` of 0 reports nothing. For example, 5, 0, 9, 11 warns
    // only at 11 (11 - 9 - 1 = 1), and 1, 3, 10 gives 1 + 6 = 7. In the top-of-range case, last +
    // 1 would wrap to 0, and the expected result there is no report.
    const Case cases[] = {
        {"consecutive", 0, {10, 11, 12}, {}, 0},
        {"jump", 0, {10, 11, 15}, {"L2 seq gap: 3 messages missed (last=11, got=15)"}, 3},
        {"backwards and repeated", 0, {10, 9, 10}, {}, 0},
        {"first after reconnect", 0, {500}, {}, 0},
        {"zero turns the check off", 0, {5, 0, 9, 11}, {"L2 seq gap: 1 messages missed (last=9, got=11)"}, 1},
        {"two gaps",
         0,
         {1, 3, 10},
         {"L2 seq gap: 1 messages missed (last=1, got=3)", "L2 seq gap: 6 messages missed (last=3, got=10)"},
         7},
        {"top of range",
         18446744073709551613ull,
         {18446744073709551615ull},
         {"L2 seq gap: 1 messages missed (last=18446744073709551613, got=18446744073709551615)"},
         1},
        {"no overflow at the top", 18446744073709551615ull, {1}, {}, 0},
    };
    // Each case gets its own Capture, tracker state and missed total.
    for (const auto& c : cases) {
        log::Capture capture;
        std::uint64_t last = c.start;
        std::uint64_t missed = 0;
        // track_sequence returns the count it reported missing for this number and updates `last`
        // through the reference.
        for (auto seq : c.seqs) missed += track_sequence(seq, last, "tarnwick::ws_client");
        // `last` always ends on the final number fed in, even when that number went backwards,
        // repeated or was 0.
        EXPECT_EQ(last, c.seqs.back()) << c.name;
        EXPECT_EQ(missed, c.missed) << c.name;
        std::vector<std::string> warnings;
        // Only warn-level records are compared, and each one must carry the target passed to
        // track_sequence.
        for (const auto& r : capture.records()) {
            if (r.level != spdlog::level::warn) continue;
            EXPECT_EQ(r.target, "tarnwick::ws_client") << c.name;
            warnings.push_back(r.message);
        }
        EXPECT_EQ(warnings, c.warnings) << c.name;
    }
}

// ---- dispatch ---------------------------------------------------------------------------------

DepthMessage depth_message(std::string side, std::int32_t operation) {
    // Fixes every field except side and operation, so the dispatch tests can vary only those two.
    DepthMessage m;
    m.symbol = "X";
    m.position = 4;
    m.operation = operation;
    m.side = std::move(side);
    m.price = 10.25;
    m.size = 300;
    m.exchange = "ARCA";
    return m;
}

TEST(L2Dispatch, DepthSideAndOperationCodes) {
    struct Case {
        const char* side;
        std::int32_t operation;
        std::uint8_t side_code;
        std::uint8_t operation_code;
    };
    // The mapping these cases expect: only the exact string "bid" gives side 0, and "Bid", "BID"
    // and "" give 1. Operations 0, 1 and 2 pass through, while 7, -1 and 3 all become 1.
    const Case cases[] = {
        {"bid", 0, 0, 0}, {"ask", 1, 1, 1}, {"Bid", 2, 1, 2}, {"", 7, 1, 1}, {"BID", -1, 1, 1}, {"bid", 3, 0, 1},
    };
    // One io_context serves every case; run_until_complete drives it for each coroutine in turn.
    asio::io_context ctx;
    for (const auto& c : cases) {
        // The case is passed as an argument rather than captured. A coroutine frame keeps its
        // parameters but not the captures of a temporary lambda. The referenced array element
        // outlives each run.
        run_until_complete(ctx, [](const Case& c) -> asio::awaitable<void> {
            auto channels = make_feed_channels();
            // dispatch_l2_message returns whether the message was delivered; the update is then
            // read back without waiting.
            const bool delivered = co_await dispatch_l2_message(depth_message(c.side, c.operation), channels.senders);
            EXPECT_TRUE(delivered);
            auto update = channels.receivers.depth.try_receive();
            CO_ASSERT_TRUE(update.has_value());
            EXPECT_EQ(update->side, c.side_code) << c.side;
            EXPECT_EQ(update->operation, c.operation_code) << c.operation;
            EXPECT_EQ(update->exchange, "ARCA");
            EXPECT_EQ(update->price, 10.25);
            EXPECT_EQ(update->size, 300);
            EXPECT_EQ(update->position, 4);
        }(c));
    }
}

// One message of each kind goes out over the same channels, and each must land on its own receiver
// with its fields intact.
TEST(L2Dispatch, EachKindReachesItsChannel) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto channels = make_feed_channels();
        auto& tx = channels.senders;
        auto& rx = channels.receivers;

        TradeMessage trade{"X", "09:30:01", 10.5, 100, "NSDQ"};
        EXPECT_TRUE(co_await dispatch_l2_message(trade, tx));
        auto t = rx.trades.try_receive();
        CO_ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->time, "09:30:01");
        EXPECT_EQ(t->exchange, "NSDQ");
        EXPECT_EQ(t->price, 10.5);
        EXPECT_EQ(t->size, 100);

        RtVolumeMessage volume{"X", 12345.0, 10.2};
        EXPECT_TRUE(co_await dispatch_l2_message(volume, tx));
        auto v = rx.volume.try_receive();
        CO_ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->volume, 12345.0);
        EXPECT_EQ(v->vwap, 10.2);

        ContractInfoMessage info{"X", "Example Corp", "Tech", "Software"};
        EXPECT_TRUE(co_await dispatch_l2_message(info, tx));
        auto c = rx.company_info.try_receive();
        // The company-info channel carries an optional record, so both the received item and the
        // record inside it must be present.
        CO_ASSERT_TRUE(c.has_value() && c->has_value());
        EXPECT_EQ((*c)->long_name, "Example Corp");
        EXPECT_EQ((*c)->industry, "Tech");
        EXPECT_EQ((*c)->category, "Software");

        DepthStatusMessage status{"X", "Depth unavailable"};
        EXPECT_TRUE(co_await dispatch_l2_message(status, tx));
        // The depth-status channel carries the bare message text.
        EXPECT_EQ(rx.depth_status.try_receive(), std::optional<std::string>("Depth unavailable"));

        LuldMessage luld{"X", 11.0, 9.0, std::string("A")};
        EXPECT_TRUE(co_await dispatch_l2_message(luld, tx));
        auto l = rx.luld.try_receive();
        CO_ASSERT_TRUE(l.has_value());
        EXPECT_EQ(l->limit_up, 11.0);
        EXPECT_EQ(l->limit_down, 9.0);

        // Neither the depth channel nor the drained trades channel holds anything, so no message
        // leaked into a second channel.
        EXPECT_EQ(rx.depth.size(), 0u);
        EXPECT_EQ(rx.trades.size(), 0u);
    }());
}

// When a receiver is released, depth, trade and volume messages report false, while company info,
// depth status and LULD still report true. A snapshot whose depth channel is closed also reports
// true.
TEST(L2Dispatch, ClosedRequiredChannelsReturnFalseOthersAreIgnored) {
    // Which receiver is released, the message sent, and the expected result.
    struct Case {
        const char* name;
        // 0 to 5 select depth, trades, volume, company_info, depth_status and luld, following the
        // switch below; any other value falls to luld.
        int closed;  // index into the receivers, in FeedReceivers order
        L2Message message;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"depth", 0, depth_message("bid", 0), false},
        {"trades", 1, TradeMessage{"X", "t", 1.0, 1, ""}, false},
        {"volume", 2, RtVolumeMessage{"X", 1.0, 1.0}, false},
        {"company info", 3, ContractInfoMessage{"X", "a", "b", "c"}, true},
        {"depth status", 4, DepthStatusMessage{"X", "m"}, true},
        {"luld", 5, LuldMessage{"X", 1.0, 1.0, std::nullopt}, true},
        {"snapshot with depth closed", 0,
         SnapshotMessage{"X", {SnapshotEntry{0, "bid", 1.0, 1, "A"}}, {SnapshotEntry{0, "ask", 2.0, 1, "A"}}}, true},
    };
    asio::io_context ctx;
    for (const auto& c : cases) {
        run_until_complete(ctx, [](const Case& c) -> asio::awaitable<void> {
            auto channels = make_feed_channels();
            auto& rx = channels.receivers;
            // Releasing one receiver closes that channel only; the message in the case then goes
            // to the matching sender.
            switch (c.closed) {
                case 0: rx.depth.release(); break;
                case 1: rx.trades.release(); break;
                case 2: rx.volume.release(); break;
                case 3: rx.company_info.release(); break;
                case 4: rx.depth_status.release(); break;
                default: rx.luld.release(); break;
            }
            EXPECT_EQ(co_await dispatch_l2_message(c.message, channels.senders), c.delivered) << c.name;
        }(c));
    }
}

// The plain-call dispatch must agree with the waiting one: the same item when there is room, the
// same result for a closed channel, and, when it cannot finish (full channel, snapshot), the
// message untouched so that the waiting dispatch still delivers all of it.
TEST(L2Dispatch, TryDispatchDeliversAtOnceOrLeavesTheMessageForTheWaitingDispatch) {
    using Take = std::function<std::optional<std::string>(FeedReceivers&)>;
    using Close = std::function<void(FeedReceivers&)>;
    // `required` is the closed-channel verdict: a required channel's try must report false once
    // closed, and an optional one true.
    struct Case {
        const char* name;
        L2Message message;
        bool required;
        // Renders the next item as text so that items of different types compare alike; it is
        // nullopt when the channel is empty.
        Take take;  // the next item of the message's channel, as text
        Close close;
    };
    // Appends each part followed by '|', for example text("a", "b") gives "a|b|", so adjacent
    // fields cannot run together.
    auto text = [](auto&&... parts) {
        std::string out;
        ((out += parts, out += '|'), ...);
        return out;
    };
    // Depth, trade and volume are required; company info, depth status and LULD are not, matching
    // the closed-channel test above.
    const std::vector<Case> cases = {
        {"depth", depth_message("ask", 2), true,
         [&](FeedReceivers& rx) -> std::optional<std::string> {
             auto u = rx.depth.try_receive();
             if (!u) return std::nullopt;
             return text(u->exchange, std::to_string(u->price), std::to_string(u->size), std::to_string(u->position),
                         std::to_string(u->side), std::to_string(u->operation));
         },
         [](FeedReceivers& rx) { rx.depth.release(); }},
        {"trade", TradeMessage{"X", "09:30:01.123456789", 10.5, 100, "NSDQ"}, true,
         [&](FeedReceivers& rx) -> std::optional<std::string> {
             auto t = rx.trades.try_receive();
             if (!t) return std::nullopt;
             return text(t->time, t->exchange, std::to_string(t->price), std::to_string(t->size));
         },
         [](FeedReceivers& rx) { rx.trades.release(); }},
        {"volume", RtVolumeMessage{"X", 12345.0, 10.2}, true,
         [&](FeedReceivers& rx) -> std::optional<std::string> {
             auto v = rx.volume.try_receive();
             if (!v) return std::nullopt;
             return text(std::to_string(v->volume), std::to_string(v->vwap));
         },
         [](FeedReceivers& rx) { rx.volume.release(); }},
        {"company info", ContractInfoMessage{"X", "Example Corporation of America", "Tech", "Software"}, false,
         [&](FeedReceivers& rx) -> std::optional<std::string> {
             auto c = rx.company_info.try_receive();
             if (!c || !c->has_value()) return std::nullopt;
             return text((*c)->long_name, (*c)->industry, (*c)->category);
         },
         [](FeedReceivers& rx) { rx.company_info.release(); }},
        {"depth status", DepthStatusMessage{"X", "Depth unavailable for this symbol today"}, false,
         [&](FeedReceivers& rx) { return rx.depth_status.try_receive(); },
         [](FeedReceivers& rx) { rx.depth_status.release(); }},
        {"luld", LuldMessage{"X", 11.0, 9.0, std::string("A")}, false,
         [&](FeedReceivers& rx) -> std::optional<std::string> {
             auto l = rx.luld.try_receive();
             if (!l) return std::nullopt;
             return text(std::to_string(l->limit_up), std::to_string(l->limit_down));
         },
         [](FeedReceivers& rx) { rx.luld.release(); }},
    };
    // A capacity of one per channel means a single undrained item makes the next send find the
    // channel full.
    const FeedCapacities one{1, 1, 1, 1, 1, 1};
    asio::io_context ctx;
    for (const auto& c : cases) {
        // The capacities go in by value as a coroutine parameter, for the same lifetime reason as
        // the case.
        run_until_complete(ctx, [](const Case& c, FeedCapacities one) -> asio::awaitable<void> {
            auto channels = make_feed_channels(one);
            auto& rx = channels.receivers;

            // Room: delivered at once, exactly as the waiting dispatch delivers it.
            L2Message first = c.message;
            // try_dispatch_l2_message takes an lvalue it may consume, so each step hands it a
            // fresh copy and keeps `c.message` for comparisons.
            EXPECT_EQ(try_dispatch_l2_message(first, channels.senders), std::optional<bool>(true)) << c.name;
            const auto by_try = c.take(rx);
            // Adds the case name to every failure reported later in this coroutine.
            SCOPED_TRACE(c.name);
            CO_ASSERT_TRUE(by_try.has_value());
            // The waiting dispatch of the same message must produce the same text as the try did.
            EXPECT_TRUE(co_await dispatch_l2_message(c.message, channels.senders)) << c.name;
            EXPECT_EQ(c.take(rx), by_try) << c.name;

            // Full: nothing done, and the waiting dispatch still has the whole message.
            L2Message again = c.message;
            // This fills the single slot, so the next try finds the channel full.
            EXPECT_EQ(try_dispatch_l2_message(again, channels.senders), std::optional<bool>(true)) << c.name;
            L2Message held = c.message;
            // A full channel gives nullopt, meaning nothing was done, and `held` must come out
            // unchanged.
            EXPECT_EQ(try_dispatch_l2_message(held, channels.senders), std::nullopt) << c.name;
            // This drains the item from the filling send, making room for the waiting dispatch of
            // `held`.
            EXPECT_EQ(c.take(rx), by_try) << c.name;
            EXPECT_TRUE(co_await dispatch_l2_message(std::move(held), channels.senders)) << c.name;
            EXPECT_EQ(c.take(rx), by_try) << c.name << ": the held message lost fields";

            // Closed: the waiting dispatch's verdict.
            c.close(rx);
            L2Message last = c.message;
            // A closed required channel gives false and an optional one gives true, the same
            // verdicts the waiting dispatch returns.
            EXPECT_EQ(try_dispatch_l2_message(last, channels.senders), std::optional<bool>(!c.required)) << c.name;
        }(c, one));
    }
}

// A snapshot is never sent by the plain-call dispatch: it returns nullopt, puts nothing on the
// depth channel, and leaves the whole snapshot to the waiting dispatch.
TEST(L2Dispatch, TryDispatchLeavesASnapshotToTheWaitingDispatch) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto channels = make_feed_channels();
        L2Message snapshot =
            SnapshotMessage{"X", {SnapshotEntry{1, "bid", 1.0, 1, "A"}}, {SnapshotEntry{2, "ask", 2.0, 1, "B"}}};
        EXPECT_EQ(try_dispatch_l2_message(snapshot, channels.senders), std::nullopt);
        EXPECT_EQ(channels.receivers.depth.size(), 0u);
        EXPECT_TRUE(co_await dispatch_l2_message(std::move(snapshot), channels.senders));
        auto bid = channels.receivers.depth.try_receive();
        auto ask = channels.receivers.depth.try_receive();
        CO_ASSERT_TRUE(bid.has_value() && ask.has_value());
        EXPECT_EQ(bid->exchange, "A");
        EXPECT_EQ(ask->exchange, "B");
    }());
}

// A snapshot is replayed as one depth insert (operation 0) per entry, all bids before all asks.
// Each side code comes from the entry's own side string, not from the list holding it, and
// position, size and even an empty exchange are kept.
TEST(L2Dispatch, SnapshotReplaysBidsThenAsksAsInsertsByTheirOwnSide) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto channels = make_feed_channels();
        SnapshotMessage snapshot;
        snapshot.symbol = "X";
        snapshot.bids = {SnapshotEntry{0, "bid", 10.0, 100, "A"}, SnapshotEntry{1, "bid", 9.9, 200, ""},
                         SnapshotEntry{2, "bid", 9.8, 300, "C"}};
        snapshot.asks = {SnapshotEntry{0, "ask", 10.1, 50, "D"}, SnapshotEntry{1, "bid", 10.2, 60, "E"}};
        EXPECT_TRUE(co_await dispatch_l2_message(std::move(snapshot), channels.senders));

        std::vector<DepthUpdate> got;
        while (auto u = channels.receivers.depth.try_receive()) got.push_back(std::move(*u));
        CO_ASSERT_EQ(got.size(), 5u);
        const double prices[] = {10.0, 9.9, 9.8, 10.1, 10.2};
        const std::uint8_t sides[] = {0, 0, 0, 1, 0};  // the last ask entry says "bid"
        const char* exchanges[] = {"A", "", "C", "D", "E"};
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].price, prices[i]) << i;
            EXPECT_EQ(got[i].side, sides[i]) << i;
            EXPECT_EQ(got[i].exchange, exchanges[i]) << i;
            EXPECT_EQ(got[i].operation, 0) << i;
        }
        EXPECT_EQ(got[1].position, 1);
        EXPECT_EQ(got[2].size, 300);
    }());
}

// With room for two depth updates and five bids, the replay must wait after two inserts. It
// resumes when one is taken. Once the depth receiver is released it stops with entries left and
// still returns true.
TEST(L2Dispatch, ReplayWaitsForRoomAndStopsWhenTheDepthChannelCloses) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        FeedCapacities capacities;
        capacities.depth = 2;
        auto channels = make_feed_channels(capacities);
        std::vector<SnapshotEntry> bids;
        for (int i = 0; i < 5; ++i) bids.push_back(SnapshotEntry{i, "bid", 10.0 - i, 100, "A"});
        SnapshotMessage snapshot{"X", std::move(bids), {}};

        auto ex = co_await asio::this_coro::executor;
        bool result = false;
        // The message is moved into the task, while `tx` and `result` are references into this
        // coroutine's frame, which lasts until the join below.
        auto task = rt::Task::spawn(ex, [](L2Message m, FeedSenders& tx, bool& result) -> asio::awaitable<void> {
            result = co_await dispatch_l2_message(std::move(m), tx);
        }(std::move(snapshot), channels.senders, result));
        // After these turns the replay has filled both slots and is waiting on the third insert.
        co_await settle();
        EXPECT_FALSE(task.finished()) << "a full depth channel makes the replay wait";
        EXPECT_EQ(channels.receivers.depth.size(), 2u);
        // Taking one item frees a slot; the next settle lets the waiting replay put the third
        // insert in, so the size returns to 2.
        auto first = channels.receivers.depth.try_receive();
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->position, 0);
        co_await settle();
        EXPECT_EQ(channels.receivers.depth.size(), 2u) << "the third insert went in once there was room";
        // Closing the depth channel while the replay waits on the fourth insert ends it without a
        // failure result.
        channels.receivers.depth.release();
        co_await task.join();
        EXPECT_TRUE(result) << "a depth channel closing during a replay is not a failure";
    }());
}

// ---- control lines ----------------------------------------------------------------------------

TEST(L2Control, CompactJsonWithKeysInOrder) {
    // Pairs the output of a control-line builder with the exact JSON text it must produce.
    struct Case {
        std::string got;
        std::string expected;
    };
    const Case cases[] = {
        {auth_message(""), R"({"action":"auth","api_key":""})"},
        {auth_message("k-123"), R"({"action":"auth","api_key":"k-123"})"},
        {auth_message("a\"b\\c\nd\x01"), R"({"action":"auth","api_key":"a\"b\\c\nd\u0001"})"},
        {subscribe_message("AAPL", false), R"({"action":"subscribe","symbol":"AAPL"})"},
        {subscribe_message("AAPL", true), R"({"action":"subscribe_l1","symbol":"AAPL"})"},
        {subscribe_message("BRK \"B\"", false), R"({"action":"subscribe","symbol":"BRK \"B\""})"},
        {luld_subscribe_message("TSLA"), R"({"action":"subscribe_luld","symbol":"TSLA"})"},
        {pong_message(), R"({"action":"pong"})"},
        {subscribe_message("\xc3\xa9", false), "{\"action\":\"subscribe\",\"symbol\":\"\xc3\xa9\"}"},
        {subscribe_message("A\xff", false), "{\"action\":\"subscribe\",\"symbol\":\"A\xef\xbf\xbd\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
    // The keyless auth JSON above is 30 bytes, and the expected 31 is one byte beyond it.
    EXPECT_EQ(auth_message("").size() + 1, 31u) << "the QUIC auth line without a key is 31 bytes";
}

}  // namespace
