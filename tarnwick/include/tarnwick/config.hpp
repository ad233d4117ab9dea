#pragma once

// The configuration record of the market-data library; it doubles as the command-line definition.

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

/// Host of the default relay. The one place that names it.
inline constexpr const char* default_relay_host = "relay.kestavine.com";

struct Args {
    std::optional<std::string> symbol;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::uint64_t depth = 10;
    bool luld_enabled = false;
    bool chart = false;
    std::string remote = std::string("wss://") + default_relay_host + "/api/ws/l2";
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url = std::string("quic://") + default_relay_host + ":4433";
    std::string protocol = "quic";
    std::string tunnel_quic_url = std::string("quic://") + default_relay_host + ":4433";
    std::optional<std::string> tunnel_ibkr_host;
    std::string log_level = "info";
    std::string log_file = "/tmp/tarnwick-tui.log";
};

}  // namespace tarnwick
