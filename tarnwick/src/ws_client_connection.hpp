#pragma once

// One WebSocket connection to the relay, plain ("ws") or TLS ("wss"), behind a small interface
// so that the client's state machine is written once. Every operation reports its error as a
// value; `drop` closes the socket so that whatever is pending completes at once.

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <tarnwick/ws_client.hpp>

namespace tarnwick::ws_client::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

class Connection {
public:
    virtual ~Connection() = default;

    /// Name resolution, TCP connect, the TLS handshake for "wss" (chain and host name verified)
    /// and the WebSocket upgrade.
    virtual asio::awaitable<error_code> open() = 0;
    /// The next complete text or binary message; control frames are answered by the stream
    /// itself (a ping gets a pong with the same payload, a close is echoed).
    virtual asio::awaitable<error_code> read(beast::flat_buffer& buffer, bool& binary) = 0;
    virtual asio::awaitable<error_code> write_text(std::string_view text) = 0;
    /// Sends a close frame without payload and waits for the relay's answer.
    virtual asio::awaitable<error_code> close() = 0;
    /// Closes the socket; pending operations complete with an error. Idempotent.
    virtual void drop() noexcept = 0;
};

/// A "wss" URL needs `tls`; the connection keeps it alive.
std::shared_ptr<Connection> make_connection(const asio::any_io_executor& executor, const RelayUrl& url,
                                            std::shared_ptr<asio::ssl::context> tls);

}  // namespace tarnwick::ws_client::detail
