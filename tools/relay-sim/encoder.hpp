#pragma once

// The simulated market's events as relay envelopes, written with the library's wire format
// (tarnwick/relay_wire/writer.hpp). Each function writes into a reusable buffer and returns a view of the
// bytes, valid until the buffer is written again; once the buffer has grown to the largest
// message it never allocates again (snapshots aside, which are sent once per subscription).

#include <cstdint>
#include <string>
#include <string_view>

#include <tarnwick/relay_wire/writer.hpp>

#include "market.hpp"

namespace relay_sim {

using EnvelopeBuffer = tarnwick::relay_wire::Writer;

/// Where depth envelopes are written: they are most of the stream, so they skip the general
/// writer and go straight into bytes that only ever grow (no allocation once warm).
using DepthBuffer = std::string;

namespace encoder {

/// The same bytes as tarnwick::relay_wire::depth writes, straight into `buffer`; the view is valid
/// until the buffer is written again.
std::string_view depth(DepthBuffer& buffer, std::uint64_t seq, std::string_view symbol, const DepthChange& change);
std::string_view trade(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol, const TradePrint& print,
                       std::string_view time);
std::string_view rt_volume(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol,
                           const VolumeState& volume);
std::string_view contract_info(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol,
                               const ContractDetails& details);
/// Every filled position of both sides, bids then asks, each in position order.
std::string_view snapshot(EnvelopeBuffer& buffer, std::uint64_t seq, const Market& market);
std::string_view depth_status(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol,
                              std::string_view message);
/// The band with a nil "indicator".
std::string_view luld(EnvelopeBuffer& buffer, std::uint64_t seq, std::string_view symbol, const LuldBand& band);

}  // namespace encoder
}  // namespace relay_sim
