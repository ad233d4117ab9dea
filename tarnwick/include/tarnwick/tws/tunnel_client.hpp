#pragma once

// The QUIC tunnel to a remote TWS / IB Gateway: a TCP listener on loopback whose every accepted
// connection travels as one bidirectional stream of a single shared QUIC connection to the tunnel
// server. The QUIC connection is opened by the first local connection, authenticated once with the
// API key, reused by later local connections and opened again when it has been lost. The shutdown
// signal turning true ends the listener and closes the QUIC connection (code 0, "shutdown").
// Log target "tarnwick::tunnel_client".

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <tarnwick/quic/connection.hpp>
#include <tarnwick/relay_wire/control.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt/mutex.hpp>
#include <tarnwick/rt/watch.hpp>

namespace tarnwick::tunnel_client {

/// The tunnel server's application protocol.
inline constexpr const char* kAlpn = relay_wire::kTunnelAlpn;
/// Bytes moved per read in each direction of a tunnelled connection.
inline constexpr std::size_t kCopyBufferSize = 16 * 1024;

/// An authenticated connection to the tunnel server. The authentication stream is held here,
/// open, for as long as the connection is: the server takes its end as the end of the session.
struct TunnelSession {
    quic::Connection connection;
    quic::Stream auth_stream;
};

/// The one QUIC connection shared by every local connection of a tunnel.
struct ConnectionSlot {
    rt::AsyncMutex lock;
    std::shared_ptr<TunnelSession> session;  // empty until the first local connection
    bool shut_down = false;                  // set at shutdown: no new connection is made after it
};

/// Binds the loopback listener ("127.0.0.1:0"), starts the accept loop and returns the listener's
/// address. Nothing is sent to the tunnel server before the first local connection.
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> start_tunnel(std::string url, std::string api_key,
                                                                            std::string service,
                                                                            rt::ShutdownReceiver shutdown);

/// Carries one local connection: a stream on the shared connection, the service request, then
/// bytes both ways until both directions have ended.
boost::asio::awaitable<Result<void>> handle_tcp_connection(boost::asio::ip::tcp::socket socket, std::string peer,
                                                           std::string url, std::string api_key, std::string service,
                                                           std::shared_ptr<ConnectionSlot> slot);

/// The slot's live connection, or a new one (connected and authenticated) when the slot is empty
/// or its connection has ended. Holds the slot's lock throughout, so concurrent callers share one
/// connect. A failed connect leaves the slot as it was.
boost::asio::awaitable<Result<std::shared_ptr<TunnelSession>>> ensure_connection(const std::string& url,
                                                                                 const std::string& api_key,
                                                                                 ConnectionSlot& slot);

/// Parses and resolves the URL, connects, and authenticates on a stream of its own.
boost::asio::awaitable<Result<std::shared_ptr<TunnelSession>>> connect_and_auth(const std::string& url,
                                                                                const std::string& api_key);

}  // namespace tarnwick::tunnel_client
