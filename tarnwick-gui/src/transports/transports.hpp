#pragma once

// The transports, one file each; `transport_for` (transport_table.cpp) picks one by protocol.

#include "transports/transport.hpp"

namespace tarnwick_gui {

/// The relay over WebSocket, the API key in the URL.
boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_ws_transport(TransportRequest request);

/// The relay over QUIC, the API key in the authentication line.
boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_quic_transport(TransportRequest request);

/// TWS / IB Gateway behind the QUIC tunnel.
boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_tunnel_transport(TransportRequest request);

/// TWS / IB Gateway at the host and port of the direct settings, with their client id.
boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_direct_transport(TransportRequest request);
/// A recording played back through the same channels, at the chosen speed.
boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_replay_transport(TransportRequest request);

}  // namespace tarnwick_gui
