#pragma once

// The relay client over QUIC: authenticate and subscribe on a control stream, then take
// L2Envelope messages from datagrams and from one-message unidirectional streams. Reconnects
// every 3 seconds until the shutdown signal turns true. Log target "tarnwick::quic_client".

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/l2_types.hpp>
#include <tarnwick/quic/connection.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt/watch.hpp>

namespace tarnwick::quic_client {

/// The relay's application protocol.
inline constexpr const char* kAlpn = "kestavine-l2";
/// Largest envelope accepted on a stream; checked before the buffer is allocated.
inline constexpr std::uint32_t kMaxStreamPayload = 1000000;
/// Longest reply line on the control stream.
inline constexpr std::size_t kMaxLine = 4096;

/// Runs until the task ends: one `connect_and_run` per attempt, 3 seconds apart.
boost::asio::awaitable<void> subscribe(std::string symbol, std::string url, std::optional<std::string> api_key,
                                       rt::ShutdownReceiver shutdown, std::shared_ptr<std::atomic<bool>> depth_active,
                                       FeedSenders senders, bool luld_enabled, bool l1_mode);

/// One attempt, from URL parsing to the end of the receive loop. Success is a clean end (shutdown,
/// or a closed depth, trades or volume channel); an error carries its text.
boost::asio::awaitable<Result<void>> connect_and_run(const std::string& symbol, const std::string& url,
                                                     const std::optional<std::string>& api_key,
                                                     rt::ShutdownReceiver& shutdown, std::atomic<bool>& depth_active,
                                                     FeedSenders& senders, bool luld_enabled, bool l1_mode);

/// The next line of the control stream, without its line feed.
boost::asio::awaitable<Result<std::string>> read_line(quic::Stream& stream);

}  // namespace tarnwick::quic_client
