/*
 * Checks how the GUI's shared application state starts and how its task slots are stopped.
 * make_app_state takes the depth, the number of IBKR rows, the LULD flag and the connection
 * settings; every other field starts empty, false or zero. The second test runs two stoppers on
 * one slot in an io_context. Each one takes the slot's lock, removes the task, aborts it and joins
 * it before unlocking. The stopper that gets the lock later therefore finds the slot already
 * empty.
 */
#include <atomic>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <support/async.hpp>
#include <tarnwick/rt.hpp>

#include "app/app_state.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
using tarnwick_gui::AppSettings;
using tarnwick_gui::AppState;

AppSettings sample_settings() {
    // Every field gets its own value, so a field copied into the wrong place fails the checks
    // below.
    return AppSettings{.remote = "wss://relay.test/api/ws/l2",
                       .protocol = "quic",
                       .quic_url = "quic://relay.test:4433",
                       .tunnel_quic_url = "quic://tunnel.test:4433",
                       .tunnel_ibkr_host = "127.0.0.1:4002",
                       .api_key = "k-123"};
}

// The refresh flag is raised from any task and consumed with a swap, without a lock.
static_assert(std::atomic<bool>::is_always_lock_free);

TEST(AppState, StartsFromTheStartUpValuesAndTheDocumentedInitialFields) {
    // The arguments map in order to depth (25), ibkr_rows (7) and luld_enabled (true).
    const auto state = tarnwick_gui::make_app_state(25, 7, true, sample_settings());

    // From start-up.
    EXPECT_EQ(state->depth, 25u);
    EXPECT_EQ(state->ibkr_rows, 7);
    EXPECT_TRUE(state->luld_enabled);
    EXPECT_EQ(state->settings.remote, "wss://relay.test/api/ws/l2");
    EXPECT_EQ(state->settings.protocol, "quic");
    EXPECT_EQ(state->settings.quic_url, "quic://relay.test:4433");
    EXPECT_EQ(state->settings.tunnel_quic_url, "quic://tunnel.test:4433");
    EXPECT_EQ(state->settings.tunnel_ibkr_host, "127.0.0.1:4002");
    EXPECT_EQ(state->settings.api_key, "k-123");

    // Fixed initial values.
    EXPECT_FALSE(state->symbol.has_value());
    EXPECT_FALSE(state->connected);
    EXPECT_FALSE(state->company_info.has_value());
    EXPECT_FALSE(state->shutdown_tx.has_value());
    EXPECT_EQ(state->total_volume, 0.0);
    EXPECT_EQ(state->vwap, 0.0);
    EXPECT_TRUE(state->stats_visible);
    EXPECT_FALSE(state->always_on_top);
    EXPECT_FALSE(state->luld_connected);
    EXPECT_FALSE(state->luld_shutdown_tx.has_value());
    EXPECT_FALSE(state->depth_dirty.load());
    EXPECT_FALSE(state->connect_lock.locked());
    EXPECT_EQ(state->book.symbol, "");
    EXPECT_TRUE(state->book.bids.empty());
    EXPECT_TRUE(state->book.asks.empty());
    EXPECT_EQ(state->book.update_count, 0u);
    // Covers all six task slots; each must start with no task and an unlocked lock.
    for (const auto* slot : {&state->depth_task, &state->trades_task, &state->rtvolume_task, &state->info_task,
                             &state->status_task, &state->luld_task}) {
        EXPECT_FALSE(slot->task.has_value());
        EXPECT_FALSE(slot->lock.locked());
    }
}

TEST(AppState, TaskSlotLockIsHeldWhileTheAbortedTaskIsJoined) {
    // The pattern disconnect uses: lock the slot, take the task, abort, join, unlock. A second
    // taker of the same slot waits until the join is over and then finds the slot empty.
    asio::io_context ctx;
    const auto state = tarnwick_gui::make_app_state(10, 10, false, {});
    orlo_test::run_until_complete(ctx, [](std::shared_ptr<AppState> state) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A task that sleeps for an hour can only finish early through abort, so a join that
        // completes shows that the abort took effect.
        state->depth_task.task = rt::Task::spawn(ex, rt::sleep_for(std::chrono::hours(1)));

        // Starts as true, so the test passes only if the second stopper runs and writes false.
        bool second_found_task = true;
        auto stop = [](std::shared_ptr<AppState> state, bool* found) -> asio::awaitable<void> {
            // The guard is held across the abort and the join. A concurrent stopper cannot take
            // the lock while the task is still winding down.
            auto guard = co_await state->depth_task.lock.lock();
            // std::exchange leaves nullopt in the slot, so any later taker sees it empty.
            auto task = std::exchange(state->depth_task.task, std::nullopt);
            if (found) *found = task.has_value();
            if (task) {
                task->abort();
                co_await task->join();
            }
        };
        // The first stopper passes nullptr because only the second one's finding is checked.
        auto first = rt::Task::spawn(ex, stop(state, nullptr));
        auto second = rt::Task::spawn(ex, stop(state, &second_found_task));
        co_await first.join();
        co_await second.join();
        EXPECT_FALSE(second_found_task);
        // Both guards are released when their coroutines end, so the slot must be unlocked
        // afterwards.
        EXPECT_FALSE(state->depth_task.lock.locked());
    }(state));
}

}  // namespace
