// The relay simulator's market and session, driven without sockets. Envelopes are read back with
// a small generic MessagePack reader of this file, independent of the encoder under test.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <market.hpp>
#include <session.hpp>
#include <unit/relay_sim_msgpack.hpp>

namespace {

using relay_sim::ControlKind;
using relay_sim::Session;
using Json = nlohmann::ordered_json;
using relay_sim_test::decode;

// Every session built here reads this instant, so trade times repeat across runs; 1'700'000'000 s
// is 80,000 s past a midnight, which is the 22:13:20 the long-stream test expects on each trade.
std::chrono::system_clock::time_point fixed_clock() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
}

// The LULD request goes first and its outcome is not checked; only the later data subscription
// must be classified as subscribe. Sent in this order, the band arrives right after the snapshot
// and contract info.
Session subscribed_session(std::uint64_t seed, const std::string& symbol, bool luld = false,
                           const char* action = "subscribe") {
    Session s = relay_sim::session::make({seed, &fixed_clock});
    if (luld) relay_sim::session::handle_control(s, Json{{"action", "subscribe_luld"}, {"symbol", symbol}}.dump());
    const auto outcome = relay_sim::session::handle_control(s, Json{{"action", action}, {"symbol", symbol}}.dump());
    EXPECT_EQ(outcome.kind, ControlKind::subscribe);
    return s;
}

// The result of next_envelope is dereferenced unchecked, and a session yields nothing before it
// subscribes, so callers must subscribe first.
std::vector<std::string> raw_stream(Session& s, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(relay_sim::session::next_envelope(s)->bytes);
    return out;
}

// Decoding through the test's own MessagePack reader throws on malformed or trailing bytes, so a
// bad envelope fails the test.
std::vector<Json> stream(Session& s, std::size_t count) {
    std::vector<Json> out;
    for (const auto& bytes : raw_stream(s, count)) out.push_back(decode(bytes));
    return out;
}

// ---- determinism ---------------------------------------------------------------------------

TEST(RelaySimSession, SameSeedAndSymbolGiveTheSameBytesAndOtherSeedsDiffer) {
    // The seed and the symbol both feed the generator: identical pairs must give identical bytes
    // over 20,000 envelopes, and changing either must change them.
    Session a = subscribed_session(42, "MSFT", true);
    Session b = subscribed_session(42, "MSFT", true);
    Session other_seed = subscribed_session(43, "MSFT", true);
    Session other_symbol = subscribed_session(42, "AAPL", true);
    const auto first = raw_stream(a, 20000);
    EXPECT_EQ(first, raw_stream(b, 20000));
    EXPECT_NE(first, raw_stream(other_seed, 20000));
    EXPECT_NE(first, raw_stream(other_symbol, 20000));
}

// ---- wire format ---------------------------------------------------------------------------

TEST(RelaySimSession, EveryEnvelopeIsAFlatStringKeyedMapWithConsecutiveSeqAndTheKindsFields) {
    // Fields of each kind after "seq" and "type", with the JSON type they must decode to.
    const std::map<std::string, std::vector<std::pair<std::string, Json::value_t>>> kinds{
        {"depth",
         {{"symbol", Json::value_t::string},
          {"position", Json::value_t::number_unsigned},
          {"operation", Json::value_t::number_unsigned},
          {"side", Json::value_t::string},
          {"price", Json::value_t::number_float},
          {"size", Json::value_t::number_unsigned},
          {"exchange", Json::value_t::string}}},
        {"trade",
         {{"symbol", Json::value_t::string},
          {"time", Json::value_t::string},
          {"price", Json::value_t::number_float},
          {"size", Json::value_t::number_unsigned},
          {"exchange", Json::value_t::string}}},
        {"rt_volume",
         {{"symbol", Json::value_t::string},
          {"total_volume", Json::value_t::number_float},
          {"vwap", Json::value_t::number_float}}},
        {"contract_info",
         {{"symbol", Json::value_t::string},
          {"long_name", Json::value_t::string},
          {"industry", Json::value_t::string},
          {"category", Json::value_t::string}}},
        {"snapshot",
         {{"symbol", Json::value_t::string}, {"bids", Json::value_t::array}, {"asks", Json::value_t::array}}},
        {"depth_status", {{"symbol", Json::value_t::string}, {"message", Json::value_t::string}}},
        {"luld",
         {{"symbol", Json::value_t::string},
          {"limit_up", Json::value_t::number_float},
          {"limit_down", Json::value_t::number_float},
          {"indicator", Json::value_t::null}}},
    };

    // Seq must start at 1 and rise by one per envelope, and it must be the first key on the wire,
    // followed by type.
    Session s = subscribed_session(7, "NVDA", true);
    std::set<std::string> seen;
    std::uint64_t expected_seq = 1;
    for (const Json& envelope : stream(s, 30000)) {
        ASSERT_TRUE(envelope.is_object());
        auto it = envelope.begin();
        ASSERT_EQ(it.key(), "seq");
        ASSERT_EQ(it.value(), expected_seq++);
        ++it;
        ASSERT_EQ(it.key(), "type");
        const std::string type = it.value();
        ASSERT_TRUE(kinds.contains(type)) << type;
        seen.insert(type);
        const auto& fields = kinds.at(type);
        // The field count check rules out any extra field that the per-kind table does not list.
        ASSERT_EQ(envelope.size(), fields.size() + 2) << envelope.dump();
        for (const auto& [name, json_type] : fields) {
            ASSERT_TRUE(envelope.contains(name)) << type << " lacks " << name;
            ASSERT_EQ(envelope[name].type(), json_type) << type << "." << name << " in " << envelope.dump();
        }
        EXPECT_EQ(envelope["symbol"], "NVDA");
    }
    // Seven kinds are listed, and 30,000 envelopes are enough for each to appear at least once.
    EXPECT_EQ(seen.size(), kinds.size()) << "every kind shows up in a long enough stream";
}

TEST(RelaySimSession, SubscribeStartsWithSnapshotThenContractInfoAndResubscribeRepeatsThem) {
    Session s = relay_sim::session::make({1, &fixed_clock});
    EXPECT_FALSE(relay_sim::session::next_envelope(s)) << "nothing flows before a subscription";
    relay_sim::session::handle_control(s, R"({"action":"subscribe","symbol":"AMD"})");
    const auto first = stream(s, 50);
    EXPECT_EQ(first[0]["type"], "snapshot");
    EXPECT_EQ(first[1]["type"], "contract_info");
    // An rfind at position 0 returns 0 only when long_name starts with the symbol.
    EXPECT_EQ(first[1]["long_name"].get<std::string>().rfind("AMD", 0), 0u);
    for (const auto& snapshot_side : {first[0]["bids"], first[0]["asks"]}) {
        ASSERT_FALSE(snapshot_side.empty());
        for (const auto& entry : snapshot_side) {
            EXPECT_EQ(entry.size(), 5u);
            EXPECT_GT(entry["size"].get<std::int64_t>(), 0);
            // 60 is the largest level count the market shape allows, so no quoted position reaches
            // it.
            EXPECT_LT(entry["position"].get<int>(), 60);
        }
    }
    for (const auto& entry : first[0]["bids"]) EXPECT_EQ(entry["side"], "bid");
    for (const auto& entry : first[0]["asks"]) EXPECT_EQ(entry["side"], "ask");

    relay_sim::session::handle_control(s, R"({"action":"subscribe","symbol":"INTC"})");
    const auto second = stream(s, 2);
    EXPECT_EQ(second[0]["type"], "snapshot");
    EXPECT_EQ(second[0]["symbol"], "INTC");
    // Fifty envelopes have already been taken, so the new snapshot is number 51 and the count does
    // not restart.
    EXPECT_EQ(second[0]["seq"], 51) << "numbering is per connection and carries on";
    EXPECT_EQ(second[1]["type"], "contract_info");
}

TEST(RelaySimSession, ControlMessagesAreClassifiedAndBadOnesRefused) {
    struct Case {
        const char* text;
        ControlKind kind;
        bool has_error;
    };
    // subscribe_l1 is classified as a subscribe; unknown actions and messages without an action
    // are ignored with no error; anything not a JSON object, or with a missing, empty, spaced,
    // non-string or 33-character symbol, is invalid and carries an error.
    const Case cases[] = {
        {R"({"action":"subscribe","symbol":"AAPL"})", ControlKind::subscribe, false},
        {R"({"action":"subscribe_l1","symbol":"AAPL"})", ControlKind::subscribe, false},
        {R"({"action":"subscribe_luld","symbol":"AAPL"})", ControlKind::subscribe_luld, false},
        {R"({"action":"pong"})", ControlKind::pong, false},
        {R"({"action":"dance"})", ControlKind::unknown, false},
        {R"({"type":"Ping"})", ControlKind::unknown, false},
        {R"(not json)", ControlKind::invalid, true},
        {R"([1,2])", ControlKind::invalid, true},
        {R"({"action":"subscribe"})", ControlKind::invalid, true},
        {R"({"action":"subscribe","symbol":""})", ControlKind::invalid, true},
        {R"({"action":"subscribe","symbol":"A B"})", ControlKind::invalid, true},
        {R"({"action":"subscribe","symbol":7})", ControlKind::invalid, true},
        {R"({"action":"subscribe","symbol":"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"})", ControlKind::invalid, true},
    };
    for (const Case& c : cases) {
        // A session is built fresh for each case, so only that case's message can have subscribed
        // it.
        Session s = relay_sim::session::make({});
        const auto outcome = relay_sim::session::handle_control(s, c.text);
        EXPECT_EQ(outcome.kind, c.kind) << c.text;
        EXPECT_EQ(!outcome.error.empty(), c.has_error) << c.text;
        // Only a plain subscribe leaves the session subscribed; subscribe_luld alone does not.
        EXPECT_EQ(relay_sim::session::subscribed(s), c.kind == ControlKind::subscribe) << c.text;
    }
}

// ---- market shape and consistency ----------------------------------------------------------

TEST(RelaySimMarket, ShapeStaysWithinThreeToEightExchangesAndTwentyToSixtyLevels) {
    const std::set<std::string_view> known{"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "AMEX"};
    std::set<int> exchange_counts;
    std::set<int> level_counts;
    for (std::uint64_t seed : {1u, 2u, 3u, 99u, 12345u})
        for (const char* symbol : {"AAPL", "TSLA", "SPY", "BRK.B", "X"}) {
            const auto m = relay_sim::market::make(seed, symbol);
            EXPECT_GE(m.exchange_count, 3);
            EXPECT_LE(m.exchange_count, 8);
            EXPECT_GE(m.levels, 20);
            EXPECT_LE(m.levels, 60);
            // The first exchange_count names must be distinct, which the set size checks; entries
            // past that count are not looked at.
            std::set<std::string_view> names(m.exchanges.begin(), m.exchanges.begin() + m.exchange_count);
            EXPECT_EQ(names.size(), static_cast<std::size_t>(m.exchange_count));
            for (auto name : names) EXPECT_TRUE(known.contains(name)) << name;
            exchange_counts.insert(m.exchange_count);
            level_counts.insert(m.levels);
        }
    // Over 25 seed and symbol pairs, the number of distinct shapes drawn is what shows the
    // variety.
    EXPECT_GT(exchange_counts.size(), 2u) << "the shape varies with seed and symbol";
    EXPECT_GT(level_counts.size(), 5u);
}

// A level count asked for (the relay's --levels) gives that many positions a side, each at its own
// price tick, while the rest of the shape stays the seed's; a session passes it to every
// full-depth subscription but not to a Level-I one.
TEST(RelaySimMarket, RequestedLevelsQuoteOnePositionPerTick) {
    for (int levels : {2, 50, 60}) {
        const auto drawn = relay_sim::market::make(7, "ABAT");
        // Same seed and symbol, with and without a requested level count: only the level count and
        // the positions per tick may differ.
        const auto m = relay_sim::market::make(7, "ABAT", levels);
        EXPECT_EQ(m.levels, levels);
        EXPECT_EQ(m.positions_per_tick, 1);
        EXPECT_EQ(m.exchange_count, drawn.exchange_count);
        EXPECT_EQ(m.half_spread, drawn.half_spread);
        EXPECT_EQ(m.mid, drawn.mid);
        for (auto side : {relay_sim::Side::bid, relay_sim::Side::ask}) {
            std::set<relay_sim::Ticks> prices;
            int filled = 0;
            for (const auto& slot : relay_sim::market::side_slots(m, side)) {
                if (!slot.filled) continue;
                ++filled;
                prices.insert(slot.price);
            }
            EXPECT_EQ(prices.size(), static_cast<std::size_t>(filled)) << "one position per price";
            // Integer division sets the floor at three quarters of the levels, e.g. 1 of 2, 37 of
            // 50 and 45 of 60 filled positions a side.
            EXPECT_GE(filled, levels * 3 / 4);
        }
    }
    relay_sim::SessionOptions options{3, &fixed_clock};
    options.levels = 50;
    Session full = relay_sim::session::make(options);
    relay_sim::session::handle_control(full, Json{{"action", "subscribe"}, {"symbol", "IBM"}}.dump());
    EXPECT_EQ(full.market->levels, 50);
    Session level_one = relay_sim::session::make(options);
    relay_sim::session::handle_control(level_one, Json{{"action", "subscribe_l1"}, {"symbol", "IBM"}}.dump());
    // A Level-I subscription gets one level even though options asked for 50.
    EXPECT_EQ(level_one.market->levels, 1);
}

struct Entry {
    double price = 0;
    std::int64_t size = 0;
    std::string exchange;
};
using Side = std::map<int, Entry>;

Entry entry_of(const Json& j) {
    return Entry{j["price"].get<double>(), j["size"].get<std::int64_t>(), j["exchange"].get<std::string>()};
}

// An empty side returns its sentinel, -1 for bids and 1e300 for asks, so a one-sided book never
// reads as crossed.
double best(const Side& side, bool bid) {
    double result = bid ? -1 : 1e300;
    for (const auto& [position, entry] : side)
        result = bid ? std::max(result, entry.price) : std::min(result, entry.price);
    return result;
}

// Replays a long stream onto a position-keyed book (the client's model: an insert or update sets
// a position, a delete removes it, nothing shifts) and checks what a trader would see.
TEST(RelaySimMarket, LongStreamKeepsTheBookTradesVolumeAndBandConsistent) {
    for (std::uint64_t seed : {5u, 77u}) {
        Session s = subscribed_session(seed, "QQQ", true);
        const int levels = s.market->levels;
        Side bids;
        Side asks;
        std::size_t checks = 0;
        std::size_t crossed = 0;
        std::size_t trades = 0;
        // A negative volume means no rt_volume has been seen yet; the first one only sets the
        // baseline.
        double volume = -1;
        double notional = 0;
        std::optional<Json> pending_trade;
        std::optional<std::pair<double, double>> band;
        std::size_t band_checks = 0;
        std::size_t statuses = 0;
        std::size_t cleared_statuses = 0;
        std::map<std::string, std::size_t> operations;

        for (const Json& e : stream(s, 150000)) {
            const std::string type = e["type"];
            if (type == "snapshot") {
                // Snapshot entries overwrite by position, and the maps are not cleared first.
                for (const auto& entry : e["bids"]) bids[entry["position"].get<int>()] = entry_of(entry);
                for (const auto& entry : e["asks"]) asks[entry["position"].get<int>()] = entry_of(entry);
            } else if (type == "depth") {
                Side& side = e["side"] == "bid" ? bids : asks;
                const int position = e["position"].get<int>();
                const int operation = e["operation"].get<int>();
                ASSERT_GE(position, 0);
                ASSERT_LT(position, levels);
                ASSERT_FALSE(e["exchange"].get<std::string>().empty());
                // Operation codes as this test reads them: 0 insert, 1 update, 2 delete.
                if (operation == 2) {
                    operations["delete"]++;
                    ASSERT_TRUE(side.contains(position)) << "a delete names a quoted position: " << e.dump();
                    side.erase(position);
                } else {
                    operations[operation == 0 ? "insert" : "update"]++;
                    ASSERT_TRUE(operation == 0 || operation == 1) << e.dump();
                    // An insert must target an empty position and an update a filled one;
                    // positions never shift.
                    ASSERT_EQ(operation == 0, !side.contains(position)) << "insert fills a gap, update changes a quote";
                    ASSERT_GT(e["size"].get<std::int64_t>(), 0) << e.dump();
                    side[position] = entry_of(e);
                }
                ASSERT_FALSE(bids.empty());
                ASSERT_FALSE(asks.empty());
                ++checks;
                // Crossings are counted rather than failed; the end check allows fewer than one
                // per thousand depth changes.
                if (best(bids, true) >= best(asks, false)) ++crossed;
            } else if (type == "trade") {
                ++trades;
                const double price = e["price"];
                const double bid = best(bids, true);
                const double ask = best(asks, false);
                // A trade must print at the best bid or the best ask, to within 1e-9.
                EXPECT_TRUE(std::abs(price - bid) < 1e-9 || std::abs(price - ask) < 1e-9)
                    << "trade " << price << " away from the touch " << bid << " / " << ask;
                EXPECT_EQ(e["time"], "22:13:20");
                pending_trade = e;
            } else if (type == "rt_volume") {
                const double total = e["total_volume"];
                const double vwap = e["vwap"];
                // The day's volume and VWAP before the stream give the starting notional. E.g. a
                // total of 1,000 at a VWAP of 10 is a notional of 10,000; a later 100 @ 11 makes
                // it 1,100 and 11,100, a VWAP of about 10.09.
                if (volume < 0) {
                    volume = total;  // the day's volume before the first trade of the stream
                    notional = total * vwap;
                }
                // Every rt_volume must follow a trade, and each trade is matched against at most
                // one rt_volume.
                ASSERT_TRUE(pending_trade) << "volume moves only with a trade";
                const double size = (*pending_trade)["size"];
                const double price = (*pending_trade)["price"];
                // The first trade's volume message only set the baseline above, so the sums are
                // checked from the second trade on.
                if (trades > 1) {
                    EXPECT_DOUBLE_EQ(total, volume + size);
                    notional += price * size;
                    volume = total;
                    EXPECT_NEAR(vwap, notional / total, 1e-6 * vwap);
                }
                pending_trade.reset();
            } else if (type == "luld") {
                // Stored as the pair (limit_down, limit_up), so first is the lower bound.
                band = {e["limit_down"], e["limit_up"]};
            } else if (type == "depth_status") {
                (e["message"].get<std::string>().empty() ? cleared_statuses : statuses)++;
            }
            if (band && type == "depth") {
                ++band_checks;
                const double mid = (best(bids, true) + best(asks, false)) / 2;
                EXPECT_GT(mid, band->first);
                EXPECT_LT(mid, band->second);
                // 1.05 / 0.95 is about 1.105, the ratio of the two limits when each sits 5% from
                // the same reference price.
                EXPECT_NEAR(band->second / band->first, 1.05 / 0.95, 0.01);
            }
        }
        // With 150,000 envelopes, more than 125,000 must be depth changes, and each kind of
        // operation must occur over a thousand times.
        EXPECT_GT(checks, 125000u);
        EXPECT_LT(crossed, checks / 1000) << "best bid stays below best ask";
        EXPECT_GT(trades, 500u);
        EXPECT_GT(band_checks, 0u);
        EXPECT_GT(statuses, 10u);
        EXPECT_GT(cleared_statuses, 10u);
        EXPECT_GT(operations["insert"], 1000u);
        EXPECT_GT(operations["update"], 1000u);
        EXPECT_GT(operations["delete"], 1000u);
    }
}

TEST(RelaySimMarket, LuldBandsFlowOnlyToLuldSubscribersAndLevelOneKeepsTheTop) {
    Session plain = subscribed_session(3, "IBM");
    for (const Json& e : stream(plain, 100000)) ASSERT_NE(e["type"], "luld");

    Session with_band = subscribed_session(3, "IBM", true);
    const auto start = stream(with_band, 3);
    // The band is the third envelope, right after the snapshot and the contract info.
    EXPECT_EQ(start[2]["type"], "luld") << "the current band follows the subscription";

    Session level_one = subscribed_session(3, "IBM", false, "subscribe_l1");
    for (const Json& e : stream(level_one, 20000)) {
        if (e["type"] == "depth") {
            ASSERT_EQ(e["position"], 0);
        }
        if (e["type"] == "snapshot") {
            EXPECT_LE(e["bids"].size(), 1u);
            EXPECT_LE(e["asks"].size(), 1u);
        }
    }
}

}  // namespace
