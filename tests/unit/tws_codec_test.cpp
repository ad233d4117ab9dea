// Wire format of the TWS API client: framing, field reading, request layouts per server version,
// answer decoding, and malformed input.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <tws/codec.hpp>
#include <tws/protocol.hpp>

namespace {

using namespace tarnwick::tws;

// Builds a body as the wire carries it, with each field followed by one NUL. For example, {"12",
// "1", "7"} becomes "12", NUL, "1", NUL, "7", NUL: seven bytes, the length the framing test
// expects in its header.
std::string payload_of(const std::vector<std::string>& fields) {
    std::string p;
    for (const auto& f : fields) {
        p += f;
        p += '\0';
    }
    return p;
}

// Unframes an encoded request and reads every field back as text. The consumed count must equal
// the input size, so an encoder that wrote stray bytes after its frame fails here.
std::vector<std::string> fields_of_frame(const std::string& framed) {
    auto split = split_frame(framed, max_frame_length);
    EXPECT_TRUE(split.has_value());
    EXPECT_TRUE(split->payload.has_value());
    EXPECT_EQ(split->consumed, framed.size());
    std::vector<std::string> out;
    FieldReader r(*split->payload);
    while (!r.at_end()) out.emplace_back(r.text());
    EXPECT_TRUE(r.ok()) << r.error();
    return out;
}

using Fields = std::vector<std::string>;

// ---- framing ----------------------------------------------------------------------------------

TEST(TwsFraming, FrameLengthAcceptsOnlySaneLengths) {
    // Each row gives four big-endian header bytes, the cap passed in, whether a length is
    // returned, and which length. For example, {0, 0, 1, 0} is 256.
    struct Case {
        std::uint8_t header[4];
        std::size_t max;
        bool ok;
        std::size_t length;
    } cases[] = {
        {{0, 0, 0, 1}, 100, true, 1},
        {{0, 0, 1, 0}, 256, true, 256},
        {{0, 0, 1, 1}, 256, false, 0},                           // one past the cap
        {{0, 0, 0, 0}, 100, false, 0},                           // empty frame
        {{0xff, 0xff, 0xff, 0xff}, max_frame_length, false, 0},  // 4 GiB, refused before any allocation
        {{0x01, 0x00, 0x00, 0x00}, max_frame_length, true, 16 * 1024 * 1024},
        {{0x01, 0x00, 0x00, 0x01}, max_frame_length, false, 0},
    };
    for (const auto& c : cases) {
        // The rows show zero is refused and the cap is inclusive: 256 passes under a cap of 256
        // and 257 does not. {0x01, 0, 0, 0} is 16 MiB and passes under max_frame_length, while one
        // more byte is refused.
        auto length = frame_length(c.header, c.max);
        EXPECT_EQ(length.has_value(), c.ok) << int(c.header[0]) << " " << int(c.header[3]);
        if (length && c.ok) {
            EXPECT_EQ(*length, c.length);
        }
    }
}

TEST(TwsFraming, FrameIsBigEndianLengthThenPayloadAndSplitsBack) {
    const std::string payload = payload_of({"12", "1", "7"});
    // The payload here is 7 bytes, so the header must be 00 00 00 07 and the frame 11 bytes.
    const auto framed = frame(payload);
    ASSERT_EQ(framed.size(), 4 + payload.size());
    EXPECT_EQ(framed.substr(0, 4), std::string("\0\0\0\x07", 4));

    // Byte by byte: nothing until the frame is complete, then exactly the payload.
    for (std::size_t n = 0; n < framed.size(); ++n) {
        // Every proper prefix, including the empty one and a bare header, gives a success with no
        // payload, meaning more bytes are needed. This differs from the empty optional returned
        // for a bad header.
        auto split = split_frame(std::string_view(framed).substr(0, n), max_frame_length);
        ASSERT_TRUE(split.has_value());
        EXPECT_FALSE(split->payload.has_value()) << n;
    }
    // With two frames back to back, split_frame takes only the first and reports consumed as 4 + 7
    // = 11, so the caller slices there to reach the second.
    auto two = framed + frame(payload_of({"9", "1", "5"}));
    auto first = split_frame(two, max_frame_length);
    ASSERT_TRUE(first && first->payload);
    EXPECT_EQ(*first->payload, payload);
    auto second = split_frame(std::string_view(two).substr(first->consumed), max_frame_length);
    ASSERT_TRUE(second && second->payload);
    EXPECT_EQ(*second->payload, payload_of({"9", "1", "5"}));

    // The header alone decides: 0x7fffffff is above the cap, so the split fails even though no
    // payload bytes follow.
    auto huge = split_frame(std::string("\x7f\xff\xff\xff", 4), max_frame_length);
    EXPECT_FALSE(huge.has_value());
}

// FieldReader keeps the first error it meets. Later reads return defaults without replacing that
// message.
TEST(TwsFraming, FieldReaderReportsTheFirstProblemAndStops) {
    {
        // The bytes are "12", NUL, then "abc" with no closing NUL. The integer reads cleanly and
        // only the unterminated text fails.
        FieldReader r(std::string_view("12\0abc", 6));  // last field lacks its NUL
        EXPECT_EQ(r.integer(), 12);
        r.text();
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "unterminated field");
    }
    {
        FieldReader r(std::string_view("x1\0", 3));
        EXPECT_EQ(r.integer(), 0);
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error().find("bad integer"), std::string::npos);
        // The text read after the failure neither clears the error nor overwrites it.
        r.text();  // later reads keep the first error
        EXPECT_NE(r.error().find("bad integer"), std::string::npos);
    }
    {
        // Empty fields read as zero through integer() and number() without an error. Reading once
        // more past the last NUL is a "missing field" error.
        FieldReader r(std::string_view("\0\0", 2));  // empty numeric fields read as 0
        EXPECT_EQ(r.integer(), 0);
        EXPECT_EQ(r.number(), 0.0);
        EXPECT_TRUE(r.ok());
        r.text();
        EXPECT_EQ(r.error(), "missing field");
    }
    {
        // Eleven digits are beyond the range of a 32-bit int, so int32() flags an error.
        FieldReader r(std::string_view("99999999999\0", 12));
        r.int32();
        EXPECT_FALSE(r.ok());
    }
    {
        // decimal() never fails: empty and non-numeric text give NaN, overflow gives plus or minus
        // infinity, underflow gives 0, and a 39-digit integer becomes a double above 1e38. ok()
        // stays true through all of them.
        const std::string p =
            payload_of({"150.7", "", "abc", "1e999", "-1e999", "1e-999", "170141183460469231731687303715884105727"});
        FieldReader r(p);
        EXPECT_EQ(r.decimal(), 150.7);
        EXPECT_TRUE(std::isnan(r.decimal()));
        EXPECT_TRUE(std::isnan(r.decimal()));
        EXPECT_EQ(r.decimal(), INFINITY);
        EXPECT_EQ(r.decimal(), -INFINITY);
        EXPECT_EQ(r.decimal(), 0.0);
        EXPECT_GT(r.decimal(), 1e38);
        EXPECT_TRUE(r.ok());
    }
}

// ---- handshake --------------------------------------------------------------------------------

TEST(TwsHandshake, HelloCarriesTheVersionRangeAndServerHelloIsChecked) {
    // The hello is "API" and a NUL, then a 4-byte big-endian length of 9, then the 9 characters
    // "v100..176": 17 bytes in all.
    const auto hello = encode_hello(100, 176);
    EXPECT_EQ(hello, std::string("API\0\0\0\0\x09v100..176", 4 + 4 + 9));

    // The server hello fields are the server version, then the connection time kept as text.
    auto ok = decode_server_hello(payload_of({"176", "20261216 09:30:00 EST"}));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->server_version, 176);
    EXPECT_EQ(ok->connection_time, "20261216 09:30:00 EST");

    // Each of these is refused: 99 and 177, one either side of the range this hello offered; a
    // non-numeric version; a missing time field; and a payload with no NUL at all.
    for (const auto& bad : {payload_of({"99", "t"}), payload_of({"177", "t"}), payload_of({"abc", "t"}),
                            payload_of({"176"}), std::string("176")}) {
        EXPECT_FALSE(decode_server_hello(bad).has_value());
    }
}

TEST(TwsHandshake, StartApiCarriesTheClientIdAndCapabilitiesField) {
    // Start-API is message 71, version 2, then the client id. At server 176 an empty capabilities
    // field follows; at 71 it is left out. A negative client id passes through unchanged.
    EXPECT_EQ(fields_of_frame(encode_start_api(176, 1100)), (Fields{"71", "2", "1100", ""}));
    EXPECT_EQ(fields_of_frame(encode_start_api(71, -5)), (Fields{"71", "2", "-5"}));
}

// ---- requests ---------------------------------------------------------------------------------

TEST(TwsRequests, MarketDepthLayoutFollowsTheServerVersion) {
    const auto c = stock_contract("ABAT");
    struct Case {
        int sv;
        Fields expected;
    } cases[] = {
        {176, {"10", "5", "3", "0", "ABAT", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "10", "1", ""}},
        {149, {"10", "5", "3", "0", "ABAT", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "10", "1", ""}},
        {148, {"10", "5", "3", "0", "ABAT", "STK", "", "0", "", "", "SMART", "USD", "", "", "10", "1", ""}},
        {146, {"10", "5", "3", "0", "ABAT", "STK", "", "0", "", "", "SMART", "USD", "", "", "10", "1", ""}},
    };
    // Version 149 adds an empty field between SMART and USD, so rows from 149 up are one field
    // longer than those from 146 to 148.
    for (const auto& tc : cases) {
        auto framed = encode_req_mkt_depth(tc.sv, 3, c, 10, true);
        ASSERT_TRUE(framed.has_value()) << tc.sv;
        EXPECT_EQ(fields_of_frame(*framed), tc.expected) << "server version " << tc.sv;
    }
    // Version 145 is refused because smart depth was asked for; the encoder returns an empty
    // optional, not a shorter layout.
    EXPECT_FALSE(encode_req_mkt_depth(145, 3, c, 10, true).has_value()) << "SMART depth needs 146";
    // The cancel carries the smart-depth flag as a fourth field at 176 but not at 140.
    EXPECT_EQ(fields_of_frame(encode_cancel_mkt_depth(176, 3, true)), (Fields{"11", "1", "3", "1"}));
    EXPECT_EQ(fields_of_frame(encode_cancel_mkt_depth(140, 3, false)), (Fields{"11", "1", "3"}));
}

TEST(TwsRequests, TickByTickMarketDataAndContractDetailsLayouts) {
    const auto c = stock_contract("MSFT");
    // Tick-by-tick is message 97 with the request id, the contract fields, the tick type
    // "AllLast", then 0 for the tick count and 0 for the false flag.
    auto tbt = encode_req_tick_by_tick(176, 4, c, "AllLast", 0, false);
    ASSERT_TRUE(tbt.has_value());
    EXPECT_EQ(fields_of_frame(*tbt), (Fields{"97", "4", "0", "MSFT", "STK", "", "0", "", "", "SMART", "", "USD", "", "",
                                             "AllLast", "0", "0"}));
    auto tbt_old = encode_req_tick_by_tick(138, 4, c, "AllLast", 0, false);
    ASSERT_TRUE(tbt_old.has_value());
    // At 138 the request is two fields shorter, 15 rather than 17. Below that, at 136, it is
    // refused outright.
    EXPECT_EQ(fields_of_frame(*tbt_old).size(), 15u);
    EXPECT_FALSE(encode_req_tick_by_tick(136, 4, c, "AllLast", 0, false).has_value());
    EXPECT_EQ(fields_of_frame(encode_cancel_tick_by_tick(4)), (Fields{"98", "4"}));

    // Market data is message 1, version 11, with generic tick list "233". The two false flags are
    // written as "0" and "0", and an empty last field follows.
    auto md = encode_req_mkt_data(176, 5, c, "233", false, false);
    ASSERT_TRUE(md.has_value());
    EXPECT_EQ(fields_of_frame(*md), (Fields{"1",     "11", "5",   "0", "MSFT", "STK", "",    "0", "",  "",
                                            "SMART", "",   "USD", "",  "",     "0",   "233", "0", "0", ""}));
    auto md_old = encode_req_mkt_data(113, 5, c, "233", false, false);
    ASSERT_TRUE(md_old.has_value());
    // At 113 only the field count is pinned: 19, one fewer than at 176.
    EXPECT_EQ(fields_of_frame(*md_old).size(), 19u);
    EXPECT_EQ(fields_of_frame(encode_cancel_mkt_data(5)), (Fields{"2", "2", "5"}));

    EXPECT_EQ(
        fields_of_frame(encode_req_contract_data(176, 6, c)),
        (Fields{"9", "8", "6", "0", "MSFT", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "", ""}));
    // Contract data at 175 is one field shorter than at 176, 18 rather than 19.
    EXPECT_EQ(fields_of_frame(encode_req_contract_data(175, 6, c)).size(), 18u);
}

// ---- answers ----------------------------------------------------------------------------------

TEST(TwsDecode, DepthRowsWithAndWithoutMarketMaker) {
    // A depth row is message 12, version 1, then request id 7, position 3, operation 1, side 0,
    // price and size. The size keeps its fraction, 150.7.
    auto plain = decode_message(176, payload_of({"12", "1", "7", "3", "1", "0", "10.25", "150.7"}));
    ASSERT_EQ(plain.req_id, 7);
    auto* row = std::get_if<DepthRow>(&plain.body);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->position, 3);
    EXPECT_EQ(row->operation, 1);
    EXPECT_EQ(row->side, 0);
    EXPECT_EQ(row->price, 10.25);
    EXPECT_EQ(row->size, 150.7);
    EXPECT_FALSE(row->market_maker.has_value());

    // Message 13 carries a market maker. A trailing smart-depth flag is read from 146 up; at 145
    // the field is absent and smart_depth is false.
    struct Case {
        int sv;
        Fields fields;
        bool smart;
    } cases[] = {
        {176, {"13", "1", "8", "0", "ARCA", "0", "1", "10.5", "200", "1"}, true},
        {146, {"13", "1", "8", "0", "ARCA", "0", "1", "10.5", "200", "0"}, false},
        {145, {"13", "1", "8", "0", "ARCA", "0", "1", "10.5", "200"}, false},
    };
    for (const auto& tc : cases) {
        auto m = decode_message(tc.sv, payload_of(tc.fields));
        ASSERT_EQ(m.req_id, 8);
        auto* l2 = std::get_if<DepthRow>(&m.body);
        ASSERT_NE(l2, nullptr) << tc.sv;
        EXPECT_EQ(l2->market_maker, "ARCA");
        EXPECT_EQ(l2->side, 1);
        EXPECT_EQ(l2->size, 200.0);
        EXPECT_EQ(l2->smart_depth, tc.smart);
    }
}

TEST(TwsDecode, TicksTradesErrorsAndEndMarkers) {
    // Tick size is message 2, version 6, request 9, tick type 8, then the size, which is decoded
    // as a double.
    auto size = decode_message(176, payload_of({"2", "6", "9", "8", "12345"}));
    EXPECT_EQ(size.req_id, 9);
    ASSERT_TRUE(std::holds_alternative<TickSize>(size.body));
    EXPECT_EQ(std::get<TickSize>(size.body).tick_type, 8);
    EXPECT_EQ(std::get<TickSize>(size.body).size, 12345.0);

    auto text = decode_message(176, payload_of({"46", "6", "9", "48", "10.5;100;1700000000000;5000;10.42;true"}));
    ASSERT_TRUE(std::holds_alternative<TickString>(text.body));
    // The semicolon-separated value is kept verbatim; the decoder does not split it.
    EXPECT_EQ(std::get<TickString>(text.body).value, "10.5;100;1700000000000;5000;10.42;true");

    // Message 99 for request 4 with tick type 2 carries time, price, size, an attribute mask, the
    // exchange and a conditions text. A mask of 2 sets unreported and leaves past_limit clear.
    auto trade = decode_message(176, payload_of({"99", "4", "2", "1765891509", "10.5", "300", "2", "NASDAQ", "@ T"}));
    EXPECT_EQ(trade.req_id, 4);
    auto* t = std::get_if<TickByTickLast>(&trade.body);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->time, 1765891509);
    EXPECT_EQ(t->price, 10.5);
    EXPECT_EQ(t->size, 300.0);
    EXPECT_EQ(t->exchange, "NASDAQ");
    EXPECT_TRUE(t->unreported);
    EXPECT_FALSE(t->past_limit);
    auto midpoint = decode_message(176, payload_of({"99", "4", "4", "1765891509", "10.5"}));
    // Tick type 4 with only a price gives Unhandled, not Malformed.
    EXPECT_TRUE(std::holds_alternative<Unhandled>(midpoint.body));

    struct ErrorCase {
        int sv;
        Fields fields;
    } errors[] = {
        {176, {"4", "2", "5", "200", "No security definition has been found for the request", ""}},
        {165, {"4", "2", "5", "200", "No security definition has been found for the request"}},
    };
    for (const auto& tc : errors) {
        auto e = decode_message(tc.sv, payload_of(tc.fields));
        EXPECT_EQ(e.req_id, 5);
        auto* err = std::get_if<ErrorMessage>(&e.body);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->code, 200);
        EXPECT_EQ(err->text, "No security definition has been found for the request");
    }
    auto escaped = decode_message(176, payload_of({"4", "2", "-1", "2104", "caf\\u00e9 \\ud83d\\ude00", ""}));
    EXPECT_EQ(std::get<ErrorMessage>(escaped.body).text, "caf\xc3\xa9 \xf0\x9f\x98\x80");

    // Contract-data end (message 52) carries its request id. Message 9 puts its number in
    // order_id, and message 15 is left Unhandled.
    auto end = decode_message(176, payload_of({"52", "1", "6"}));
    EXPECT_EQ(end.req_id, 6);
    EXPECT_TRUE(std::holds_alternative<ContractDataEnd>(end.body));
    auto next_id = decode_message(176, payload_of({"9", "1", "42"}));
    EXPECT_EQ(std::get<NextValidId>(next_id.body).order_id, 42);
    EXPECT_TRUE(std::holds_alternative<Unhandled>(decode_message(176, payload_of({"15", "1", "DU1"})).body));
}

TEST(TwsDecode, ContractDataLayoutsAcrossServerVersions) {
    // Head up to the price magnifier; the size multiplier exists only for 110 <= version < 164 and
    // the message version only below 164.
    auto build = [](int sv) {
        Fields f{"10"};
        if (sv < 164) f.push_back("8");
        f.insert(f.end(), {"6", "ABAT", "STK", "", "0", "", "SMART", "USD", "ABAT", "NMS", "NMS", "123", "0.01"});
        if (sv >= 110 && sv < 164) f.push_back("1");
        f.insert(f.end(), {"", "LMT,MKT", "SMART,NASDAQ", "1", "0", "American Battery Technology Co", "NASDAQ", "",
                           "Industrial", "Environmental Control", "Sub", "US/Eastern"});
        return f;
    };
    // The versions sit at each layout boundary: 100 has neither optional field, 110 gains the
    // multiplier, 163 is the last with a message version, and 164 is the first without either.
    for (int sv : {100, 110, 151, 163, 164, 176}) {
        auto m = decode_message(sv, payload_of(build(sv)));
        EXPECT_EQ(m.req_id, 6) << sv;
        auto* d = std::get_if<ContractDetails>(&m.body);
        ASSERT_NE(d, nullptr) << sv;
        EXPECT_EQ(d->symbol, "ABAT");
        EXPECT_EQ(d->con_id, 123);
        EXPECT_EQ(d->long_name, "American Battery Technology Co") << sv;
        EXPECT_EQ(d->primary_exchange, "NASDAQ");
        EXPECT_EQ(d->industry, "Industrial") << sv;
        EXPECT_EQ(d->category, "Environmental Control") << sv;
    }
}

// Once the request id has been read, a Malformed body keeps it. A failure at the id or the message
// id leaves req_id empty, and the reason always contains "malformed TWS message".
TEST(TwsDecode, MalformedMessagesKeepTheirRequestIdWhenItWasRead) {
    struct Case {
        std::string payload;
        std::optional<std::int32_t> req_id;
    } cases[] = {
        {payload_of({"12", "1", "7", "x", "1", "0", "10", "1"}), 7},   // bad position
        {payload_of({"12", "1", "7", "0", "1", "0", "abc", "1"}), 7},  // bad price
        {payload_of({"12", "1", "7", "0", "1"}), 7},                   // truncated
        {payload_of({"99", "4", "2"}), 4},                             // no time
        {payload_of({"12", "1", "nope"}), std::nullopt},               // bad id
        {payload_of({"zz"}), std::nullopt},                            // bad message id
        {std::string("12\0"
                     "1\0"
                     "7\0"
                     "0",
                     9),
         7},                                   // unterminated last field
        {payload_of({"10", "6", "ABAT"}), 6},  // contract data cut short
    };
    for (const auto& tc : cases) {
        auto m = decode_message(176, tc.payload);
        // The payload size labels a failure because the payloads hold NULs and would print poorly.
        EXPECT_TRUE(std::holds_alternative<Malformed>(m.body)) << tc.payload.size();
        EXPECT_EQ(m.req_id, tc.req_id);
        EXPECT_NE(std::get<Malformed>(m.body).reason.find("malformed TWS message"), std::string::npos);
    }
    // A depth row with a size that is not a number is still a row (the adapter turns it into 0).
    auto odd = decode_message(176, payload_of({"12", "1", "7", "0", "0", "1", "10", "lots"}));
    ASSERT_TRUE(std::holds_alternative<DepthRow>(odd.body));
    // The bad size reaches the row as NaN through decimal(); it does not make the message
    // Malformed.
    EXPECT_TRUE(std::isnan(std::get<DepthRow>(odd.body).size));
}

TEST(TwsDecode, RandomBytesNeverCrashTheDecoder) {
    // The fixed seed makes every run feed the same 20000 inputs, so a crash reproduces.
    std::mt19937 rng(12345);
    // The alphabet holds NUL, digits, sign, dot, exponent, a backslash and u, so random payloads
    // often look like fields, numbers or unicode escapes.
    const char alphabet[] = {'\0', '1', '2', '4', '9', '-', '.', 'e', 'a', '\\', 'u', '0', ';'};
    for (int round = 0; round < 20000; ++round) {
        std::string payload(rng() % 64, '\0');
        for (auto& ch : payload) ch = alphabet[rng() % sizeof alphabet];
        // Every third round the first byte is forced to '1' or '2', leading the payload into the
        // message-id parsing path more often.
        if (round % 3 == 0 && !payload.empty()) payload[0] = "12\0"[rng() % 2];
        // Each payload goes through four server versions that straddle the depth and contract-data
        // layout boundaries. split_frame gets a cap of 64, the largest payload size here.
        for (int sv : {100, 146, 163, 176}) (void)decode_message(sv, payload);
        (void)decode_server_hello(payload);
        (void)split_frame(payload, 64);
    }
    // Passing means no crash and no exception escaped; no decoded value is checked.
    SUCCEED();
}

TEST(TwsDecode, UnicodeUnescapingLeavesOtherTextAlone) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},          {"\\u0041BC", "ABC"},           {"\\u00e9", "\xc3\xa9"},
        {"\\u20ac", "\xe2\x82\xac"}, {"\\ud83d", "\xef\xbf\xbd"},  // lone surrogate
        {"\\u12", "\\u12"},                                        // too short
        {"\\uzzzz", "\\uzzzz"},      {"back\\slash", "back\\slash"},
    };
    for (const auto& tc : cases) EXPECT_EQ(unescape_unicode(tc.in), tc.out) << tc.in;
}

}  // namespace
