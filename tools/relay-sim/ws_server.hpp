#pragma once

// WebSocket front end of the relay simulator: serves "/api/ws/l2" on the loopback interface.
// A client subscribes with JSON text frames; the relay answers with one binary frame per envelope
// and sends a {"type":"Ping"} text now and then, which the client answers with a pong action.

#include <cstdint>
#include <string_view>
#include <tarnwick/relay_wire/control.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay_options.hpp"

namespace relay_sim::ws_server {

inline constexpr std::string_view path = tarnwick::relay_wire::kL2Path;

/// A listening socket on 127.0.0.1:`port` (0 = any free port). Throws boost::system::system_error.
boost::asio::ip::tcp::acceptor listen(const boost::asio::any_io_executor& executor, std::uint16_t port);

/// Accepts connections until the acceptor is closed or the coroutine is cancelled; each
/// connection runs as its own coroutine on the acceptor's executor.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, RelayOptions options);

}  // namespace relay_sim::ws_server
