#pragma once

// TWS feed set-up: connects to the gateway and starts the depth, trade and volume streams, a
// one-shot company lookup and a holder task that keeps the connection until shutdown.
// Log lines use the target "tarnwick::ibkr_client".

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/book.hpp>
#include <tarnwick/feed_health.hpp>
#include <tarnwick/ibkr_settings.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt/channel.hpp>
#include <tarnwick/rt/watch.hpp>

namespace tarnwick::ibkr_client {

inline constexpr std::size_t company_info_capacity = 4;

/// The receiving ends of a TWS feed, in the order the pumps take them.
struct TwsFeedReceivers {
    rt::Receiver<DepthUpdate> depth;
    rt::Receiver<TradeUpdate> trades;
    rt::Receiver<RtVolumeUpdate> volume;
    rt::Receiver<CompanyInfoItem> company_info;  // exactly one item, then closed
};

/// Connects (with the client-id fallback) and starts every task of the feed, asking for
/// `settings.depth_rows` depth rows; returns as soon as
/// they are started. Fails with the connect error, or when `shutdown` is raised before the
/// gateway has accepted the client (the attempt is given up). `shutdown` then moves into the
/// holder task: once the signal reads true or closes, it cancels every request at the gateway
/// and closes the connection (reset if the gateway stops reading), whatever the data rate, so
/// that the client id is free again for the next connect.
/// With `health`, the feed reports into it: live once the streams are started, the gateway's
/// connectivity notices, message counts, ended when the depth stream ends.
boost::asio::awaitable<Result<TwsFeedReceivers>> subscribe(const ibkr::TwsSettings& settings, std::string symbol,
                                                           rt::ShutdownReceiver shutdown,
                                                           std::shared_ptr<FeedHealth> health = nullptr);

}  // namespace tarnwick::ibkr_client
