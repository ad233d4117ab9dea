#pragma once

// Records of the feed channels and the relay's wire messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/book.hpp>
#include <tarnwick/luld.hpp>
#include <tarnwick/relay_wire/messages.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt/channel.hpp>

namespace tarnwick {

/// One trade print on the trades channel.
struct TradeUpdate {
    std::string time;  // shown in the tape unchanged
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
};

/// One volume observation; a field the observation does not carry holds 0.
struct RtVolumeUpdate {
    double volume = 0.0;
    double vwap = 0.0;
};

/// Company name and classification.
struct CompanyInfo {
    std::string long_name;
    std::string industry;
    std::string category;
};

/// Item of the company-information channel: absent means nothing was found.
using CompanyInfoItem = std::optional<CompanyInfo>;
/// Item of the depth-status channel: a status text; empty hides the page's status bar.
using DepthStatusItem = std::string;

/// Channel capacities of the relay paths.
struct FeedCapacities {
    std::size_t depth = 1000;
    std::size_t trades = 1000;
    std::size_t volume = 200;
    std::size_t company_info = 4;
    std::size_t depth_status = 16;
    std::size_t luld = 50;
};

/// The sending ends of the six feed channels, owned by a transport.
struct FeedSenders {
    rt::Sender<DepthUpdate> depth;
    rt::Sender<TradeUpdate> trades;
    rt::Sender<RtVolumeUpdate> volume;
    rt::Sender<CompanyInfoItem> company_info;
    rt::Sender<DepthStatusItem> depth_status;
    rt::Sender<LuldUpdate> luld;
};

/// The receiving ends of the six feed channels, handed to the pumps.
struct FeedReceivers {
    rt::Receiver<DepthUpdate> depth;
    rt::Receiver<TradeUpdate> trades;
    rt::Receiver<RtVolumeUpdate> volume;
    rt::Receiver<CompanyInfoItem> company_info;
    rt::Receiver<DepthStatusItem> depth_status;
    rt::Receiver<LuldUpdate> luld;
};

struct FeedChannels {
    FeedSenders senders;
    FeedReceivers receivers;
};

FeedChannels make_feed_channels(const FeedCapacities& capacities = {});

namespace l2_types {

/// Sequence-gap check; warns under `log_target` ("tarnwick::ws_client", ...). Returns the number
/// of messages missed (0 when there is no gap).
std::uint64_t track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view log_target);

/// Delivers one message to its channel, waiting for room. False when a required channel
/// (depth, trades, volume) is closed.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& senders);

/// `dispatch_l2_message` when it can finish without waiting, as a plain call: its result, or
/// nothing when the message's channel is full or the message is a snapshot; then the message
/// is left as it was, for `dispatch_l2_message`.
std::optional<bool> try_dispatch_l2_message(L2Message& message, FeedSenders& senders);

/// Replays a snapshot as inserts on the depth channel, bids then asks; stops at a closed channel.
boost::asio::awaitable<void> replay_snapshot_entries(std::vector<SnapshotEntry> bids, std::vector<SnapshotEntry> asks,
                                                     rt::Sender<DepthUpdate>& depth);

}  // namespace l2_types
}  // namespace tarnwick
