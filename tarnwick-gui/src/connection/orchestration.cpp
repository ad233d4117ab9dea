#include "connection/orchestration.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tarnwick/log.hpp>

#include "app/version.hpp"
#include "connection/depth_pump.hpp"
#include "connection/feed_pumps.hpp"
#include "connection/health_pump.hpp"
#include "connection/payloads.hpp"
#include "transports/transport.hpp"

namespace tarnwick_gui {
namespace {

namespace rt = tarnwick::rt;
using tarnwick::Error;
using tarnwick::Result;

auto logger() { return tarnwick::log::get("tarnwick_gui"); }

/// Puts `task` into `slot`. The slot is normally free and unlocked (the connect's own disconnect
/// emptied it), so this does not suspend and the whole start-up of a connection stays one step
/// that no disconnect can cut in half. A task found there is stopped rather than leaked.
boost::asio::awaitable<void> store_task(TaskSlot& slot, rt::Task task) {
    auto guard = slot.lock.try_lock();
    if (!guard.owns_lock()) guard = co_await slot.lock.lock();
    if (slot.task) slot.task->abort();
    slot.task = std::move(task);
}

/// Takes the task out of `slot`, aborts it and waits for its end, holding the slot's lock.
boost::asio::awaitable<void> stop_task(TaskSlot& slot) {
    auto guard = co_await slot.lock.lock();
    if (!slot.task) co_return;
    rt::Task task = std::move(*slot.task);
    slot.task.reset();
    task.abort();
    co_await task.join();
}

/// Raises and drops the signal held in `cell`, if any. True when there was one.
bool fire(std::optional<rt::ShutdownSender>& cell) {
    if (!cell) return false;
    auto sender = std::move(*cell);
    cell.reset();
    sender.send(true);
    return true;
}

/// Lets the tasks woken by a signal run once before they are aborted, so that a pump parked on
/// its waits ends by itself on the signal (with its end steps) rather than by the abort.
boost::asio::awaitable<void> let_woken_tasks_run() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace

std::string relay_url_with_key(const std::string& remote, const std::optional<std::string>& api_key) {
    if (!api_key) return remote;
    const char* separator = remote.find('?') == std::string::npos ? "?api_key=" : "&api_key=";
    return remote + separator + *api_key;
}

boost::asio::awaitable<Result<void>> connect_inner(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                   std::string symbol) {
    auto connecting = co_await state->connect_lock.lock();
    co_await disconnect_inner(state);

    state->depth_dirty.store(false);
    state->book = tarnwick::book::make(symbol);
    state->metrics = tarnwick::MetricsTracker();
    state->symbol = symbol;
    state->company_info.reset();
    const AppSettings settings = state->settings;
    const DirectSettings direct = state->direct;

    auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
    fire(state->shutdown_tx);  // never left behind without having said stop
    state->shutdown_tx = std::move(shutdown_tx);
    const bool luld_enabled = state->luld_enabled;

    auto health = std::make_shared<tarnwick::FeedHealth>();
    TransportRequest request{.symbol = symbol,
                             .settings = settings,
                             .direct = direct,
                             .luld_enabled = luld_enabled,
                             .ibkr_rows = state->ibkr_rows,
                             .shutdown = shutdown_rx,
                             .health = health,
                             .replay = state->recording.replay};
    state->recording.replay->app = app;
    auto started = co_await transport_for(settings.protocol).start(std::move(request));
    if (!started) co_return started.error();
    // A transport's held senders live to the end of this function, past the pumps' start.
    TransportFeeds transport = std::move(*started);

    co_await finish_connect(app, state, symbol, settings.protocol, shutdown_rx, std::move(transport.receivers),
                            std::move(health));
    co_return tarnwick::ok();
}

boost::asio::awaitable<void> finish_connect(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                            std::string symbol, std::string protocol, rt::ShutdownReceiver shutdown,
                                            tarnwick::FeedReceivers feeds,
                                            std::shared_ptr<tarnwick::FeedHealth> health) {
    // A disconnect that ran while this connection was being set up has already said stop to it:
    // starting pumps now would report a connection that nobody can see or end.
    if (shutdown.stop_requested()) {
        logger()->info("Connect to {} was superseded by a disconnect", symbol);
        co_return;
    }

    auto executor = co_await boost::asio::this_coro::executor;
    start_recording_for_connection(app, state, symbol, protocol, executor);
    state->connected = true;
    state->alerts.engine.begin_connection(symbol, rt::Clock::now());
    emit_quietly(*app, connection_status_event, ConnectionStatusPayload{true, symbol, state->ibkr_rows, protocol});
    if (app->has_window(main_window_label)) app->set_title(main_window_label, connected_title(symbol));

    co_await store_task(state->depth_task,
                        rt::Task::spawn(executor, ws_depth_background(app, state, std::move(feeds.depth), shutdown)));
    co_await store_task(state->trades_task,
                        rt::Task::spawn(executor, ws_trades_background(app, std::move(feeds.trades), shutdown, state)));
    co_await store_task(state->rtvolume_task,
                        rt::Task::spawn(executor, ws_rtvolume_background(state, std::move(feeds.volume), shutdown)));
    co_await store_task(
        state->info_task,
        rt::Task::spawn(executor, ws_info_background(app, state, std::move(feeds.company_info), shutdown)));
    co_await store_task(state->status_task,
                        rt::Task::spawn(executor, ws_status_background(app, std::move(feeds.depth_status), shutdown)));
    if (health) {
        co_await store_task(state->health_task,
                            rt::Task::spawn(executor, feed_health_background(app, std::move(health), protocol, shutdown,
                                                                             state->feed_health_options)));
    }

    auto [luld_tx, luld_rx] = rt::make_watch(false);
    fire(state->luld_shutdown_tx);
    state->luld_shutdown_tx = std::move(luld_tx);
    co_await store_task(state->luld_task,
                        rt::Task::spawn(executor, luld_multiplexed_background(app, state, symbol, std::move(feeds.luld),
                                                                              std::move(luld_rx))));
}

boost::asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state) {
    // A connect may complete while this waits for the pumps; it then leaves a new shutdown sender
    // behind. Stop that connection too, so that the state never says disconnected while pumps or
    // a transport of a newer connection still run.
    do {
        if (fire(state->shutdown_tx)) co_await let_woken_tasks_run();
        co_await stop_task(state->depth_task);
        co_await stop_task(state->trades_task);
        co_await stop_task(state->rtvolume_task);
        co_await stop_task(state->info_task);
        co_await stop_task(state->status_task);
        co_await stop_task(state->health_task);
        co_await stop_luld_task(state);
    } while (state->shutdown_tx.has_value());
    stop_recording(*state);
    state->connected = false;
    state->total_volume = 0.0;
    state->vwap = 0.0;
}

boost::asio::awaitable<void> stop_luld_task(std::shared_ptr<AppState> state) {
    if (fire(state->luld_shutdown_tx)) co_await let_woken_tasks_run();
    co_await stop_task(state->luld_task);
    state->luld_connected = false;
    logger()->info("LULD WS disconnected");
}

}  // namespace tarnwick_gui
