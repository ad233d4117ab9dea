// Feed channels, sequence tracking and dispatch of decoded relay messages. The wire format itself
// (decoder, control lines) lives in relay_wire/.

#include <tarnwick/l2_types.hpp>

#include <optional>
#include <type_traits>

#include <tarnwick/log.hpp>

namespace tarnwick {

FeedChannels make_feed_channels(const FeedCapacities& capacities) {
    auto [depth_tx, depth_rx] = rt::make_channel<DepthUpdate>(capacities.depth);
    auto [trades_tx, trades_rx] = rt::make_channel<TradeUpdate>(capacities.trades);
    auto [volume_tx, volume_rx] = rt::make_channel<RtVolumeUpdate>(capacities.volume);
    auto [company_tx, company_rx] = rt::make_channel<CompanyInfoItem>(capacities.company_info);
    auto [status_tx, status_rx] = rt::make_channel<DepthStatusItem>(capacities.depth_status);
    auto [luld_tx, luld_rx] = rt::make_channel<LuldUpdate>(capacities.luld);
    return FeedChannels{
        FeedSenders{std::move(depth_tx), std::move(trades_tx), std::move(volume_tx), std::move(company_tx),
                    std::move(status_tx), std::move(luld_tx)},
        FeedReceivers{std::move(depth_rx), std::move(trades_rx), std::move(volume_rx), std::move(company_rx),
                      std::move(status_rx), std::move(luld_rx)},
    };
}

namespace l2_types {
namespace {

// Spelled out: the comparison runs once per depth update, and a general string compare is a
// library call.
std::uint8_t side_code(std::string_view side) {
    return side.size() == 3 && side[0] == 'b' && side[1] == 'i' && side[2] == 'd' ? 0 : 1;
}

std::uint8_t operation_code(std::int32_t operation) {
    switch (operation) {
        case 0: return 0;
        case 2: return 2;
        default: return 1;
    }
}

}  // namespace

std::uint64_t track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view log_target) {
    // Written as a difference so that a `last_seq` at the top of the range cannot wrap around.
    std::uint64_t missed = 0;
    if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
        missed = seq - last_seq - 1;
        log::get(log_target)->warn("L2 seq gap: {} messages missed (last={}, got={})", missed, last_seq, seq);
    }
    last_seq = seq;
    return missed;
}

namespace {

// Sends one side's entries as inserts; false once the depth channel is closed.
boost::asio::awaitable<bool> send_inserts(std::vector<SnapshotEntry>& entries, rt::Sender<DepthUpdate>& depth) {
    for (auto& entry : entries) {
        DepthUpdate update;
        update.exchange = std::move(entry.exchange);
        update.price = entry.price;
        update.size = entry.size;
        update.position = entry.position;
        update.side = side_code(entry.side);  // the entry's own side, not the array holding it
        update.operation = 0;
        const bool sent = co_await depth.send(std::move(update));
        if (!sent) co_return false;
    }
    co_return true;
}

}  // namespace

boost::asio::awaitable<void> replay_snapshot_entries(std::vector<SnapshotEntry> bids, std::vector<SnapshotEntry> asks,
                                                     rt::Sender<DepthUpdate>& depth) {
    const bool open = co_await send_inserts(bids, depth);
    if (open) co_await send_inserts(asks, depth);
}

namespace {

void fill_depth_update(DepthUpdate& update, DepthMessage& m) {
    update.exchange = std::move(m.exchange);
    update.price = m.price;
    update.size = m.size;
    update.position = m.position;
    update.side = side_code(m.side);
    update.operation = operation_code(m.operation);
}

DepthUpdate depth_update(DepthMessage& m) {
    DepthUpdate update;
    fill_depth_update(update, m);
    return update;
}

// A depth update goes straight into the channel's queue, built there from the message.
rt::TrySend offer_depth(rt::Sender<DepthUpdate>& depth, DepthMessage& m) {
    return depth.try_send_in_place([&m](DepthUpdate& update) { fill_depth_update(update, m); });
}

TradeUpdate trade_update(TradeMessage& m) {
    TradeUpdate trade;
    trade.time = std::move(m.time);
    trade.exchange = std::move(m.exchange);
    trade.price = m.price;
    trade.size = m.size;
    return trade;
}

RtVolumeUpdate volume_update(const RtVolumeMessage& m) {
    RtVolumeUpdate volume;
    volume.volume = m.total_volume;
    volume.vwap = m.vwap;
    return volume;
}

CompanyInfoItem company_info_item(ContractInfoMessage& m) {
    CompanyInfoItem item(std::in_place);
    item->long_name = std::move(m.long_name);
    item->industry = std::move(m.industry);
    item->category = std::move(m.category);
    return item;
}

LuldUpdate luld_update(const LuldMessage& m) {
    LuldUpdate luld;
    luld.limit_up = m.limit_up;
    luld.limit_down = m.limit_down;
    return luld;
}

// What a non-waiting send means to the dispatch: nothing when the channel is full (the message
// is left as it was, for the waiting dispatch), otherwise whether the caller may go on.
std::optional<bool> offered(rt::TrySend outcome, bool required) {
    if (outcome == rt::TrySend::full) return std::nullopt;
    return outcome == rt::TrySend::sent || !required;
}

// The item is built in the channel's queue, and only when the channel has room.
template <class T, class Make>
std::optional<bool> offer(rt::Sender<T>& sender, bool required, Make make) {
    return offered(sender.try_send_in_place([&](T& item) { item = make(); }), required);
}

}  // namespace

std::optional<bool> try_dispatch_l2_message(L2Message& message, FeedSenders& senders) {
    switch (message.index()) {
        case 0: return offered(offer_depth(senders.depth, std::get<DepthMessage>(message)), true);
        case 1: return offer(senders.trades, true, [&] { return trade_update(std::get<TradeMessage>(message)); });
        case 2: return offer(senders.volume, true, [&] { return volume_update(std::get<RtVolumeMessage>(message)); });
        case 3:
            return offer(senders.company_info, false,
                         [&] { return company_info_item(std::get<ContractInfoMessage>(message)); });
        case 4: return std::nullopt;  // many sends: only the waiting dispatch replays a snapshot
        case 5:
            return offer(senders.depth_status, false,
                         [&] { return DepthStatusItem(std::move(std::get<DepthStatusMessage>(message).message)); });
        default: return offer(senders.luld, false, [&] { return luld_update(std::get<LuldMessage>(message)); });
    }
}

boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& senders) {
    // Depth, trades and volume must stay open: a closed one ends the connection. The other
    // channels have optional consumers, and a closed one is ignored.
    //
    // (Named results rather than `co_await` inside conditions: gcc 12 miscompiles some of those.)
    bool delivered = true;
    switch (message.index()) {
        case 0: {
            // Most sends find room: take that path without another coroutine frame.
            auto& m = std::get<DepthMessage>(message);
            const rt::TrySend outcome = offer_depth(senders.depth, m);
            if (outcome == rt::TrySend::closed) {
                delivered = false;
            } else if (outcome == rt::TrySend::full) {
                delivered = co_await senders.depth.send(depth_update(m));
            }
            break;
        }
        case 1: {
            TradeUpdate trade = trade_update(std::get<TradeMessage>(message));
            delivered = co_await senders.trades.send(std::move(trade));
            break;
        }
        case 2: {
            const RtVolumeUpdate volume = volume_update(std::get<RtVolumeMessage>(message));
            delivered = co_await senders.volume.send(volume);
            break;
        }
        case 3: {
            CompanyInfoItem item = company_info_item(std::get<ContractInfoMessage>(message));
            co_await senders.company_info.send(std::move(item));
            break;
        }
        case 4: {
            auto& m = std::get<SnapshotMessage>(message);
            co_await replay_snapshot_entries(std::move(m.bids), std::move(m.asks), senders.depth);
            break;
        }
        case 5: {
            auto& m = std::get<DepthStatusMessage>(message);
            co_await senders.depth_status.send(std::move(m.message));
            break;
        }
        default: {
            const LuldUpdate luld = luld_update(std::get<LuldMessage>(message));
            co_await senders.luld.send(luld);
            break;
        }
    }
    co_return delivered;
}

}  // namespace l2_types
}  // namespace tarnwick
