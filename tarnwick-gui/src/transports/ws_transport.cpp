/*
 * Starts the WebSocket transport the same way as the QUIC one: the API key is put into the relay
 * URL, the receivers come back at once, and the client runs in the background with the senders,
 * shutdown signal and health record. Connection problems never reach the connect's result.
 */
#include <atomic>
#include <memory>
#include <utility>

#include <tarnwick/rt.hpp>
#include <tarnwick/ws/client.hpp>

#include "connection/orchestration.hpp"
#include "transports/transports.hpp"

namespace tarnwick_gui {

boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_ws_transport(TransportRequest request) {
    const std::string url = relay_url_with_key(request.settings.remote, request.settings.api_key);
    auto channels = tarnwick::make_feed_channels();
    TransportFeeds feeds;
    feeds.receivers = std::move(channels.receivers);
    // The client connects in the background and reports its problems through the log only.
    tarnwick::rt::Task::spawn(
        co_await boost::asio::this_coro::executor,
        tarnwick::ws_client::subscribe(request.symbol, url, std::move(request.shutdown),
                                       std::make_shared<std::atomic<bool>>(false), std::move(channels.senders),
                                       /*l1_mode=*/false, request.luld_enabled, std::move(request.health)));
    co_return feeds;
}

}  // namespace tarnwick_gui
