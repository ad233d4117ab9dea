#include "connection/depth_pump.hpp"

#include "alerts/hooks.hpp"

#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tarnwick/log.hpp>

namespace tarnwick_gui {

namespace rt = tarnwick::rt;

DepthUpdatePayload build_depth_payload(Connection& connection, std::uint64_t depth_rows) {
    const auto depth = static_cast<std::size_t>(depth_rows);
    const tarnwick::L2Book& book = connection.book;

    DepthUpdatePayload payload;
    payload.bids = tarnwick::book::aggregate(book.bids, depth, true);
    payload.asks = tarnwick::book::aggregate(book.asks, depth, false);
    payload.best_bid = tarnwick::book::best_bid(book);
    payload.best_ask = tarnwick::book::best_ask(book);
    if (payload.best_bid && payload.best_ask) payload.spread = *payload.best_ask - *payload.best_bid;
    payload.update_count = book.update_count;

    const auto stats = connection.metrics.update(payload.bids, payload.asks, payload.best_bid);
    payload.pressure = stats.pressure;
    payload.pressure_z = stats.pressure_z;
    payload.cum100 = stats.cum_100;
    payload.cum20 = stats.cum_20;
    payload.cum5 = stats.cum_5;
    payload.upticks = stats.upticks;
    payload.downticks = stats.downticks;

    payload.total_volume = connection.total_volume;
    payload.vwap = connection.vwap;
    return payload;
}

namespace {

/// Lets every other ready task run once. Much cheaper than a full wait and wake-up, so a pump
/// fed one update at a time (a transport sending each frame as it decodes it) takes the next
/// update without parking itself in between.
boost::asio::awaitable<void> yield_to_other_tasks() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_await rt::throw_if_aborted();
}

void report_stream_end(AppHandle& app, AppState& state) {
    tarnwick::log::get("tarnwick_gui")->info("WS depth stream ended");
    state.connected = false;
    const ConnectionStatusPayload status{
        .connected = false, .symbol = state.symbol, .ibkr_rows = state.ibkr_rows, .protocol = std::nullopt};
    emit_quietly(app, connection_status_event, Json(status));
}

}  // namespace

boost::asio::awaitable<void> ws_depth_background(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                 std::shared_ptr<Connection> connection,
                                                 rt::Receiver<tarnwick::DepthUpdate> depth,
                                                 rt::ShutdownReceiver shutdown, rt::Clock::duration period) {
    rt::Interval timer(period);
    bool pending = false;  // an update was applied since the last emission
    bool drained = false;  // updates were taken since the pump last yielded or waited
    // When the current run of updates was taken. The runtime has one thread, so everything a
    // run takes was queued before it started and is applied within microseconds of this time:
    // one clock read serves the whole run. Cleared whenever the pump turns to anything else.
    std::optional<rt::Clock::time_point> run_started;

    // Each pass takes exactly one source, examined in priority order: shutdown, data, timer.
    // The wait is a wake-up only, so nothing is consumed until it is examined here.
    for (;;) {
        if (shutdown.ready()) {
            if (shutdown.stop_requested()) {
                tarnwick::log::get("tarnwick_gui")->info("WS depth background task shutting down");
                co_return;
            }
            continue;
        }
        const bool took = depth.try_take([&](tarnwick::DepthUpdate& update) {
            if (!run_started) run_started = rt::Clock::now();
            record_item(state->recording, update);
            tarnwick::book::apply(connection->book, std::move(update), *run_started);
        });
        if (took) {
            state->alerts.engine.note_depth_item();
            pending = true;
            drained = true;
            continue;
        }
        run_started.reset();
        if (depth.closed()) {
            report_stream_end(*app, *state);
            co_return;
        }
        if (timer.ready()) {
            timer.consume();
            // The refresh request is consumed on every tick, whether or not anything follows.
            const bool dirty = connection->depth_dirty.exchange(false);
            if (!dirty && !pending) continue;
            const DepthUpdatePayload payload = build_depth_payload(*connection, state->depth);
            emit_json_text_quietly(*app, depth_update_event, depth_payload_json_text(payload));
            alerts_on_depth(*app, state->alerts, payload);
            pending = false;
            continue;
        }
        if (drained) {
            drained = false;
            co_await yield_to_other_tasks();
            continue;
        }
        co_await rt::wait_any_until(timer.deadline(), shutdown.readiness(), depth.readiness());
    }
}

}  // namespace tarnwick_gui
