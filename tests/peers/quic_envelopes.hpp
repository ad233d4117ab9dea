#pragma once

// L2Envelope payloads as the relay sends them, for symbol "TEST", written with the library's wire
// format (tarnwick/relay_wire/writer.hpp), for the QUIC relay peer and its tests and benchmarks.

#include <cstdint>
#include <string>
#include <string_view>

namespace orlo_peers::envelopes {

std::string depth(std::uint64_t seq, std::string_view side, double price, std::int64_t size, std::int32_t position,
                  std::int32_t operation, std::string_view exchange);
std::string trade(std::uint64_t seq, std::string_view time, double price, std::int64_t size, std::string_view exchange);
std::string luld(std::uint64_t seq, double limit_up, double limit_down);
std::string depth_status(std::uint64_t seq, std::string_view message);
/// A depth envelope padded with an ignored "pad" entry to exactly `total` bytes.
std::string padded_depth(std::uint64_t seq, std::size_t total);

/// The relay's stream framing: a 4-byte big-endian length, then the payload.
std::string length_prefixed(std::string_view payload);
std::string length_prefix(std::uint32_t length);

}  // namespace orlo_peers::envelopes
