/*
 * Turns the simulated market's events into relay envelopes. Most functions forward to the
 * library's relay_wire writer, with prices converted through to_price and sides named "bid" or
 * "ask". depth instead writes a nine-entry MessagePack map with msgpuck straight into a string
 * that only grows, since it is the most frequent message. Each returned view points into the
 * caller's buffer.
 */
#include "encoder.hpp"

#include <vector>

#include <msgpuck.h>

namespace relay_sim {
namespace {

namespace wire = tarnwick::relay_wire;

// Any side other than bid is named "ask".
std::string_view side_name(Side side) { return side == Side::bid ? "bid" : "ask"; }

// A level's position is its slot index, so unfilled slots leave gaps: slots filled at 0 and 2 give
// levels at positions 0 and 2.
std::vector<wire::SnapshotLevel> snapshot_side(const Market& market, Side side) {
    std::vector<wire::SnapshotLevel> levels;
    const auto slots = market::side_slots(market, side);
    for (std::size_t position = 0; position < slots.size(); ++position) {
        const Slot& slot = slots[position];
        if (!slot.filled) continue;
        // The exchange name is looked up in the market's exchanges table by the slot's exchange
        // index.
        levels.push_back(wire::SnapshotLevel{position, side_name(side), to_price(slot.price), slot.size,
                                             market.exchanges[slot.exchange]});
    }
    return levels;
}

}  // namespace

namespace encoder {

std::string_view depth(DepthBuffer& buffer, std::uint64_t seq, std::string_view symbol, const DepthChange& change) {
    // Every key and scalar fits in the fixed part; the two free texts add their length and header.
    constexpr std::size_t fixed = 128;
    // Each free string costs its length plus at most 5 header bytes. For example, a 4-byte symbol
    // and a 6-byte exchange give 128 + 4 + 6 + 10 = 148.
    const std::size_t bound = fixed + symbol.size() + change.exchange.size() + 2 * 5;
    // The buffer grows but never shrinks, so once it is warm the same storage is reused. Any extra
    // bytes past the message are not cleared; the view covers only what is written.
    if (buffer.size() < bound) buffer.resize(bound);
    const auto text = [](char* p, std::string_view s) {
        return mp_encode_str(p, s.data(), static_cast<std::uint32_t>(s.size()));
    };
    // Integers in their shortest form, non-negative ones unsigned, as the library's writer does.
    const auto integer = [](char* p, std::int64_t v) {
        // Both calls pick the shortest form, so 5 takes one byte and -1 a single negative fixint.
        return v >= 0 ? mp_encode_uint(p, static_cast<std::uint64_t>(v)) : mp_encode_int(p, v);
    };
    char* const start = buffer.data();
    // The count 9 must match the key-value pairs written below; adding a field means raising it.
    char* p = mp_encode_map(start, 9);
    p = text(p, "seq");
    p = mp_encode_uint(p, seq);
    p = text(p, "type");
    p = text(p, "depth");
    p = text(p, "symbol");
    p = text(p, symbol);
    p = text(p, "position");
    p = integer(p, change.position);
    p = text(p, "operation");
    // The operation goes out as its underlying integer value.
    p = integer(p, static_cast<std::int32_t>(change.operation));
    p = text(p, "side");
    p = text(p, side_name(change.side));
    p = text(p, "price");
    p = mp_encode_double(p, to_price(change.price));
    p = text(p, "size");
    p = integer(p, change.size);
    p = text(p, "exchange");
    p = text(p, change.exchange);
    // The view's length is the bytes written, p - start, not the buffer's size.
    return std::string_view(start, static_cast<std::size_t>(p - start));
}

std::string_view trade(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol, const TradePrint& print,
                       std::string_view time) {
    // Field order is time, price, size and exchange, with the price converted first.
    return wire::trade(buffer, seq, symbol, wire::TradeFields{time, to_price(print.price), print.size, print.exchange});
}

std::string_view rt_volume(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol,
                           const VolumeState& volume) {
    return wire::rt_volume(buffer, seq, symbol, volume.total_volume, volume.vwap);
}

std::string_view contract_info(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol,
                               const ContractDetails& details) {
    return wire::contract_info(buffer, seq, symbol, details.long_name, details.industry, details.category);
}

// Both level vectors are built anew on each call, which is why snapshots allocate.
std::string_view snapshot(EnvelopeBuffer& buffer, std::uint64_t seq, const Market& market) {
    const auto bids = snapshot_side(market, Side::bid);
    const auto asks = snapshot_side(market, Side::ask);
    return wire::snapshot(buffer, seq, market.symbol, bids, asks);
}

std::string_view depth_status(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol,
                              std::string_view message) {
    return wire::depth_status(buffer, seq, symbol, message);
}

std::string_view luld(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol, const LuldBand& band) {
    // Both limits go through to_price, in the order up and then down.
    return wire::luld(buffer, seq, symbol, to_price(band.limit_up), to_price(band.limit_down));
}

}  // namespace encoder
}  // namespace relay_sim
