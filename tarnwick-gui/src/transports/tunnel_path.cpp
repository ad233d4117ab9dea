/*
 * Runs the quic-tunnel connect in order: it checks the API key and gateway host, starts the tunnel
 * to get a loopback listener, then starts the TWS feed against that listener. Each failure becomes
 * an error text naming its step. The shutdown receiver is copied into both the tunnel and the TWS
 * feed, so both follow the connection's signal.
 */
#include "transports/tunnel_path.hpp"

#include <utility>

#include <tarnwick/log.hpp>
#include <tarnwick/tws/tunnel_client.hpp>

#include "transports/tws_feed.hpp"

namespace tarnwick_gui {

namespace rt = tarnwick::rt;
using tarnwick::Error;
using tarnwick::Result;

boost::asio::awaitable<Result<TransportFeeds>> connect_through_tunnel(const std::string& symbol,
                                                                      const AppSettings& settings,
                                                                      rt::ShutdownReceiver shutdown,
                                                                      std::shared_ptr<tarnwick::FeedHealth> health) {
    // A missing key and an empty one are treated alike.
    const std::string api_key = settings.api_key.value_or("");
    if (api_key.empty()) co_return Error{"API key is required for quic-tunnel mode"};
    if (settings.tunnel_ibkr_host.empty()) co_return Error{"Tunnel IBKR Host is required for quic-tunnel mode"};

    auto local =
        co_await tarnwick::tunnel_client::start_tunnel(settings.tunnel_quic_url, api_key, tunnel_service, shutdown);
    if (!local) co_return Error{"Failed to start tunnel: " + local.error().message};
    const std::string local_host = local->address().to_string();
    tarnwick::log::get("tarnwick_gui")
        ->info("Tunnel: {}:{} -> {} -> IBKR {}", local_host, local->port(), settings.tunnel_quic_url,
               settings.tunnel_ibkr_host);

    // The listener's address and port stand in for the gateway's; here the gateway host setting
    // only appears in the log line.
    const auto tws = tunnel_tws_settings(local_host, local->port());
    auto feed = co_await start_tws_feed(tws, symbol, shutdown, std::move(health));
    // start_tws_feed returns the client's error unchanged, so the mode's prefix is added here.
    if (!feed) co_return Error{"IBKR connect via tunnel failed: " + feed.error().message};
    co_return std::move(feed);
}

}  // namespace tarnwick_gui
