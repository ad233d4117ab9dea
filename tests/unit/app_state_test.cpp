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
using tarnwick_gui::Connection;

AppSettings sample_settings() {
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
    EXPECT_EQ(state->connection, nullptr) << "no connection before the first connect";
    EXPECT_FALSE(state->company_info.has_value());
    EXPECT_TRUE(state->stats_visible);
    EXPECT_FALSE(state->always_on_top);
    EXPECT_FALSE(state->connect_lock.locked());
}

TEST(Connection, StartsWithAnEmptyBookForItsSymbolAndNothingRunning) {
    const Connection connection("ABAT");
    EXPECT_EQ(connection.book.symbol, "ABAT");
    EXPECT_TRUE(connection.book.bids.empty());
    EXPECT_TRUE(connection.book.asks.empty());
    EXPECT_EQ(connection.book.update_count, 0u);
    EXPECT_EQ(connection.total_volume, 0.0);
    EXPECT_EQ(connection.vwap, 0.0);
    EXPECT_FALSE(connection.luld_connected);
    EXPECT_FALSE(connection.depth_dirty.load());
    EXPECT_FALSE(connection.shutdown_tx.has_value());
    EXPECT_FALSE(connection.luld_shutdown_tx.has_value());
    for (const auto* slot :
         {&connection.depth_task, &connection.trades_task, &connection.rtvolume_task, &connection.info_task,
          &connection.status_task, &connection.health_task, &connection.luld_task}) {
        EXPECT_FALSE(slot->task.has_value());
        EXPECT_FALSE(slot->lock.locked());
    }
}

TEST(Connection, TaskSlotLockIsHeldWhileTheAbortedTaskIsJoined) {
    // The pattern disconnect uses: lock the slot, take the task, abort, join, unlock. A second
    // taker of the same slot waits until the join is over and then finds the slot empty.
    asio::io_context ctx;
    const auto connection = std::make_shared<Connection>("ABAT");
    orlo_test::run_until_complete(ctx, [](std::shared_ptr<Connection> connection) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        connection->depth_task.task = rt::Task::spawn(ex, rt::sleep_for(std::chrono::hours(1)));

        bool second_found_task = true;
        auto stop = [](std::shared_ptr<Connection> connection, bool* found) -> asio::awaitable<void> {
            auto guard = co_await connection->depth_task.lock.lock();
            auto task = std::exchange(connection->depth_task.task, std::nullopt);
            if (found) *found = task.has_value();
            if (task) {
                task->abort();
                co_await task->join();
            }
        };
        auto first = rt::Task::spawn(ex, stop(connection, nullptr));
        auto second = rt::Task::spawn(ex, stop(connection, &second_found_task));
        co_await first.join();
        co_await second.join();
        EXPECT_FALSE(second_found_task);
        EXPECT_FALSE(connection->depth_task.lock.locked());
    }(connection));
}

}  // namespace
