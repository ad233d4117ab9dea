#pragma once

// One client's view of the relay, independent of the transport: it takes the client's control
// messages (subscribe, LULD subscribe, pong) and hands out encoded envelopes one at a time, with
// sequence numbers counting from 1 per connection. A transport front end (WebSocket, QUIC) owns
// one Session per connection, writes each envelope before asking for the next (so a slow client
// slows the market down instead of growing a queue) and paces the depth stream itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoder.hpp"
#include "market.hpp"

namespace relay_sim {

struct SessionOptions {
    std::uint64_t seed = 1;
    /// Source of the trade time stamps; tests fix it to make whole streams reproducible.
    std::chrono::system_clock::time_point (*now)() = &std::chrono::system_clock::now;
    /// Positions (and price levels) per side of a full-depth subscription; 0 lets the seed pick.
    int levels = 0;
};

enum class ControlKind { subscribe, subscribe_luld, pong, unknown, invalid };

struct ControlOutcome {
    ControlKind kind = ControlKind::unknown;
    /// Why a message was refused (malformed JSON, bad symbol); empty otherwise. Safe to send back.
    std::string error;
};

/// One encoded envelope. `depth` marks the high-rate depth changes, which a transport may send
/// unreliably (QUIC datagrams) and counts against its rate; everything else must arrive.
struct Outgoing {
    std::string_view bytes;
    bool depth = false;
};

struct Session {
    SessionOptions options;
    std::optional<Market> market;
    EnvelopeBuffer buffer;
    DepthBuffer depth_buffer;
    std::uint64_t next_seq = 1;
    bool luld_subscribed = false;
    std::string luld_symbol;
    // Messages owed right after a (LULD) subscription, sent before the stream resumes.
    bool snapshot_due = false;
    bool contract_due = false;
    bool luld_band_due = false;
    char time_text[16] = {};
};

namespace session {

inline constexpr std::size_t max_symbol_length = 32;

Session make(SessionOptions options);

/// Applies one JSON control message ({"action": "subscribe" | "subscribe_l1" | "subscribe_luld"
/// | "pong", "symbol": ...}).
ControlOutcome handle_control(Session& session, std::string_view text);

bool subscribed(const Session& session);

/// The next envelope: first the snapshot and the contract information owed to a new subscription
/// (and the current LULD band when LULD is subscribed), then the market's stream. Nothing before
/// the first subscription. The bytes stay valid until the next call.
std::optional<Outgoing> next_envelope(Session& session);

}  // namespace session
}  // namespace relay_sim
