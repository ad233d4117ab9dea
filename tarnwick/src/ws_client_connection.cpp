/*
 * Implements the relay connection interface on Boost.Beast WebSocket streams, with one class
 * template instantiated for plain TCP and for TLS over TCP; make_connection picks between them by
 * url.tls. open resolves the host and connects, then turns off Nagle. For TLS it then sets the SNI
 * name, enables peer and host-name verification and runs the TLS handshake. Finally it performs
 * the WebSocket upgrade, stopping at the first error. Every awaited step uses redirect_error, so
 * failures come back as error_code values rather than exceptions. drop cancels a pending resolve
 * and shuts down and closes the socket.
 */
#include "ws_client_connection.hpp"

#include <string>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tarnwick::ws_client::detail {
namespace {

namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// True when host parses as an IPv4 or IPv6 address. A parse error simply means the answer is no.
bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

template <class Stream>
class BeastConnection final : public Connection {
public:
    // Selects the TLS-only steps at compile time in open and make_stream.
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    // ws_ is declared after tls_, so make_stream receives the context that is already stored.
    // Reordering these members would hand the stream a null context.
    BeastConnection(const asio::any_io_executor& executor, RelayUrl url, std::shared_ptr<ssl::context> tls)
        : url_(std::move(url)), tls_(std::move(tls)), resolver_(executor), ws_(make_stream(executor, tls_.get())) {}

    asio::awaitable<error_code> open() override {
        error_code ec;
        auto endpoints = co_await resolver_.async_resolve(url_.host, url_.port, redirect_error(use_awaitable, ec));
        if (ec) co_return ec;
        co_await beast::get_lowest_layer(ws_).async_connect(endpoints, redirect_error(use_awaitable, ec));
        if (ec) co_return ec;
        // Turns off Nagle so that short writes go out without waiting to be coalesced.
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);

        if constexpr (kTls) {
            auto& tls = ws_.next_layer();
            // SNI carries names only, never address literals.
            if (!is_ip_literal(url_.host) && !SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str())) {
                // The code is taken from the OpenSSL error queue and reported in Asio's SSL
                // category.
                co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
            }
            tls.set_verify_mode(ssl::verify_peer, ec);
            if (ec) co_return ec;
            // Adds a check of the certificate's names against url_.host on top of the chain
            // verification.
            tls.set_verify_callback(ssl::host_name_verification(url_.host), ec);
            if (ec) co_return ec;
            co_await tls.async_handshake(ssl::stream_base::client, redirect_error(use_awaitable, ec));
            if (ec) co_return ec;
        }

        // Sends the upgrade request with the authority as Host and the target as the request path.
        co_await ws_.async_handshake(url_.authority, url_.target, redirect_error(use_awaitable, ec));
        co_return ec;
    }

    asio::awaitable<error_code> read(beast::flat_buffer& buffer, bool& binary) override {
        error_code ec;
        co_await ws_.async_read(buffer, redirect_error(use_awaitable, ec));
        // binary is assigned even when the read failed, so callers look at the returned code
        // first.
        binary = ws_.got_binary();
        co_return ec;
    }

    asio::awaitable<error_code> write_text(std::string_view text) override {
        error_code ec;
        // Marks outgoing messages as text frames. The setting stays on the stream for later
        // writes.
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(text.data(), text.size()), redirect_error(use_awaitable, ec));
        co_return ec;
    }

    asio::awaitable<error_code> close() override {
        error_code ec;
        // An empty close_reason sends a close frame that carries no status code.
        co_await ws_.async_close(websocket::close_reason{}, redirect_error(use_awaitable, ec));
        co_return ec;
    }

    // Can be called more than once: the socket is shut down only while open, and every error goes
    // to ignored.
    void drop() noexcept override {
        resolver_.cancel();
        error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }

private:
    // The TLS stream needs the context by reference. The plain stream ignores the pointer, which
    // is null for ws URLs.
    static Stream make_stream(const asio::any_io_executor& executor, ssl::context* tls) {
        if constexpr (kTls) {
            return Stream(executor, *tls);
        } else {
            (void)tls;
            return Stream(executor);
        }
    }

    RelayUrl url_;
    std::shared_ptr<ssl::context> tls_;  // the stream's SSL object refers to it
    tcp::resolver resolver_;
    Stream ws_;
};

}  // namespace

std::shared_ptr<Connection> make_connection(const asio::any_io_executor& executor, const RelayUrl& url,
                                            std::shared_ptr<ssl::context> tls) {
    if (url.tls) return std::make_shared<BeastConnection<TlsStream>>(executor, url, std::move(tls));
    // For a plain URL the passed context is not kept.
    return std::make_shared<BeastConnection<PlainStream>>(executor, url, nullptr);
}

}  // namespace tarnwick::ws_client::detail
