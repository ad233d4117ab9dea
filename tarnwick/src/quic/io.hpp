#pragma once

// The socket and timer side shared by the client connection and the server: both drive ngtcp2 from
// one UDP socket and one expiry timer per connection, on the runtime thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::quic::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

/// Largest packet we write.
inline constexpr std::size_t kMaxPacket = 1500;
/// Packets taken from the socket at once after a wake-up, before answering.
inline constexpr int kReceiveBatch = 64;

/// Nanoseconds on the steady clock, as ngtcp2 wants its timestamps.
inline std::uint64_t timestamp() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

/// Reads `socket` until `stopped()` or the socket closes, handing each packet to
/// `on_packet(data, size, from)`. After a wake-up it also takes what is already queued (up to
/// kReceiveBatch more) and then calls `after_batch()`, so answers go out in fewer, fuller packets.
/// The socket must be non-blocking and outlive the loop (the callables keep its owner alive).
template <class Stopped, class OnPacket, class AfterBatch>
asio::awaitable<void> receive_loop(udp::socket& socket, Stopped stopped, OnPacket on_packet, AfterBatch after_batch) {
    std::vector<std::uint8_t> buf(65536);
    while (!stopped()) {
        udp::endpoint from;
        boost::system::error_code ec;
        auto n =
            co_await socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
        if (stopped()) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            continue;  // ICMP errors and the like: loss recovery or the idle timer decide
        }
        on_packet(buf.data(), n, from);
        for (int i = 0; i < kReceiveBatch && !stopped(); ++i) {
            n = socket.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) break;
            on_packet(buf.data(), n, from);
        }
        if (!stopped()) after_batch();
    }
}

/// Waits on a connection's expiry timer until `stopped()`, calling `on_expiry()` each time the
/// timer really reaches its expiry. A re-armed timer completes its old wait early: that wait is
/// simply repeated.
template <class Stopped, class OnExpiry>
asio::awaitable<void> timer_loop(asio::steady_timer& timer, Stopped stopped, OnExpiry on_expiry) {
    while (!stopped()) {
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopped()) break;
        if (asio::steady_timer::clock_type::now() >= timer.expiry()) on_expiry();
    }
}

/// The point in time of an ngtcp2 expiry (UINT64_MAX: never).
inline asio::steady_timer::time_point expiry_time(std::uint64_t expiry) {
    if (expiry == UINT64_MAX) return asio::steady_timer::time_point::max();
    return asio::steady_timer::time_point(
        std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::nanoseconds(expiry)));
}

}  // namespace tarnwick::quic::detail
