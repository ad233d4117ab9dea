#pragma once

// The relay's wire format besides the envelopes: the names both ends agree on (ALPN, WebSocket
// path), the client's JSON control lines and the relay's replies to the auth line.

#include <string>
#include <string_view>

namespace tarnwick {

namespace relay_wire {

/// ALPN of the Level-II relay over QUIC.
inline constexpr const char* kL2Alpn = "kestavine-l2";
/// ALPN of the QUIC tunnel to a TWS.
inline constexpr const char* kTunnelAlpn = "kestavine-tunnel";
/// The relay's WebSocket path.
inline constexpr std::string_view kL2Path = "/api/ws/l2";

/// The relay's answers to the auth line on a QUIC control stream.
inline constexpr std::string_view kAuthOkLine = "{\"status\":\"ok\"}\n";
inline constexpr std::string_view kAuthRefusedLine = "{\"status\":\"error\",\"message\":\"invalid API key\"}\n";

}  // namespace relay_wire

namespace l2_types {

// Control messages to the relay: compact JSON, keys in wire order, strings JSON-escaped (text
// that is not valid UTF-8 has its bad bytes replaced by U+FFFD). The builders return the bare
// JSON text: the WebSocket client sends it as one text frame, the QUIC client appends the line
// feed that ends each line of its control stream.
std::string auth_message(std::string_view api_key);
/// `text` with every occurrence of `api_key` masked as "***": a server reply that echoes the key
/// must not carry it into an error text or a log line.
std::string redact_api_key(std::string text, std::string_view api_key);
/// "subscribe" (Level II) or "subscribe_l1" (Level I).
std::string subscribe_message(std::string_view symbol, bool l1_mode);
std::string luld_subscribe_message(std::string_view symbol);
std::string pong_message();

}  // namespace l2_types
}  // namespace tarnwick
