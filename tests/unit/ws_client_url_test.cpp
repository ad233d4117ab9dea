/*
 * Checks how parse_relay_url splits WebSocket relay URLs into a TLS flag, host, port, authority
 * and request target, how it refuses unusable URLs, and how url_without_query shortens a URL for
 * logging. Each table is looped under SCOPED_TRACE so that a failure names its URL.
 */
#include <string>

#include <gtest/gtest.h>

#include <tarnwick/ws/client.hpp>

namespace {

using tarnwick::ws_client::parse_relay_url;
using tarnwick::ws_client::url_without_query;

// The cases fix the defaults and edge forms: port 80 for ws and 443 for wss when none is given,
// "/" added before a bare query, a scheme in any case with the host case kept, IPv6 hosts
// unbracketed in host but bracketed in authority, the fragment dropped, and user info removed.
TEST(WsClientUrl, SplitsSchemeHostPortAndTarget) {
    struct Case {
        std::string url;
        bool tls;
        std::string host, port, authority, target;
    };
    const Case cases[] = {
        {"ws://relay.example/stream?api_key=k", false, "relay.example", "80", "relay.example", "/stream?api_key=k"},
        {"wss://relay.example?api_key=k", true, "relay.example", "443", "relay.example", "/?api_key=k"},
        {"WSS://Relay.Example:8443", true, "Relay.Example", "8443", "Relay.Example:8443", "/"},
        {"ws://127.0.0.1:9001/a/b?x=1&api_key=k#frag", false, "127.0.0.1", "9001", "127.0.0.1:9001",
         "/a/b?x=1&api_key=k"},
        {"ws://[::1]:9001/feed", false, "::1", "9001", "[::1]:9001", "/feed"},
        {"wss://[2001:db8::1]/", true, "2001:db8::1", "443", "[2001:db8::1]", "/"},
        {"ws://user@host:81/p", false, "host", "81", "host:81", "/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = parse_relay_url(c.url);
        // ASSERT ends this case before an empty result is dereferenced, and it prints the parser's
        // reason.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(parsed->tls, c.tls);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->authority, c.authority);
        EXPECT_EQ(parsed->target, c.target);
    }
}

TEST(WsClientUrl, RejectsUnusableUrlsWithoutRepeatingTheQuery) {
    for (const std::string url :
         {"http://relay.example/?api_key=SECRET", "relay.example/?api_key=SECRET", "ws:///path?api_key=SECRET",
          "ws://host:0/?api_key=SECRET", "ws://host:65536/?api_key=SECRET", "ws://host:8o/?api_key=SECRET",
          "ws://[::1/?api_key=SECRET", "ws://a:1:2/?api_key=SECRET", "ws://?api_key=SECRET"}) {
        SCOPED_TRACE(url);
        const auto parsed = parse_relay_url(url);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_FALSE(parsed.error().message.empty());
        // Each input carries the same query value, so one search shows that no error text repeats
        // the query that holds the key.
        EXPECT_EQ(parsed.error().message.find("SECRET"), std::string::npos) << parsed.error().message;
    }
}

TEST(WsClientUrl, LoggedUrlStopsBeforeTheQuery) {
    EXPECT_EQ(url_without_query("wss://relay.example:8443/v1/stream?api_key=k&x=1"),
              "wss://relay.example:8443/v1/stream");
    EXPECT_EQ(url_without_query("ws://relay.example/?api_key=k"), "ws://relay.example/");
    EXPECT_EQ(url_without_query("ws://relay.example/stream"), "ws://relay.example/stream");
    // The cut is made at the first '?', so the later '?' goes with it, and a URL with no path gets
    // no slash added.
    EXPECT_EQ(url_without_query("ws://relay.example?api_key=k?x"), "ws://relay.example");
}

}  // namespace
