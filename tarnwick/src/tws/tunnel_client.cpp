/*
 * Runs a local TCP-to-QUIC tunnel. start_tunnel binds a listener on a system-chosen loopback port
 * and returns its endpoint, while accept_loop and accept_connections spawn one session per
 * accepted socket. Each session calls ensure_connection, which, under the slot's lock, reuses one
 * authenticated QUIC connection or builds a new one with connect_and_auth, so all local sockets
 * share it. handle_tcp_connection then opens a stream per socket, names the service in a JSON
 * line, waits for a reply holding "connected", and copies bytes both ways through a shared Pipe.
 * Shutdown sets the slot's shut_down flag, closes the listener and closes the shared connection.
 */
#include <tarnwick/tws/tunnel_client.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <tarnwick/l2_types.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/quic/client.hpp>
#include <tarnwick/quic/url.hpp>
#include <tarnwick/rt/notify.hpp>
#include <tarnwick/rt/task.hpp>

namespace tarnwick::tunnel_client {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "tarnwick::tunnel_client";
// Awaited operations return their error code alongside the result instead of throwing, so each
// loop below checks ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Built on the first call and kept in a function-local static, so the named logger is looked up
// only once.
std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get(kTarget);
    return instance;
}

/// "127.0.0.1:4001", "[::1]:4001".
std::string tcp_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Builds the one-line request sent first on each tunnel stream: for service "tws" the line is
// {"service":"tws"} plus a newline. The dump is compact, and invalid UTF-8 in the name is replaced
// instead of throwing.
std::string service_request(const std::string& service) {
    nlohmann::ordered_json object;
    object["service"] = service;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Renders one direction's outcome for the close log: an empty optional means that direction
// recorded nothing, an error shows its message, and success shows the bytes copied.
std::string outcome_text(const std::optional<Result<std::size_t>>& outcome) {
    if (!outcome) return "Err(not run)";
    if (!*outcome) return fmt::format("Err({})", outcome->error().message);
    return fmt::format("Ok({})", outcome->value());
}

/// One tunnelled local connection: the TCP socket and its QUIC stream, shared by the two copy
/// directions, with what each direction ended with.
struct Pipe {
    tcp::socket socket;
    quic::Stream stream;
    std::optional<Result<std::size_t>> tcp_to_quic;
    std::optional<Result<std::size_t>> quic_to_tcp;

    explicit Pipe(tcp::socket s) : socket(std::move(s)) {}
};

/// Local bytes to the server until the local side ends its writing half, then a graceful end of
/// the stream.
asio::awaitable<void> copy_tcp_to_quic(std::shared_ptr<Pipe> pipe) {
    std::vector<std::uint8_t> buffer(kCopyBufferSize);
    std::size_t total = 0;
    for (;;) {
        auto [ec, n] = co_await pipe->socket.async_read_some(asio::buffer(buffer), kTuple);
        // End of file means the local client closed its writing half; finishing the stream passes
        // this on to the server, and the byte count becomes the success result.
        if (ec == asio::error::eof) {
            (void)pipe->stream.finish();  // a failure to finish changes nothing for the local side
            pipe->tcp_to_quic.emplace(total);
            co_return;
        }
        if (ec) {
            pipe->tcp_to_quic.emplace(Error{ec.message()});
            co_return;
        }
        const std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), n);
        auto written = co_await pipe->stream.write_all(chunk);
        if (!written) {
            pipe->tcp_to_quic.emplace(written.error());
            co_return;
        }
        total += n;
    }
}

/// Server bytes to the local side until the server finishes the stream. The local writing half is
/// shut down when the stream ends, gracefully or not, so that the local client always learns that
/// nothing more will come.
asio::awaitable<void> copy_quic_to_tcp(std::shared_ptr<Pipe> pipe) {
    std::vector<std::uint8_t> buffer(kCopyBufferSize);
    std::size_t total = 0;
    boost::system::error_code ignored;
    for (;;) {
        // Zero bytes means the server finished the stream and records the total; an error is an
        // abrupt end and records the error. Both first shut down the local send half.
        auto got = co_await pipe->stream.read_some(std::span<std::uint8_t>(buffer));
        if (!got) {
            pipe->socket.shutdown(tcp::socket::shutdown_send, ignored);
            pipe->quic_to_tcp.emplace(got.error());
            co_return;
        }
        if (*got == 0) {
            pipe->socket.shutdown(tcp::socket::shutdown_send, ignored);
            pipe->quic_to_tcp.emplace(total);
            co_return;
        }
        // async_write keeps writing until all *got bytes are sent or an error occurs, so on
        // success n equals *got.
        auto [ec, n] = co_await asio::async_write(pipe->socket, asio::buffer(buffer.data(), *got), kTuple);
        if (ec) {
            pipe->quic_to_tcp.emplace(Error{ec.message()});
            co_return;
        }
        total += n;
    }
}

asio::awaitable<void> run_session(tcp::socket socket, std::string peer, std::string url, std::string api_key,
                                  std::string service, std::shared_ptr<ConnectionSlot> slot) {
    // The session runs as a spawned task that nothing awaits, so its failure ends here as a
    // warning, with the cause logged only at debug level.
    auto result = co_await handle_tcp_connection(std::move(socket), peer, std::move(url), std::move(api_key),
                                                 std::move(service), std::move(slot));
    if (!result) {
        logger()->warn("Tunnel session from {} ended: {}", peer, result.error().message);
        if (!result.error().cause.empty())
            logger()->debug("Tunnel session from {}: caused by {}", peer, result.error().cause);
    }
}

/// Takes local connections until the listener is closed or fails.
asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor, std::string url, std::string api_key,
                                         std::string service, std::shared_ptr<ConnectionSlot> slot) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(kTuple);
        // The flag is checked before the error. A socket accepted just as shutdown began is
        // dropped unused, and the operation_aborted caused by closing the acceptor ends the loop
        // quietly.
        if (slot->shut_down || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            logger()->warn("Tunnel accept error: {}", ec.message());
            co_return;
        }
        boost::system::error_code peer_ec;
        const auto peer_endpoint = socket.remote_endpoint(peer_ec);
        // A peer whose address cannot be read is still served and is logged as "unknown peer".
        const std::string peer = peer_ec ? std::string("unknown peer") : tcp_text(peer_endpoint);
        logger()->debug("Tunnel accepted TCP from {}", peer);
        // Each session is a task of its own, so a slow handshake on one socket does not delay
        // accepting the next.
        rt::Task::spawn(executor, run_session(std::move(socket), peer, url, api_key, service, slot));
    }
}

/// The tunnel's life: accepting until the shutdown signal turns true (or can no longer change),
/// then closing the listener and the shared connection.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::string url, std::string api_key,
                                  std::string service, rt::ShutdownReceiver shutdown,
                                  std::shared_ptr<ConnectionSlot> slot) {
    auto executor = co_await asio::this_coro::executor;
    // Spawned, not yet run: a signal already raised is seen below before any connection is taken.
    auto accepting = rt::Task::spawn(executor, accept_connections(acceptor, url, api_key, service, slot));
    // No sender left counts as well: nothing can ever say go on.
    co_await shutdown.wait_for_stop();
    logger()->info("Tunnel accept loop shutting down");
    // Set before anything is closed, so that accept_connections and ensure_connection refuse new
    // work from this point on.
    slot->shut_down = true;
    boost::system::error_code ignored;
    acceptor->close(ignored);
    accepting.abort();

    // Taking the lock waits for any ensure_connection that is still connecting, so the connection
    // it stores is found and closed here. The close itself runs after the lock is released.
    auto guard = co_await slot->lock.lock();
    auto session = std::move(slot->session);
    slot->session.reset();
    guard.unlock();
    if (session) session->connection.close(0, "shutdown");
}

}  // namespace

asio::awaitable<Result<tcp::endpoint>> start_tunnel(std::string url, std::string api_key, std::string service,
                                                    rt::ShutdownReceiver shutdown) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port. The bound port is read back through local_endpoint
    // and returned, so the caller learns where to connect.
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor->open(loopback.protocol(), ec);
    // Each step runs only if every earlier step succeeded, so ec carries the first failure into
    // the error below.
    if (!ec) acceptor->bind(loopback, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor->local_endpoint(ec);
    if (ec) co_return Error{ec.message()}.context("Failed to bind tunnel listener");

    logger()->info("Tunnel listener bound on {}", tcp_text(local));
    auto slot = std::make_shared<ConnectionSlot>();
    // The listener and the slot now belong to accept_loop's task; the caller receives only the
    // endpoint.
    rt::Task::spawn(executor, accept_loop(std::move(acceptor), std::move(url), std::move(api_key), std::move(service),
                                          std::move(shutdown), std::move(slot)));
    co_return local;
}

asio::awaitable<Result<void>> handle_tcp_connection(tcp::socket socket, std::string peer, std::string url,
                                                    std::string api_key, std::string service,
                                                    std::shared_ptr<ConnectionSlot> slot) {
    auto session = co_await ensure_connection(url, api_key, *slot);
    if (!session) co_return session.error();

    auto stream = co_await (*session)->connection.open_bidi_stream();
    if (!stream) co_return stream.error().context("Failed to open tunnel stream");
    const std::string request = service_request(service);
    auto sent = co_await stream->write_all(request);
    if (!sent) co_return sent.error().context("Failed to send service request");
    auto reply = co_await quic_client::read_line(*stream);
    if (!reply) co_return reply.error();
    // Any reply containing the quoted word connected counts as acceptance. Any other reply goes
    // into the error, with the API key redacted.
    if (reply->find("\"connected\"") == std::string::npos) {
        co_return Error{fmt::format("Tunnel handshake failed: {}", l2_types::redact_api_key(*reply, api_key))};
    }
    logger()->debug("Tunnel established: {} -> {} (service: {})", peer, url, service);

    auto pipe = std::make_shared<Pipe>(std::move(socket));
    pipe->stream = std::move(*stream);
    auto executor = co_await asio::this_coro::executor;
    // The upload direction runs as a separate task while the download direction runs here. Joining
    // it makes the session end only after both directions have recorded their outcomes.
    auto upstream = rt::Task::spawn(executor, copy_tcp_to_quic(pipe));
    co_await copy_quic_to_tcp(pipe);
    co_await upstream.join();
    logger()->debug("Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer, outcome_text(pipe->tcp_to_quic),
                    outcome_text(pipe->quic_to_tcp));
    co_return ok();
}

asio::awaitable<Result<std::shared_ptr<TunnelSession>>> ensure_connection(const std::string& url,
                                                                          const std::string& api_key,
                                                                          ConnectionSlot& slot) {
    // The lock is held through connect_and_auth. Sessions that arrive while a connection is being
    // built wait for it and then reuse it, instead of opening their own.
    auto guard = co_await slot.lock.lock();
    if (slot.shut_down) co_return Error{"Tunnel is shut down"};
    if (slot.session) {
        // An existing connection is reused until it reports closed; after that, a new one replaces
        // it in the slot.
        if (!slot.session->connection.closed()) co_return slot.session;
        logger()->info("Tunnel QUIC connection lost, reconnecting...");
    }
    auto fresh = co_await connect_and_auth(url, api_key);
    // A failed connect leaves the slot as it was, so the next session tries again.
    if (!fresh) co_return fresh.error();
    // A shutdown that came while connecting finds this connection in the slot once it gets the lock.
    slot.session = *fresh;
    co_return slot.session;
}

asio::awaitable<Result<std::shared_ptr<TunnelSession>>> connect_and_auth(const std::string& url,
                                                                         const std::string& api_key) {
    auto target = quic::parse_quic_url(url);
    if (!target) co_return target.error();
    auto address = co_await quic::resolve_quic_target(*target);
    if (!address) co_return address.error();
    const std::string address_text = quic::endpoint_text(*address);

    quic::ClientOptions options;
    options.server_name = target->server_name;
    options.alpn = kAlpn;
    logger()->info("Tunnel connecting to {} ({})", url, address_text);
    auto started = quic::Connection::start(co_await asio::this_coro::executor, *address, options);
    if (!started) co_return started.error();
    auto session = std::make_shared<TunnelSession>();
    session->connection = std::move(*started);
    // From here the session owns the connection, so an early return drops the connection together
    // with the session.
    auto handshake = co_await session->connection.handshake();
    if (!handshake) co_return handshake.error();
    logger()->info("Tunnel QUIC connected to {}", address_text);

    auto stream = co_await session->connection.open_bidi_stream();
    if (!stream) co_return stream.error();
    // The key travels only inside the encrypted stream; it is never logged.
    const std::string auth_line = l2_types::auth_message(api_key) + "\n";
    auto sent = co_await stream->write_all(auth_line);
    if (!sent) co_return sent.error();
    auto reply = co_await quic_client::read_line(*stream);
    if (!reply) co_return reply.error();
    // Only a reply containing the quoted word ok is accepted. A rejection reply goes into the
    // error with the key redacted.
    if (reply->find("\"ok\"") == std::string::npos) {
        co_return Error{fmt::format("Tunnel auth failed: {}", l2_types::redact_api_key(*reply, api_key))};
    }
    logger()->info("Tunnel authenticated with {}", url);
    // The auth stream is stored in the session instead of being dropped when this function
    // returns, so it lasts as long as the connection.
    session->auth_stream = std::move(*stream);
    co_return session;
}

}  // namespace tarnwick::tunnel_client
