/*
 * Builds MessagePack envelopes for the relay wire in a reusable Writer buffer, and frames them
 * with a 4-byte big-endian length. Each envelope function clears the writer and writes a map
 * through envelope_head, whose first three entries are seq, type and symbol. It then appends its
 * own key/value pairs and returns the writer's bytes as a view. Because the same Writer is reused,
 * copy or send that view before building the next envelope, for example through length_prefixed.
 */
#include <tarnwick/relay_wire/writer.hpp>

#include <msgpuck.h>

namespace tarnwick::relay_wire {

namespace {

// Room for any header or scalar msgpuck writes in one call.
constexpr std::size_t kScalarRoom = 16;

// Grows the string by kScalarRoom spare bytes and lets the msgpuck encoder write into them. It
// then cuts the string back to where the encoder's returned pointer stopped. For example, a uint 5
// takes one byte, so a 10-byte string grows to 26 and is cut back to 11. The write pointer is
// taken after the resize, because resizing may reallocate the buffer.
template <class Encode>
void append(std::string& bytes, Encode encode) {
    const auto at = bytes.size();
    bytes.resize(at + kScalarRoom);
    char* end = encode(bytes.data() + at);
    bytes.resize(static_cast<std::size_t>(end - bytes.data()));
}

}  // namespace

// Writes the length as four big-endian bytes, most significant first: 300 (0x0000012C) gives 00 00
// 01 2C. Each cast to char keeps only the low eight bits of the shifted value.
std::string length_prefix(std::uint32_t length) {
    std::string out(4, '\0');
    out[0] = static_cast<char>(length >> 24);
    out[1] = static_cast<char>(length >> 16);
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    return out;
}

// Copies the prefix and then the envelope into one new string, so the result owns its bytes apart
// from the writer whose view was passed in.
std::string length_prefixed(std::string_view envelope) {
    std::string out = length_prefix(static_cast<std::uint32_t>(envelope.size()));
    out.append(envelope);
    return out;
}

Writer& Writer::map(std::uint32_t entries) {
    append(bytes_, [&](char* p) { return mp_encode_map(p, entries); });
    return *this;
}

Writer& Writer::array(std::uint32_t items) {
    append(bytes_, [&](char* p) { return mp_encode_array(p, items); });
    return *this;
}

// Only the string header goes through append; the text itself is appended directly because it can
// be longer than kScalarRoom.
Writer& Writer::str(std::string_view text) {
    append(bytes_, [&](char* p) { return mp_encode_strl(p, static_cast<std::uint32_t>(text.size())); });
    bytes_.append(text);
    return *this;
}

// Same layout as str, but with msgpack's binary type header, so readers get raw bytes rather than
// text.
Writer& Writer::bin(std::string_view data) {
    append(bytes_, [&](char* p) { return mp_encode_binl(p, static_cast<std::uint32_t>(data.size())); });
    bytes_.append(data);
    return *this;
}

Writer& Writer::uint(std::uint64_t value) {
    append(bytes_, [&](char* p) { return mp_encode_uint(p, value); });
    return *this;
}

// Non-negative values go through uint so they take the unsigned encodings; mp_encode_int is
// reached only for negative values.
Writer& Writer::sint(std::int64_t value) {
    if (value >= 0) return uint(static_cast<std::uint64_t>(value));
    append(bytes_, [&](char* p) { return mp_encode_int(p, value); });
    return *this;
}

Writer& Writer::f64(double value) {
    append(bytes_, [&](char* p) { return mp_encode_double(p, value); });
    return *this;
}

Writer& Writer::f32(float value) {
    append(bytes_, [&](char* p) { return mp_encode_float(p, value); });
    return *this;
}

Writer& Writer::nil() {
    append(bytes_, [](char* p) { return mp_encode_nil(p); });
    return *this;
}

Writer& Writer::boolean(bool value) {
    append(bytes_, [&](char* p) { return mp_encode_bool(p, value); });
    return *this;
}

// Adds bytes with no header, so the data must already be encoded msgpack, or the entry counts
// written by map and array no longer match what follows.
Writer& Writer::raw(std::string_view data) {
    bytes_.append(data);
    return *this;
}

// The map count is fields + 3 because seq, type and symbol are written here. Callers pass only
// their own pair count: depth passes 6, so its map holds 9 entries.
Writer& Writer::envelope_head(std::uint32_t fields, std::uint64_t seq, std::string_view type, std::string_view symbol) {
    return map(fields + 3).str("seq").uint(seq).str("type").str(type).str("symbol").str(symbol);
}

// Six pairs follow the head, matching the 6 passed to envelope_head. Adding or removing a pair
// needs that count changed too, or readers will misparse the map.
std::string_view depth(Writer& out, std::uint64_t seq, std::string_view symbol, const DepthFields& depth) {
    out.clear();
    out.envelope_head(6, seq, "depth", symbol)
        .str("position")
        .sint(depth.position)
        .str("operation")
        .sint(depth.operation)
        .str("side")
        .str(depth.side)
        .str("price")
        .f64(depth.price)
        .str("size")
        .sint(depth.size)
        .str("exchange")
        .str(depth.exchange);
    return out.bytes();
}

std::string_view trade(Writer& out, std::uint64_t seq, std::string_view symbol, const TradeFields& trade) {
    out.clear();
    out.envelope_head(4, seq, "trade", symbol)
        .str("time")
        .str(trade.time)
        .str("price")
        .f64(trade.price)
        .str("size")
        .sint(trade.size)
        .str("exchange")
        .str(trade.exchange);
    return out.bytes();
}

std::string_view rt_volume(Writer& out, std::uint64_t seq, std::string_view symbol, double total_volume, double vwap) {
    out.clear();
    out.envelope_head(2, seq, "rt_volume", symbol).str("total_volume").f64(total_volume).str("vwap").f64(vwap);
    return out.bytes();
}

std::string_view contract_info(Writer& out, std::uint64_t seq, std::string_view symbol, std::string_view long_name,
                               std::string_view industry, std::string_view category) {
    out.clear();
    out.envelope_head(3, seq, "contract_info", symbol)
        .str("long_name")
        .str(long_name)
        .str("industry")
        .str(industry)
        .str("category")
        .str(category);
    return out.bytes();
}

namespace {

// Writes one side of the book as an array holding one five-entry map per level; an empty span
// gives an empty array.
void snapshot_side(Writer& out, std::span<const SnapshotLevel> levels) {
    out.array(static_cast<std::uint32_t>(levels.size()));
    for (const auto& level : levels) {
        out.map(5)
            .str("position")
            .uint(level.position)
            .str("side")
            .str(level.side)
            .str("price")
            .f64(level.price)
            .str("size")
            .sint(level.size)
            .str("exchange")
            .str(level.exchange);
    }
}

}  // namespace

// The two own pairs are bids and asks, each an array from snapshot_side, so the top-level map
// holds 5 entries.
std::string_view snapshot(Writer& out, std::uint64_t seq, std::string_view symbol, std::span<const SnapshotLevel> bids,
                          std::span<const SnapshotLevel> asks) {
    out.clear();
    out.envelope_head(2, seq, "snapshot", symbol).str("bids");
    snapshot_side(out, bids);
    out.str("asks");
    snapshot_side(out, asks);
    return out.bytes();
}

std::string_view depth_status(Writer& out, std::uint64_t seq, std::string_view symbol, std::string_view message) {
    out.clear();
    out.envelope_head(1, seq, "depth_status", symbol).str("message").str(message);
    return out.bytes();
}

// Three pairs follow the head, and indicator is always written as nil.
std::string_view luld(Writer& out, std::uint64_t seq, std::string_view symbol, double limit_up, double limit_down) {
    out.clear();
    out.envelope_head(3, seq, "luld", symbol)
        .str("limit_up")
        .f64(limit_up)
        .str("limit_down")
        .f64(limit_down)
        .str("indicator")
        .nil();
    return out.bytes();
}

}  // namespace tarnwick::relay_wire
