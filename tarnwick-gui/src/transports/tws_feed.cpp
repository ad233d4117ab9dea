#include "transports/tws_feed.hpp"

#include <utility>

#include <tarnwick/tws/ibkr_client.hpp>

namespace tarnwick_gui {

namespace rt = tarnwick::rt;

boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_tws_feed(const tarnwick::Args& args, std::string symbol,
                                                                        rt::ShutdownReceiver shutdown,
                                                                        std::shared_ptr<tarnwick::FeedHealth> health) {
    auto feed =
        co_await tarnwick::ibkr_client::subscribe(args, std::move(symbol), std::move(shutdown), std::move(health));
    if (!feed) co_return feed.error();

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
