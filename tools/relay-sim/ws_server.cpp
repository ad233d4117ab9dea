/*
 * Accepts loopback TCP clients, reads the HTTP request, checks its path, API key and upgrade
 * header in that order, and lets Beast complete the WebSocket handshake. After that both
 * directions bypass Beast: read_loop parses frames from the raw socket, starting with bytes
 * already buffered during the HTTP read, and queues replies. write_loop drains those replies, adds
 * a ping when due and then as many paced envelopes as fit, all in one socket write. The two share
 * a Connection on one executor; the reader wakes the writer by cancelling its timer, and the ||
 * operator ends both once either returns.
 */
#include "ws_server.hpp"

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
#include <tarnwick/ws/frame.hpp>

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

// Completion results arrive as tuples holding the error, so failures are checked as values instead
// of thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Largest frame payload the reader accepts from a client.
constexpr std::size_t max_control_message = 64 * 1024;
// Caps the queued status and pong replies so a flooding client cannot grow the deque without
// bound; a close is queued regardless.
constexpr std::size_t max_pending_texts = 16;

auto logger() { return tarnwick::log::get("relay_sim::ws_server"); }

using WsStream = websocket::stream<beast::tcp_stream>;
using tarnwick::ws_frame::Opcode;

// After the upgrade the relay frames its messages itself: one socket write carries every
// envelope the pacer allows (up to this many bytes), which is what lets a single connection
// carry a million depth updates a second.
constexpr std::size_t max_write_batch = 256 * 1024;

// A frame the writer sends exactly as stored, after any earlier replies.
struct Reply {
    Opcode opcode;
    std::string payload;
};

/// What the reader and the writer of one connection share. Both run on the same executor, so
/// plain fields suffice; the writer alone writes to the socket.
struct Connection {
    // `options` is held by reference, so the RelayOptions passed in must outlive the connection;
    // run_connection's copy does.
    explicit Connection(WsStream s, const RelayOptions& o)
        : ws(std::move(s)), options(o), session(session::make(o.session)), wake(ws.get_executor()) {}

    // The raw TCP socket under the Beast stream; both loops read and write here directly.
    tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }

    WsStream ws;  // used for the upgrade only
    const RelayOptions& options;
    Session session;
    asio::steady_timer wake;
    std::deque<Reply> replies;    // answers to the client's messages, sent by the writer
    bool close_received = false;  // the writer echoes the close, then ends the connection
    // Set by whichever loop ends first; the writer's loop and the reader's wait after a close both
    // check it.
    bool closed = false;
};

// Cancelling completes the writer's pending wait early; if the writer is busy writing, it
// re-checks the replies on its next pass anyway.
void wake_writer(Connection& c) { c.wake.cancel(); }

// "invalid symbol" becomes {"message":"invalid symbol","type":"Status"}, since nlohmann's default
// object keeps its keys sorted.
std::string status_text(std::string_view message) {
    return nlohmann::json{{"type", "Status"}, {"message", std::string(message)}}.dump();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The inner loop handles every complete frame already buffered before reading more; a frame error
// from the reader or a failed read ends the loop.
asio::awaitable<void> read_loop(Connection& c, std::span<const std::uint8_t> early_bytes) {
    tarnwick::ws_frame::Reader reader(tarnwick::ws_frame::Role::server, max_control_message);
    reader.append(early_bytes);
    for (;;) {
        beast::error_code error;
        while (auto event = reader.next(error)) {
            const std::string_view payload(reinterpret_cast<const char*>(event->payload.data()), event->payload.size());
            if (event->opcode == Opcode::text) {
                const ControlOutcome outcome = session::handle_control(c.session, payload);
                // Only refused messages get a Status reply; unknown actions are ignored silently.
                if (!outcome.error.empty() && c.replies.size() < max_pending_texts)
                    c.replies.push_back(Reply{Opcode::text, status_text(outcome.error)});
                // A subscribe outcome means the session now holds a market, so the dereference is
                // valid.
                if (outcome.kind == ControlKind::subscribe)
                    logger()->info("client subscribed to {}", c.session.market->symbol);
            } else if (event->opcode == Opcode::ping && c.replies.size() < max_pending_texts) {
                c.replies.push_back(Reply{Opcode::pong, std::string(payload)});
            } else if (event->opcode == Opcode::close) {
                // The echo keeps only the 2-byte status code and drops any reason text.
                c.replies.push_back(Reply{Opcode::close, std::string(payload.substr(0, 2))});
                c.close_received = true;
            }
            wake_writer(c);
            if (c.close_received) break;
        }
        if (error || c.close_received) break;
        // Reserves 16 KB in the reader's buffer; commit then makes only the bytes actually read
        // visible to the parser.
        auto room = reader.prepare(16 * 1024);
        auto [read_error, size] =
            co_await c.socket().async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
        if (read_error) break;
        reader.commit(size);
    }
    // Returning now would make || cancel the writer before it sends the close echo, so the reader
    // waits on a timer that never fires; the || cancellation after the writer finishes ends the
    // wait.
    if (c.close_received) {
        // Let the writer send the echo; it ends the connection afterwards.
        while (!c.closed) {
            asio::steady_timer idle(c.ws.get_executor(), asio::steady_timer::time_point::max());
            co_await idle.async_wait(use_tuple);
        }
    }
    c.closed = true;
    wake_writer(c);
}

// Each pass builds one buffer holding replies first, then a due ping, then paced envelopes; it
// writes that buffer and loops again at once, and sleeps only when there is nothing to send.
asio::awaitable<void> write_loop(Connection& c) {
    using Clock = std::chrono::steady_clock;
    const std::string ping = R"({"type":"Ping"})";
    Pacer pacer = pacer::make(c.options.rate, Clock::now());
    auto next_ping = Clock::now() + c.options.ping_interval;
    std::vector<std::uint8_t> out;

    while (!c.closed) {
        out.clear();
        auto now = Clock::now();
        bool ending = false;
        while (!c.replies.empty()) {
            const Reply reply = std::move(c.replies.front());
            c.replies.pop_front();
            tarnwick::ws_frame::append_frame(out, reply.opcode, as_bytes(reply.payload));
            // Anything queued after the close stays unsent, and the envelope step below is skipped
            // for this pass.
            if (reply.opcode == Opcode::close) {
                ending = true;  // nothing may follow a close
                break;
            }
        }
        if (!ending && now >= next_ping) {
            tarnwick::ws_frame::append_frame(out, Opcode::text, as_bytes(ping));
            next_ping = now + c.options.ping_interval;
        }

        auto wake_at = next_ping;
        if (!ending && session::subscribed(c.session)) {
            pacer::refill(pacer, now);
            // Everything the budget allows, in one write; the write completes before more is
            // produced, so a slow reader slows the stream instead of filling memory.
            if (pacer::batch_due(pacer)) {
                // Stops when the pacer is not ready, the batch has reached 256 KB or the session
                // has nothing to send; the size is checked before appending, so one envelope may
                // carry the batch past the limit.
                while (pacer::ready(pacer) && out.size() < max_write_batch) {
                    const auto envelope = session::next_envelope(c.session);
                    if (!envelope) break;
                    // The envelope is copied into `out` before the next call, because its bytes
                    // are valid only until then.
                    tarnwick::ws_frame::append_frame(out, Opcode::binary, as_bytes(envelope->bytes));
                    // Only depth envelopes use up the rate budget; snapshots, trades and other
                    // envelopes ride along freely.
                    if (envelope->depth) pacer::spend(pacer);
                }
            }
            // Sleep until the next ping or until the pacer allows another batch, whichever comes
            // first.
            if (!pacer::batch_due(pacer)) wake_at = std::min(wake_at, pacer::batch_due_at(pacer, Clock::now()));
        }

        if (!out.empty()) {
            // After the write the loop continues without sleeping, since budget and replies may
            // have built up during the write.
            auto [error, bytes] = co_await asio::async_write(c.socket(), asio::buffer(out), use_tuple);
            (void)bytes;
            if (error || ending) break;
            continue;
        }
        // The wait's result is ignored: expiry and the reader's cancel both just start another
        // pass.
        c.wake.expires_at(wake_at);
        co_await c.wake.async_wait(use_tuple);  // cancelled early by the reader
    }
    // Marks the end for the reader, then shuts the socket down in both directions.
    c.closed = true;
    beast::error_code ignored;
    c.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Sends a plain-text response that announces the connection will close, then shuts the socket
// down; a failed write is not reported.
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

// With key "a+b", a target ending "?api_key=a%2Bb" fails the raw comparison, contains '%', decodes
// to "a+b" and then matches.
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

// The 30-second timeout covers only the HTTP request read; expires_never removes it so the
// long-lived stream never times out.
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
    // The Connection lives in this coroutine's frame until both loops have finished, so the
    // references they hold stay valid.
    auto connection = std::make_unique<Connection>(WsStream(std::move(stream)), options);
    WsStream& ws = connection->ws;
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(max_control_message);
    ws.auto_fragment(false);
    auto [accept_error] = co_await ws.async_accept(request, use_tuple);
    if (accept_error) co_return;

    // Bytes the HTTP read buffered past the request header, frames a client sent right after its
    // handshake, go to the reader first.
    co_await (read_loop(*connection, as_bytes(std::string_view(static_cast<const char*>(buffer.cdata().data()),
                                                               buffer.cdata().size()))) ||
              write_loop(*connection));
    logger()->info("client disconnected");
}

}  // namespace

// reuse_address lets a restarted relay bind a port that still has connections in TIME_WAIT.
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
        // A closed or cancelled acceptor ends serving; any other accept error only skips that
        // client.
        if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (error) continue;
        // Turning off Nagle's algorithm sends small frames without waiting for more data.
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
