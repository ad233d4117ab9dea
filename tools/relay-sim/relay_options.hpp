#pragma once

// Settings shared by every transport front end of the relay simulator.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "session.hpp"

namespace relay_sim {

struct RelayOptions {
    SessionOptions session;
    /// Depth updates per second per connection; 0 sends as fast as the client reads.
    double rate = 300.0;
    /// When present, clients must present exactly this key.
    std::optional<std::string> api_key;
    /// How often the WebSocket front end sends its {"type":"Ping"} text.
    std::chrono::milliseconds ping_interval{15000};
    /// Largest QUIC packet sent to a client; 0 keeps the standard size a real network path takes.
    /// Loopback carries up to 64 KB, and larger packets mean fewer per-packet costs on both ends.
    std::size_t quic_max_udp_payload = 0;
};

}  // namespace relay_sim
