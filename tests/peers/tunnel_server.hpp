#pragma once

// A tunnel server on the loopback QUIC server: the first stream of a connection carries the auth
// line (answered with a scripted reply); every later client stream starts with a service request
// line, after which the server connects to a fixed TCP target and copies bytes both ways, ending
// each direction when the other side ends it.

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

struct TunnelServerOptions {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::string alpn = tarnwick::relay_wire::kTunnelAlpn;
    std::chrono::milliseconds idle_timeout{30000};
    /// Written on the auth stream after the first line; nothing = never answer. A reply without
    /// the JSON string "ok" counts as a refusal: service requests then get `service_refusal`.
    std::optional<std::string> auth_reply = std::string("{\"status\":\"ok\"}\n");
    /// Written on a service stream once the TCP target has accepted the connection.
    std::string service_reply = std::string("{\"status\":\"connected\"}\n");
    /// Written (with the end of the stream) when the target cannot be reached or auth was refused.
    std::string service_refusal = std::string("{\"status\":\"error\",\"message\":\"unavailable\"}\n");
    std::string target_host = "127.0.0.1";
    std::uint16_t target_port = 0;
};

class TunnelServer {
public:
    TunnelServer(const asio::any_io_executor& executor, TunnelServerOptions options);
    ~TunnelServer();
    TunnelServer(const TunnelServer&) = delete;
    TunnelServer& operator=(const TunnelServer&) = delete;

    std::string url() const;  // "quic://127.0.0.1:<port>"
    udp::endpoint local_endpoint() const;

    /// Connections whose handshake completed.
    std::size_t connections() const;
    /// The first line of each connection's auth stream, in order.
    std::vector<std::string> auth_lines() const;
    /// The first line of every service stream, in arrival order.
    std::vector<std::string> service_lines() const;
    /// The raw bytes of every service request (up to and including its line feed).
    std::vector<std::string> service_requests() const;
    /// TCP connections made to the target.
    std::size_t target_connects() const;
    /// How connections ended as seen by the server (client close, idle time-out).
    std::vector<quic::CloseInfo> closes() const;

    /// Application close of the latest connection (its TCP connections to the target are closed).
    void close_latest(std::uint64_t code, std::string_view reason);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace orlo_peers
