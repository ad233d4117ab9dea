#pragma once

// TWS market data adapter: turns a TWS / IB Gateway into the program's feed records. Connects
// with a client-id fallback and runs one background task per stream (depth, trades, volume).
// Log lines use the target "tarnwick::ibkr".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/book.hpp>
#include <tarnwick/feed_health.hpp>
#include <tarnwick/ibkr_settings.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt/channel.hpp>

namespace tarnwick::tws {
class Client;
}

namespace tarnwick::ibkr {

/// A connected gateway client, shared by every task of one connection. Its socket closes when
/// the last reference goes.
using ClientHandle = std::shared_ptr<tws::Client>;

/// Client ids tried by `connect`: the configured one and the nine after it.
inline constexpr int connect_attempts = 10;

inline constexpr std::size_t depth_capacity = 1000;
inline constexpr std::size_t trades_capacity = 1000;
inline constexpr std::size_t volume_capacity = 200;

/// Whether a failed connect tries the next client id: the gateway refused the id as taken, or
/// closed the socket during the handshake (as it does for an id still held by a session it is
/// tearing down). Decided by the error's code alone; the texts are for the log and the user.
bool retry_with_next_client_id(const Error& error) noexcept;

/// Connects to the gateway of `settings` with its client id; when the gateway refuses the id as
/// taken (or closes the socket during the handshake) tries the next id, up to ten ids in all.
/// With `health`, the client reports the gateway's connectivity notices into it and the feed
/// tasks count their messages.
boost::asio::awaitable<Result<ClientHandle>> connect(const TwsSettings& settings,
                                                     std::shared_ptr<FeedHealth> health = nullptr);

/// Starts the depth task (SMART depth, `rows` per side) and returns the depth channel at once.
rt::Receiver<DepthUpdate> subscribe_depth(ClientHandle client, std::string symbol, std::int32_t rows);
/// Starts the tick-by-tick trade task ("AllLast") and returns the trade channel at once.
rt::Receiver<TradeUpdate> subscribe_trades(ClientHandle client, std::string symbol);
/// Starts the volume task (generic tick "233", RTVolume) and returns the volume channel at once.
rt::Receiver<RtVolumeUpdate> subscribe_rtvolume(ClientHandle client, std::string symbol);

/// Long name, industry and category of the symbol's first contract; absent when the lookup
/// fails or finds nothing.
boost::asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(ClientHandle client, std::string symbol);

/// A reported size as a whole number of shares: truncated toward zero, saturated at the limits
/// of the type, 0 for NaN.
std::int64_t size_to_shares(double size) noexcept;

/// Time of day of a UTC instant (seconds since the epoch) as "HH:MM:SS".
std::string utc_time_of_day(std::int64_t unix_seconds);

/// The VWAP of an RTVolume value ("price;size;time;total volume;vwap;single"): the fifth part
/// when there are more than four parts and it is a number.
std::optional<double> rtvolume_vwap(std::string_view value);

}  // namespace tarnwick::ibkr
