/*
 * Drains each non-depth feed channel into page events and shared state through one generic loop,
 * pump_items, which each pump entry point calls with its own item handler. On every pass the loop
 * checks the shutdown watch before the channel and takes at most one item. It suspends only when
 * neither source has anything. Queued items are handled until shutdown, a closed and empty
 * channel, or a false handler result ends the loop. Handlers record each item to the state's
 * recording where a state is given, then emit or store it. Only the LULD pump also announces its
 * connection status around the loop.
 */
#include "connection/feed_pumps.hpp"

#include <utility>

#include "alerts/hooks.hpp"
#include "connection/payloads.hpp"

namespace tarnwick_gui {

namespace rt = tarnwick::rt;

namespace {

/// The loop shared by the feed pumps. Each pass takes one source, shutdown first, then the
/// channel; the wait only wakes, so no item is ever lost to it. `handle` returns false to end
/// the pump. Returns when the pump should end.
template <class T, class Handle>
boost::asio::awaitable<void> pump_items(rt::Receiver<T>& items, rt::ShutdownReceiver& shutdown, Handle handle) {
    // Shutdown is examined before the channel, so a raised signal ends the pump even with items
    // still queued.
    for (;;) {
        if (shutdown.has_changed() || shutdown.sender_closed()) {
            if (shutdown.stop_requested()) co_return;
            continue;
        }
        if (auto item = items.try_receive()) {
            if (!handle(std::move(*item))) co_return;
            continue;
        }
        // Checked only after try_receive came back empty, so items queued before the channel
        // closed are still handled.
        if (items.closed()) co_return;
        co_await rt::wait_any(shutdown.readiness(), items.readiness());
    }
}

}  // namespace

boost::asio::awaitable<void> ws_trades_background(std::shared_ptr<AppHandle> app,
                                                  rt::Receiver<tarnwick::TradeUpdate> trades,
                                                  rt::ShutdownReceiver shutdown, std::shared_ptr<AppState> state) {
    // The handler captures the coroutine's parameters by reference; they live in this frame, which
    // outlives pump_items because it is awaited here.
    auto handle = [&](tarnwick::TradeUpdate trade) {
        // `state` may be null here (its default in the declaration); without it the print is
        // neither recorded nor checked against alerts, but it is still emitted.
        if (state) {
            record_item(state->recording, trade);
            alerts_on_trade(*app, state->alerts, trade.price, trade.size);
        }
        // `time` and `exchange` are moved out of the by-value trade, which is not used after this.
        const TradeUpdatePayload payload{.time = std::move(trade.time),
                                         .price = trade.price,
                                         .size = trade.size,
                                         .exchange = std::move(trade.exchange)};
        emit_quietly(*app, trade_update_event, Json(payload));
        return true;
    };
    co_await pump_items(trades, shutdown, handle);
}

boost::asio::awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                                    rt::Receiver<tarnwick::RtVolumeUpdate> volume,
                                                    rt::ShutdownReceiver shutdown) {
    auto handle = [&](const tarnwick::RtVolumeUpdate& observation) {
        record_item(state->recording, observation);
        // A field the observation does not carry is 0; NaN fails the comparison as well.
        if (observation.volume > 0) state->total_volume = observation.volume;
        // Like volume, a vwap of 0 or NaN leaves the last stored value in place, so a partial
        // observation never clears what an earlier one set.
        if (observation.vwap > 0) state->vwap = observation.vwap;
        return true;
    };
    co_await pump_items(volume, shutdown, handle);
}

boost::asio::awaitable<void> ws_info_background(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                rt::Receiver<tarnwick::CompanyInfoItem> info,
                                                rt::ShutdownReceiver shutdown) {
    auto handle = [&](tarnwick::CompanyInfoItem item) {
        // Recorded before the check, so an empty item also goes into the recording before it ends
        // the pump.
        record_item(state->recording, item);
        // The TWS path sends exactly one item per connect; "nothing found" ends the pump.
        if (!item) return false;
        CompanyInfoPayload payload{.long_name = std::move(item->long_name),
                                   .industry = std::move(item->industry),
                                   .category = std::move(item->category)};
        // Stored before the emit, so the state holds the info even when the emit fails and is
        // swallowed.
        state->company_info = payload;
        emit_quietly(*app, company_info_event, Json(payload));
        return true;
    };
    co_await pump_items(info, shutdown, handle);
}

boost::asio::awaitable<void> ws_status_background(std::shared_ptr<AppHandle> app,
                                                  rt::Receiver<tarnwick::DepthStatusItem> status,
                                                  rt::ShutdownReceiver shutdown, std::shared_ptr<AppState> state) {
    auto handle = [&](tarnwick::DepthStatusItem text) {
        if (state) record_item(state->recording, text);
        emit_quietly(*app, depth_status_event, Json(std::move(text)));
        return true;
    };
    co_await pump_items(status, shutdown, handle);
}

boost::asio::awaitable<void> luld_multiplexed_background(std::shared_ptr<AppHandle> app,
                                                         std::shared_ptr<AppState> state, std::string symbol,
                                                         rt::Receiver<tarnwick::LuldUpdate> luld,
                                                         rt::ShutdownReceiver shutdown) {
    // The start announcement depends on luld_enabled at this moment; the end announcement below
    // does not.
    if (state->luld_enabled) {
        state->luld_connected = true;
        emit_quietly(*app, luld_connection_status_event, Json(LuldConnectionStatusPayload{.connected = true}));
    }

    auto handle = [&](const tarnwick::LuldUpdate& band) {
        record_item(state->recording, band);
        // `symbol` is the parameter given at spawn, not read from state, so each band is tagged
        // with the symbol this pump was started for.
        const LuldUpdatePayload payload{.symbol = symbol, .limit_up = band.limit_up, .limit_down = band.limit_down};
        emit_quietly(*app, luld_update_event, Json(payload));
        alerts_on_luld(*app, state->alerts, band);
        return true;
    };
    co_await pump_items(luld, shutdown, handle);

    // Announced whether or not the start announced a connection. An abort skips this: whoever
    // aborts the pump resets `luld_connected` itself.
    state->luld_connected = false;
    emit_quietly(*app, luld_connection_status_event, Json(LuldConnectionStatusPayload{.connected = false}));
}

}  // namespace tarnwick_gui
