/*
 * Implements the transport-independent session: control messages update the subscription state,
 * and next_envelope turns that state plus the market's event stream into encoded envelopes with
 * consecutive sequence numbers. A subscription replaces the market and sets flags so that the next
 * calls emit a snapshot, the contract information and possibly the LULD band before any market
 * event. Depth envelopes are encoded into their own buffer, apart from the other envelopes.
 */
#include "session.hpp"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace relay_sim {
namespace {

// Accepts 1 to 32 bytes of printable ASCII without spaces: "AAPL" passes, "BRK B" fails on the
// space and a byte such as 0xC3 fails as non-ASCII.
bool valid_symbol(std::string_view symbol) {
    if (symbol.empty() || symbol.size() > session::max_symbol_length) return false;
    for (unsigned char c : symbol)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// Writes HH:MM:SS in UTC into the session's own buffer, so the returned view lasts only until the
// next call.
std::string_view format_time(Session& s) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(s.options.now());
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    const int n = std::snprintf(s.time_text, sizeof s.time_text, "%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
    return std::string_view(s.time_text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A new subscription replaces the previous market entirely; the LULD band is owed again only when
// the LULD symbol equals the new one.
void subscribe(Session& s, std::string_view symbol, bool level_one) {
    s.market = market::make(s.options.seed, symbol, level_one ? 1 : s.options.levels);
    s.snapshot_due = true;
    s.contract_due = true;
    s.luld_band_due = s.luld_subscribed && s.luld_symbol == symbol;
}

// Post-increment, so the first envelope gets 1, and only envelopes actually returned take a
// number.
std::uint64_t take_seq(Session& s) { return s.next_seq++; }

}  // namespace

namespace session {

Session make(SessionOptions options) {
    Session s;
    s.options = options;
    return s;
}

ControlOutcome handle_control(Session& s, std::string_view text) {
    // Parsing with no callback and exceptions turned off makes malformed text come back as a
    // discarded value instead of throwing.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return {ControlKind::invalid, "control message is not a JSON object"};
    const auto action = json.find("action");
    // A message with no string action, or with any other action, comes back as unknown with no
    // error text, so the caller sends nothing back.
    if (action == json.end() || !action->is_string()) return {ControlKind::unknown, {}};
    const auto& name = action->get_ref<const std::string&>();
    if (name == "pong") return {ControlKind::pong, {}};
    if (name != "subscribe" && name != "subscribe_l1" && name != "subscribe_luld") return {ControlKind::unknown, {}};

    const auto symbol = json.find("symbol");
    if (symbol == json.end() || !symbol->is_string() || !valid_symbol(symbol->get_ref<const std::string&>()))
        return {ControlKind::invalid, "invalid symbol"};
    const auto& text_symbol = symbol->get_ref<const std::string&>();

    if (name == "subscribe_luld") {
        s.luld_subscribed = true;
        s.luld_symbol = text_symbol;
        // Leaves the market untouched; the band is owed now only if the current market already has
        // this symbol, otherwise it follows the next matching subscribe.
        s.luld_band_due = s.market && s.market->symbol == text_symbol;
        return {ControlKind::subscribe_luld, {}};
    }
    subscribe(s, text_symbol, name == "subscribe_l1");
    return {ControlKind::subscribe, {}};
}

bool subscribed(const Session& s) { return s.market.has_value(); }

std::optional<Outgoing> next_envelope(Session& s) {
    if (!s.market) return std::nullopt;
    Market& m = *s.market;
    if (s.snapshot_due) {
        s.snapshot_due = false;
        return Outgoing{encoder::snapshot(s.buffer, take_seq(s), m), false};
    }
    if (s.contract_due) {
        s.contract_due = false;
        return Outgoing{encoder::contract_info(s.buffer, take_seq(s), m.symbol, m.contract), false};
    }
    if (s.luld_band_due) {
        s.luld_band_due = false;
        return Outgoing{encoder::luld(s.buffer, take_seq(s), m.symbol, market::luld_band(m)), false};
    }
    // LULD events for other symbols fall through to the break, take no sequence number, and the
    // loop pulls the next event.
    for (;;) {
        const MarketEvent event = market::next(m);
        switch (event.kind) {
            case EventKind::depth:
                return Outgoing{encoder::depth(s.depth_buffer, take_seq(s), m.symbol, event.depth), true};
            case EventKind::trade:
                return Outgoing{encoder::trade(s.buffer, take_seq(s), m.symbol, event.trade, format_time(s)), false};
            case EventKind::rt_volume:
                return Outgoing{encoder::rt_volume(s.buffer, take_seq(s), m.symbol, event.volume), false};
            case EventKind::depth_status:
                return Outgoing{encoder::depth_status(s.buffer, take_seq(s), m.symbol, event.status), false};
            case EventKind::luld:
                // Band changes reach only clients that asked for the band of this symbol.
                if (s.luld_subscribed && s.luld_symbol == m.symbol)
                    return Outgoing{encoder::luld(s.buffer, take_seq(s), m.symbol, event.luld), false};
                break;
        }
    }
}

}  // namespace session
}  // namespace relay_sim
