#include <utility>

#include "transports/transports.hpp"
#include "tunnel_path.hpp"

namespace tarnwick_gui {

boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_tunnel_transport(TransportRequest request) {
    auto tunnel = co_await connect_through_tunnel(request.symbol, request.settings, std::move(request.shutdown),
                                                  std::move(request.health));
    if (!tunnel) co_return tunnel.error();
    TransportFeeds feeds;
    feeds.receivers = std::move(tunnel->receivers);
    feeds.held_status = std::move(tunnel->depth_status);
    feeds.held_luld = std::move(tunnel->luld);
    co_return feeds;
}

}  // namespace tarnwick_gui
