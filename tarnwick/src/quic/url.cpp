#include <tarnwick/quic/url.hpp>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::quic {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::string_view kScheme = "quic://";

// An empty text is false here. No sign is allowed either, so a "+443" port makes the
// socket-address forms fail, though parse_port alone would take it.
bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

/// Decimal unsigned 16-bit number with an optional leading '+'; errors read like the standard
/// integer parser's.
Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return Error{"cannot parse integer from empty string"};
    if (!all_digits(digits)) return Error{"invalid digit found in string"};
    std::uint32_t value = 0;
    // The bound is checked after every digit, so the 32-bit value never overflows: "65536" reaches
    // 6553, then 65536, and fails on the fifth digit. Leading zeros pass, so "00080" gives 80.
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return Error{"number too large to fit in target type"};
    }
    return static_cast<std::uint16_t>(value);
}

/// "a.b.c.d:port" or "[v6]:port" (the forms a socket-address parser accepts).
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
    boost::system::error_code ec;
    if (!text.empty() && text.front() == '[') {
        // The first "]:" ends the address. For "[::1]:443", close is 4, so the address is "::1"
        // and the port text is "443".
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const std::string inside(text.substr(1, close - 1));
        const auto port_text = text.substr(close + 2);
        auto address = asio::ip::make_address_v6(inside, ec);
        if (ec || !all_digits(port_text)) return std::nullopt;
        auto port = parse_port(port_text);
        if (!port) return std::nullopt;
        return udp::endpoint(address, *port);
    }
    // The last colon splits off the port. make_address_v4 rejects names and unbracketed IPv6 text,
    // so "example.com:443" gives nothing here and is handled as a host name by the caller.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(0, colon));
    const auto port_text = text.substr(colon + 1);
    auto address = asio::ip::make_address_v4(host, ec);
    if (ec || !all_digits(port_text)) return std::nullopt;
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    return udp::endpoint(address, *port);
}

}  // namespace

Result<QuicTarget> parse_quic_url(std::string_view url) {
    // Comparing a prefix of at most the scheme's length is fine on shorter input. The match is
    // case-sensitive.
    if (url.substr(0, kScheme.size()) != kScheme) return Error{"QUIC URL must start with quic://"};
    const auto rest = url.substr(kScheme.size());
    QuicTarget target;
    if (auto endpoint = parse_socket_address(rest)) {
        target.endpoint = endpoint;
        target.port = endpoint->port();
        target.server_name = endpoint->address().to_string();
        return target;
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Error{fmt::format("QUIC URL must include port: {}", rest)};
    const auto port_text = rest.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port) return Error{fmt::format("Invalid port '{}': {}", port_text, port.error().message)};
    target.host = std::string(rest.substr(0, colon));
    target.port = *port;
    target.server_name = target.host;
    return target;
}

asio::awaitable<Result<udp::endpoint>> resolve_quic_target(const QuicTarget& target) {
    if (target.endpoint) co_return *target.endpoint;
    udp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // The port goes in as the service text, so every result already carries it.
    auto results = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error{fmt::format("DNS resolution failed for '{}': {}", target.host, ec.message())};
    if (results.empty()) co_return Error{fmt::format("No addresses found for '{}'", target.host)};
    // Only the first resolved address is used. The others are not tried.
    co_return results.begin()->endpoint();
}

std::string endpoint_text(const udp::endpoint& endpoint) {
    // IPv6 is bracketed to match what parse_quic_url accepts, for example "[::1]:443".
    if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace tarnwick::quic
