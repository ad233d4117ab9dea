#include "ws_server.hpp"

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <tarnwick/log.hpp>

#include "auth.hpp"
#include "pacer.hpp"

namespace relay_sim::ws_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_control_message = 64 * 1024;
constexpr std::size_t max_pending_texts = 16;

auto logger() { return tarnwick::log::get("relay_sim::ws_server"); }

using WsStream = websocket::stream<beast::tcp_stream>;

/// What the reader and the writer of one connection share. Both run on the same executor, so
/// plain fields suffice; the writer alone writes to the socket.
struct Connection {
    explicit Connection(WsStream s, const RelayOptions& o)
        : ws(std::move(s)), options(o), session(session::make(o.session)), wake(ws.get_executor()) {}

    WsStream ws;
    const RelayOptions& options;
    Session session;
    asio::steady_timer wake;
    std::deque<std::string> texts;  // replies to the client's control messages, sent by the writer
    bool closed = false;
};

void wake_writer(Connection& c) { c.wake.cancel(); }

std::string status_text(std::string_view message) {
    return nlohmann::json{{"type", "Status"}, {"message", std::string(message)}}.dump();
}

asio::awaitable<void> read_loop(Connection& c) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, bytes] = co_await c.ws.async_read(buffer, use_tuple);
        if (error) break;
        if (c.ws.got_text()) {
            const auto text = beast::buffers_to_string(buffer.data());
            const ControlOutcome outcome = session::handle_control(c.session, text);
            if (!outcome.error.empty() && c.texts.size() < max_pending_texts)
                c.texts.push_back(status_text(outcome.error));
            if (outcome.kind == ControlKind::subscribe)
                logger()->info("client subscribed to {}", c.session.market->symbol);
            wake_writer(c);
        }
        buffer.consume(bytes);
    }
    c.closed = true;
    wake_writer(c);
}

asio::awaitable<bool> write_text(Connection& c, const std::string& text) {
    c.ws.text(true);
    auto [error, bytes] = co_await c.ws.async_write(asio::buffer(text), use_tuple);
    (void)bytes;
    co_return !error;
}

asio::awaitable<void> write_loop(Connection& c) {
    using Clock = std::chrono::steady_clock;
    const std::string ping = R"({"type":"Ping"})";
    Pacer pacer = pacer::make(c.options.rate, Clock::now());
    auto next_ping = Clock::now() + c.options.ping_interval;

    while (!c.closed) {
        auto now = Clock::now();
        if (now >= next_ping) {
            if (!co_await write_text(c, ping)) break;
            next_ping = now + c.options.ping_interval;
            continue;
        }
        if (!c.texts.empty()) {
            const std::string text = std::move(c.texts.front());
            c.texts.pop_front();
            if (!co_await write_text(c, text)) break;
            continue;
        }

        auto wake_at = next_ping;
        if (session::subscribed(c.session)) {
            pacer::refill(pacer, now);
            bool failed = false;
            // Send what the budget allows; each write completes before the next envelope is
            // produced, so a slow reader slows the stream instead of filling memory.
            while (pacer::ready(pacer) && !c.closed && c.texts.empty() && Clock::now() < next_ping) {
                const auto out = session::next_envelope(c.session);
                if (!out) break;
                c.ws.binary(true);
                auto [error, bytes] =
                    co_await c.ws.async_write(asio::buffer(out->bytes.data(), out->bytes.size()), use_tuple);
                (void)bytes;
                if (error) {
                    failed = true;
                    break;
                }
                if (out->depth) pacer::spend(pacer);
            }
            if (failed) break;
            if (c.closed || !c.texts.empty()) continue;
            now = Clock::now();
            pacer::refill(pacer, now);
            if (pacer::ready(pacer)) continue;
            wake_at = std::min(wake_at, pacer::next_ready(pacer, now));
        }
        c.wake.expires_at(wake_at);
        co_await c.wake.async_wait(use_tuple);  // cancelled early by the reader
    }
    c.closed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(c.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, const http::request<http::empty_body>& request,
                             http::status status, std::string_view body) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(false);
    response.body() = std::string(body);
    response.prepare_payload();
    co_await http::async_write(stream, response, use_tuple);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

/// The query never reaches a log line: it carries the API key.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool authorised(const RelayOptions& options, std::string_view target) {
    const auto query_start = target.find('?');
    const std::string_view query =
        query_start == std::string_view::npos ? std::string_view{} : target.substr(query_start + 1);
    const auto raw = auth::query_parameter(query, "api_key");
    if (auth::key_matches(options.api_key, raw)) return true;
    // A client may have percent-encoded the key.
    if (!raw || raw->find('%') == std::string_view::npos) return false;
    const auto decoded = auth::percent_decode(*raw);
    return decoded && auth::key_matches(options.api_key, std::string_view(*decoded));
}

asio::awaitable<void> run_connection(tcp::socket socket, const RelayOptions& options) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    stream.expires_after(std::chrono::seconds(30));
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)read_bytes;
    if (read_error) co_return;
    const auto& request = parser.get();
    const std::string_view target(request.target().data(), request.target().size());

    if (path_of(target) != path) {
        co_await refuse(stream, request, http::status::not_found, "not found\n");
        co_return;
    }
    if (!authorised(options, target)) {
        logger()->warn("refused a WebSocket client with a missing or wrong API key");
        co_await refuse(stream, request, http::status::unauthorized, "invalid API key\n");
        co_return;
    }
    if (!websocket::is_upgrade(request)) {
        co_await refuse(stream, request, http::status::bad_request, "WebSocket upgrade expected\n");
        co_return;
    }

    stream.expires_never();
    auto connection = std::make_unique<Connection>(WsStream(std::move(stream)), options);
    WsStream& ws = connection->ws;
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(max_control_message);
    ws.auto_fragment(false);
    auto [accept_error] = co_await ws.async_accept(request, use_tuple);
    if (accept_error) co_return;

    co_await (read_loop(*connection) || write_loop(*connection));
    logger()->info("client disconnected");
}

}  // namespace

tcp::acceptor listen(const asio::any_io_executor& executor, std::uint16_t port) {
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, RelayOptions options) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (error) continue;
        socket.set_option(tcp::no_delay(true));
        // `options` lives in this coroutine's frame, which outlives every connection it spawns
        // only while serving; each connection keeps its own copy instead.
        asio::co_spawn(
            acceptor.get_executor(),
            [](tcp::socket s, RelayOptions o) -> asio::awaitable<void> { co_await run_connection(std::move(s), o); }(
                                                  std::move(socket), options),
            asio::detached);
    }
}

}  // namespace relay_sim::ws_server
