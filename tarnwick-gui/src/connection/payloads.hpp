#pragma once

// Records sent to the page as event payloads, and their JSON. Keys are written in declaration
// order; optional values and non-finite floats are written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <tarnwick/book.hpp>

#include "app/app_handle.hpp"

namespace tarnwick_gui {

using Json = nlohmann::ordered_json;

/// An event of the page protocol: its name, and how soon it has to reach the page. The shell
/// delivers by this class and knows no event by name.
struct PageEvent {
    std::string_view name;
    EventDelivery delivery = EventDelivery::prompt;
};

// The events of the page protocol (the alert and recording modules define theirs beside them).
inline constexpr PageEvent depth_update_event{"depth-update"};
inline constexpr PageEvent connection_status_event{"connection-status"};
/// Trade prints come tens of times a second; each rides with the next ladder update.
inline constexpr PageEvent trade_update_event{"trade-update", EventDelivery::with_ladder};
inline constexpr PageEvent company_info_event{"company-info"};
inline constexpr PageEvent depth_status_event{"depth-status"};
inline constexpr PageEvent luld_update_event{"luld-update"};
inline constexpr PageEvent luld_connection_status_event{"luld-connection-status"};
inline constexpr PageEvent feed_health_event{"feed-health"};

/// One "depth-update": the ladders, the top of book, the update counter and the statistics.
struct DepthUpdatePayload {
    std::vector<tarnwick::AggregatedLevel> bids;  // highest price first
    std::vector<tarnwick::AggregatedLevel> asks;  // lowest price first
    std::optional<double> spread;                 // best ask minus best bid, when both exist
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    double pressure = 0.0;
    std::optional<double> pressure_z;
    double cum100 = 0.0;
    double cum20 = 0.0;
    double cum5 = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
    double total_volume = 0.0;
    double vwap = 0.0;
};

struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;
    std::int32_t ibkr_rows = 0;
    std::optional<std::string> protocol;
};

struct LuldConnectionStatusPayload {
    bool connected = false;
};

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const CompanyInfoPayload&) const = default;
};

struct TradeUpdatePayload {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty string, never null
};

/// The band of one symbol; the indicator is always written as null.
struct LuldUpdatePayload {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
};

/// How fresh the feed is: once a second while a connection exists.
struct FeedHealthPayload {
    std::string transport;                        // the protocol setting: "ws", "quic", "quic-tunnel"
    std::string state;                            // "connecting", "live", "reconnecting", "ended"
    std::optional<std::int64_t> next_attempt_ms;  // while reconnecting, when known
    std::uint64_t messages = 0;
    std::uint64_t messages_per_second = 0;
    std::optional<std::int64_t> last_message_age_ms;  // none before the first message
    std::uint64_t gaps = 0;
    std::uint64_t missed = 0;
    std::uint64_t reconnects = 0;
    bool stale = false;
    std::optional<std::int32_t> gateway_notice;  // TWS path: 1100, 1101, 1102
};

/// A JSON number, or null when `value` is NaN or infinite.
Json number_or_null(double value);
Json number_or_null(const std::optional<double>& value);

/// {"price", "total_size", "exchanges": [[exchange, size], ...]}
Json level_json(const tarnwick::AggregatedLevel& level);

void to_json(Json& out, const DepthUpdatePayload& payload);
/// The same payload written straight to JSON text, byte for byte what `Json(payload).dump()`
/// gives (invalid UTF-8 in a name becomes U+FFFD, as the lenient dump does), without building
/// the JSON tree: the depth ladder is sent ten times a second.
std::string depth_payload_json_text(const DepthUpdatePayload& payload);
void to_json(Json& out, const ConnectionStatusPayload& payload);
void to_json(Json& out, const LuldConnectionStatusPayload& payload);
void to_json(Json& out, const CompanyInfoPayload& payload);
void to_json(Json& out, const TradeUpdatePayload& payload);
void to_json(Json& out, const LuldUpdatePayload& payload);
void to_json(Json& out, const FeedHealthPayload& payload);

/// Emits `event` to the page and ignores every failure (no window, a payload the shell cannot
/// serialise): the page catches up with the next event.
void emit_quietly(AppHandle& app, const PageEvent& event, const Json& payload) noexcept;
void emit_json_text_quietly(AppHandle& app, const PageEvent& event, std::string json_text) noexcept;

}  // namespace tarnwick_gui
