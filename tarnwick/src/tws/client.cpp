/*
 * Connects to a TWS gateway, runs the version and start-API handshake, then serves requests over
 * one socket held in a shared Connection. After the handshake, one coroutine reads frames and
 * dispatches each decoded message by request id to a route. A second coroutine drains the outbox
 * of encoded frames onto the socket, and both call shut when they end. Each request the Client
 * opens registers a route, holding a channel sender and a RouteShared shared with its
 * Subscription. A route ends when the gateway finishes it, when its subscriber releases it, or
 * when delivery stalls past the limit. Closing cancels open routes, lets the writer flush, and
 * resets the socket if that takes longer than close_linger.
 */
#include "client.hpp"

#include <deque>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <tarnwick/log.hpp>
#include <tarnwick/rt/notify.hpp>
#include <tarnwick/tcp_keepalive.hpp>

namespace tarnwick::tws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

const char* const log_target = "tarnwick::tws";

std::string gateway_error_text(const ErrorMessage& e) { return "TWS error " + std::to_string(e.code) + ": " + e.text; }

}  // namespace

namespace detail {

// One open request: its kind decides which message types dispatch forwards to it, and its shared
// state's open flag is cleared whenever the route ends.
struct Route {
    RouteKind kind;
    rt::Sender<RouteEvent> events;
    std::shared_ptr<RouteShared> shared;
};

// All state of one gateway socket, held through shared_ptr by the client, its subscriptions, the
// reader, the writer and the linger timer (weakly). It holds no mutex.
struct Connection {
    Connection(const asio::any_io_executor& executor, ClientOptions opts)
        : socket(executor), linger(executor), options(opts) {}

    tcp::socket socket;
    asio::steady_timer linger;
    ClientOptions options;
    int server_version = 0;
    std::string connection_time;
    // Keyed by request id. An ended route is erased, so a later message with its id finds nothing
    // and is only logged if it is an error.
    std::unordered_map<std::int32_t, Route> routes;
    std::deque<std::string> outbox;
    rt::Notify outbox_ready;
    rt::Notify routes_changed;  // a route closed or the connection shut: a delivery waiting for room looks again
    std::int32_t next_req_id = 1;
    bool closing = false;  // closed or released by its users: flush the outbox, then close
    bool closed = false;   // nothing more is read or written

    // Frames queued after shut are dropped without error; otherwise the writer is woken to send
    // them in queue order.
    void enqueue(std::string frame) {
        if (closed) return;
        outbox.push_back(std::move(frame));
        outbox_ready.notify_all();
    }

    /// Closes the socket and ends every route (their readers see the end). `reset` discards
    /// whatever the kernel still holds for the gateway and resets the connection: a gateway that
    /// stopped reading would otherwise never see our close, and would keep the client id taken.
    void shut(bool reset = false) {
        if (closed) return;
        // Set before anything else, so a shut reached again from the reader, writer or timer
        // returns at once.
        closed = true;
        error_code ignored;
        if (reset) {
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
        } else {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
        socket.close(ignored);
        linger.cancel();
        // Clearing open before the senders are dropped tells a delivery still waiting on its own
        // copy of a sender to stop.
        for (auto& [id, route] : routes) route.shared->open = false;
        routes.clear();
        outbox.clear();
        // Wakes the writer so it sees closed, and any stalled delivery so it re-checks its route.
        outbox_ready.notify_all();
        routes_changed.notify_all();
    }

    /// The writer flushes what is queued and then closes; past the linger bound the connection
    /// is reset instead, however far the writer got.
    void begin_close(const std::shared_ptr<Connection>& self) {
        // Sets closing so the writer drains the outbox and exits instead of waiting, and arms the
        // linger timer. The timer holds only a weak pointer, so it does not keep the connection
        // alive; a cancelled wait (from shut) does nothing.
        if (closed || closing) return;
        closing = true;
        outbox_ready.notify_all();
        linger.expires_after(options.close_linger);
        linger.async_wait([weak = std::weak_ptr<Connection>(self)](error_code ec) {
            if (ec) return;
            if (auto c = weak.lock()) c->shut(true);
        });
    }

    /// The gateway ended the request by itself: forget it without a cancel.
    void end_route(std::int32_t req_id, RouteShared& shared) {
        shared.open = false;
        // Unlike close_route, queues no cancel and does not wake routes_changed.
        routes.erase(req_id);
    }
};

// Ends a route from our side. It marks the route closed, erases it, wakes stalled deliveries, and
// queues the cancel matching its kind so the gateway stops sending. The open check makes a repeat
// call do nothing. Market depth's cancel also needs the server version and the smart_depth flag
// recorded when the route opened.
void close_route(Connection& c, std::int32_t req_id, RouteKind kind, RouteShared& shared) {
    if (!shared.open) return;
    shared.open = false;
    c.routes.erase(req_id);
    c.routes_changed.notify_all();
    switch (kind) {
        case RouteKind::market_depth:
            c.enqueue(encode_cancel_mkt_depth(c.server_version, req_id, shared.smart_depth));
            break;
        case RouteKind::tick_by_tick: c.enqueue(encode_cancel_tick_by_tick(req_id)); break;
        case RouteKind::market_data: c.enqueue(encode_cancel_mkt_data(req_id)); break;
        case RouteKind::contract_details: break;  // a one-shot request has no cancel
    }
}

}  // namespace detail

using detail::Connection;
using detail::RouteEvent;
using detail::RouteKind;

namespace {

// Holds a socket error in ec, an unusable announced length in invalid, or, when neither is set, a
// complete payload.
struct FrameRead {
    error_code ec;
    std::optional<Error> invalid;
    std::string payload;
};

// Reads the fixed header and lets frame_length check it against max_frame, then reads exactly that
// many payload bytes. A failure in the second read comes back through ec, with a payload that is
// only partly filled.
asio::awaitable<FrameRead> read_frame(tcp::socket& socket, std::size_t max_frame) {
    FrameRead out;
    std::uint8_t header[frame_header_length];
    co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, out.ec));
    if (out.ec) co_return out;
    auto length = frame_length(header, max_frame);
    if (!length) {
        out.invalid = length.error();
        co_return out;
    }
    out.payload.resize(*length);
    co_await asio::async_read(socket, asio::buffer(out.payload), asio::redirect_error(asio::use_awaitable, out.ec));
    co_return out;
}

/// Waits for room in the subscriber's channel, at most the stall limit (see client.hpp).
asio::awaitable<void> deliver(Connection& c, std::int32_t req_id, RouteKind kind, RouteEvent event, bool terminal) {
    // A route already gone (released, dropped or ended) means the event is discarded.
    auto it = c.routes.find(req_id);
    if (it == c.routes.end()) co_return;
    auto events = it->second.events;  // copies stay valid if the route goes while we wait
    auto shared = it->second.shared;
    // The deadline is fixed once, so waking several times does not extend the stall limit.
    const auto deadline = rt::Clock::now() + c.options.stall_limit;
    for (;;) {
        if (!shared->open) co_return;  // released by its subscriber meanwhile
        // Sent: a terminal event ends the route without a cancel. Closed receiver: the subscriber
        // is gone, so the gateway request is cancelled. Full: fall through to the deadline check
        // and wait.
        switch (events.try_send(event)) {
            case rt::TrySend::sent:
                if (terminal) c.end_route(req_id, *shared);
                co_return;
            case rt::TrySend::closed: detail::close_route(c, req_id, kind, *shared); co_return;
            case rt::TrySend::full: break;
        }
        if (rt::Clock::now() >= deadline) {
            log::get(log_target)->debug("Dropping request {}: its reader fell behind", req_id);
            // The reason is stored on the shared state before the route is closed, so it outlives
            // the route's entry in the map.
            shared->trailing_error =
                Error{"request " + std::to_string(req_id) + " dropped: its reader fell behind the gateway"};
            detail::close_route(c, req_id, kind, *shared);
            co_return;
        }
        // Wakes on room in the channel, on any route change (including shut) or at the deadline,
        // then loops to check open first.
        co_await rt::wait_any_until(deadline, events.writability(), c.routes_changed);
    }
}

// Turns one decoded message into the event type that its route's kind accepts. A message whose
// type the route's kind does not take is dropped. Gateway error codes are passed to health first,
// even when no route matches.
asio::awaitable<void> dispatch(Connection& c, Message message) {
    if (c.options.health) {
        if (auto* e = std::get_if<ErrorMessage>(&message.body))
            feed_health::note_gateway_notice(*c.options.health, e->code);
    }
    if (!message.req_id) co_return;
    const auto req_id = *message.req_id;
    const auto it = c.routes.find(req_id);
    if (it == c.routes.end()) {
        if (auto* e = std::get_if<ErrorMessage>(&message.body)) {
            log::get(log_target)->debug("Gateway message {} {}: {}", e->id, e->code, e->text);
        }
        co_return;
    }
    const RouteKind kind = it->second.kind;
    std::optional<RouteEvent> event;
    bool terminal = false;

    if (auto* e = std::get_if<ErrorMessage>(&message.body)) {
        // A notice code on market depth becomes a Notice, and a nonfatal error on contract details
        // is skipped; any other error is sent as text. In every error branch that delivers, only a
        // fatal code ends the route, so a nonfatal error on market data leaves the subscription
        // open.
        const bool fatal = !is_nonfatal_request_error(e->code);
        if (kind == RouteKind::market_depth && is_notice_code(e->code)) {
            event = Notice{e->code, e->text};
        } else if (kind == RouteKind::contract_details && !fatal) {
            co_return;  // informational; the answer still comes
        } else {
            event = Error{gateway_error_text(*e)};
        }
        terminal = fatal;
    } else if (auto* bad = std::get_if<Malformed>(&message.body)) {
        // A malformed message becomes an error event but leaves the route open.
        event = Error{bad->reason};
    } else if (auto* row = std::get_if<DepthRow>(&message.body)) {
        if (kind == RouteKind::market_depth) event = std::move(*row);
    } else if (auto* size = std::get_if<TickSize>(&message.body)) {
        if (kind == RouteKind::market_data) event = *size;
    } else if (auto* text = std::get_if<TickString>(&message.body)) {
        if (kind == RouteKind::market_data) event = std::move(*text);
    } else if (auto* trade = std::get_if<TickByTickLast>(&message.body)) {
        if (kind == RouteKind::tick_by_tick) event = std::move(*trade);
    } else if (auto* details = std::get_if<ContractDetails>(&message.body)) {
        if (kind == RouteKind::contract_details) event = std::move(*details);
    } else if (std::holds_alternative<ContractDataEnd>(message.body)) {
        // ContractDataEnd is the only non-error message that ends a route.
        if (kind == RouteKind::contract_details) {
            event = ContractDataEnd{};
            terminal = true;
        }
    }
    if (event) co_await deliver(c, req_id, kind, std::move(*event), terminal);
}

// Dispatch is awaited for each frame. A slow subscriber therefore holds up reading for every route
// until its delivery succeeds or the stall limit drops it.
asio::awaitable<void> read_loop(std::shared_ptr<Connection> c) {
    try {
        while (!c->closed) {
            auto frame = co_await read_frame(c->socket, c->options.max_frame);
            if (frame.invalid) {
                // The stream cannot be re-synchronised after a bad length.
                log::get(log_target)->debug("Closing TWS connection: {}", frame.invalid->message);
                break;
            }
            if (frame.ec) {
                // A read that fails after shut is expected, so only an unexpected end is logged.
                if (!c->closed) log::get(log_target)->debug("TWS connection ended: {}", frame.ec.message());
                break;
            }
            co_await dispatch(*c, decode_message(c->server_version, frame.payload));
        }
    } catch (const std::exception& e) {
        log::get(log_target)->debug("TWS reader ended: {}", e.what());
    }
    // Any exit, a clean eof included, shuts the connection and ends every route.
    c->shut();
}

asio::awaitable<void> write_loop(std::shared_ptr<Connection> c) {
    try {
        for (;;) {
            if (c->closed) break;
            if (!c->outbox.empty()) {
                // The frame is moved out before the write, so enqueue can append while the write
                // is pending.
                std::string frame = std::move(c->outbox.front());
                c->outbox.pop_front();
                error_code ec;
                co_await asio::async_write(c->socket, asio::buffer(frame),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                continue;
            }
            // The outbox is checked before closing, so frames queued before begin_close are still
            // flushed; only an empty outbox ends the loop.
            if (c->closing) break;
            co_await rt::wait_any(c->outbox_ready);
        }
    } catch (const std::exception& e) {
        log::get(log_target)->debug("TWS writer ended: {}", e.what());
    }
    // After a full flush this is a graceful shut, and the cancelled linger timer then does not
    // reset the socket.
    c->shut();
}

struct HostPort {
    std::string host;
    std::string port;
};

// Splits at the last colon so IPv6 literals keep their inner colons, then strips surrounding
// brackets: "[::1]:7497" gives host "::1" and port "7497". A missing colon, empty host or empty
// port is rejected.
Result<HostPort> split_address(const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
        return Error{"invalid gateway address '" + address + "' (expected host:port)"};
    }
    HostPort out{address.substr(0, colon), address.substr(colon + 1)};
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
        out.host = out.host.substr(1, out.host.size() - 2);
    }
    return out;
}

Error handshake_error(const error_code& ec, const std::optional<std::string>& gateway_said) {
    // Eof, reset and broken pipe count as the gateway closing on us (handshake_closed); any other
    // socket error counts as handshake_failed.
    const bool closed = ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
    std::string text = closed ? "early eof: the gateway closed the connection during the TWS handshake"
                              : "TWS handshake failed: " + ec.message();
    if (gateway_said) text += " (" + *gateway_said + ")";
    return Error{closed ? ErrorCode::handshake_closed : ErrorCode::handshake_failed, std::move(text)};
}

/// A frame or greeting the handshake cannot use.
Error handshake_error(const Error& bad) {
    // Keeps the decoder's message under handshake context and reclassifies it as a handshake
    // failure.
    Error error = bad.context("TWS handshake failed");
    error.code = ErrorCode::handshake_failed;
    return error;
}

}  // namespace

// ---- Client ---------------------------------------------------------------------------------

Client::Client(Private, std::shared_ptr<Connection> connection, std::int32_t client_id)
    : connection_(std::move(connection)), client_id_(client_id) {}

// Starts a graceful close rather than closing at once; the reader and writer each hold the
// Connection until they finish.
Client::~Client() { connection_->begin_close(connection_); }

void Client::close() {
    auto& c = *connection_;
    if (c.closed || c.closing) return;
    struct Open {
        std::int32_t req_id;
        RouteKind kind;
        std::shared_ptr<detail::RouteShared> shared;
    };
    std::vector<Open> open;
    open.reserve(c.routes.size());
    // Snapshots the open routes first, because close_route erases from c.routes and would
    // invalidate a loop over the map itself.
    for (const auto& [id, route] : c.routes) open.push_back({id, route.kind, route.shared});
    // Each cancel is queued before begin_close, so the writer flushes them before it closes.
    for (auto& o : open) detail::close_route(c, o.req_id, o.kind, *o.shared);
    c.begin_close(connection_);
}

int Client::server_version() const noexcept { return connection_->server_version; }
asio::any_io_executor Client::executor() const { return connection_->socket.get_executor(); }
const std::string& Client::connection_time() const noexcept { return connection_->connection_time; }
FeedHealth* Client::health() const noexcept { return connection_->options.health.get(); }

asio::awaitable<Result<std::shared_ptr<Client>>> Client::connect(std::string address, std::int32_t client_id,
                                                                 ClientOptions options) {
    // The order is: resolve, connect, send the hello, read the server hello for the version and
    // connection time, send start API, then read until NextValidId. The reader and writer start
    // only after that, so during the handshake the socket is read and written directly.
    auto executor = co_await asio::this_coro::executor;
    auto host_port = split_address(address);
    if (!host_port) co_return host_port.error();

    error_code ec;
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(host_port->host, host_port->port,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error{ErrorCode::connect_refused, "Failed to resolve " + address + ": " + ec.message()};

    auto c = std::make_shared<Connection>(executor, options);
    co_await asio::async_connect(c->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error{ErrorCode::connect_refused, "Failed to connect to " + address + ": " + ec.message()};
    // A failure to set no_delay or keepalive is ignored; ec is set again by the next write.
    c->socket.set_option(tcp::no_delay(true), ec);
    // A dead path to the gateway ends the socket instead of leaving a silent feed.
    (void)enable_tcp_keepalive(c->socket.native_handle());

    const auto hello = encode_hello(min_client_version, max_client_version);
    co_await asio::async_write(c->socket, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return handshake_error(ec, std::nullopt);

    auto first = co_await read_frame(c->socket, options.max_frame);
    if (first.invalid) co_return handshake_error(*first.invalid);
    if (first.ec) co_return handshake_error(first.ec, std::nullopt);
    auto server = decode_server_hello(first.payload);
    if (!server) {
        Error error = std::move(server).error();
        // A server hello that cannot be decoded is reported as handshake_failed, whatever code the
        // decoder gave.
        error.code = ErrorCode::handshake_failed;
        co_return error;
    }
    c->server_version = server->server_version;
    c->connection_time = std::move(server->connection_time);

    const auto start = encode_start_api(c->server_version, client_id);
    co_await asio::async_write(c->socket, asio::buffer(start), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return handshake_error(ec, std::nullopt);

    // The gateway accepts the client by sending the next valid order id (with the account list
    // and farm notices around it); a taken client id gets error 326 and a closed socket instead.
    std::optional<std::string> gateway_said;
    for (;;) {
        auto frame = co_await read_frame(c->socket, options.max_frame);
        if (frame.invalid) co_return handshake_error(*frame.invalid);
        if (frame.ec) co_return handshake_error(frame.ec, gateway_said);
        auto message = decode_message(c->server_version, frame.payload);
        if (std::holds_alternative<NextValidId>(message.body)) break;
        if (auto* e = std::get_if<ErrorMessage>(&message.body)) {
            if (e->code == error_client_id_in_use) co_return Error{ErrorCode::client_id_in_use, gateway_error_text(*e)};
            // A non-notice error is remembered, so a close that follows can say what the gateway
            // reported.
            if (!is_notice_code(e->code)) gateway_said = gateway_error_text(*e);
        }
    }

    // Both coroutines take their own shared_ptr, which keeps the Connection alive until each has
    // ended.
    asio::co_spawn(executor, read_loop(c), asio::detached);
    asio::co_spawn(executor, write_loop(c), asio::detached);
    co_return std::make_shared<Client>(Private{}, std::move(c), client_id);
}

// Ids start at 1 and grow by one per request on this connection.
std::int32_t Client::allocate_request_id() noexcept { return connection_->next_req_id++; }

// An encoding error or a closing connection returns before any channel or route is made. The route
// is registered before the request is queued, so a reply already finds it. An existing route with
// the same id is replaced.
template <class T>
Result<Subscription<T>> Client::open(std::int32_t req_id, RouteKind kind, Result<std::string> request,
                                     bool smart_depth) {
    if (!request) return request.error();
    if (connection_->closed || connection_->closing) return Error{"the TWS connection is closed"};
    // The capacity bounds how many events wait unread; when it is full, deliver waits up to the
    // stall limit.
    auto [tx, rx] = rt::make_channel<RouteEvent>(connection_->options.subscription_capacity);
    auto shared = std::make_shared<detail::RouteShared>();
    shared->smart_depth = smart_depth;
    connection_->routes.insert_or_assign(req_id, detail::Route{kind, std::move(tx), shared});
    connection_->enqueue(std::move(*request));
    return Subscription<T>(shared_from_this(), connection_, req_id, kind, std::move(rx), std::move(shared));
}

Result<Subscription<DepthItem>> Client::market_depth(const Contract& contract, std::int32_t rows, bool smart_depth) {
    const auto id = allocate_request_id();
    return open<DepthItem>(id, RouteKind::market_depth,
                           encode_req_mkt_depth(server_version(), id, contract, rows, smart_depth), smart_depth);
}

Result<Subscription<TickByTickLast>> Client::tick_by_tick(const Contract& contract, std::string_view tick_type,
                                                          std::int32_t number_of_ticks, bool ignore_size) {
    const auto id = allocate_request_id();
    return open<TickByTickLast>(
        id, RouteKind::tick_by_tick,
        encode_req_tick_by_tick(server_version(), id, contract, tick_type, number_of_ticks, ignore_size));
}

Result<Subscription<MarketDataItem>> Client::market_data(const Contract& contract, std::string_view generic_ticks,
                                                         bool snapshot, bool regulatory_snapshot) {
    const auto id = allocate_request_id();
    return open<MarketDataItem>(
        id, RouteKind::market_data,
        encode_req_mkt_data(server_version(), id, contract, generic_ticks, snapshot, regulatory_snapshot));
}

// Collects details until ContractDataEnd. A gateway error, a closed connection, or more than
// max_contract_details answers ends the call with an error.
asio::awaitable<Result<std::vector<ContractDetails>>> Client::contract_details(const Contract& contract) {
    const auto id = allocate_request_id();
    auto subscription =
        open<ContractEvent>(id, RouteKind::contract_details, encode_req_contract_data(server_version(), id, contract));
    if (!subscription) co_return subscription.error();
    std::vector<ContractDetails> found;
    for (;;) {
        auto next = co_await subscription->next();
        // Only an error the subscription delivers comes out as an Error; a fatal gateway error
        // also ended the route in dispatch.
        if (auto* error = std::get_if<Error>(&next)) co_return std::move(*error);
        if (std::holds_alternative<StreamEnd>(next)) {
            co_return Error{"the TWS connection closed before the contract details were complete"};
        }
        auto& event = std::get<ContractEvent>(next);
        if (std::holds_alternative<ContractDataEnd>(event)) co_return found;
        if (found.size() >= max_contract_details) {
            co_return Error{"more than " + std::to_string(max_contract_details) + " contract details"};
        }
        found.push_back(std::move(std::get<ContractDetails>(event)));
    }
}

}  // namespace tarnwick::tws
