#pragma once

// A scriptable market-data relay on loopback, speaking WebSocket (plain or TLS) with Beast on a
// thread of its own. It records what clients send (upgrade targets, text frames, pongs, close
// frames) and, on the test's command, sends to the newest client binary envelopes, text frames,
// pings, close frames or raw bytes, drops connections, refuses or stalls handshakes, and
// restarts on the same port.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <support/test_ca.hpp>

namespace orlo_test {

struct WsRelayStats {
    std::size_t tcp_accepts = 0;
    std::size_t connections = 0;           // completed WebSocket upgrades
    std::size_t open_sessions = 0;         // upgraded and not ended yet
    std::vector<std::string> targets;      // request target of every upgrade, query included
    std::vector<std::string> text_frames;  // every text frame from every client, in order
    std::vector<std::string> pongs;        // payloads of the pong frames received
    std::vector<int> close_codes;          // close frames received (0: no payload)
};

class WsRelay {
public:
    /// Plain WebSocket; with a certificate, TLS on the same loopback port.
    explicit WsRelay(const TestCertificate* certificate = nullptr);
    ~WsRelay();
    WsRelay(const WsRelay&) = delete;
    WsRelay& operator=(const WsRelay&) = delete;

    std::uint16_t port() const { return port_; }
    /// "ws://127.0.0.1:PORT" (or "wss://") followed by `path_and_query`.
    std::string url(std::string_view path_and_query = "/", std::string_view host = "127.0.0.1") const;

    WsRelayStats stats() const;

    // Behaviour for connections accepted from now on.
    void set_stall_handshake(bool stall);  // accept TCP, never answer the upgrade
    void set_reject_upgrade(bool reject);  // answer the upgrade with 403 Forbidden

    // Acting on the newest upgraded connection (ignored when there is none).
    void send_binary(std::string bytes);
    void send_text(std::string text);
    void send_ping(std::string payload);
    void send_close(int code);
    /// Bytes written straight to the connection, bypassing the WebSocket framing.
    void send_raw(std::string bytes);
    /// Closes the newest connection's socket without a closing handshake.
    void drop();

    /// Stops accepting (new connections are refused) and closes every connection abruptly.
    void stop();
    /// Listens again on the same port.
    void start();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

// ---- MessagePack envelopes, written with the library's wire format (tarnwick/relay_wire/writer.hpp) ---

struct WireSnapshotEntry {
    std::int64_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::optional<std::string> exchange;
};

std::string depth_envelope(std::uint64_t seq, std::int64_t position, std::int64_t operation, std::string_view side,
                           double price, std::int64_t size, std::optional<std::string_view> exchange,
                           std::string_view symbol = "AAPL");
std::string trade_envelope(std::uint64_t seq, std::string_view time, double price, std::int64_t size,
                           std::string_view exchange, std::string_view symbol = "AAPL");
std::string volume_envelope(std::uint64_t seq, double total_volume, double vwap, std::string_view symbol = "AAPL");
std::string contract_info_envelope(std::uint64_t seq, std::string_view long_name, std::string_view industry,
                                   std::string_view category, std::string_view symbol = "AAPL");
std::string snapshot_envelope(std::uint64_t seq, const std::vector<WireSnapshotEntry>& bids,
                              const std::vector<WireSnapshotEntry>& asks, std::string_view symbol = "AAPL");
std::string depth_status_envelope(std::uint64_t seq, std::string_view message, std::string_view symbol = "AAPL");
std::string luld_envelope(std::uint64_t seq, double limit_up, double limit_down,
                          std::optional<std::string_view> indicator, std::string_view symbol = "AAPL");

/// A raw WebSocket frame as a server writes it (unmasked), for bytes Beast would refuse to send.
std::string raw_frame(std::uint8_t opcode, std::string_view payload, bool fin = true);

}  // namespace orlo_test
