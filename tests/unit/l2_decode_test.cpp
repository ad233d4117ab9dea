// Decoding of relay envelopes from hand-built MessagePack bytes.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <tarnwick/relay_wire/messages.hpp>
#include <tarnwick/relay_wire/writer.hpp>

namespace {

using namespace tarnwick;
using l2_types::decode_envelope;

// Values are built one by one with the wire format's writer, so that odd and broken encodings can
// be put together field by field.
using Mp = tarnwick::relay_wire::Writer;

/// Appends the entry `key`: `value` to a map being written.
Mp& kv(Mp& m, std::string_view key, const Mp& value) { return m.str(key).raw(value.bytes()); }

// Each returns a fresh writer holding one value, written with str, uint, sint or f64 respectively,
// for use as a field value.
Mp S(std::string_view s) { return Mp().str(s); }
Mp U(std::uint64_t v) { return Mp().uint(v); }
Mp I(std::int64_t v) { return Mp().sint(v); }
Mp F(double v) { return Mp().f64(v); }

// One key with its already encoded value. A vector of these keeps its order and may hold the same
// key twice, which is how duplicate keys are built.
struct Field {
    std::string key;
    Mp value;
};

// Writes a map header whose count is the number of fields, duplicates included, followed by each
// key and raw value, and returns the bytes.
std::string map_of(const std::vector<Field>& fields) {
    Mp m;
    m.map(std::uint32_t(fields.size()));
    for (const auto& f : fields) kv(m, f.key, f.value);
    return m.bytes();
}

// A complete, valid depth envelope of nine fields with seq 42; most cases below derive from it by
// removing, adding or replacing one field.
std::vector<Field> depth_fields() {
    return {{"seq", U(42)},       {"type", S("depth")}, {"symbol", S("AAPL")},
            {"position", I(3)},   {"operation", I(1)},  {"side", S("bid")},
            {"price", F(187.25)}, {"size", I(300)},     {"exchange", S("ARCA")}};
}

// Removes every field with this key, so the result lacks it entirely.
std::vector<Field> without(std::vector<Field> fields, std::string_view key) {
    std::erase_if(fields, [&](const Field& f) { return f.key == key; });
    return fields;
}

// Appends at the end even if the key is already present, which yields a duplicate.
std::vector<Field> with(std::vector<Field> fields, std::string key, Mp value) {
    fields.push_back({std::move(key), std::move(value)});
    return fields;
}

// Replaces the value of each field with this key in place, keeping its position; a key not present
// is not added.
std::vector<Field> replaced(std::vector<Field> fields, std::string_view key, Mp value) {
    for (auto& f : fields)
        if (f.key == key) f.value = value;
    return fields;
}

// On failure, records the decoder's message and returns a default envelope, so the caller's later
// checks fail instead of reading from an error result.
L2Envelope decode_ok(const std::string& bytes) {
    auto result = decode_envelope(bytes);
    EXPECT_TRUE(result) << result.error().message;
    if (!result) return {};
    return std::move(result).value();
}

// Every decoded field matches what depth_fields wrote.
TEST(L2Decode, DepthMessageWithEveryField) {
    auto env = decode_ok(map_of(depth_fields()));
    EXPECT_EQ(env.seq, 42u);
    auto* m = std::get_if<DepthMessage>(&env.message);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->symbol, "AAPL");
    EXPECT_EQ(m->position, 3);
    EXPECT_EQ(m->operation, 1);
    EXPECT_EQ(m->side, "bid");
    EXPECT_EQ(m->price, 187.25);
    EXPECT_EQ(m->size, 300);
    EXPECT_EQ(m->exchange, "ARCA");
}

// Each other kind decodes its own fields; the trade map puts type before seq to show type need not
// come second.
TEST(L2Decode, EveryOtherKindDecodesItsFields) {
    auto trade = decode_ok(map_of({{"type", S("trade")},
                                   {"seq", U(1)},
                                   {"symbol", S("X")},
                                   {"time", S("09:30:00.123")},
                                   {"price", F(10.5)},
                                   {"size", I(7)}}));
    auto* t = std::get_if<TradeMessage>(&trade.message);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->time, "09:30:00.123");
    EXPECT_EQ(t->price, 10.5);
    EXPECT_EQ(t->size, 7);
    EXPECT_EQ(t->exchange, "") << "absent exchange reads as empty";

    auto volume = decode_ok(map_of(
        {{"seq", U(2)}, {"type", S("rt_volume")}, {"symbol", S("X")}, {"total_volume", F(1e6)}, {"vwap", F(10.25)}}));
    auto* v = std::get_if<RtVolumeMessage>(&volume.message);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->total_volume, 1e6);
    EXPECT_EQ(v->vwap, 10.25);

    auto info = decode_ok(map_of({{"seq", U(3)},
                                  {"type", S("contract_info")},
                                  {"symbol", S("X")},
                                  {"long_name", S("Example Corp")},
                                  {"industry", S("Technology")},
                                  {"category", S("Software")}}));
    auto* c = std::get_if<ContractInfoMessage>(&info.message);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->long_name, "Example Corp");
    EXPECT_EQ(c->industry, "Technology");
    EXPECT_EQ(c->category, "Software");

    auto status = decode_ok(
        map_of({{"seq", U(4)}, {"type", S("depth_status")}, {"symbol", S("X")}, {"message", S("Depth delayed")}}));
    auto* st = std::get_if<DepthStatusMessage>(&status.message);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->message, "Depth delayed");
}

// type may be a variant index instead of a name. Index 7 is rejected in the error cases below, so
// the indexes run from 0 to 6.
TEST(L2Decode, KindGivenAsIntegerIndex) {
    // Integer 0 is "depth"; 6 is "luld".
    auto depth = decode_ok(map_of(replaced(depth_fields(), "type", U(0))));
    EXPECT_TRUE(std::holds_alternative<DepthMessage>(depth.message));

    auto luld = decode_ok(
        map_of({{"seq", U(1)}, {"type", U(6)}, {"symbol", S("X")}, {"limit_up", F(11.0)}, {"limit_down", F(9.0)}}));
    EXPECT_TRUE(std::holds_alternative<LuldMessage>(luld.message));

    // A non-negative value in a signed encoding is the same index.
    auto signed_index = decode_ok(map_of(replaced(depth_fields(), "type", Mp().raw(std::string("\xd0\x00", 2)))));
    EXPECT_TRUE(std::holds_alternative<DepthMessage>(signed_index.message));
}

// Rotating by two moves seq and type to the end, so the decoder reads every depth field before it
// learns the kind.
TEST(L2Decode, TypeMayStandAnywhereInTheMap) {
    auto fields = depth_fields();
    std::rotate(fields.begin(), fields.begin() + 2, fields.end());  // "seq", "type" last
    EXPECT_EQ(fields.back().key, "type");
    auto env = decode_ok(map_of(fields));
    auto* m = std::get_if<DepthMessage>(&env.message);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(env.seq, 42u);
    EXPECT_EQ(m->exchange, "ARCA");
}

// A depth envelope with extra unknown entries must still decode as depth. They hold nested maps
// and arrays, 10000 levels of one-element arrays, a raw-written value and a boolean; other entries
// repeat an unknown key, use keys of the snapshot kind, or have a non-string key.
TEST(L2Decode, UnknownKeysAreSkippedWhateverTheirValue) {
    Mp nested;
    nested.map(2).str("a").array(3).uint(1).map(1).str("b").nil().bin("zz").str("c").f32(1.5f);
    Mp deep;
    for (int i = 0; i < 10000; ++i) deep.array(1);
    deep.nil();
    auto fields = depth_fields();
    fields = with(fields, "extra", nested);
    fields = with(fields, "deep", deep);
    fields = with(fields, "ext", Mp().raw(std::string("\xd6\x01\x00\x00\x00\x00", 6)));
    fields = with(fields, "flag", Mp().boolean(true));
    fields = with(fields, "extra", U(1));  // an unknown key twice is still unknown
    fields = with(fields, "bids", U(1));   // another kind's field means nothing for depth
    fields = with(fields, "bids", U(2));
    Mp m;
    // The count is one more than the fields, for the integer-keyed entry written after the loop.
    m.map(std::uint32_t(fields.size() + 1));
    for (const auto& f : fields) kv(m, f.key, f.value);
    m.uint(99).str("integer key");  // a key that is not a string is unknown too
    auto env = decode_ok(m.bytes());
    auto* d = std::get_if<DepthMessage>(&env.message);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->price, 187.25);
}

// Names are matched by length and whole-word compares: a name that differs from a known one in
// any single byte, at either end or across a word boundary, is unknown (a key) or not a kind.
TEST(L2Decode, NamesDifferingInOneByteAreNotKnownOnes) {
    // Flips bit 0x20 at positions 0, 3, 4, 7, 8 and the last one, skipping any position beyond the
    // name. For letters this swaps case, and it turns an underscore into a different byte. For
    // example, seq gives Seq and seQ, and symbol gives Symbol, symBol, symbOl and symboL.
    auto near_misses = [](std::string_view name) {
        std::vector<std::string> out;
        for (std::size_t at :
             {std::size_t(0), std::size_t(3), std::size_t(4), std::size_t(7), std::size_t(8), name.size() - 1}) {
            if (at >= name.size()) continue;
            std::string changed(name);
            changed[at] = static_cast<char>(changed[at] ^ 0x20);
            out.push_back(changed);
        }
        return out;
    };
    const std::string_view keys[] = {"seq",       "type",       "symbol",   "position", "operation",    "side",
                                     "price",     "size",       "exchange", "time",     "total_volume", "vwap",
                                     "long_name", "industry",   "category", "bids",     "asks",         "message",
                                     "limit_up",  "limit_down", "indicator"};
    for (const auto key : keys) {
        for (const auto& miss : near_misses(key)) {
            // A nil under a known depth key would be a type error or a duplicate.
            const auto result = decode_envelope(map_of(with(depth_fields(), miss, Mp().nil())));
            EXPECT_TRUE(result) << miss << ": " << (result ? "" : result.error().message);
        }
    }
    const std::string_view kinds[] = {"depth",    "trade",        "rt_volume", "contract_info",
                                      "snapshot", "depth_status", "luld"};
    for (const auto kind : kinds) {
        for (const auto& miss : near_misses(kind)) {
            // Each near miss of a kind name, put in place of depth, must fail as an unknown
            // variant.
            const auto result = decode_envelope(map_of(replaced(depth_fields(), "type", S(miss))));
            ASSERT_FALSE(result) << miss;
            EXPECT_NE(result.error().message.find("unknown variant"), std::string::npos) << miss;
        }
    }
}

// Keys and string values are also accepted as bin, and numeric fields accept integer and float
// encodings other than the ones depth_fields writes.
TEST(L2Decode, AcceptedValueEncodings) {
    // Keys and strings given as bin.
    Mp bin_map;
    // Nine entries, matching the nine fields of depth_fields.
    bin_map.map(9);
    for (const auto& f : depth_fields()) {
        bin_map.bin(f.key);
        if (f.key == "symbol")
            bin_map.bin("MSFT");
        else
            bin_map.raw(f.value.bytes());
    }
    auto env = decode_ok(bin_map.bytes());
    ASSERT_TRUE(std::holds_alternative<DepthMessage>(env.message));
    EXPECT_EQ(std::get<DepthMessage>(env.message).symbol, "MSFT");

    struct Case {
        const char* name;
        Mp price;
        double expected;
    };
    // The uint64 maximum converts to the nearest double, 2^64, which is also the value this
    // literal takes as a double.
    const Case prices[] = {
        {"integer", I(187), 187.0},
        {"negative integer", I(-3), -3.0},
        {"float32", Mp().f32(0.5f), 0.5},
        {"uint64", U(std::numeric_limits<std::uint64_t>::max()), 18446744073709551615.0},
    };
    for (const auto& c : prices) {
        auto e = decode_ok(map_of(replaced(depth_fields(), "price", c.price)));
        ASSERT_TRUE(std::holds_alternative<DepthMessage>(e.message)) << c.name;
        EXPECT_EQ(std::get<DepthMessage>(e.message).price, c.expected) << c.name;
    }

    // Values at the limits of each field's range are accepted: int64 minimum size, int32 maximum
    // position and uint64 maximum seq. Values past such limits fail in the error cases below.
    auto extremes = decode_ok(
        map_of(replaced(replaced(replaced(depth_fields(), "size", I(std::numeric_limits<std::int64_t>::min())),
                                 "position", I(std::numeric_limits<std::int32_t>::max())),
                        "seq", U(std::numeric_limits<std::uint64_t>::max()))));
    EXPECT_EQ(extremes.seq, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(std::get<DepthMessage>(extremes.message).size, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(std::get<DepthMessage>(extremes.message).position, std::numeric_limits<std::int32_t>::max());

    // int 64 encoding of a positive sequence number.
    auto signed_seq =
        decode_ok(map_of(replaced(depth_fields(), "seq", Mp().raw(std::string("\xd3\0\0\0\0\0\0\0\x05", 9)))));
    EXPECT_EQ(signed_seq.seq, 5u);

    // Multi-byte UTF-8 is kept as is.
    auto utf8 =
        decode_ok(map_of(replaced(depth_fields(), "exchange", S("B\xc3\xb6rse \xe2\x82\xac \xf0\x9f\x98\x80"))));
    EXPECT_EQ(std::get<DepthMessage>(utf8.message).exchange, "B\xc3\xb6rse \xe2\x82\xac \xf0\x9f\x98\x80");
}

// An absent indicator, a nil one and a text one all decode, and limit_down written as the integer
// 9 reads as 9.0. Only the text case is checked for the indicator's value.
TEST(L2Decode, LuldIndicatorNilAbsentOrText) {
    const std::vector<Field> base = {
        {"seq", U(1)}, {"type", S("luld")}, {"symbol", S("X")}, {"limit_up", F(11.5)}, {"limit_down", I(9)}};
    for (const auto& fields : {base, with(base, "indicator", Mp().nil()), with(base, "indicator", S("A"))}) {
        auto env = decode_ok(map_of(fields));
        auto* m = std::get_if<LuldMessage>(&env.message);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->limit_up, 11.5);
        EXPECT_EQ(m->limit_down, 9.0);
    }
    auto text = decode_ok(map_of(with(base, "indicator", S("A"))));
    EXPECT_EQ(std::get<LuldMessage>(text.message).indicator, std::optional<std::string>("A"));
}

// Snapshot entries may be maps, which skip unknown keys such as note, or arrays of four or five
// elements in position, side, price, size, exchange order. A missing exchange reads as empty, an
// integer price converts, and a bin exchange is read as text.
TEST(L2Decode, SnapshotEntriesAsMapsAndArrays) {
    Mp bids;
    bids.array(3);
    // A map of six entries: the five known keys plus note.
    bids.map(6).str("position").sint(0).str("side").str("bid").str("price").f64(10.0).str("size").sint(100);
    bids.str("exchange").str("NSDQ").str("note").array(2).nil().nil();
    bids.array(4).sint(1).str("bid").f64(9.99).sint(200);             // no exchange
    // The price is written as unsigned 10 and decodes as 10.0, checked below.
    bids.array(5).sint(2).str("bid").uint(10).sint(300).bin("ARCA");  // integer price, bin text
    Mp asks;
    asks.array(1).map(4).str("position").sint(0).str("side").str("ask").str("price").f64(10.01).str("size").sint(50);
    auto env =
        decode_ok(map_of({{"seq", U(9)}, {"type", S("snapshot")}, {"symbol", S("X")}, {"bids", bids}, {"asks", asks}}));
    auto* m = std::get_if<SnapshotMessage>(&env.message);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->bids.size(), 3u);
    ASSERT_EQ(m->asks.size(), 1u);
    EXPECT_EQ(m->bids[0].exchange, "NSDQ");
    EXPECT_EQ(m->bids[1].exchange, "");
    EXPECT_EQ(m->bids[1].price, 9.99);
    EXPECT_EQ(m->bids[2].price, 10.0);
    EXPECT_EQ(m->bids[2].exchange, "ARCA");
    EXPECT_EQ(m->asks[0].side, "ask");
    EXPECT_EQ(m->asks[0].exchange, "");

    // Empty bids and asks arrays give empty lists.
    auto empty = decode_ok(map_of({{"seq", U(9)},
                                   {"type", S("snapshot")},
                                   {"symbol", S("X")},
                                   {"bids", Mp().array(0)},
                                   {"asks", Mp().array(0)}}));
    EXPECT_TRUE(std::get<SnapshotMessage>(empty.message).bids.empty());
}

// Wraps a single raw entry as the only bid, with no asks, in an otherwise valid snapshot.
std::string snapshot_with_bid(const Mp& entry) {
    return map_of({{"seq", U(1)},
                   {"type", S("snapshot")},
                   {"symbol", S("X")},
                   {"bids", Mp().array(1).raw(entry.bytes())},
                   {"asks", Mp().array(0)}});
}

// Each malformed input must fail with a message containing the given text. Broken bytes give
// invalid MessagePack: truncation, a reserved marker, or a length header claiming more than the
// payload holds. A value of the wrong kind gives invalid type. An out-of-range integer, a negative
// index or text that is not valid UTF-8 gives invalid value. Missing or repeated known fields are
// named, even an optional one like exchange.
TEST(L2Decode, MalformedEnvelopesFailWithTheKindOfError) {
    // The full depth envelope; the truncated case drops its last three bytes.
    const std::string truncated = map_of(depth_fields());
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // Nil is accepted for the LULD indicator but not for exchange, and snapshot array entries of
    // four or five elements pass while three or six fail.
    const Case cases[] = {
        {"empty payload", "", "invalid MessagePack"},
        {"truncated", truncated.substr(0, truncated.size() - 3), "invalid MessagePack"},
        {"reserved marker 0xc1", map_of(with(depth_fields(), "x", Mp().raw("\xc1"))), "invalid MessagePack"},
        {"map 32 claiming more than it holds", std::string("\xdf\xff\xff\xff\xff\xa3seq\x01", 10),
         "invalid MessagePack"},
        {"str 32 longer than the payload", std::string("\x81\xa3seq\xdb\x7f\xff\xff\xff", 9), "invalid MessagePack"},
        {"top level is an array", Mp().array(1).uint(1).bytes(), "invalid type"},
        {"top level is a string", S("depth").bytes(), "invalid type"},
        {"no type", map_of(without(depth_fields(), "type")), "missing field `type`"},
        {"no seq", map_of(without(depth_fields(), "seq")), "missing field `seq`"},
        {"no symbol", map_of(without(depth_fields(), "symbol")), "missing field `symbol`"},
        {"no price", map_of(without(depth_fields(), "price")), "missing field `price`"},
        {"unknown kind", map_of(replaced(depth_fields(), "type", S("quote"))),
         "unknown variant `quote`, expected one of"},
        {"kind index 7", map_of(replaced(depth_fields(), "type", U(7))), "expected variant index 0 <= i < 7"},
        {"kind index -1", map_of(replaced(depth_fields(), "type", I(-1))), "invalid value"},
        {"kind as float", map_of(replaced(depth_fields(), "type", F(0.0))), "invalid type"},
        {"duplicate price", map_of(with(depth_fields(), "price", F(1.0))), "duplicate field `price`"},
        {"duplicate seq", map_of(with(depth_fields(), "seq", U(1))), "duplicate field `seq`"},
        {"duplicate type", map_of(with(depth_fields(), "type", S("depth"))), "duplicate field `type`"},
        {"duplicate optional exchange", map_of(with(depth_fields(), "exchange", S("X"))), "duplicate field `exchange`"},
        {"position above i32", map_of(replaced(depth_fields(), "position", I(2147483648LL))), "invalid value"},
        {"position below i32", map_of(replaced(depth_fields(), "position", I(-2147483649LL))), "invalid value"},
        {"operation above i32", map_of(replaced(depth_fields(), "operation", U(1ull << 40))), "invalid value"},
        {"size above i64", map_of(replaced(depth_fields(), "size", U(1ull << 63))), "invalid value"},
        {"negative seq", map_of(replaced(depth_fields(), "seq", I(-1))), "invalid value"},
        {"seq as float", map_of(replaced(depth_fields(), "seq", F(1.0))), "invalid type"},
        {"price as text", map_of(replaced(depth_fields(), "price", S("1.5"))), "invalid type"},
        {"size as float", map_of(replaced(depth_fields(), "size", F(1.0))), "invalid type"},
        {"side as integer", map_of(replaced(depth_fields(), "side", U(0))), "invalid type"},
        {"exchange nil", map_of(replaced(depth_fields(), "exchange", Mp().nil())), "invalid type"},
        {"symbol not UTF-8", map_of(replaced(depth_fields(), "symbol", S("A\xff"))), "invalid value"},
        {"bin not UTF-8", map_of(replaced(depth_fields(), "exchange", Mp().bin("\xc0\x80"))), "invalid value"},
        {"surrogate in text", map_of(replaced(depth_fields(), "side", S("\xed\xa0\x80"))), "invalid value"},
        {"luld without limit_down",
         map_of({{"seq", U(1)}, {"type", S("luld")}, {"symbol", S("X")}, {"limit_up", F(1.0)}}),
         "missing field `limit_down`"},
        {"luld indicator integer",
         map_of({{"seq", U(1)},
                 {"type", S("luld")},
                 {"symbol", S("X")},
                 {"limit_up", F(1.0)},
                 {"limit_down", F(1.0)},
                 {"indicator", U(1)}}),
         "invalid type"},
        {"snapshot without asks",
         map_of({{"seq", U(1)}, {"type", S("snapshot")}, {"symbol", S("X")}, {"bids", Mp().array(0)}}),
         "missing field `asks`"},
        {"snapshot bids not an array",
         map_of({{"seq", U(1)},
                 {"type", S("snapshot")},
                 {"symbol", S("X")},
                 {"bids", Mp().map(0)},
                 {"asks", Mp().array(0)}}),
         "invalid type"},
        {"snapshot entry of 3 elements", snapshot_with_bid(Mp().array(3).sint(0).str("bid").f64(1.0)),
         "invalid length 3, expected struct SnapshotEntry with 5 elements"},
        {"snapshot entry of 6 elements",
         snapshot_with_bid(Mp().array(6).sint(0).str("bid").f64(1.0).sint(1).str("A").nil()), "invalid length 6"},
        {"snapshot entry as a string", snapshot_with_bid(S("row")), "invalid type"},
        {"snapshot entry map without size",
         snapshot_with_bid(Mp().map(3).str("position").sint(0).str("side").str("bid").str("price").f64(1.0)),
         "missing field `size`"},
        {"snapshot entry map with duplicate side",
         snapshot_with_bid(Mp().map(5)
                               .str("position")
                               .sint(0)
                               .str("side")
                               .str("bid")
                               .str("side")
                               .str("ask")
                               .str("price")
                               .f64(1.0)
                               .str("size")
                               .sint(1)),
         "duplicate field `side`"},
        {"snapshot entry position out of range",
         snapshot_with_bid(Mp().array(4).uint(1ull << 31).str("bid").f64(1.0).sint(1)), "invalid value"},
        {"array 32 of entries claiming billions",
         map_of({{"seq", U(1)},
                 {"type", S("snapshot")},
                 {"symbol", S("X")},
                 {"bids", Mp().raw("\xdd\xff\xff\xff\xff")},
                 {"asks", Mp().array(0)}}),
         "invalid MessagePack"},
    };
    // Only a substring of the message is compared, so a case may give just the start of a longer
    // message.
    for (const auto& c : cases) {
        auto result = decode_envelope(c.bytes);
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().message.find(c.error), std::string::npos)
            << c.name << ": got \"" << result.error().message << "\"";
    }
}

// Every strict prefix of a valid snapshot, from zero bytes up to one byte short of the whole, must
// be rejected rather than read past its end. The bids hold a five-element and a four-element
// entry, so cuts fall inside both entry forms.
TEST(L2Decode, EveryPrefixOfAValidEnvelopeFailsCleanly) {
    Mp bids;
    bids.array(2).array(5).sint(0).str("bid").f64(10.0).sint(100).str("A").array(4).sint(1).str("bid").f64(9.0).sint(5);
    const std::string full =
        map_of({{"seq", U(1)}, {"type", S("snapshot")}, {"symbol", S("X")}, {"bids", bids}, {"asks", Mp().array(0)}});
    // The full envelope must decode, so each failure below comes from cutting it short.
    ASSERT_TRUE(decode_envelope(full));
    for (std::size_t n = 0; n < full.size(); ++n) {
        // A copy of exactly n bytes, so that ASan sees any read beyond the prefix.
        std::vector<std::uint8_t> prefix(full.begin(), full.begin() + std::ptrdiff_t(n));
        // The pointer-and-length overload gets exactly the copied bytes.
        EXPECT_FALSE(decode_envelope(prefix.data(), prefix.size())) << "prefix of " << n << " bytes";
    }
}

}  // namespace
