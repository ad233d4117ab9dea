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

#include <tarnwick/feed_health.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/quic/connection.hpp>
#include <tarnwick/relay_wire/control.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt/watch.hpp>

namespace tarnwick::quic_client {

/// The relay's application protocol.
inline constexpr const char* kAlpn = relay_wire::kL2Alpn;
/// Largest envelope accepted on a stream; checked before the buffer is allocated.
inline constexpr std::uint32_t kMaxStreamPayload = 1000000;
/// Longest reply line on the control stream.
inline constexpr std::size_t kMaxLine = 4096;
/// Stream messages one connection takes from the relay. The QUIC library (ngtcp2 0.12) keeps
/// about 200 bytes for every stream the relay opens until the connection ends, so before this
/// many have arrived the client opens a new connection, subscribes again and moves to it. Two
/// connections' worth is alive around a move (about 3.5 MB each); the smaller the cap, the sooner
/// memory stops growing at a high rate of trades, at the cost of a handshake per cap.
inline constexpr std::uint64_t kStreamsPerConnection = 16384;

/// Runs until the task ends: one `connect_and_run` per attempt, 3 seconds apart. `health`, when
/// given, follows the connection: state, messages, gaps, reconnects.
boost::asio::awaitable<void> subscribe(std::string symbol, std::string url, std::optional<std::string> api_key,
                                       rt::ShutdownReceiver shutdown, std::shared_ptr<std::atomic<bool>> depth_active,
                                       FeedSenders senders, bool luld_enabled, bool l1_mode,
                                       std::shared_ptr<FeedHealth> health = nullptr);

/// One attempt, from URL parsing to the end of the receive loop. Success is a clean end (shutdown,
/// or a closed depth, trades or volume channel); an error carries its text. Within an attempt the
/// client moves to a fresh connection every `streams_per_connection` stream messages. Messages
/// that have arrived on either carrier are handled lowest seq first. `health` (optional) gets
/// the live state, the messages and the gaps.
boost::asio::awaitable<Result<void>> connect_and_run(const std::string& symbol, const std::string& url,
                                                     const std::optional<std::string>& api_key,
                                                     rt::ShutdownReceiver& shutdown, std::atomic<bool>& depth_active,
                                                     FeedSenders& senders, bool luld_enabled, bool l1_mode,
                                                     std::uint64_t streams_per_connection = kStreamsPerConnection,
                                                     FeedHealth* health = nullptr);

/// The next line of the control stream, without its line feed.
boost::asio::awaitable<Result<std::string>> read_line(quic::Stream& stream);

}  // namespace tarnwick::quic_client
