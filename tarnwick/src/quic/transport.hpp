#pragma once

// The pieces of driving ngtcp2 that the client connection and the server share: the transport
// parameters each end advertises, randomness, packet paths, the closing packet and the expiry
// timer. Private to the QUIC layer.

#include <chrono>
#include <cstdint>
#include <span>

#include <ngtcp2/ngtcp2.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarnwick::quic::detail {

// Receive-side limits both ends advertise. Credit is handed back as the application reads, so
// these are windows, not totals; ngtcp2 widens the client's up to the settings' max_*window when
// the peer is fast.
inline constexpr std::uint64_t kStreamWindow = 1u << 20;
inline constexpr std::uint64_t kConnectionWindow = 16u << 20;
inline constexpr std::uint64_t kMaxStreamWindow = 6u << 20;
inline constexpr std::uint64_t kMaxConnectionWindow = 24u << 20;
inline constexpr std::uint64_t kMaxDatagramFrame = 65535;
/// Bidirectional streams a server lets each client open at a time (a relay client needs one).
inline constexpr std::uint64_t kServerPeerBidiStreams = 100;

/// What the client lets the server send: no bidirectional streams of its own, `peer_uni_streams`
/// unidirectional ones to begin with, datagrams. ngtcp2's defaults are all 0, which would let the
/// peer send nothing at all.
ngtcp2_transport_params client_transport_params(std::uint64_t peer_uni_streams, std::chrono::milliseconds idle_timeout);

/// What a server lets a client send: bidirectional streams (the client's control stream), no
/// unidirectional ones, datagrams. `original_dcid` is the client's first destination id.
ngtcp2_transport_params server_transport_params(std::chrono::milliseconds idle_timeout,
                                                const ngtcp2_cid& original_dcid);

/// Fills `out` from the system's random source; false when it has none to give.
[[nodiscard]] bool fill_random(std::span<std::uint8_t> out) noexcept;

/// A fresh random connection id of `length` bytes; false when there was no randomness.
[[nodiscard]] bool random_cid(ngtcp2_cid& cid, std::size_t length = 16) noexcept;

/// ngtcp2's randomness callback. ngtcp2 cannot be told of a failure here (it uses these bytes for
/// padding and path challenges); without randomness the buffer is zeroed rather than left as it
/// was, and the connection ids, which must be unpredictable, fail in their own callback.
void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx* context);

/// ngtcp2's callback for new connection ids and their stateless reset tokens, failing the
/// connection when there is no randomness.
int on_get_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data);

/// The path between a local and a remote endpoint as ngtcp2 takes it; it points into both.
ngtcp2_path path_between(const boost::asio::ip::udp::endpoint& local, const boost::asio::ip::udp::endpoint& remote);

/// Writes the CONNECTION_CLOSE packet built from `error` into `out`; its size, or 0 when there is
/// nothing to send (already closing or draining, or ngtcp2 refused).
std::size_t write_close_packet(ngtcp2_conn* conn, const ngtcp2_connection_close_error& error,
                               std::span<std::uint8_t> out);

/// How far off an armed expiry must be for a later one to leave it as it is (see
/// expiry_needs_rearm).
inline constexpr std::chrono::milliseconds kLazyRearmHorizon{5};

/// Whether a timer armed at `armed` must be set to the expiry `when`. An earlier expiry, or any
/// change while the armed one is near, is set. A later one while the armed one is still far off
/// (the idle time-out moving with every packet, the loss timer with every acknowledgement) is
/// not: setting a timer is a system call each time, while the timer firing early costs one
/// wake-up per far-off period, in which ngtcp2 finds nothing due and the timer is set anew.
bool expiry_needs_rearm(boost::asio::steady_timer::time_point armed, boost::asio::steady_timer::time_point when,
                        boost::asio::steady_timer::time_point now);

/// Sets `timer` to the connection's next expiry when expiry_needs_rearm says so.
void rearm_timer(boost::asio::steady_timer& timer, ngtcp2_conn* conn);

}  // namespace tarnwick::quic::detail
