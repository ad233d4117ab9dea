// The relay simulator's WebSocket front end, spoken to by a Beast client over loopback.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <support/async.hpp>
#include <unit/relay_sim_msgpack.hpp>
#include <ws_server.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using orlo_test::run_until_complete;
using relay_sim_test::decode;
using relay_sim_test::Json;
using namespace std::chrono_literals;

// Asio operations with this token return their error code in a tuple instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Client = websocket::stream<beast::tcp_stream>;

/// A relay serving on a free loopback port of `context` for the life of the object.
struct Relay {
    Relay(asio::io_context& context, relay_sim::RelayOptions options)
        : acceptor(relay_sim::ws_server::listen(context.get_executor(), 0)), port(acceptor.local_endpoint().port()) {
        // serve runs detached on the context, so the relay only works while run_until_complete
        // drives it.
        asio::co_spawn(context, relay_sim::ws_server::serve(acceptor, std::move(options)), asio::detached);
    }
    ~Relay() {
        beast::error_code ignored;
        // The acceptor is closed with an error code so the destructor never throws.
        acceptor.close(ignored);
    }
    tcp::acceptor acceptor;
    std::uint16_t port;
};

struct Handshake {
    std::optional<Client> client;  // set when the upgrade succeeded
    unsigned status = 0;           // the HTTP status of the handshake response
};

// A failed TCP connect leaves status 0 and no client; a refused upgrade still records the HTTP
// status, such as 401 or 404; only a successful upgrade stores the stream.
asio::awaitable<Handshake> open(std::uint16_t port, std::string target) {
    Handshake result;
    Client client(co_await asio::this_coro::executor);
    auto [connect_error] = co_await beast::get_lowest_layer(client).async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
    if (connect_error) co_return result;
    websocket::response_type response;
    auto [error] = co_await client.async_handshake(response, "127.0.0.1", target, use_tuple);
    result.status = response.result_int();
    if (!error) result.client.emplace(std::move(client));
    co_return result;
}

asio::awaitable<bool> send_text(Client& client, const std::string& text) {
    // Outgoing frames are marked as text, as the relay's JSON control messages are.
    client.text(true);
    auto [error, bytes] = co_await client.async_write(asio::buffer(text), use_tuple);
    (void)bytes;
    co_return !error;
}

struct Frame {
    bool text = false;
    std::string bytes;
};

// A read error or close gives nothing; otherwise the frame records whether it was text, which
// tells pings from binary envelopes.
asio::awaitable<std::optional<Frame>> receive(Client& client) {
    beast::flat_buffer buffer;
    auto [error, bytes] = co_await client.async_read(buffer, use_tuple);
    (void)bytes;
    if (error) co_return std::nullopt;
    co_return Frame{client.got_text(), beast::buffers_to_string(buffer.data())};
}

// The seed is fixed at 11 for every test; the key, when given, makes the handshake require it.
relay_sim::RelayOptions options_with(double rate, std::optional<std::string> key = std::nullopt) {
    relay_sim::RelayOptions options;
    options.session.seed = 11;
    options.rate = rate;
    options.api_key = std::move(key);
    return options;
}

TEST(RelaySimWs, SubscriberGetsSnapshotAndContractInfoFirstThenAConsecutiveStream) {
    asio::io_context context;
    Relay relay(context, options_with(5000));
    run_until_complete(context, [](std::uint16_t port) -> asio::awaitable<void> {
        auto handshake = co_await open(port, "/api/ws/l2");
        CO_ASSERT_TRUE(handshake.client.has_value());
        Client& client = *handshake.client;
        CO_ASSERT_TRUE(co_await send_text(client, R"({"action":"subscribe","symbol":"AAPL"})"));
        CO_ASSERT_TRUE(co_await send_text(client, R"({"action":"subscribe_luld","symbol":"AAPL"})"));

        std::vector<Json> envelopes;
        // Text frames are pings and are skipped, so this collects 2000 decoded binary envelopes.
        while (envelopes.size() < 2000) {
            auto frame = co_await receive(client);
            CO_ASSERT_TRUE(frame.has_value());
            if (frame->text) continue;  // pings
            envelopes.push_back(decode(frame->bytes));
        }
        EXPECT_EQ(envelopes[0]["type"], "snapshot");
        EXPECT_EQ(envelopes[1]["type"], "contract_info");
        std::size_t depth = 0;
        std::size_t luld = 0;
        for (std::size_t i = 0; i < envelopes.size(); ++i) {
            // Sequence numbers run from 1 with no gaps across all envelope types, snapshot and
            // contract info included.
            EXPECT_EQ(envelopes[i]["seq"], i + 1);
            EXPECT_EQ(envelopes[i]["symbol"], "AAPL");
            depth += envelopes[i]["type"] == "depth" ? 1 : 0;
            luld += envelopes[i]["type"] == "luld" ? 1 : 0;
        }
        // At least 1800 of the 2000 envelopes must be depth updates.
        EXPECT_GT(depth, 1800u);
        EXPECT_GE(luld, 1u) << "LULD was subscribed";
        co_await client.async_close(websocket::close_code::normal, use_tuple);
    }(relay.port));
}

TEST(RelaySimWs, HandshakeNeedsTheExactApiKeyAndTheRelayPath) {
    asio::io_context context;
    Relay relay(context, options_with(300, "k3y+/="));
    struct Case {
        const char* target;
        unsigned status;
    };
    // The key holds '+', '/' and '=': a raw '+' must stay a plus, percent-encoded %2B%2F%3D
    // decodes to the same key, a trailing extra character or a prefix is refused with 401, a wrong
    // path gives 404 even with the right key, and other query parameters may come before api_key.
    const std::vector<Case> cases{
        {"/api/ws/l2", 401},
        {"/api/ws/l2?api_key=wrong", 401},
        {"/api/ws/l2?api_key=k3y", 401},
        {"/api/ws/l2?api_key=k3y%2B%2F%3Dx", 401},
        {"/api/ws/l1?api_key=k3y+/=", 404},
        {"/api/ws/l2?api_key=k3y+/=", 101},
        {"/api/ws/l2?x=1&api_key=k3y%2B%2F%3D", 101},
    };
    for (const Case& c : cases) {
        // Each case opens a fresh connection; run_until_complete hands back the handshake result.
        const auto handshake = run_until_complete(context, open(relay.port, c.target));
        EXPECT_EQ(handshake.status, c.status) << c.target;
        EXPECT_EQ(handshake.client.has_value(), c.status == 101) << c.target;
    }
}

TEST(RelaySimWs, RelayPingsAndReportsBadControlMessagesAsStatusTexts) {
    asio::io_context context;
    auto options = options_with(50);
    // A 100 ms ping interval makes the ping below arrive quickly.
    options.ping_interval = 100ms;
    Relay relay(context, options);
    run_until_complete(context, [](std::uint16_t port) -> asio::awaitable<void> {
        auto handshake = co_await open(port, "/api/ws/l2");
        CO_ASSERT_TRUE(handshake.client.has_value());
        Client& client = *handshake.client;
        // A symbol with a space is rejected with a Status text frame instead of starting a stream.
        CO_ASSERT_TRUE(co_await send_text(client, R"({"action":"subscribe","symbol":"has space"})"));
        auto status = co_await receive(client);
        CO_ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->text);
        EXPECT_EQ(Json::parse(status->bytes)["type"], "Status");

        // With no valid subscription yet, the next frame must be a ping.
        auto ping = co_await receive(client);
        CO_ASSERT_TRUE(ping.has_value());
        EXPECT_TRUE(ping->text);
        EXPECT_EQ(ping->bytes, R"({"type":"Ping"})");
        CO_ASSERT_TRUE(co_await send_text(client, R"({"action":"pong"})"));

        // Still nothing but pings before a valid subscription; then the stream starts.
        CO_ASSERT_TRUE(co_await send_text(client, R"({"action":"subscribe","symbol":"TSLA"})"));
        for (;;) {
            auto frame = co_await receive(client);
            CO_ASSERT_TRUE(frame.has_value());
            if (frame->text) {
                EXPECT_EQ(frame->bytes, R"({"type":"Ping"})");
                continue;
            }
            const Json first = decode(frame->bytes);
            EXPECT_EQ(first["type"], "snapshot");
            // The stream that starts after the valid subscription opens with a snapshot numbered
            // 1.
            EXPECT_EQ(first["seq"], 1);
            break;
        }
        co_await client.async_close(websocket::close_code::normal, use_tuple);
    }(relay.port));
}

}  // namespace
