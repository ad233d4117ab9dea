/*
 * Passes on only the symbol, settings, shutdown and health from the request, so the direct
 * settings, LULD flag and depth rows play no part in this mode.
 */
#include <utility>

#include "transports/transports.hpp"
#include "transports/tunnel_path.hpp"

namespace tarnwick_gui {

boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_tunnel_transport(TransportRequest request) {
    co_return co_await connect_through_tunnel(request.symbol, request.settings, std::move(request.shutdown),
                                              std::move(request.health));
}

}  // namespace tarnwick_gui
