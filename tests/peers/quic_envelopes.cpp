/*
 * Builds the test envelope payloads for symbol "TEST" by handing a fresh wire::Writer to the
 * library's encoders, and forwards the library's length framing. The padded variant first encodes
 * the same depth fields without padding to measure them. It then writes those fields by hand, plus
 * a filler entry sized so the whole payload reaches the requested byte count.
 */
#include <peers/quic_envelopes.hpp>

#include <stdexcept>

#include <tarnwick/relay_wire/writer.hpp>

namespace orlo_peers::envelopes {

namespace wire = tarnwick::relay_wire;

std::string depth(std::uint64_t seq, std::string_view side, double price, std::int64_t size, std::int32_t position,
                  std::int32_t operation, std::string_view exchange) {
    // Each call gets its own Writer, and the encoded bytes are copied into an owned std::string
    // while `out` is still alive.
    wire::Writer out;
    return std::string(wire::depth(out, seq, "TEST", {position, operation, side, price, size, exchange}));
}

std::string trade(std::uint64_t seq, std::string_view time, double price, std::int64_t size,
                  std::string_view exchange) {
    wire::Writer out;
    return std::string(wire::trade(out, seq, "TEST", {time, price, size, exchange}));
}

// No "indicator" entry at all: the field is optional on the wire.
std::string luld(std::uint64_t seq, double limit_up, double limit_down) {
    // In both hand-written envelopes here, the first argument equals the number of key/value pairs
    // that follow: 2 here, 7 in padded_depth.
    return wire::Writer()
        .envelope_head(2, seq, "luld", "TEST")
        .str("limit_up")
        .f64(limit_up)
        .str("limit_down")
        .f64(limit_down)
        .take();
}

std::string depth_status(std::uint64_t seq, std::string_view message) {
    wire::Writer out;
    return std::string(wire::depth_status(out, seq, "TEST", message));
}

std::string padded_depth(std::uint64_t seq, std::size_t total) {
    const wire::DepthFields fields{0, 0, "bid", 1.5, 100, "PAD"};
    wire::Writer probe;
    // Encoded only to learn its size. The fields use position 0 and operation 0, which match the
    // sint(0) values written by hand below.
    const std::size_t plain = wire::depth(probe, seq, "TEST", fields).size();
    // One more map entry: "pad" key (4 bytes) plus a str32 header (5 bytes) plus the padding itself.
    const std::size_t overhead = plain + 4 + 5;
    // Worked example: if plain is 80 bytes, overhead is 89, so a total of 100 gives 11 'p' bytes
    // of padding, and a total of 88 throws.
    if (total < overhead) throw std::invalid_argument("padded_depth: total too small");
    wire::Writer out;
    out.envelope_head(7, seq, "depth", "TEST")
        .str("position")
        .sint(0)
        .str("operation")
        .sint(0)
        .str("side")
        .str(fields.side)
        .str("price")
        .f64(fields.price)
        .str("size")
        .sint(fields.size)
        .str("exchange")
        .str(fields.exchange)
        .str("pad")
        .str(std::string(total - overhead, 'p'));
    auto bytes = out.take();
    // Checks the arithmetic above. If the writer encoded the extra entry with other header sizes
    // than assumed, this throws instead of returning the wrong length.
    if (bytes.size() != total) throw std::logic_error("padded_depth: size mismatch");
    return bytes;
}

// Both framing helpers forward to the library unchanged.
std::string length_prefix(std::uint32_t length) { return wire::length_prefix(length); }

std::string length_prefixed(std::string_view payload) { return wire::length_prefixed(payload); }

}  // namespace orlo_peers::envelopes
