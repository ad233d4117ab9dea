#pragma once

// QUIC front end of the relay simulator (ALPN "kestavine-l2"). On the client's first bidirectional
// stream it expects the auth line, answers it with one line (containing "ok" when the key is
// accepted; otherwise an error line, then the connection is closed), then takes subscribe lines.
// Depth changes go out as datagrams, every other envelope on a unidirectional stream of its own
// holding a 4-byte big-endian length and the envelope.

#include <cstdint>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <tarnwick/quic/server.hpp>

#include "cert_store.hpp"
#include "relay_options.hpp"

namespace relay_sim {

struct QuicClientState;

class QuicFront {
public:
    /// Serves on 127.0.0.1:`port` (0 = any free port). Throws std::runtime_error on failure.
    QuicFront(const boost::asio::any_io_executor& executor, std::uint16_t port,
              const cert_store::CertificateFiles& certificate, RelayOptions options);
    ~QuicFront();
    QuicFront(const QuicFront&) = delete;
    QuicFront& operator=(const QuicFront&) = delete;

    boost::asio::ip::udp::endpoint local_endpoint() const;

private:
    void on_connection(tarnwick::quic::ConnectionId id);
    void on_stream_data(tarnwick::quic::ConnectionId id, std::int64_t stream_id, std::string_view data);
    void on_line(QuicClientState& client, std::string_view line);
    void on_closed(tarnwick::quic::ConnectionId id);
    void drop(tarnwick::quic::ConnectionId id);

    boost::asio::any_io_executor executor_;
    RelayOptions options_;
    std::map<tarnwick::quic::ConnectionId, std::shared_ptr<QuicClientState>> clients_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);  // watched by delayed closes
    std::unique_ptr<tarnwick::quic::Server> server_;            // last: its handlers use the members above
};

}  // namespace relay_sim
