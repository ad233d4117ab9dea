#pragma once

// The relay's wire format, read side: the MessagePack market-data messages and their decoder.
// Kept free of Boost.Asio so that the decoder builds on its own (the fuzz targets compile it with
// nothing else); <tarnwick/l2_types.hpp> adds the channel side. The relay's writing side is
// writer.hpp, the transport names and the JSON control lines control.hpp.
//
// Reading and the control lines are the client's half of the format and keep the client's
// `l2_types` names; writing is the relay's half, in `relay_wire`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tarnwick/result.hpp>

namespace tarnwick {

struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct DepthMessage {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct TradeMessage {
    std::string symbol;
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct RtVolumeMessage {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;
};

struct ContractInfoMessage {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
};

struct SnapshotMessage {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;
};

struct DepthStatusMessage {
    std::string symbol;
    std::string message;
};

struct LuldMessage {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
};

/// The seven kinds, in wire order (the integer form of "type" is the index).
using L2Message = std::variant<DepthMessage, TradeMessage, RtVolumeMessage, ContractInfoMessage, SnapshotMessage,
                               DepthStatusMessage, LuldMessage>;

struct L2Envelope {
    std::uint64_t seq = 0;
    L2Message message;
};

namespace l2_types {

/// Decodes one complete MessagePack payload. Never reads past `size`; any byte string gives an
/// envelope or an error whose text names the kind of failure ("missing field", ...).
Result<L2Envelope> decode_envelope(const std::uint8_t* data, std::size_t size);
inline Result<L2Envelope> decode_envelope(std::string_view bytes) {
    return decode_envelope(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace l2_types
}  // namespace tarnwick
