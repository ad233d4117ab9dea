/*
 * Starts the TWS feed for a direct connection, logging the target and translating the request's
 * direct settings and row count into feed settings.
 */
#include <utility>

#include <tarnwick/log.hpp>

#include "transports/transports.hpp"
#include "transports/tws_feed.hpp"

namespace tarnwick_gui {

boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_direct_transport(TransportRequest request) {
    const DirectSettings& direct = request.direct;
    tarnwick::log::get("tarnwick_gui")
        ->info("Connecting directly to TWS / IB Gateway at {}:{} for {}", direct.host, direct.port, request.symbol);

    const auto settings = direct_tws_settings(direct, request.ibkr_rows);
    auto feed =
        co_await start_tws_feed(settings, request.symbol, std::move(request.shutdown), std::move(request.health));
    // A failed start becomes an error whose message is prefixed so the cause reads as an IBKR
    // connection failure.
    if (!feed) co_return tarnwick::Error{"IBKR connect failed: " + feed.error().message};
    co_return std::move(feed);
}

}  // namespace tarnwick_gui
