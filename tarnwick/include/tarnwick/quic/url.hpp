#pragma once

// "quic://" URLs of the relay and the tunnel server: host and port, the TLS server name, and the
// socket address to connect to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <tarnwick/result.hpp>

namespace tarnwick::quic {

struct QuicTarget {
    /// Set when the address text was already a socket address (no name resolution needed).
    std::optional<boost::asio::ip::udp::endpoint> endpoint;
    std::string host;  // host text to resolve (empty when `endpoint` is set)
    std::uint16_t port = 0;
    std::string server_name;  // the host text, or the IP address's text form
};

/// Parses "quic://" host ":" port. An IPv4 "a.b.c.d:port" or bracketed IPv6 "[addr]:port" is
/// taken as a socket address as it stands; anything else is split at its last ":".
Result<QuicTarget> parse_quic_url(std::string_view url);

/// The target's socket address: as parsed, or the first address the system resolver returns.
boost::asio::awaitable<Result<boost::asio::ip::udp::endpoint>> resolve_quic_target(const QuicTarget& target);

/// "127.0.0.1:4433", "[::1]:4433".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace tarnwick::quic
