/*
 * Builds the TWS settings for each mode and turns a subscribed TWS client feed into the six
 * receivers a transport returns. The four data receivers come from the client. Depth status and
 * LULD get fresh one-slot channels whose senders are kept in the result, so those receivers stay
 * open until the caller drops the senders.
 */
#include "transports/tws_feed.hpp"

#include <utility>

#include <tarnwick/tws/ibkr_client.hpp>

namespace tarnwick_gui {

namespace rt = tarnwick::rt;
using tarnwick::ibkr::TwsSettings;

// Only host and port are set; the client id and depth rows keep the record's defaults of 1100 and
// 10.
TwsSettings tunnel_tws_settings(std::string listener_host, std::uint16_t listener_port) {
    TwsSettings settings;
    settings.host = std::move(listener_host);
    settings.port = listener_port;
    return settings;
}

// Unlike the tunnel version, every field comes from the caller and none keeps its default.
TwsSettings direct_tws_settings(const DirectSettings& direct, std::int32_t depth_rows) {
    TwsSettings settings;
    settings.host = direct.host;
    settings.port = direct.port;
    settings.client_id = direct.client_id;
    settings.depth_rows = depth_rows;
    return settings;
}

boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_tws_feed(const TwsSettings& settings, std::string symbol,
                                                                        rt::ShutdownReceiver shutdown,
                                                                        std::shared_ptr<tarnwick::FeedHealth> health) {
    auto feed =
        co_await tarnwick::ibkr_client::subscribe(settings, std::move(symbol), std::move(shutdown), std::move(health));
    // Returned unchanged; the caller adds the text saying which path failed.
    if (!feed) co_return feed.error();

    // A capacity of 1 suffices, since nothing here sends on these channels.
    auto [status_tx, status_rx] = rt::make_channel<tarnwick::DepthStatusItem>(1);
    auto [luld_tx, luld_rx] = rt::make_channel<tarnwick::LuldUpdate>(1);
    TransportFeeds out;
    out.receivers.depth = std::move(feed->depth);
    out.receivers.trades = std::move(feed->trades);
    out.receivers.volume = std::move(feed->volume);
    out.receivers.company_info = std::move(feed->company_info);
    out.receivers.depth_status = std::move(status_rx);
    out.receivers.luld = std::move(luld_rx);
    out.held_status = std::move(status_tx);
    out.held_luld = std::move(luld_tx);
    co_return out;
}

}  // namespace tarnwick_gui
