/*
 * Starts the QUIC transport: it makes the six feed channels, returns their receivers at once and
 * spawns the QUIC client with the senders, so the connect returns before the client has connected.
 * The request's shutdown signal and health record move into the client, along with a fresh false
 * flag that nothing here keeps.
 */
#include <atomic>
#include <memory>
#include <utility>

#include <tarnwick/log.hpp>
#include <tarnwick/quic/client.hpp>
#include <tarnwick/rt.hpp>

#include "transports/transports.hpp"

namespace tarnwick_gui {

boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_quic_transport(TransportRequest request) {
    tarnwick::log::get("tarnwick_gui")
        ->info("Connecting via QUIC to {} for {}", request.settings.quic_url, request.symbol);
    auto channels = tarnwick::make_feed_channels();
    TransportFeeds feeds;
    feeds.receivers = std::move(channels.receivers);
    // The client connects in the background and reports its problems through the log only.
    tarnwick::rt::Task::spawn(
        co_await boost::asio::this_coro::executor,
        tarnwick::quic_client::subscribe(request.symbol, request.settings.quic_url, request.settings.api_key,
                                         std::move(request.shutdown), std::make_shared<std::atomic<bool>>(false),
                                         std::move(channels.senders), request.luld_enabled, /*l1_mode=*/false,
                                         std::move(request.health)));
    // Never returns an error: connection problems reach the log, not the connect's result.
    co_return feeds;
}

}  // namespace tarnwick_gui
