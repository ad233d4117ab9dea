#pragma once

// A scriptable market-data relay over QUIC, on the loopback QUIC server: reads the client's
// control stream (auth line, subscribe lines), answers the auth line, and pushes L2Envelope
// payloads as datagrams or as length-prefixed unidirectional streams when told to.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <tarnwick/quic/server.hpp>
#include <tarnwick/relay_wire/control.hpp>

namespace orlo_peers {

namespace asio = boost::asio;
namespace quic = tarnwick::quic;
using udp = asio::ip::udp;

struct QuicRelayOptions {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::string alpn = tarnwick::relay_wire::kL2Alpn;
    std::chrono::milliseconds idle_timeout{30000};
    /// 0: a port chosen by the system.
    std::uint16_t port = 0;
    /// Bytes written on the control stream after the first line; nothing = never answer.
    std::optional<std::string> auth_reply = std::string(tarnwick::relay_wire::kAuthOkLine);
};

class QuicRelay {
public:
    QuicRelay(const asio::any_io_executor& executor, QuicRelayOptions options);
    QuicRelay(const QuicRelay&) = delete;  // the server's handlers point at this object
    QuicRelay& operator=(const QuicRelay&) = delete;

    std::string url() const;  // "quic://127.0.0.1:<port>"
    udp::endpoint local_endpoint() const;

    /// Connections whose handshake completed, in order.
    std::size_t connections() const { return sessions_.size(); }
    /// Everything the client wrote on its control stream in connection `index` (0-based).
    const std::string& control_bytes(std::size_t index) const { return sessions_.at(index).control; }
    /// Complete lines (without the line feed) received on connection `index`.
    std::vector<std::string> lines(std::size_t index) const;
    /// Connections that have sent a subscribe line.
    std::size_t subscriptions() const;
    /// How connections ended, as seen by the relay (client close, idle time-out).
    const std::vector<quic::CloseInfo>& closes() const { return closes_; }

    // Pushing to the latest connection; false when there is none.
    bool send_datagram(std::string_view payload);
    /// Datagram counters of the latest connection; nothing when there is none.
    std::optional<quic::DatagramStats> datagram_stats() const;
    /// The same on connection `index` (0-based), whether or not a newer one exists.
    bool send_datagram_on(std::size_t index, std::string_view payload);
    std::optional<quic::DatagramStats> datagram_stats_on(std::size_t index) const;
    /// One unidirectional stream holding exactly `bytes`; `fin` ends it.
    bool send_stream(std::string_view bytes, bool fin = true);
    /// One unidirectional stream holding one length-prefixed message.
    bool send_stream_message(std::string_view payload);

    /// Application close of the latest connection.
    void close(std::uint64_t code, std::string_view reason);
    /// Vanishes without a word (socket closed, state dropped).
    void go_away();

    quic::Server& server() { return *server_; }

private:
    struct Session {
        quic::ConnectionId id = 0;
        std::int64_t control_stream = -1;
        std::string control;
        bool answered = false;
        bool subscribed = false;
    };
    Session* find(quic::ConnectionId id);
    void on_data(quic::ConnectionId id, std::int64_t stream_id, std::string_view data);

    QuicRelayOptions options_;
    std::vector<Session> sessions_;
    std::vector<quic::CloseInfo> closes_;
    std::unique_ptr<quic::Server> server_;
};

}  // namespace orlo_peers
