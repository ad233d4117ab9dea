#pragma once

// The relay's wire format, written side: the MessagePack envelopes the relay sends and the QUIC
// stream framing around them. Reading is messages.hpp, the transport names and the control lines
// control.hpp.
//
// An envelope is one MessagePack map keyed by strings: "seq", "type" (the kind's name), "symbol",
// then the kind's own fields. Integers take their shortest form, non-negative ones unsigned.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::relay_wire {

/// Stream framing over QUIC: a 4-byte big-endian length, then the envelope.
std::string length_prefix(std::uint32_t length);
std::string length_prefixed(std::string_view envelope);

/// A MessagePack writer: each call appends one value or container header. `clear` keeps the
/// capacity, so a writer reused for every envelope stops allocating once it has grown.
class Writer {
public:
    Writer& map(std::uint32_t entries);
    Writer& array(std::uint32_t items);
    Writer& str(std::string_view text);
    Writer& bin(std::string_view bytes);
    Writer& uint(std::uint64_t value);
    /// Unsigned form for non-negative values, signed otherwise.
    Writer& sint(std::int64_t value);
    Writer& f64(double value);
    Writer& f32(float value);
    Writer& nil();
    Writer& boolean(bool value);
    /// Bytes that are already MessagePack.
    Writer& raw(std::string_view bytes);

    /// The map header and the "seq", "type" and "symbol" entries; `fields` more entries follow.
    Writer& envelope_head(std::uint32_t fields, std::uint64_t seq, std::string_view type, std::string_view symbol);

    const std::string& bytes() const noexcept { return bytes_; }
    std::string take() { return std::move(bytes_); }
    void clear() noexcept { bytes_.clear(); }

private:
    std::string bytes_;
};

struct DepthFields {
    std::int64_t position = 0;
    std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
    std::string_view side;       // "bid" or "ask"
    double price = 0.0;
    std::int64_t size = 0;
    std::string_view exchange;
};

struct TradeFields {
    std::string_view time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string_view exchange;
};

struct SnapshotLevel {
    std::uint64_t position = 0;
    std::string_view side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string_view exchange;
};

// Each writes one whole envelope after clearing `out` and returns its bytes (valid until `out`
// is written again).
std::string_view depth(Writer& out, std::uint64_t seq, std::string_view symbol, const DepthFields& depth);
std::string_view trade(Writer& out, std::uint64_t seq, std::string_view symbol, const TradeFields& trade);
std::string_view rt_volume(Writer& out, std::uint64_t seq, std::string_view symbol, double total_volume, double vwap);
std::string_view contract_info(Writer& out, std::uint64_t seq, std::string_view symbol, std::string_view long_name,
                               std::string_view industry, std::string_view category);
/// Bids then asks, each in the order given.
std::string_view snapshot(Writer& out, std::uint64_t seq, std::string_view symbol, std::span<const SnapshotLevel> bids,
                          std::span<const SnapshotLevel> asks);
std::string_view depth_status(Writer& out, std::uint64_t seq, std::string_view symbol, std::string_view message);
/// The band with a nil "indicator".
std::string_view luld(Writer& out, std::uint64_t seq, std::string_view symbol, double limit_up, double limit_down);

}  // namespace tarnwick::relay_wire
