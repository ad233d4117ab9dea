/*
 * Tests for the feed pumps: coroutines that each drain one rt channel of a feed kind and write
 * into the shared AppState, emit named events through the recording app handle, or both. A pump
 * runs until its shutdown watch turns true or its channel closes, and the company info pump also
 * stops on an absent item. A test builds a channel and a watch and pushes items. It then either
 * releases the sender and awaits the pump in place, or spawns it as a Task, lets it run with
 * settle(), checks state and recorded events, and ends it by shutdown or abort before joining. The
 * fixture gives each test a fresh io_context, recorder and state, and start_connection wires all
 * six pumps the way one connection runs them.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <support/async.hpp>
#include <support/recording_app_handle.hpp>
#include <tarnwick/rt.hpp>

#include "app/app_state.hpp"
#include "connection/depth_pump.hpp"
#include "connection/feed_pumps.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
using namespace std::chrono_literals;
using orlo_test::RecordingAppHandle;
using orlo_test::run_until_complete;
using tarnwick::CompanyInfo;
using tarnwick::CompanyInfoItem;
using tarnwick::DepthStatusItem;
using tarnwick::LuldUpdate;
using tarnwick::RtVolumeUpdate;
using tarnwick::TradeUpdate;
using tarnwick_gui::AppState;

// Yields to the executor twenty times by posting to it, so every pump already woken by a push runs
// its loop before the caller checks anything. No clock time passes, so work that waits on a timer
// is not covered by it.
asio::awaitable<void> settle() {
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

template <class T>
void push(rt::Sender<T>& tx, T item) {
    // try_send must accept the item at once; a full or closed channel fails the test. The ASSERT
    // returns only from push, so the caller goes on after a failure.
    ASSERT_EQ(tx.try_send(item), rt::TrySend::sent);
}

struct FeedPumps : ::testing::Test {
    // Each test gets its own io_context, so pumps spawned in one test cannot run in another.
    asio::io_context ctx;
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    // The third argument is the LULD enabled flag, as the LULD test below shows by passing its
    // case flag there; here LULD starts disabled.
    std::shared_ptr<AppState> state = tarnwick_gui::make_app_state(10, 10, false, {});
};

TEST_F(FeedPumps, TradesBecomeTradeUpdatesFieldByField) {
    // The pump is awaited in place rather than spawned, since all its input is queued before it
    // starts.
    run_until_complete(ctx, [](FeedPumps& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<TradeUpdate>(8);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        push(tx, TradeUpdate{"09:30:00.123", "NSDQ", 10.5, 100});
        push(tx, TradeUpdate{"20240102 09:30:01", "", 10.25, 7});
        push(tx, TradeUpdate{"t", "Q", std::numeric_limits<double>::quiet_NaN(), -1});
        // Closing the sending side is the only thing that ends this pump, because the shutdown
        // watch never changes; without it the await below would not return.
        tx.release();
        co_await tarnwick_gui::ws_trades_background(t.app, std::move(rx), shutdown_rx);
    }(*this));
    const auto events = app->events();
    // One event per trade, in push order, whatever the content of its fields.
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) {
        EXPECT_EQ(e.name, "trade-update");
        // Prints come tens a second: each rides with the next ladder update instead of drawing a frame.
        EXPECT_EQ(e.delivery, tarnwick_gui::EventDelivery::with_ladder);
    }
    // The payload keys come out as time, price, size, exchange, not in the order of TradeUpdate's
    // fields. The second item shows a long time text and an empty exchange kept as they are.
    EXPECT_EQ(events[0].payload.dump(), R"({"time":"09:30:00.123","price":10.5,"size":100,"exchange":"NSDQ"})");
    EXPECT_EQ(events[1].payload.dump(), R"({"time":"20240102 09:30:01","price":10.25,"size":7,"exchange":""})");
    // A NaN price is written as JSON null, and a negative size passes through unchanged.
    EXPECT_EQ(events[2].payload.dump(), R"({"time":"t","price":null,"size":-1,"exchange":"Q"})");
}

// The cases run in order against one state, so each expected value carries over from the case
// before. Case 0 takes only the VWAP 12.34, case 1 only the volume 900, and cases 2 and 3 leave
// 900 and 12.34 in place.
TEST_F(FeedPumps, VolumeAndVwapAreTakenOnlyWhenAboveZero) {
    struct Case {
        RtVolumeUpdate observation;
        double total_volume_after;
        double vwap_after;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {{0.0, 12.34}, 0.0, 12.34},      // only the VWAP
        {{900.0, 0.0}, 900.0, 12.34},    // only the volume
        {{-5.0, -1.0}, 900.0, 12.34},    // negatives leave both alone
        {{nan, nan}, 900.0, 12.34},      // so does a non-numeric value
        {{1500.0, 12.5}, 1500.0, 12.5},  // both
    };
    run_until_complete(ctx, [](FeedPumps& t, const std::vector<Case>& cases) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<RtVolumeUpdate>(8);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        // Spawned rather than awaited, so the test can check the state between items while the
        // pump keeps its channel open.
        auto pump = rt::Task::spawn(co_await asio::this_coro::executor,
                                    tarnwick_gui::ws_rtvolume_background(t.state, std::move(rx), shutdown_rx));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            push(tx, cases[i].observation);
            // Lets the pump read and apply this one item before the checks.
            co_await settle();
            EXPECT_EQ(t.state->total_volume, cases[i].total_volume_after) << "case " << i;
            EXPECT_EQ(t.state->vwap, cases[i].vwap_after) << "case " << i;
        }
        // An open, drained channel does not end the pump; only the true shutdown below does, and
        // join waits for it to return.
        EXPECT_FALSE(pump.finished());
        shutdown_tx.send(true);
        co_await pump.join();
    }(*this, cases));
    // emit_attempts also counts failed emits (see the last test), so zero means the pump never
    // tried to emit.
    EXPECT_EQ(app->emit_attempts(), 0u) << "the volume pump emits nothing";
}

// One pump both stores the info in state and emits company-info. A default-constructed
// CompanyInfoItem counts as not found and ends the pump by itself, with shutdown still false and
// the sender still held.
TEST_F(FeedPumps, CompanyInfoIsStoredThenAnnouncedAndAnAbsentItemEndsThePump) {
    run_until_complete(ctx, [](FeedPumps& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<CompanyInfoItem>(4);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        auto pump = rt::Task::spawn(co_await asio::this_coro::executor,
                                    tarnwick_gui::ws_info_background(t.app, t.state, std::move(rx), shutdown_rx));
        // CompanyInfo takes long name, industry and category in that order, as the payload below
        // shows.
        push(tx, CompanyInfoItem(CompanyInfo{"Abat Corp", "Energy", "Batteries"}));
        co_await settle();
        CO_ASSERT_TRUE(t.state->company_info.has_value());
        EXPECT_EQ(t.state->company_info->long_name, "Abat Corp");
        EXPECT_EQ(t.state->company_info->category, "Batteries");
        CO_ASSERT_EQ(t.app->count("company-info"), 1u);
        EXPECT_EQ(t.app->events("company-info")[0].payload.dump(),
                  R"({"long_name":"Abat Corp","industry":"Energy","category":"Batteries"})");

        // "Nothing found" ends the pump; the stored info stays and later items are not read.
        push(tx, CompanyInfoItem());
        push(tx, CompanyInfoItem(CompanyInfo{"Other", "", ""}));
        // Join returns although there was neither a shutdown nor a close of the channel, so the
        // absent item alone ended the pump.
        co_await pump.join();
        EXPECT_EQ(t.state->company_info->long_name, "Abat Corp");
        EXPECT_EQ(t.app->count("company-info"), 1u);
        // Once the pump has returned its receiver is gone, which the sender sees as a closed
        // channel.
        EXPECT_TRUE(tx.is_closed()) << "the pump let go of its channel";
    }(*this));
}

// Awaited in place with the sender held and shutdown false, so it returns only because the first
// item is absent. That item neither sets the field nor emits.
TEST_F(FeedPumps, AbsentCompanyInfoFirstLeavesTheFieldAbsent) {
    run_until_complete(ctx, [](FeedPumps& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<CompanyInfoItem>(4);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        push(tx, CompanyInfoItem());
        co_await tarnwick_gui::ws_info_background(t.app, t.state, std::move(rx), shutdown_rx);
        EXPECT_FALSE(t.state->company_info.has_value());
        EXPECT_EQ(t.app->emit_attempts(), 0u);
    }(*this));
}

// Each status is emitted as a bare JSON string with prompt delivery, unlike trades. Quotes in the
// text are escaped, and an empty status is still emitted as an empty string rather than dropped.
TEST_F(FeedPumps, StatusTextsAreBareJsonStringsEmptyIncluded) {
    run_until_complete(ctx, [](FeedPumps& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<DepthStatusItem>(4);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        push(tx, DepthStatusItem("Depth unavailable: \"NSDQ\" halted"));
        push(tx, DepthStatusItem());
        tx.release();
        co_await tarnwick_gui::ws_status_background(t.app, std::move(rx), shutdown_rx);
    }(*this));
    const auto events = app->events("depth-status");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].delivery, tarnwick_gui::EventDelivery::prompt);
    EXPECT_EQ(events[0].payload.dump(), R"("Depth unavailable: \"NSDQ\" halted")");
    EXPECT_EQ(events[1].payload.dump(), R"("")");
}

// Each combination of LULD enabled and how the pump ends runs in a fresh io_context with its own
// recorder and state, because the enabled flag is fixed when the state is made. When enabled, the
// pump sets luld_connected and announces connected true before reading. The update is emitted
// either way, with a null indicator since LuldUpdate carries none. Whichever way it ends, it
// clears luld_connected and announces connected false, even when it never announced true.
TEST_F(FeedPumps, LuldPumpAnnouncesItsStateAndAlwaysSaysDisconnectedWhenItEnds) {
    struct Case {
        bool enabled;
        bool end_by_shutdown;  // otherwise by the channel closing
    };
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(::testing::Message() << "enabled " << c.enabled << ", shutdown " << c.end_by_shutdown);
        asio::io_context ctx;
        auto app = std::make_shared<RecordingAppHandle>();
        auto state = tarnwick_gui::make_app_state(10, 10, c.enabled, {});
        run_until_complete(ctx, [](auto app, auto state, Case c) -> asio::awaitable<void> {
            auto [tx, rx] = rt::make_channel<LuldUpdate>(8);
            auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
            auto pump = rt::Task::spawn(
                co_await asio::this_coro::executor,
                tarnwick_gui::luld_multiplexed_background(app, state, "ABAT", std::move(rx), shutdown_rx));
            co_await settle();
            // After settling, and before any update, luld_connected already matches the enabled
            // flag.
            EXPECT_EQ(state->luld_connected, c.enabled);
            push(tx, LuldUpdate{11.5, 9.25});
            co_await settle();
            // Either a true shutdown or closing the channel must lead to the same closing
            // announcement.
            if (c.end_by_shutdown) {
                shutdown_tx.send(true);
            } else {
                tx.release();
            }
            co_await pump.join();
            EXPECT_FALSE(state->luld_connected);
        }(app, state, c));

        std::vector<std::string> seen;
        // Names and payloads are joined in recorded order, so the comparison checks the order of
        // the announcements as well as their content.
        for (const auto& e : app->events()) seen.push_back(e.name + " " + e.payload.dump());
        std::vector<std::string> expected;
        if (c.enabled) expected.push_back(R"(luld-connection-status {"connected":true})");
        expected.push_back(R"(luld-update {"symbol":"ABAT","limit_up":11.5,"limit_down":9.25,"indicator":null})");
        expected.push_back(R"(luld-connection-status {"connected":false})");
        EXPECT_EQ(seen, expected);
    }
}

// Setting luld_enabled on the fixture's state gives the pump the enabled behaviour. With the
// channel closed before the pump starts, it still announces connected true and then false, and
// leaves luld_connected cleared.
TEST_F(FeedPumps, LuldPumpWhoseChannelIsClosedAtStartSaysTrueThenFalse) {
    state->luld_enabled = true;
    run_until_complete(ctx, [](FeedPumps& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<LuldUpdate>(1);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        tx.release();
        co_await tarnwick_gui::luld_multiplexed_background(t.app, t.state, "ABAT", std::move(rx), shutdown_rx);
    }(*this));
    const auto events = app->events("luld-connection-status");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["connected"], true);
    EXPECT_EQ(events[1].payload["connected"], false);
    EXPECT_FALSE(state->luld_connected);
}

// Every pump of one connection on one shutdown signal, as the orchestration starts them.
struct Connection {
    rt::Sender<tarnwick::DepthUpdate> depth;
    rt::Sender<TradeUpdate> trades;
    rt::Sender<RtVolumeUpdate> volume;
    rt::Sender<CompanyInfoItem> info;
    rt::Sender<DepthStatusItem> status;
    rt::Sender<LuldUpdate> luld;
    // Shared by the first five pumps. The LULD pump listens only to luld_shutdown, so the
    // connection can be stopped without ending it.
    rt::ShutdownSender shutdown;
    rt::ShutdownSender luld_shutdown;
    // Tasks in spawn order: depth, trades, volume, info, status, LULD. Tests rely on this order,
    // e.g. pumps[5] being the LULD pump and the first five ending on shutdown.
    std::vector<rt::Task> pumps;
};

// Each channel's receiver is moved into its pump as the pump is spawned, and the senders are
// stored in the Connection afterwards. The depth pump alone takes a duration, 20 ms here, and the
// test below sleeps 60 ms before counting depth updates.
asio::awaitable<Connection> start_connection(std::shared_ptr<RecordingAppHandle> app, std::shared_ptr<AppState> state) {
    auto ex = co_await asio::this_coro::executor;
    auto [depth_tx, depth_rx] = rt::make_channel<tarnwick::DepthUpdate>(1000);
    auto [trades_tx, trades_rx] = rt::make_channel<TradeUpdate>(1000);
    auto [volume_tx, volume_rx] = rt::make_channel<RtVolumeUpdate>(200);
    auto [info_tx, info_rx] = rt::make_channel<CompanyInfoItem>(4);
    auto [status_tx, status_rx] = rt::make_channel<DepthStatusItem>(16);
    auto [luld_tx, luld_rx] = rt::make_channel<LuldUpdate>(50);
    auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
    auto [luld_shutdown_tx, luld_shutdown_rx] = rt::make_watch(false);
    Connection c;
    c.pumps.push_back(
        rt::Task::spawn(ex, tarnwick_gui::ws_depth_background(app, state, std::move(depth_rx), shutdown_rx, 20ms)));
    c.pumps.push_back(rt::Task::spawn(ex, tarnwick_gui::ws_trades_background(app, std::move(trades_rx), shutdown_rx)));
    c.pumps.push_back(
        rt::Task::spawn(ex, tarnwick_gui::ws_rtvolume_background(state, std::move(volume_rx), shutdown_rx)));
    c.pumps.push_back(
        rt::Task::spawn(ex, tarnwick_gui::ws_info_background(app, state, std::move(info_rx), shutdown_rx)));
    c.pumps.push_back(rt::Task::spawn(ex, tarnwick_gui::ws_status_background(app, std::move(status_rx), shutdown_rx)));
    c.pumps.push_back(rt::Task::spawn(
        ex, tarnwick_gui::luld_multiplexed_background(app, state, "ABAT", std::move(luld_rx), luld_shutdown_rx)));
    c.depth = depth_tx;
    c.trades = trades_tx;
    c.volume = volume_tx;
    c.info = info_tx;
    c.status = status_tx;
    c.luld = luld_tx;
    c.shutdown = shutdown_tx;
    c.luld_shutdown = luld_shutdown_tx;
    co_return c;
}

// A shutdown change that stays false must not end any pump, and after it each pump still handles
// one item of its kind.
TEST_F(FeedPumps, ShutdownChangeThatStaysFalseKeepsEveryPumpRunningAndTrueEndsThemAll) {
    run_until_complete(ctx, [](FeedPumps& t) -> asio::awaitable<void> {
        auto c = co_await start_connection(t.app, t.state);
        co_await settle();
        // Sends false over false, a change that wakes the watchers without asking them to stop.
        c.shutdown.send(false);
        c.luld_shutdown.send(false);
        co_await settle();
        for (const auto& pump : c.pumps) EXPECT_FALSE(pump.finished());

        // Each still does its work after the false change.
        push(c.depth, tarnwick::DepthUpdate{"NSDQ", 10.0, 100, 0, 0, 0});
        push(c.trades, TradeUpdate{"t", "Q", 10.0, 1});
        push(c.volume, RtVolumeUpdate{500.0, 10.1});
        push(c.info, CompanyInfoItem(CompanyInfo{"Abat Corp", "", ""}));
        push(c.status, DepthStatusItem("ok"));
        push(c.luld, LuldUpdate{11.0, 9.0});
        // Real time passes here, unlike in settle(), and depth updates are checked as at least one
        // rather than as an exact count.
        co_await rt::sleep_for(60ms);
        EXPECT_GE(t.app->count("depth-update"), 1u);
        EXPECT_EQ(t.app->count("trade-update"), 1u);
        EXPECT_EQ(t.state->total_volume, 500.0);
        EXPECT_EQ(t.app->count("company-info"), 1u);
        EXPECT_EQ(t.app->count("depth-status"), 1u);
        EXPECT_EQ(t.app->count("luld-update"), 1u);
        for (const auto& pump : c.pumps) EXPECT_FALSE(pump.finished());

        // The connection's signal ends five of them; the LULD pump listens to its own.
        c.shutdown.send(true);
        // Joins the five connection pumps in spawn order; each returns after the true shutdown.
        for (std::size_t i = 0; i < 5; ++i) co_await c.pumps[i].join();
        co_await settle();
        // The LULD pump is still running after the connection's signal and ends only on its own.
        EXPECT_FALSE(c.pumps[5].finished());
        c.luld_shutdown.send(true);
        co_await c.pumps[5].join();
        // No pump emits connection-status on ending; the LULD pump's announcements use
        // luld-connection-status instead.
        EXPECT_EQ(t.app->count("connection-status"), 0u);
    }(*this));
}

// One trade is queued and shutdown is already true before the pump starts, so the pump returns
// without emitting: the watch is checked before the channel is read. The sender stays held, so
// only the shutdown can have ended it.
TEST_F(FeedPumps, ShutdownIsExaminedBeforeQueuedItems) {
    run_until_complete(ctx, [](FeedPumps& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<TradeUpdate>(8);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        push(tx, TradeUpdate{"t", "Q", 10.0, 1});
        shutdown_tx.send(true);
        co_await tarnwick_gui::ws_trades_background(t.app, std::move(rx), shutdown_rx);
        EXPECT_EQ(t.app->emit_attempts(), 0u);
    }(*this));
}

// After the first volume and info items are applied, two more items wake the volume and trades
// pumps. Every pump is aborted before it runs again, so none of those items is applied and nothing
// more is emitted.
TEST_F(FeedPumps, AbortAtTheirWaitsEndsEveryPumpAndLeavesTheStateAsItWas) {
    run_until_complete(ctx, [](FeedPumps& t) -> asio::awaitable<void> {
        // Set before the pumps start, so the LULD pump announces connected true once.
        t.state->luld_enabled = true;
        auto c = co_await start_connection(t.app, t.state);
        push(c.volume, RtVolumeUpdate{700.0, 10.5});
        push(c.info, CompanyInfoItem(CompanyInfo{"Abat Corp", "", ""}));
        co_await settle();
        // Woken for fresh items but not yet run when the abort comes: none of them is taken.
        push(c.volume, RtVolumeUpdate{800.0, 11.0});
        push(c.trades, TradeUpdate{"t", "Q", 10.0, 1});
        // Every abort is issued before the first join yields to the executor, so none of the woken
        // pumps runs its loop again.
        for (auto& pump : c.pumps) pump.abort();
        for (auto& pump : c.pumps) co_await pump.join();
        EXPECT_EQ(t.state->total_volume, 700.0);
        EXPECT_EQ(t.state->vwap, 10.5);
        EXPECT_EQ(t.state->company_info->long_name, "Abat Corp");
        EXPECT_EQ(t.app->count("trade-update"), 0u);
        // An aborted LULD pump says nothing more; whoever aborts it resets the flag.
        EXPECT_TRUE(t.state->luld_connected);
        // The single event is the earlier connected true. The aborted pump skips the closing
        // false, so luld_connected stays set for its owner to clear.
        EXPECT_EQ(t.app->count("luld-connection-status"), 1u);
        EXPECT_TRUE(c.trades.is_closed()) << "aborted pumps release their channels";
    }(*this));
}

// Emits fail while the first status is handled and succeed for the second; the pump keeps running
// through the failure.
TEST_F(FeedPumps, FailingEmitsDoNotStopAPump) {
    app->set_fail_emits(true);
    run_until_complete(ctx, [](FeedPumps& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<DepthStatusItem>(4);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        auto pump = rt::Task::spawn(co_await asio::this_coro::executor,
                                    tarnwick_gui::ws_status_background(t.app, std::move(rx), shutdown_rx));
        push(tx, DepthStatusItem("a"));
        co_await settle();
        t.app->set_fail_emits(false);
        push(tx, DepthStatusItem("b"));
        co_await settle();
        EXPECT_FALSE(pump.finished());
        shutdown_tx.send(true);
        co_await pump.join();
    }(*this));
    // Both emits were attempted, but only the successful one was recorded, with payload b.
    EXPECT_EQ(app->emit_attempts(), 2u);
    ASSERT_EQ(app->count("depth-status"), 1u);
    EXPECT_EQ(app->events("depth-status")[0].payload, "b");
}

}  // namespace
