// The relay simulator writes depth envelopes, most of its stream, with an encoder of its own; they
// must be byte for byte what the library's wire writer makes of the same change, including the
// boundaries where MessagePack switches to a longer integer or string form.

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <tarnwick/relay_wire/writer.hpp>

#include <encoder.hpp>

namespace {

struct DepthCase {
    const char* name;
    std::uint64_t seq;
    std::string symbol;
    relay_sim::DepthChange change;
};

std::string_view side_name(relay_sim::Side side) { return side == relay_sim::Side::bid ? "bid" : "ask"; }

TEST(RelaySimEncoder, DepthEnvelopesAreTheLibraryWritersBytes) {
    using relay_sim::DepthOperation;
    using relay_sim::Side;
    const std::string long_exchange(40, 'X');  // past the 31-byte short string form
    const std::string long_symbol(32, 'S');
    constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();
    const DepthCase cases[] = {
        {"first seq, insert", 1, "AAPL", {0, DepthOperation::insert, Side::bid, 18'925, 100, "NSDQ"}},
        {"one-byte integer edges", 127, "AAPL", {127, DepthOperation::update, Side::ask, 1, 127, "ARCA"}},
        {"two-byte integer edges", 128, "AAPL", {128, DepthOperation::update, Side::bid, 100, 255, "EDGX"}},
        {"32-bit seq", 4'294'967'296ull, "MSFT", {59, DepthOperation::remove, Side::ask, 42'010, 0, "IEX"}},
        {"negative sizes", 9, "MSFT", {3, DepthOperation::update, Side::bid, 5, -1, "BATS"}},
        {"sizes below -32", 10, "MSFT", {4, DepthOperation::update, Side::ask, 5, -33, "BATS"}},
        {"most negative size", 11, "MSFT", {5, DepthOperation::update, Side::ask, 5, int64_min, "BATS"}},
        {"negative position", 12, "MSFT", {-1, DepthOperation::insert, Side::bid, 5, 7, "BATS"}},
        {"empty exchange", 13, "IBM", {1, DepthOperation::insert, Side::bid, 7, 70, ""}},
        {"long texts", 14, long_symbol, {2, DepthOperation::insert, Side::ask, 9'999'999, 1 << 20, long_exchange}},
        {"largest seq",
         std::numeric_limits<std::uint64_t>::max(),
         "IBM",
         {0, DepthOperation::remove, Side::bid, 0, 0, "X"}},
    };
    relay_sim::DepthBuffer buffer;  // reused across cases, as a session does
    tarnwick::relay_wire::Writer writer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& d = c.change;
        const std::string expected(tarnwick::relay_wire::depth(
            writer, c.seq, c.symbol,
            tarnwick::relay_wire::DepthFields{d.position, static_cast<std::int32_t>(d.operation), side_name(d.side),
                                              relay_sim::to_price(d.price), d.size, d.exchange}));
        EXPECT_EQ(relay_sim::encoder::depth(buffer, c.seq, c.symbol, d), expected);
    }
}

}  // namespace
