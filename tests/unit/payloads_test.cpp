/*
 * Checks how the GUI's event payloads become JSON: the Json conversion of each payload type, the
 * depth payload's direct text writer depth_payload_json_text, and the emit helpers of AppHandle.
 * Expected text is compared byte for byte. That pins down key order, the digits of each number,
 * and null for absent or non-finite values. The direct writer is checked against a dump of the
 * Json tree, first on hand-picked awkward values and then on seeded random payloads, because both
 * paths must produce identical text. The last tests drive emit_json_text and the quiet emit
 * helpers through a recording handle and through a handle whose emit serialises strictly, so
 * broken text or unserialisable payloads surface as false or are dropped without an exception.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <support/recording_app_handle.hpp>

#include "app/app_handle.hpp"
#include "connection/payloads.hpp"

namespace {

using tarnwick::AggregatedLevel;
using namespace tarnwick_gui;

// Quiet NaN and positive infinity, put into payload fields to check that non-finite doubles are
// written as null and never as numbers.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One payload that exercises every kind of value the expected text covers: a two-level bid book
// with no asks, set and unset optionals, and two non-finite plain fields (cum5 is NaN and vwap is
// infinite).
DepthUpdatePayload small_book() {
    DepthUpdatePayload p;
    // Each level holds a price, a total size and per-exchange sizes. The second exchange entry has
    // an empty name, which must still be written as an empty string rather than dropped.
    p.bids = {
        AggregatedLevel{10.05, 700, {{"NSDQ", 500}, {"", 200}}},
        AggregatedLevel{10.0, 100, {{"ARCA", 100}}},
    };
    p.spread = std::nullopt;
    p.best_bid = 10.05;
    p.best_ask = std::nullopt;
    p.update_count = 3;
    p.pressure = 1.0;
    p.pressure_z = std::nullopt;
    p.cum100 = 0.5;
    p.cum20 = -0.25;
    // cum5 and vwap are not optional, yet the expected text has null for both because their values
    // are non-finite.
    p.cum5 = nan;
    p.upticks = 2;
    p.downticks = 1;
    p.total_volume = 12345.0;
    p.vwap = inf;
    return p;
}

// Integral doubles keep their fraction (10.0, 1.0, 12345.0) so they stay recognisable as floats,
// while the integer fields (update_count, total_size, upticks) have no decimal point.
TEST(DepthPayloadJson, SmallBookIsWrittenByteExactWithKeysInOrderAndNullForAbsentOrNonFinite) {
    const std::string expected =
        R"({"bids":[{"price":10.05,"total_size":700,"exchanges":[["NSDQ",500],["",200]]},)"
        R"({"price":10.0,"total_size":100,"exchanges":[["ARCA",100]]}],"asks":[],)"
        R"("spread":null,"best_bid":10.05,"best_ask":null,"update_count":3,"pressure":1.0,)"
        R"("pressure_z":null,"cum100":0.5,"cum20":-0.25,"cum5":null,"upticks":2,"downticks":1,)"
        R"("total_volume":12345.0,"vwap":null})";
    // Both writers must give the same string: the Json tree once dumped, and the direct text
    // writer that never builds a tree.
    EXPECT_EQ(Json(small_book()).dump(), expected);
    EXPECT_EQ(depth_payload_json_text(small_book()), expected);
}

// Inspects the Json value itself and not only its dump. Each non-finite double is expected to be
// stored as null, whether it sits in an optional, in a plain field or in a level price.
TEST(DepthPayloadJson, NonFiniteFloatsAreNullInTheValueItselfNotOnlyInTheText) {
    // The shell may hand the value on without dumping it; a NaN kept as a number would compare
    // unequal to itself and reach the page as whatever the next writer makes of it.
    DepthUpdatePayload p;
    p.bids = {AggregatedLevel{nan, 1, {{"X", 1}}}};
    // An ask level with no exchanges must still carry an empty array, which is checked below.
    p.asks = {AggregatedLevel{-inf, 1, {}}};
    p.spread = nan;
    p.best_bid = inf;
    p.best_ask = -inf;
    p.pressure = nan;
    p.pressure_z = inf;
    p.cum100 = inf;
    p.cum20 = -inf;
    p.total_volume = nan;
    const Json json(p);
    for (const char* key :
         {"spread", "best_bid", "best_ask", "pressure", "pressure_z", "cum100", "cum20", "total_volume"}) {
        EXPECT_TRUE(json[key].is_null()) << key;
    }
    EXPECT_TRUE(json["bids"][0]["price"].is_null());
    EXPECT_TRUE(json["asks"][0]["price"].is_null());
    EXPECT_EQ(json["asks"][0]["exchanges"].dump(), "[]");
    // vwap is left at its default in this payload, so it is finite and dumps as 0.0, unlike the
    // infinite vwap in small_book, which becomes null.
    EXPECT_EQ(json["vwap"].dump(), "0.0");

    // What the library would do on its own with a non-finite number: also null in the text.
    EXPECT_EQ(Json(nan).dump(), "null");
    EXPECT_EQ(Json(-inf).dump(), "null");
}

// A crossed book gives a negative spread: 10.0 - 10.05 is about -0.05, and the payload passes it
// through unchanged. The counters are set to their type maxima to check that update_count keeps
// all 64 unsigned bits and upticks all 32.
TEST(DepthPayloadJson, CrossedBookSpreadIsNegativeAndCountersKeepTheirFullWidth) {
    DepthUpdatePayload p;
    p.best_bid = 10.05;
    p.best_ask = 10.0;
    p.spread = *p.best_ask - *p.best_bid;
    p.update_count = std::numeric_limits<std::uint64_t>::max();
    p.upticks = std::numeric_limits<std::uint32_t>::max();
    const Json json(p);
    EXPECT_NEAR(json["spread"].get<double>(), -0.05, 1e-9);
    EXPECT_EQ(json["update_count"].dump(), "18446744073709551615");
    EXPECT_EQ(json["upticks"].dump(), "4294967295");
    // The maximum must be held as an unsigned integer; a signed or floating representation could
    // not dump the exact digits checked above.
    EXPECT_TRUE(json["update_count"].is_number_unsigned());
}

// Quotes, backslashes and the newline in an exchange name are escaped by JSON's rules, the angle
// brackets and the multi-byte UTF-8 name stay as text, and negative total and exchange sizes stay
// negative.
TEST(AggregatedLevelJson, ExchangeNamesAreEscapedAsTextAndSizesStaySigned) {
    const AggregatedLevel level{99.5, -3, {{"A\"B\\<b>\n", 7}, {"\xc3\xa9", -10}}};
    EXPECT_EQ(level_json(level).dump(), R"({"price":99.5,"total_size":-3,"exchanges":[["A\"B\\<b>\n",7],["é",-10]]})");
}

// One table row: a label for failure messages, the payload already converted to Json, and the
// exact text its dump must produce.
struct SmallPayloadCase {
    const char* name;
    Json json;
    const char* expected;
};

// Each small event payload dumps with its keys in a fixed order. An unset optional, or an optional
// string set to {}, gives null, while an empty plain string such as category or exchange stays "".
// LuldUpdatePayload writes indicator as null when it is not given.
TEST(EventPayloadJson, EveryPayloadHasItsKeysInOrder) {
    const std::vector<SmallPayloadCase> cases = {
        {"connection status, connected",
         Json(ConnectionStatusPayload{.connected = true, .symbol = "ABAT", .ibkr_rows = 10, .protocol = "quic"}),
         R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"quic"})"},
        {"connection status, never connected",
         Json(ConnectionStatusPayload{.connected = false, .symbol = std::nullopt, .ibkr_rows = -1, .protocol = {}}),
         R"({"connected":false,"symbol":null,"ibkr_rows":-1,"protocol":null})"},
        {"luld connection status", Json(LuldConnectionStatusPayload{.connected = true}), R"({"connected":true})"},
        {"company info", Json(CompanyInfoPayload{.long_name = "Abat Corp", .industry = "Energy", .category = ""}),
         R"({"long_name":"Abat Corp","industry":"Energy","category":""})"},
        {"trade with an empty exchange",
         Json(TradeUpdatePayload{.time = "09:30:00.123", .price = 10.5, .size = 100, .exchange = ""}),
         R"({"time":"09:30:00.123","price":10.5,"size":100,"exchange":""})"},
        {"trade with a NaN price", Json(TradeUpdatePayload{.time = "t", .price = nan, .size = 1, .exchange = "Q"}),
         R"({"time":"t","price":null,"size":1,"exchange":"Q"})"},
        {"luld band", Json(LuldUpdatePayload{.symbol = "ABAT", .limit_up = 11.0, .limit_down = 9.25}),
         R"({"symbol":"ABAT","limit_up":11.0,"limit_down":9.25,"indicator":null})"},
        {"luld band with a non-finite limit",
         Json(LuldUpdatePayload{.symbol = "X", .limit_up = inf, .limit_down = nan}),
         R"({"symbol":"X","limit_up":null,"limit_down":null,"indicator":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.expected) << c.name;
}

// The direct writer must give exactly the text of the JSON tree, whatever the numbers and names.
std::string lenient_dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The bids carry every awkward price: signed zero, tiny and huge exponents, subnormals, rounding
// artefacts and non-finite values. The asks carry every awkward exchange name: control characters,
// an embedded NUL, valid multi-byte UTF-8, invalid or cut-off byte sequences, and markup. One
// payload thus compares the direct writer with the tree dump on all of them at once.
TEST(DepthPayloadText, MatchesTheJsonTreeForAwkwardNumbersAndNames) {
    const double awkward[] = {0.0,
                              -0.0,
                              1e-5,
                              1e-7,
                              123456789012345680.0,
                              1e21,
                              0.1 + 0.2,
                              10.05 - 10.0,
                              std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::max(),
                              -std::numeric_limits<double>::max(),
                              nan,
                              inf,
                              -inf,
                              100.01,
                              5e-324};
    // std::string with an explicit length of 5 keeps the embedded NUL and the byte after it, which
    // a plain literal would cut off.
    const std::string names[] = {
        "",         "NSDQ",        "A\"B",         "back\\slash",      "tab\there", std::string("nul\0x", 5),
        "\x1f\x7f", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "bad\xff",   "cut\xe2\x82",
        "\xc3(",    "</script>"};
    DepthUpdatePayload p;
    for (double price : awkward) p.bids.push_back(AggregatedLevel{price, -7, {}});
    for (const auto& name : names) {
        // Each name appears twice in one level, with sizes 1 and -2, and the level's total is the
        // int64 minimum, so the most negative size is written as well.
        p.asks.push_back(AggregatedLevel{1.5, std::numeric_limits<std::int64_t>::min(), {{name, 1}, {name, -2}}});
    }
    p.spread = -0.0;
    p.best_bid = 1e300;
    p.pressure = 5e-324;
    p.update_count = std::numeric_limits<std::uint64_t>::max();
    p.downticks = std::numeric_limits<std::uint32_t>::max();
    // lenient_dump replaces invalid UTF-8 instead of throwing, so the direct writer must make
    // exactly the same replacement for the bad names to match. accept then confirms that the text
    // is valid JSON.
    EXPECT_EQ(depth_payload_json_text(p), lenient_dump(Json(p)));
    EXPECT_TRUE(Json::accept(depth_payload_json_text(p)));
}

// The direct writer's digits are the JSON library's (Grisu2), which are not always the shortest
// round-trip text that std::to_chars gives: the last two cases differ from it. The page parses
// both to the same double, but every payload writer must agree byte for byte.
TEST(DepthPayloadText, NumbersAreWrittenWithTheJsonLibrarysDigits) {
    // Each pair is a value and the exact digits the writer must emit. Integral values keep .0, and
    // small or large magnitudes switch to exponent form with a sign and at least two exponent
    // digits, as in 1e-05 and 1e+15.
    const std::pair<double, std::string> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {10.0, "10.0"},
        {-1.5, "-1.5"},
        {1e-5, "1e-05"},
        {0.0001, "0.0001"},
        {1e15, "1e+15"},
        {1e21, "1e+21"},
        {0.1 + 0.2, "0.30000000000000004"},
        {100.01, "100.01"},
        {5e-324, "5e-324"},
        {853163798283371.25, "853163798283371.3"},        // std::to_chars: 853163798283371.2
        {33946980317538408.0, "3.3946980317538408e+16"},  // std::to_chars: 3.394698031753841e+16
    };
    // The value is put into spread and the text is searched for "spread": followed by the digits
    // and a comma, so any extra or missing digit fails. Parsing the text back must then give
    // exactly the same double.
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        DepthUpdatePayload p;
        p.spread = value;
        const auto written = depth_payload_json_text(p);
        EXPECT_NE(written.find(R"("spread":)" + text + ","), std::string::npos) << written;
        EXPECT_EQ(Json::parse(written)["spread"].get<double>(), value) << "round trip";
    }
}

// Fuzzes the direct writer. Each of 300 rounds builds random levels, names, optionals and
// counters, and its text must equal the tree's lenient dump and be valid JSON. The fixed seed
// makes any failing round reproducible from its number.
TEST(DepthPayloadText, MatchesTheJsonTreeOnRandomPayloads) {
    std::mt19937_64 rng(20240601);
    auto random_double = [&rng] {
        // Five kinds of double: two-decimal prices up to 999.99, integers below 2^53 scaled by
        // 2^-100 to 2^99, raw 64-bit patterns (which include NaNs, infinities and subnormals),
        // negative sevenths, and zero.
        switch (rng() % 5) {
            case 0: return static_cast<double>(rng() % 100000) / 100.0;
            case 1: return std::ldexp(static_cast<double>(rng() % (1ull << 53)), static_cast<int>(rng() % 200) - 100);
            case 2: {
                double d;
                const std::uint64_t bits = rng();
                std::memcpy(&d, &bits, sizeof d);  // any bit pattern, NaNs included
                return d;
            }
            case 3: return -static_cast<double>(rng() % 1000) / 7.0;
            default: return 0.0;
        }
    };
    auto random_name = [&rng] {
        // Names are 0 to 5 bytes long. About one byte in three is arbitrary, so invalid UTF-8 and
        // control characters appear; the rest are capital letters.
        std::string name(rng() % 6, ' ');
        for (auto& c : name) c = static_cast<char>(rng() % 3 == 0 ? rng() % 256 : 'A' + rng() % 26);
        return name;
    };
    for (int round = 0; round < 300; ++round) {
        DepthUpdatePayload p;
        // Each side gets 0 to 7 levels, each level with 0 to 3 exchange pairs, and the sizes are
        // drawn from the full int64 range.
        for (auto* side : {&p.bids, &p.asks}) {
            const auto levels = rng() % 8;
            for (std::size_t i = 0; i < levels; ++i) {
                AggregatedLevel level{random_double(), static_cast<std::int64_t>(rng()), {}};
                const auto pairs = rng() % 4;
                for (std::size_t j = 0; j < pairs; ++j)
                    level.exchanges.emplace_back(random_name(), static_cast<std::int64_t>(rng()));
                side->push_back(std::move(level));
            }
        }
        // Each optional is set in only about half the rounds, so both the null path and the number
        // path are exercised.
        if (rng() % 2) p.spread = random_double();
        if (rng() % 2) p.best_bid = random_double();
        if (rng() % 2) p.best_ask = random_double();
        if (rng() % 2) p.pressure_z = random_double();
        p.update_count = rng();
        p.pressure = random_double();
        p.cum100 = random_double();
        p.cum20 = random_double();
        p.cum5 = random_double();
        p.upticks = static_cast<std::uint32_t>(rng());
        p.downticks = static_cast<std::uint32_t>(rng());
        p.total_volume = random_double();
        p.vwap = random_double();
        const auto text = depth_payload_json_text(p);
        // ASSERT stops the loop at the first failing round, so the output shows one round's text
        // instead of hundreds.
        ASSERT_EQ(text, lenient_dump(Json(p))) << "round " << round;
        ASSERT_TRUE(Json::accept(text)) << "round " << round;
    }
}

// RecordingAppHandle keeps every emitted event, and emit_json_text is called through the AppHandle
// interface. Valid text must be parsed and emitted as a value. The truncated text returns false
// and emits nothing, which is why exactly one event is recorded.
TEST(EmitJsonText, DefaultPathDeliversTheParsedValueAndRejectsBrokenText) {
    orlo_test::RecordingAppHandle app;
    AppHandle& handle = app;
    const auto text = depth_payload_json_text(small_book());
    EXPECT_TRUE(handle.emit_json_text(depth_update_event.name, text, EventDelivery::prompt));
    EXPECT_FALSE(handle.emit_json_text(depth_update_event.name, R"({"bids":[)", EventDelivery::prompt));
    const auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "depth-update");
    // Dumping the recorded value gives back the original text, so parsing kept the key order and
    // the written digits.
    EXPECT_EQ(events[0].payload.dump(), text) << "key order and numbers survive the round trip";

    // Once emits are made to fail, even valid text yields false. The quiet variant must not throw
    // for unparsable text like "not json" or for a failing emit.
    app.set_fail_emits(true);
    EXPECT_FALSE(handle.emit_json_text(depth_update_event.name, text, EventDelivery::prompt));
    EXPECT_NO_THROW(emit_json_text_quietly(handle, depth_update_event, "not json"));
}

// A handle whose emit dumps the payload with the library's default strict UTF-8 handling, so a
// payload with invalid bytes throws inside emit. The window methods are inert stubs that report
// false.
class ThrowingAppHandle : public AppHandle {
public:
    bool emit(std::string_view, const Json& payload, EventDelivery) override {
        (void)payload.dump();  // strict UTF-8 handling throws on invalid bytes
        return true;
    }
    bool has_window(std::string_view) override { return false; }
    bool set_title(std::string_view, const std::string&) override { return false; }
    bool set_always_on_top(std::string_view, bool) override { return false; }
    bool close_window(std::string_view) override { return false; }
};

// The exchange name is invalid UTF-8, so dumping throws type_error. emit_quietly must contain that
// exception and drop the payload.
TEST(EmitQuietly, APayloadTheShellCannotSerialiseIsDroppedWithoutAnException) {
    ThrowingAppHandle app;
    const Json bad(TradeUpdatePayload{.time = "t", .price = 1.0, .size = 1, .exchange = "\xff\xfe"});
    EXPECT_THROW((void)bad.dump(), nlohmann::json::type_error);
    EXPECT_NO_THROW(emit_quietly(app, trade_update_event, bad));
}

}  // namespace
