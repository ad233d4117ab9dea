/*
 * Serialises the connection's page payloads to JSON and sends them without letting a failure
 * escape. Each payload type has a to_json overload that builds a Json tree, routing floating
 * values through number_or_null so non-finite or absent ones become null. The depth payload,
 * emitted from the depth pump's ticks, also has depth_payload_json_text, which appends the same
 * fields straight into a string. It uses the library only for number formatting and for strings
 * that need escaping. emit_quietly sends a Json value and emit_json_text_quietly sends ready text;
 * both swallow any exception.
 */
#include "connection/payloads.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "app/app_handle.hpp"

namespace tarnwick_gui {

// JSON has no NaN or infinity; such values are written as null, the same rule append_number
// follows.
Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json number_or_null(const std::optional<double>& value) { return value ? number_or_null(*value) : Json(nullptr); }

Json level_json(const tarnwick::AggregatedLevel& level) {
    // Each exchange entry becomes a two-element array [exchange, size], reserved up front to avoid
    // regrowth.
    Json exchanges(Json::value_t::array);
    auto& pairs = exchanges.get_ref<Json::array_t&>();
    pairs.reserve(level.exchanges.size());
    for (const auto& [exchange, size] : level.exchanges) {
        Json pair(Json::value_t::array);
        auto& items = pair.get_ref<Json::array_t&>();
        items.reserve(2);
        items.emplace_back(exchange);
        items.emplace_back(size);
        pairs.push_back(std::move(pair));
    }
    Json out(Json::value_t::object);
    out["price"] = number_or_null(level.price);
    out["total_size"] = level.total_size;
    out["exchanges"] = std::move(exchanges);
    return out;
}

namespace {

Json ladder_json(const std::vector<tarnwick::AggregatedLevel>& levels) {
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(levels.size());
    for (const auto& level : levels) items.push_back(level_json(level));
    return out;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

namespace {

// ---- direct JSON text -----------------------------------------------------------------------

void append_number(std::string& out, double value) {
    // Same non-finite rule as number_or_null, so both paths write null for NaN.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The library's own shortest round-trip formatter, the one `dump` uses, so that both paths
    // write the same digits ("10.0", "1e-05", "-0.0").
    std::array<char, 64> buffer{};
    const char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

void append_number(std::string& out, const std::optional<double>& value) {
    if (value) {
        append_number(out, *value);
    } else {
        out += "null";
    }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
    // 24 bytes hold any 64-bit integer: at most 20 digits, or 19 digits plus a minus sign.
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

void append_string(std::string& out, std::string_view text) {
    // Printable ASCII other than the quote and the backslash needs no escaping in JSON, so such
    // text is copied between quotes as it is.
    const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    // Escapes, non-ASCII and broken UTF-8 are rare in exchange names: let the library write them.
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes levels in the same shape as ladder_json: objects with price, total_size and an exchanges
// array of [name, size] pairs, with a comma before every element but the first.
void append_ladder(std::string& out, const std::vector<tarnwick::AggregatedLevel>& levels) {
    out += '[';
    bool first_level = true;
    for (const auto& level : levels) {
        if (!first_level) out += ',';
        first_level = false;
        out += R"({"price":)";
        append_number(out, level.price);
        out += R"(,"total_size":)";
        append_integer(out, level.total_size);
        out += R"(,"exchanges":[)";
        bool first_pair = true;
        for (const auto& [exchange, size] : level.exchanges) {
            if (!first_pair) out += ',';
            first_pair = false;
            out += '[';
            append_string(out, exchange);
            out += ',';
            append_integer(out, size);
            out += ']';
        }
        out += "]}";
    }
    out += ']';
}

}  // namespace

std::string depth_payload_json_text(const DepthUpdatePayload& p) {
    std::string out;
    // The reserve is an estimate, not a bound: 10 bids and 10 asks reserve 320 + 80 × 20 = 1920
    // bytes, and longer text simply grows the string.
    out.reserve(320 + 80 * (p.bids.size() + p.asks.size()));
    out += R"({"bids":)";
    append_ladder(out, p.bids);
    out += R"(,"asks":)";
    append_ladder(out, p.asks);
    out += R"(,"spread":)";
    append_number(out, p.spread);
    out += R"(,"best_bid":)";
    append_number(out, p.best_bid);
    // best_bid and best_ask are optional; an absent one writes null, as number_or_null does in
    // to_json.
    out += R"(,"best_ask":)";
    append_number(out, p.best_ask);
    out += R"(,"update_count":)";
    append_integer(out, p.update_count);
    out += R"(,"pressure":)";
    append_number(out, p.pressure);
    out += R"(,"pressure_z":)";
    append_number(out, p.pressure_z);
    out += R"(,"cum100":)";
    append_number(out, p.cum100);
    out += R"(,"cum20":)";
    append_number(out, p.cum20);
    out += R"(,"cum5":)";
    append_number(out, p.cum5);
    out += R"(,"upticks":)";
    append_integer(out, p.upticks);
    out += R"(,"downticks":)";
    append_integer(out, p.downticks);
    out += R"(,"total_volume":)";
    append_number(out, p.total_volume);
    out += R"(,"vwap":)";
    append_number(out, p.vwap);
    out += '}';
    return out;
}

// Found by argument-dependent lookup when a payload is converted to Json; writes the same fields
// as depth_payload_json_text.
void to_json(Json& out, const DepthUpdatePayload& p) {
    out = Json(Json::value_t::object);
    out["bids"] = ladder_json(p.bids);
    out["asks"] = ladder_json(p.asks);
    out["spread"] = number_or_null(p.spread);
    out["best_bid"] = number_or_null(p.best_bid);
    out["best_ask"] = number_or_null(p.best_ask);
    out["update_count"] = p.update_count;
    out["pressure"] = number_or_null(p.pressure);
    out["pressure_z"] = number_or_null(p.pressure_z);
    out["cum100"] = number_or_null(p.cum100);
    out["cum20"] = number_or_null(p.cum20);
    out["cum5"] = number_or_null(p.cum5);
    out["upticks"] = p.upticks;
    out["downticks"] = p.downticks;
    out["total_volume"] = number_or_null(p.total_volume);
    out["vwap"] = number_or_null(p.vwap);
}

// An absent symbol or protocol becomes null, as report_stream_end sends for protocol.
void to_json(Json& out, const ConnectionStatusPayload& p) {
    out = Json(Json::value_t::object);
    out["connected"] = p.connected;
    out["symbol"] = optional_text(p.symbol);
    out["ibkr_rows"] = p.ibkr_rows;
    out["protocol"] = optional_text(p.protocol);
}

void to_json(Json& out, const LuldConnectionStatusPayload& p) {
    out = Json(Json::value_t::object);
    out["connected"] = p.connected;
}

void to_json(Json& out, const CompanyInfoPayload& p) {
    out = Json(Json::value_t::object);
    out["long_name"] = p.long_name;
    out["industry"] = p.industry;
    out["category"] = p.category;
}

void to_json(Json& out, const TradeUpdatePayload& p) {
    out = Json(Json::value_t::object);
    out["time"] = p.time;
    out["price"] = number_or_null(p.price);
    out["size"] = p.size;
    out["exchange"] = p.exchange;
}

void to_json(Json& out, const LuldUpdatePayload& p) {
    out = Json(Json::value_t::object);
    out["symbol"] = p.symbol;
    out["limit_up"] = number_or_null(p.limit_up);
    out["limit_down"] = number_or_null(p.limit_down);
    // `indicator` is always null here; the payload supplies no value for it.
    out["indicator"] = nullptr;
}

void to_json(Json& out, const FeedHealthPayload& p) {
    out = Json(Json::value_t::object);
    out["transport"] = p.transport;
    out["state"] = p.state;
    // Absent optionals become explicit nulls, so each key is always present for the page.
    out["next_attempt_ms"] = p.next_attempt_ms ? Json(*p.next_attempt_ms) : Json(nullptr);
    out["messages"] = p.messages;
    out["messages_per_second"] = p.messages_per_second;
    out["last_message_age_ms"] = p.last_message_age_ms ? Json(*p.last_message_age_ms) : Json(nullptr);
    out["gaps"] = p.gaps;
    out["missed"] = p.missed;
    out["reconnects"] = p.reconnects;
    out["stale"] = p.stale;
    out["gateway_notice"] = p.gateway_notice ? Json(*p.gateway_notice) : Json(nullptr);
}

// Marked noexcept and catches everything, so a pump that emits never ends because of a failed
// emit; the emit's result is discarded.
void emit_quietly(AppHandle& app, const PageEvent& event, const Json& payload) noexcept {
    try {
        (void)app.emit(event.name, payload, event.delivery);
    } catch (...) {
        // A payload the shell could not serialise is dropped like any other failed emit.
    }
}

// Takes ready JSON text, which the depth pump passes from depth_payload_json_text, so no Json tree
// is built for that event.
void emit_json_text_quietly(AppHandle& app, const PageEvent& event, std::string json_text) noexcept {
    try {
        (void)app.emit_json_text(event.name, std::move(json_text), event.delivery);
    } catch (...) {
        // As above.
    }
}

}  // namespace tarnwick_gui
