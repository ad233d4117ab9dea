#include <peers/quic_envelopes.hpp>

#include <stdexcept>
#include <vector>

#include <msgpuck.h>

namespace orlo_peers::envelopes {

namespace {

/// Encodes one flat map; large enough for every envelope the peers build.
class MapWriter {
public:
    MapWriter(std::uint32_t entries, std::size_t capacity = 4096) : buf_(capacity) {
        pos_ = mp_encode_map(buf_.data(), entries);
    }
    MapWriter& str(std::string_view key, std::string_view value) {
        key_(key);
        pos_ = mp_encode_str(pos_, value.data(), static_cast<std::uint32_t>(value.size()));
        return *this;
    }
    MapWriter& integer(std::string_view key, std::int64_t value) {
        key_(key);
        pos_ = value < 0 ? mp_encode_int(pos_, value) : mp_encode_uint(pos_, static_cast<std::uint64_t>(value));
        return *this;
    }
    MapWriter& real(std::string_view key, double value) {
        key_(key);
        pos_ = mp_encode_double(pos_, value);
        return *this;
    }
    std::string done() const { return std::string(buf_.data(), size()); }
    std::size_t size() const { return static_cast<std::size_t>(pos_ - buf_.data()); }

private:
    void key_(std::string_view key) { pos_ = mp_encode_str(pos_, key.data(), static_cast<std::uint32_t>(key.size())); }
    std::vector<char> buf_;
    char* pos_;
};

}  // namespace

std::string depth(std::uint64_t seq, std::string_view side, double price, std::int64_t size, std::int32_t position,
                  std::int32_t operation, std::string_view exchange) {
    return MapWriter(9)
        .integer("seq", static_cast<std::int64_t>(seq))
        .str("type", "depth")
        .str("symbol", "TEST")
        .integer("position", position)
        .integer("operation", operation)
        .str("side", side)
        .real("price", price)
        .integer("size", size)
        .str("exchange", exchange)
        .done();
}

std::string trade(std::uint64_t seq, std::string_view time, double price, std::int64_t size,
                  std::string_view exchange) {
    return MapWriter(7)
        .integer("seq", static_cast<std::int64_t>(seq))
        .str("type", "trade")
        .str("symbol", "TEST")
        .str("time", time)
        .real("price", price)
        .integer("size", size)
        .str("exchange", exchange)
        .done();
}

std::string luld(std::uint64_t seq, double limit_up, double limit_down) {
    return MapWriter(5)
        .integer("seq", static_cast<std::int64_t>(seq))
        .str("type", "luld")
        .str("symbol", "TEST")
        .real("limit_up", limit_up)
        .real("limit_down", limit_down)
        .done();
}

std::string depth_status(std::uint64_t seq, std::string_view message) {
    return MapWriter(4)
        .integer("seq", static_cast<std::int64_t>(seq))
        .str("type", "depth_status")
        .str("symbol", "TEST")
        .str("message", message)
        .done();
}

std::string padded_depth(std::uint64_t seq, std::size_t total) {
    auto fields = [&](MapWriter& w) -> MapWriter& {
        return w.integer("seq", static_cast<std::int64_t>(seq))
            .str("type", "depth")
            .str("symbol", "TEST")
            .integer("position", 0)
            .integer("operation", 0)
            .str("side", "bid")
            .real("price", 1.5)
            .integer("size", 100)
            .str("exchange", "PAD");
    };
    MapWriter probe(10);
    fields(probe);
    // "pad" key (4 bytes) plus a str32 header (5 bytes) plus the padding itself.
    const std::size_t overhead = probe.size() + 4 + 5;
    if (total < overhead) throw std::invalid_argument("padded_depth: total too small");
    MapWriter w(10, total + 16);
    fields(w).str("pad", std::string(total - overhead, 'p'));
    auto out = w.done();
    if (out.size() != total) throw std::logic_error("padded_depth: size mismatch");
    return out;
}

std::string length_prefix(std::uint32_t length) {
    std::string out(4, '\0');
    out[0] = static_cast<char>(length >> 24);
    out[1] = static_cast<char>(length >> 16);
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    return out;
}

std::string length_prefixed(std::string_view payload) {
    return length_prefix(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

}  // namespace orlo_peers::envelopes
