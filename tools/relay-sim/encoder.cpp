#include "encoder.hpp"

#include <msgpuck.h>

namespace relay_sim {
namespace {

// Room for the fixed keys and numbers of any envelope; strings are added on top.
constexpr std::size_t fixed_room = 256;
// One snapshot entry: five keys, two short strings and three numbers.
constexpr std::size_t snapshot_entry_room = 96;

char* reserve(EnvelopeBuffer& buffer, std::size_t bytes) {
    if (buffer.storage.size() < bytes) buffer.storage.resize(bytes);
    return buffer.storage.data();
}

std::string_view finish(const EnvelopeBuffer& buffer, const char* end) {
    return std::string_view(buffer.storage.data(), static_cast<std::size_t>(end - buffer.storage.data()));
}

char* str(char* w, std::string_view text) {
    return mp_encode_str(w, text.data(), static_cast<std::uint32_t>(text.size()));
}

char* integer(char* w, std::int64_t value) {
    return value >= 0 ? mp_encode_uint(w, static_cast<std::uint64_t>(value)) : mp_encode_int(w, value);
}

char* head(char* w, std::uint32_t field_count, std::uint64_t seq, std::string_view type, std::string_view symbol) {
    w = mp_encode_map(w, field_count + 3);
    w = str(w, "seq");
    w = mp_encode_uint(w, seq);
    w = str(w, "type");
    w = str(w, type);
    w = str(w, "symbol");
    return str(w, symbol);
}

std::string_view side_name(Side side) { return side == Side::bid ? "bid" : "ask"; }

char* snapshot_side(char* w, const Market& market, Side side) {
    const auto slots = market::side_slots(market, side);
    std::uint32_t filled = 0;
    for (const Slot& slot : slots) filled += slot.filled ? 1 : 0;
    w = mp_encode_array(w, filled);
    for (std::size_t position = 0; position < slots.size(); ++position) {
        const Slot& slot = slots[position];
        if (!slot.filled) continue;
        w = mp_encode_map(w, 5);
        w = str(w, "position");
        w = mp_encode_uint(w, position);
        w = str(w, "side");
        w = str(w, side_name(side));
        w = str(w, "price");
        w = mp_encode_double(w, to_price(slot.price));
        w = str(w, "size");
        w = integer(w, slot.size);
        w = str(w, "exchange");
        w = str(w, market.exchanges[slot.exchange]);
    }
    return w;
}

}  // namespace

namespace encoder {

std::string_view depth(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol, const DepthChange& change) {
    char* w = reserve(buffer, fixed_room + symbol.size() + change.exchange.size());
    w = head(w, 6, seq, "depth", symbol);
    w = str(w, "position");
    w = integer(w, change.position);
    w = str(w, "operation");
    w = integer(w, static_cast<std::int32_t>(change.operation));
    w = str(w, "side");
    w = str(w, side_name(change.side));
    w = str(w, "price");
    w = mp_encode_double(w, to_price(change.price));
    w = str(w, "size");
    w = integer(w, change.size);
    w = str(w, "exchange");
    w = str(w, change.exchange);
    return finish(buffer, w);
}

std::string_view trade(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol, const TradePrint& print,
                       std::string_view time) {
    char* w = reserve(buffer, fixed_room + symbol.size() + print.exchange.size() + time.size());
    w = head(w, 4, seq, "trade", symbol);
    w = str(w, "time");
    w = str(w, time);
    w = str(w, "price");
    w = mp_encode_double(w, to_price(print.price));
    w = str(w, "size");
    w = integer(w, print.size);
    w = str(w, "exchange");
    w = str(w, print.exchange);
    return finish(buffer, w);
}

std::string_view rt_volume(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol,
                           const VolumeState& volume) {
    char* w = reserve(buffer, fixed_room + symbol.size());
    w = head(w, 2, seq, "rt_volume", symbol);
    w = str(w, "total_volume");
    w = mp_encode_double(w, volume.total_volume);
    w = str(w, "vwap");
    w = mp_encode_double(w, volume.vwap);
    return finish(buffer, w);
}

std::string_view contract_info(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol,
                               const ContractDetails& details) {
    char* w = reserve(buffer, fixed_room + symbol.size() + details.long_name.size() + details.industry.size() +
                                  details.category.size());
    w = head(w, 3, seq, "contract_info", symbol);
    w = str(w, "long_name");
    w = str(w, details.long_name);
    w = str(w, "industry");
    w = str(w, details.industry);
    w = str(w, "category");
    w = str(w, details.category);
    return finish(buffer, w);
}

std::string_view snapshot(EnvelopeBuffer& buffer, std::uint64_t seq, const Market& market) {
    char* w = reserve(buffer, fixed_room + market.symbol.size() + 2 * max_levels * snapshot_entry_room);
    w = head(w, 2, seq, "snapshot", market.symbol);
    w = str(w, "bids");
    w = snapshot_side(w, market, Side::bid);
    w = str(w, "asks");
    w = snapshot_side(w, market, Side::ask);
    return finish(buffer, w);
}

std::string_view depth_status(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol,
                              std::string_view message) {
    char* w = reserve(buffer, fixed_room + symbol.size() + message.size());
    w = head(w, 1, seq, "depth_status", symbol);
    w = str(w, "message");
    w = str(w, message);
    return finish(buffer, w);
}

std::string_view luld(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol, const LuldBand& band) {
    char* w = reserve(buffer, fixed_room + symbol.size());
    w = head(w, 3, seq, "luld", symbol);
    w = str(w, "limit_up");
    w = mp_encode_double(w, to_price(band.limit_up));
    w = str(w, "limit_down");
    w = mp_encode_double(w, to_price(band.limit_down));
    w = str(w, "indicator");
    w = mp_encode_nil(w);
    return finish(buffer, w);
}

}  // namespace encoder
}  // namespace relay_sim
