// "quic://" URL parsing for the relay and tunnel clients.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <support/async.hpp>
#include <tarnwick/quic/url.hpp>

namespace {

namespace asio = boost::asio;
using tarnwick::quic::parse_quic_url;

// A literal IPv4 address or bracketed IPv6 address gives a ready endpoint and no host to resolve.
// The server name is the bare address without brackets or port, and port 0 is accepted.
TEST(QuicUrl, SocketAddressesNeedNoResolutionAndNameTheServerByAddress) {
    struct Case {
        std::string url, endpoint, server_name;
    };
    const std::vector<Case> cases = {
        {"quic://192.0.2.7:4433", "192.0.2.7:4433", "192.0.2.7"},
        {"quic://[::1]:4433", "[::1]:4433", "::1"},
        {"quic://203.0.113.5:0", "203.0.113.5:0", "203.0.113.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto target = parse_quic_url(c.url);
        ASSERT_TRUE(target.has_value()) << target.error().message;
        ASSERT_TRUE(target->endpoint.has_value());
        EXPECT_EQ(tarnwick::quic::endpoint_text(*target->endpoint), c.endpoint);
        EXPECT_EQ(target->server_name, c.server_name);
        EXPECT_TRUE(target->host.empty());
    }
}

// A name that is not an address leaves endpoint empty and fills host and port for later
// resolution. The server name is the host itself.
TEST(QuicUrl, HostNamesAreSplitAtTheLastColon) {
    auto target = parse_quic_url("quic://relay.example.com:4433");
    ASSERT_TRUE(target.has_value());
    EXPECT_FALSE(target->endpoint.has_value());
    EXPECT_EQ(target->host, "relay.example.com");
    EXPECT_EQ(target->port, 4433);
    EXPECT_EQ(target->server_name, "relay.example.com");
}

// Messages are compared word for word. The scheme match is case-sensitive, and a missing port
// reports the whole authority. Port errors quote the text after the colon together with the
// integer parser's reason, so a trailing slash, a sign, an empty port or a value above 65535 each
// gives its own message.
TEST(QuicUrl, MalformedUrlsFailWithTheirMessages) {
    struct Case {
        std::string url, error;
    };
    const std::vector<Case> cases = {
        {"QUIC://192.0.2.7:4433", "QUIC URL must start with quic://"},
        {"https://relay:4433", "QUIC URL must start with quic://"},
        {"quic://192.0.2.7", "QUIC URL must include port: 192.0.2.7"},
        {"quic://relay.example.com", "QUIC URL must include port: relay.example.com"},
        {"quic://192.0.2.7:4433/", "Invalid port '4433/': invalid digit found in string"},
        {"quic://relay:99999", "Invalid port '99999': number too large to fit in target type"},
        {"quic://relay:", "Invalid port '': cannot parse integer from empty string"},
        {"quic://relay:-1", "Invalid port '-1': invalid digit found in string"},
        {"quic://[::1]:70000", "Invalid port '70000': number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto target = parse_quic_url(c.url);
        ASSERT_FALSE(target.has_value());
        EXPECT_EQ(target.error().message, c.error);
    }
}

// Resolves inside an io_context through the system resolver. localhost must come back as a
// loopback address with the port kept, and a name under the reserved .invalid domain must fail
// with a fixed message prefix.
TEST(QuicUrl, ResolutionUsesTheSystemResolverAndReportsFailures) {
    asio::io_context ctx;
    orlo_test::run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto local = parse_quic_url("quic://localhost:4433");
        CO_ASSERT_TRUE(local.has_value());
        auto resolved = co_await tarnwick::quic::resolve_quic_target(*local);
        CO_ASSERT_TRUE(resolved.has_value());
        EXPECT_TRUE(resolved->address().is_loopback());
        EXPECT_EQ(resolved->port(), 4433);

        auto bogus = parse_quic_url("quic://no-such-host.invalid:4433");
        CO_ASSERT_TRUE(bogus.has_value());
        auto failed = co_await tarnwick::quic::resolve_quic_target(*bogus);
        CO_ASSERT_TRUE(!failed.has_value());
        // rfind starting at position 0 can only match at the start, so this checks a prefix and
        // leaves the resolver's own reason free to vary.
        EXPECT_EQ(failed.error().message.rfind("DNS resolution failed for 'no-such-host.invalid': ", 0), 0u)
            << failed.error().message;
    }());
}

}  // namespace
