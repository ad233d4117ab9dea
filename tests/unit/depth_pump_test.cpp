/*
 * Tests `ws_depth_background`, the coroutine that drains a channel of `DepthUpdate` into the book
 * in the shared `AppState` and, on a periodic tick, emits a "depth-update" event through the app
 * handle when the book changed or `depth_dirty` was raised. Each test runs on one `io_context`
 * through `run_until_complete`. It spawns the pump as a task with its own channel and a shutdown
 * watch, feeds updates with `try_send`, and waits for events by polling. The tests cover batching
 * within a period, the immediate first tick, the dirty flag, statistics, a closed channel reported
 * as a lost connection, shutdown through the watch, failed emits, and aborts at each kind of wait.
 */
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <support/async.hpp>
#include <support/eventually.hpp>
#include <support/recording_app_handle.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/rt.hpp>

#include "app/app_state.hpp"
#include "connection/depth_pump.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
using namespace std::chrono_literals;
using orlo_test::RecordingAppHandle;
using orlo_test::run_until_complete;
using tarnwick::DepthUpdate;
using tarnwick_gui::AppState;

// Short enough to keep the tests fast, long enough that a burst of synchronous sends always
// lands inside one period.
constexpr auto period = 40ms;

// Posting 20 times gives every other ready coroutine on the same context up to 20 turns without
// waiting on any timer, which is enough for the pump to run its immediate first tick and take
// whatever is already queued.
asio::awaitable<void> settle() {
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

/// Waits (in real time, polling) until `app` has recorded `n` events of `name`.
asio::awaitable<bool> wait_for_events(const RecordingAppHandle& app, std::string_view name, std::size_t n,
                                      rt::Clock::duration limit = 5s) {
    // Polls every millisecond and returns false once `limit` passes, so callers wrap it in
    // `CO_ASSERT_TRUE`.
    co_return co_await orlo_test::eventually([&] { return app.count(name) >= n; },
                                             std::chrono::duration_cast<std::chrono::milliseconds>(limit), 1ms);
}

// `bid` and `ask` differ only in the fifth field (0 here, 1 in `ask`) and in their default
// exchange.
DepthUpdate bid(std::int32_t position, double price, std::int64_t size, std::string exchange = "NSDQ") {
    return DepthUpdate{std::move(exchange), price, size, position, 0, 0};
}

DepthUpdate ask(std::int32_t position, double price, std::int64_t size, std::string exchange = "ARCA") {
    return DepthUpdate{std::move(exchange), price, size, position, 1, 0};
}

/// Queues without waiting; the channel must have room.
void push(rt::Sender<DepthUpdate>& tx, DepthUpdate update) { ASSERT_EQ(tx.try_send(update), rt::TrySend::sent); }

struct DepthPump : ::testing::Test {
    asio::io_context ctx;
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    std::shared_ptr<AppState> state = tarnwick_gui::make_app_state(10, 10, false, {});

    // Copies of the recorded events of that name, in the order they were emitted.
    std::vector<RecordingAppHandle::Event> depth_events() const { return app->events("depth-update"); }
};

TEST_F(DepthPump, BurstWithinOnePeriodGivesOneEmissionAndIdleTicksEmitNothing) {
    run_until_complete(ctx, [](DepthPump& t) -> asio::awaitable<void> {
        // A capacity of 1,000 lets the whole burst below be queued with `try_send` once the first
        // two updates are drained.
        auto [tx, rx] = rt::make_channel<DepthUpdate>(1000);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        auto pump =
            rt::Task::spawn(co_await asio::this_coro::executor,
                            tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, period));
        co_await settle();
        EXPECT_EQ(t.app->count("depth-update"), 0u) << "the immediate first tick has nothing to show";

        push(tx, bid(0, 10.00, 100));
        push(tx, ask(0, 10.01, 200));
        CO_ASSERT_TRUE(co_await wait_for_events(*t.app, "depth-update", 1));
        // `update_count` counts every applied update across the book's life; here it is one bid
        // plus one ask.
        const auto before = t.depth_events().back().payload["update_count"].get<std::uint64_t>();
        EXPECT_EQ(before, 2u);

        // 1,000 updates queued synchronously land inside one period; the pump drains them all
        // before it looks at the timer again.
        for (int i = 0; i < 1000; ++i) {
            // Odd `i` writes bids at positions 1 to 19 with prices 9.99 down to 9.81; even `i`
            // writes asks at 0 to 18 with prices 10.01 up to 10.19. Bid position 0 is never
            // touched, so it stays at 10.00, and ask 0 is rewritten at 10.01. That gives a best
            // bid of 10.00 and 11 bid levels, cut to 10.
            push(tx,
                 i % 2 ? bid(i % 20, 10.00 - 0.01 * (i % 20), 100 + i) : ask(i % 20, 10.01 + 0.01 * (i % 20), 50 + i));
        }
        CO_ASSERT_TRUE(co_await wait_for_events(*t.app, "depth-update", 2));
        const auto second = t.depth_events().back().payload;
        // One emission covers all 1,000 updates.
        EXPECT_EQ(second["update_count"].get<std::uint64_t>(), before + 1000);
        EXPECT_EQ(second["bids"].size(), 10u) << "cut to the depth";
        EXPECT_EQ(second["asks"].size(), 10u);
        EXPECT_EQ(second["best_bid"].get<double>(), 10.00);
        EXPECT_EQ(second["best_ask"].get<double>(), 10.01);
        EXPECT_NEAR(second["spread"].get<double>(), 0.01, 1e-9);

        // Idle ticks: nothing changes, nothing is sent.
        co_await rt::sleep_for(5 * period);
        EXPECT_EQ(t.app->count("depth-update"), 2u);
        EXPECT_FALSE(pump.finished());
        // The pump never ends on its own here, so it is aborted and joined before the channel and
        // watch go out of scope.
        pump.abort();
        co_await pump.join();
    }(*this));
}

TEST_F(DepthPump, UpdatesQueuedBeforeStartAreShownOnTheImmediateFirstTick) {
    run_until_complete(ctx, [](DepthPump& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<DepthUpdate>(16);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        push(tx, bid(0, 10.00, 100));
        push(tx, bid(1, 9.99, 100));
        push(tx, bid(1, 9.99, 0));  // a zero size removes the position
        // A long period: only the first, immediate tick can emit within this test.
        auto pump = rt::Task::spawn(co_await asio::this_coro::executor,
                                    tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, 1h));
        // With a one-hour period, any event seen after `settle` can only come from the immediate
        // first tick.
        co_await settle();
        const auto events = t.depth_events();
        CO_ASSERT_EQ(events.size(), 1u);
        const auto& p = events[0].payload;
        // The removal counts as an update, even though it leaves no level behind.
        EXPECT_EQ(p["update_count"], 3);
        // Only the level at 10.00 remains, showing its total size and the size from each exchange.
        EXPECT_EQ(p["bids"].dump(), R"([{"price":10.0,"total_size":100,"exchanges":[["NSDQ",100]]}])");
        EXPECT_EQ(p["asks"].dump(), "[]");
        // With no asks, both the best ask and the spread are null rather than zero.
        EXPECT_TRUE(p["best_ask"].is_null());
        EXPECT_TRUE(p["spread"].is_null());
        EXPECT_EQ(p["best_bid"], 10.0);
        pump.abort();
        co_await pump.join();
    }(*this));
}

TEST_F(DepthPump, RaisedDirtyFlagWithAnUnchangedBookGivesExactlyOneEmissionAtTheNewDepth) {
    run_until_complete(ctx, [](DepthPump& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<DepthUpdate>(64);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        // Fifteen levels a side, so that raising the depth from 10 to 12 has rows to show.
        for (int i = 0; i < 15; ++i) push(tx, bid(i, 10.00 - 0.01 * i, 100));
        for (int i = 0; i < 15; ++i) push(tx, ask(i, 10.01 + 0.01 * i, 100));
        // These values are set in the state, not derived from the book, and the payload carries
        // them as they are.
        t.state->total_volume = 900.0;
        t.state->vwap = 10.25;
        auto pump =
            rt::Task::spawn(co_await asio::this_coro::executor,
                            tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, period));
        CO_ASSERT_TRUE(co_await wait_for_events(*t.app, "depth-update", 1));
        auto first = t.depth_events().back().payload;
        EXPECT_EQ(first["bids"].size(), 10u);
        EXPECT_EQ(first["total_volume"], 900.0);
        EXPECT_EQ(first["vwap"], 10.25);

        // What the set-depth command does: store the depth, raise the flag.
        t.state->depth = 12;
        t.state->depth_dirty.store(true);
        CO_ASSERT_TRUE(co_await wait_for_events(*t.app, "depth-update", 2));
        auto second = t.depth_events().back().payload;
        EXPECT_EQ(second["bids"].size(), 12u);
        EXPECT_EQ(second["asks"].size(), 12u);
        // An unchanged `update_count` shows that this emission came from the flag, not from new
        // data.
        EXPECT_EQ(second["update_count"], first["update_count"]) << "the book did not change";
        EXPECT_FALSE(t.state->depth_dirty.load()) << "consumed by the tick";

        co_await rt::sleep_for(4 * period);
        EXPECT_EQ(t.app->count("depth-update"), 2u) << "one request, one emission";

        // Raised together with a change: still one emission, and the flag is gone afterwards.
        t.state->depth_dirty.store(true);
        // Position 20 lies beyond the 12 shown levels, yet it still changes the book.
        push(tx, bid(20, 9.00, 5));
        CO_ASSERT_TRUE(co_await wait_for_events(*t.app, "depth-update", 3));
        co_await rt::sleep_for(4 * period);
        // The flag and the change together give a single emission, not two.
        EXPECT_EQ(t.app->count("depth-update"), 3u);
        EXPECT_FALSE(t.state->depth_dirty.load());
        pump.abort();
        co_await pump.join();
    }(*this));
}

TEST_F(DepthPump, StatisticsAdvanceOncePerEmissionNotPerUpdate) {
    run_until_complete(ctx, [](DepthPump& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<DepthUpdate>(1000);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        auto pump =
            rt::Task::spawn(co_await asio::this_coro::executor,
                            tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, period));
        co_await settle();
        // The best bid moves up 300 times within one period; bids 300 against asks 100 give an
        // imbalance of 0.5 per emission.
        for (int i = 0; i < 300; ++i) push(tx, bid(0, 10.00 + 0.01 * i, 300));
        push(tx, ask(0, 20.00, 100));
        CO_ASSERT_TRUE(co_await wait_for_events(*t.app, "depth-update", 1));
        auto p = t.depth_events().back().payload;
        // The 300 bids plus one ask make 301 updates.
        EXPECT_EQ(p["update_count"], 301);
        // All the bids overwrite position 0, so one bid of 300 faces one ask of 100, which gives
        // 3.0.
        EXPECT_EQ(p["pressure"], 3.0);
        EXPECT_DOUBLE_EQ(p["cum5"].get<double>(), 0.5);
        EXPECT_EQ(p["upticks"], 0) << "the first emission only records the best bid";

        // This burst ends with a best bid of 15.99 (13.00 + 2.99), above the 12.99 of the last
        // emission, so it counts as one uptick. The imbalance is again 0.5, and `cum5` goes from
        // 0.5 to 1.0, not up by 0.5 for each update.
        for (int i = 0; i < 300; ++i) push(tx, bid(0, 13.00 + 0.01 * i, 300));
        CO_ASSERT_TRUE(co_await wait_for_events(*t.app, "depth-update", 2));
        p = t.depth_events().back().payload;
        EXPECT_DOUBLE_EQ(p["cum5"].get<double>(), 1.0);
        EXPECT_EQ(p["upticks"], 1) << "300 raises between two emissions are one move";
        EXPECT_EQ(p["downticks"], 0);
        pump.abort();
        co_await pump.join();
    }(*this));
}

TEST_F(DepthPump, ClosedChannelReportsTheDisconnectionOnceAndNoLaterLadder) {
    // The log capture covers the whole run, so it sees what the pump logs as it ends.
    tarnwick::log::Capture cap;
    run_until_complete(ctx, [](DepthPump& t) -> asio::awaitable<void> {
        // Set so the disconnection report has a symbol, a row count and a connected flag to
        // change.
        t.state->symbol = "ABAT";
        t.state->connected = true;
        t.state->ibkr_rows = 7;
        auto [tx, rx] = rt::make_channel<DepthUpdate>(16);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        auto pump =
            rt::Task::spawn(co_await asio::this_coro::executor,
                            tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, period));
        co_await settle();
        // Updates still queued when the transport lets go are applied, then the end is reported.
        push(tx, bid(0, 10.00, 100));
        push(tx, ask(0, 10.02, 100));
        // Releasing the only sender closes the channel; the pump drains what is queued and then
        // sees the end.
        tx.release();
        // Joined without an abort, because the closed channel makes the pump return on its own.
        co_await pump.join();

        EXPECT_EQ(t.state->book.update_count, 2u) << "queued updates are applied before the end";
        EXPECT_FALSE(t.state->connected);
        // The book is not cleared when the stream ends.
        EXPECT_EQ(t.state->book.bids.size(), 1u) << "the book is kept, the last ladder stays";
        const auto events = t.app->events();
        CO_ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "connection-status");
        // The report is built from the state after `connected` was cleared; the protocol is null
        // in this state.
        EXPECT_EQ(events[0].payload.dump(), R"({"connected":false,"symbol":"ABAT","ibkr_rows":7,"protocol":null})");

        co_await rt::sleep_for(3 * period);
        // The two drained updates never produce a ladder, either before the report or after it.
        EXPECT_EQ(t.app->count("depth-update"), 0u);
    }(*this));
    EXPECT_EQ(cap.count(spdlog::level::info, "WS depth stream ended", "tarnwick_gui"), 1u);
    // A lost stream and a shutdown are logged differently; only the first happened here.
    EXPECT_EQ(cap.count(spdlog::level::info, "WS depth background task shutting down", "tarnwick_gui"), 0u);
}

TEST_F(DepthPump, ClosedChannelWithoutASymbolReportsNullSymbol) {
    run_until_complete(ctx, [](DepthPump& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<DepthUpdate>(1);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        tx.release();
        // The channel is already closed, so the pump is awaited directly instead of spawned; it
        // returns after its report.
        co_await tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, period);
        EXPECT_EQ(t.app->events("connection-status").at(0).payload.dump(),
                  R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})");
    }(*this));
}

TEST_F(DepthPump, ShutdownFalseKeepsItRunningAndTrueEndsItBeforeAnyQueuedUpdate) {
    tarnwick::log::Capture cap;
    run_until_complete(ctx, [](DepthPump& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<DepthUpdate>(64);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        auto pump =
            rt::Task::spawn(co_await asio::this_coro::executor,
                            tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, period));
        co_await settle();
        // Sending false still wakes anything watching, which checks that the pump ends only on a
        // true value.
        shutdown_tx.send(false);
        co_await settle();
        EXPECT_FALSE(pump.finished()) << "a change that stays false is not a shutdown";
        push(tx, bid(0, 10.00, 100));
        CO_ASSERT_TRUE(co_await wait_for_events(*t.app, "depth-update", 1));

        // Shutdown is examined before data: updates queued with it are never applied.
        for (int i = 0; i < 50; ++i) push(tx, bid(1, 9.99, 100 + i));
        shutdown_tx.send(true);
        co_await pump.join();
        // Only the update applied before the shutdown is in the book; the 50 queued with it are
        // never taken.
        EXPECT_EQ(t.state->book.update_count, 1u);
        EXPECT_EQ(t.app->count("connection-status"), 0u) << "a shutdown is not reported as a lost stream";
    }(*this));
    EXPECT_EQ(cap.count(spdlog::level::info, "WS depth background task shutting down", "tarnwick_gui"), 1u);
}

TEST_F(DepthPump, ShutdownSenderGoneWithoutRaisingTheSignalEndsThePump) {
    run_until_complete(ctx, [](DepthPump& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<DepthUpdate>(4);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        auto pump =
            rt::Task::spawn(co_await asio::this_coro::executor,
                            tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, period));
        co_await settle();
        // Dropping the watch's sender without ever sending true also ends the pump.
        shutdown_tx.release();
        co_await pump.join();
        EXPECT_TRUE(pump.finished());
        // The sender sees the channel closed once the pump has dropped its receiver.
        EXPECT_TRUE(tx.is_closed()) << "the pump let go of its receiver";
    }(*this));
}

TEST_F(DepthPump, FailedEmitsAreIgnoredAndTheNextChangeIsSent) {
    run_until_complete(ctx, [](DepthPump& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<DepthUpdate>(16);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        // With emits failing, the first change is attempted but not recorded as an event, so the
        // test waits on the attempt count instead.
        t.app->set_fail_emits(true);
        auto pump =
            rt::Task::spawn(co_await asio::this_coro::executor,
                            tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, period));
        co_await settle();
        push(tx, bid(0, 10.00, 100));
        CO_ASSERT_TRUE(co_await orlo_test::eventually([&] { return t.app->emit_attempts() >= 1; }));
        t.app->set_fail_emits(false);
        push(tx, bid(0, 10.01, 100));
        CO_ASSERT_TRUE(co_await wait_for_events(*t.app, "depth-update", 1));
        // The event that does arrive shows the later price, so the pump carried on after the
        // failure.
        EXPECT_EQ(t.depth_events().back().payload["best_bid"], 10.01);
        EXPECT_FALSE(pump.finished());
        pump.abort();
        co_await pump.join();
    }(*this));
}

TEST_F(DepthPump, AbortAtAnyWaitLeavesTheStateUsableByTheNextPump) {
    run_until_complete(ctx, [](DepthPump& t) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            // Aborted while it waits with nothing to do.
            auto [tx, rx] = rt::make_channel<DepthUpdate>(16);
            auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
            auto pump = rt::Task::spawn(
                ex, tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, period));
            co_await settle();
            // This update is taken before the abort, so the count checked after the join is 1.
            push(tx, bid(0, 10.00, 100));
            co_await settle();
            pump.abort();
            co_await pump.join();
            EXPECT_EQ(t.state->book.update_count, 1u);
        }
        {
            // Aborted while it lets other tasks run between two updates.
            auto [tx, rx] = rt::make_channel<DepthUpdate>(16);
            auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
            auto pump = rt::Task::spawn(
                ex, tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, period));
            co_await settle();
            push(tx, bid(3, 9.97, 100));
            co_await asio::post(ex, asio::use_awaitable);  // the pump takes it and yields
            // The state is shared with the previous pump, so the count continues from 1 to 2.
            EXPECT_EQ(t.state->book.update_count, 2u);
            push(tx, bid(4, 9.96, 100));
            pump.abort();
            co_await pump.join();
            // The second update was still queued at the abort, so it was never applied.
            EXPECT_EQ(t.state->book.update_count, 2u);
            EXPECT_EQ(t.state->book.bids.count(4), 0u);
        }
        {
            // Aborted after it was woken for data but before it ran: nothing half-applied.
            auto [tx, rx] = rt::make_channel<DepthUpdate>(16);
            auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
            auto pump = rt::Task::spawn(
                ex, tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, period));
            co_await settle();
            // Five asks are queued and the flag is raised, but the pump is aborted before it runs,
            // so none of them is applied and the asks stay empty.
            for (int i = 0; i < 5; ++i) push(tx, ask(i, 11.0 + i, 100));
            t.state->depth_dirty.store(true);
            pump.abort();
            co_await pump.join();
            EXPECT_EQ(t.state->book.update_count, 2u);
            EXPECT_TRUE(t.state->book.asks.empty());
        }
        EXPECT_EQ(t.app->count("connection-status"), 0u) << "an abort reports nothing";

        // The next connection's pump works on the same state; the pending refresh request is
        // still there for it.
        auto [tx, rx] = rt::make_channel<DepthUpdate>(16);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        const auto before = t.app->count("depth-update");
        auto pump =
            rt::Task::spawn(ex, tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, period));
        // Expecting an `update_count` of 2 shows that the new pump works from the book the aborted
        // pumps left, without the five asks.
        CO_ASSERT_TRUE(co_await wait_for_events(*t.app, "depth-update", before + 1));
        EXPECT_EQ(t.depth_events().back().payload["update_count"], 2);
        // This pump is ended by a shutdown rather than an abort.
        shutdown_tx.send(true);
        co_await pump.join();
    }(*this));
}

}  // namespace
