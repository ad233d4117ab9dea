#include "encoder.hpp"

#include <vector>

namespace relay_sim {
namespace {

namespace wire = tarnwick::relay_wire;

std::string_view side_name(Side side) { return side == Side::bid ? "bid" : "ask"; }

std::vector<wire::SnapshotLevel> snapshot_side(const Market& market, Side side) {
    std::vector<wire::SnapshotLevel> levels;
    const auto slots = market::side_slots(market, side);
    for (std::size_t position = 0; position < slots.size(); ++position) {
        const Slot& slot = slots[position];
        if (!slot.filled) continue;
        levels.push_back(wire::SnapshotLevel{position, side_name(side), to_price(slot.price), slot.size,
                                             market.exchanges[slot.exchange]});
    }
    return levels;
}

}  // namespace

namespace encoder {

std::string_view depth(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol, const DepthChange& change) {
    return wire::depth(buffer, seq, symbol,
                       wire::DepthFields{change.position, static_cast<std::int32_t>(change.operation),
                                         side_name(change.side), to_price(change.price), change.size, change.exchange});
}

std::string_view trade(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol, const TradePrint& print,
                       std::string_view time) {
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
    return wire::luld(buffer, seq, symbol, to_price(band.limit_up), to_price(band.limit_down));
}

}  // namespace encoder
}  // namespace relay_sim
