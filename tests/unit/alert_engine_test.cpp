// The alert engine over scripted feeds: each case is one rule, a timed script of trades, depth
// emissions, LULD bands and timer ticks, and the firings expected (when, what value, which side).

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/engine.hpp"
#include "alerts/rules.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick_gui::AlertClock;
using tarnwick_gui::AlertEngine;
using tarnwick_gui::AlertKind;
using tarnwick_gui::AlertRule;
using tarnwick_gui::CrossDirection;
using tarnwick_gui::FiredAlert;
using tarnwick_gui::PriceSource;

// Size defaults to 100, under every print minimum used in the table, so price-only cases never
// fire a print.
struct Trade {
    double price;
    std::int64_t size = 100;
};
// An empty optional stands for a side or z-score absent from that emission.
struct Depth {
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> z;
};
struct Band {
    double up;
    double down;
};
// false plays a timer tick while no connection is wanted.
struct Tick {
    bool feed_expected = true;
};
// A bare depth item. The engine only learns that data arrived, which counts against staleness.
struct DepthItem {};

using Input = std::variant<Trade, Depth, Band, Tick, DepthItem>;

struct Step {
    double at;  // seconds after the connection began
    Input input;
};

// at is the script time of the step after which the firing was taken. side is +1 up, -1 down, 0
// where no side applies.
struct Expected {
    double at;
    double value;
    int side;
};

struct Case {
    std::string name;
    AlertRule rule;
    std::vector<Step> script;
    std::vector<Expected> fires;
};

// Each builder sets only the fields its kind reads; all others keep AlertRule's defaults.
AlertRule print_rule(std::int64_t min_size, double cooldown) {
    AlertRule r;
    r.kind = AlertKind::large_print;
    r.min_size = min_size;
    r.cooldown_seconds = cooldown;
    return r;
}

AlertRule cross_rule(double level, CrossDirection direction, double hysteresis, double cooldown,
                     PriceSource source = PriceSource::last) {
    AlertRule r;
    r.kind = AlertKind::price_cross;
    r.price = level;
    r.direction = direction;
    r.hysteresis = hysteresis;
    r.cooldown_seconds = cooldown;
    r.source = source;
    return r;
}

AlertRule luld_rule(double percent, double hysteresis) {
    AlertRule r;
    r.kind = AlertKind::luld_band;
    r.percent = percent;
    r.hysteresis = hysteresis;
    return r;
}

AlertRule z_rule(double z, double seconds, double hysteresis, CrossDirection direction = CrossDirection::either) {
    AlertRule r;
    r.kind = AlertKind::pressure_z;
    r.z = z;
    r.seconds = seconds;
    r.hysteresis = hysteresis;
    r.direction = direction;
    return r;
}

AlertRule stale_rule(double seconds) {
    AlertRule r;
    r.kind = AlertKind::feed_stale;
    r.seconds = seconds;
    return r;
}

// Turns script seconds into engine time. duration_cast truncates toward zero, which is exact for
// whole seconds and for halves like 8.5.
AlertClock::time_point at(AlertClock::time_point start, double seconds) {
    return start + std::chrono::duration_cast<AlertClock::duration>(std::chrono::duration<double>(seconds));
}

/// Plays `script` into an engine holding `rule`; returns each firing with its time.
std::vector<Expected> play(const AlertRule& rule, const std::vector<Step>& script) {
    // A fresh engine per case, so no state carries from one script to the next.
    AlertEngine engine;
    // The rule is stored with id 1 so every firing can be checked against that id.
    engine.set_rules({[&] {
        AlertRule r = rule;
        r.id = 1;
        return r;
    }()});
    // A fixed start away from the clock's zero keeps every run identical, independent of the real
    // clock.
    const auto start = AlertClock::time_point{} + 1000s;
    engine.begin_connection("ABAT", start);
    std::vector<Expected> out;
    for (const Step& step : script) {
        const auto now = at(start, step.at);
        std::visit(
            [&](const auto& input) {
                using T = std::decay_t<decltype(input)>;
                if constexpr (std::is_same_v<T, Trade>) engine.on_trade(input.price, input.size, now);
                if constexpr (std::is_same_v<T, Depth>) engine.on_depth(input.bid, input.ask, input.z, now);
                if constexpr (std::is_same_v<T, Band>) engine.on_luld(input.up, input.down, now);
                if constexpr (std::is_same_v<T, Tick>) engine.on_timer(now, input.feed_expected);
                if constexpr (std::is_same_v<T, DepthItem>) engine.note_depth_item();
            },
            step.input);
        // Draining after every step tags each firing with the time of the input that caused it.
        while (auto fired = engine.take_fired()) {
            EXPECT_EQ(fired->rule_id, 1u);
            EXPECT_EQ(fired->kind, rule.kind);
            out.push_back({step.at, fired->value, fired->side});
        }
    }
    return out;
}

// One tick per whole second from `from` to `to` inclusive. The 1e-9 slack keeps the end point when
// the sum drifts below it.
std::vector<Step> ticks(double from, double to, bool feed_expected = true) {
    std::vector<Step> out;
    for (double t = from; t <= to + 1e-9; t += 1.0) out.push_back({t, Tick{feed_expected}});
    return out;
}

std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // ---- large prints ----
        {"print at and above the size fires, below does not",
         print_rule(1000, 0),
         {{0, Trade{10.0, 999}}, {1, Trade{10.1, 1000}}, {2, Trade{10.2, 25000}}},
         {{1, 1000, 0}, {2, 25000, 0}}},
        {"print cool-down swallows prints inside it",
         print_rule(1000, 5),
         {{0, Trade{10.0, 2000}}, {2, Trade{10.0, 3000}}, {4.9, Trade{10.0, 4000}}, {5.0, Trade{10.0, 5000}}},
         {{0, 2000, 0}, {5.0, 5000, 0}}},

        // ---- price crossings ----
        {"the first price only sets the side: starting above the level does not fire an up crossing",
         cross_rule(10.0, CrossDirection::up, 0.05, 0),
         {{0, Trade{10.5}}, {1, Trade{10.6}}, {2, Trade{9.8}}, {3, Trade{10.01}}},
         {{3, 10.01, +1}}},
        {"up crossing fires at the level, re-arms only below level minus hysteresis",
         cross_rule(10.0, CrossDirection::up, 0.05, 0),
         {{0, Trade{9.9}},
          {1, Trade{10.0}},
          {2, Trade{9.99}},
          {3, Trade{10.01}},
          {4, Trade{9.96}},
          {5, Trade{10.02}},
          {6, Trade{9.94}},
          {7, Trade{10.03}}},
         {{1, 10.0, +1}, {7, 10.03, +1}}},
        {"price hovering on the level fires once in each direction only after a real move",
         cross_rule(10.0, CrossDirection::either, 0.05, 0),
         {{0, Trade{9.9}},
          {1, Trade{10.01}},  // up
          {2, Trade{9.99}},
          {3, Trade{10.01}},
          {4, Trade{9.99}},
          {5, Trade{10.06}},  // far enough above: a fall back through the level counts again
          {6, Trade{9.99}},   // down
          {7, Trade{10.01}},
          {8, Trade{9.98}}},
         {{1, 10.01, +1}, {6, 9.99, -1}}},
        {"down-only rule ignores up crossings",
         cross_rule(10.0, CrossDirection::down, 0.05, 0),
         {{0, Trade{9.9}}, {1, Trade{10.2}}, {2, Trade{9.95}}},
         {{2, 9.95, -1}}},
        {"a gap straight through the level and past the band fires and arms the other way",
         cross_rule(10.0, CrossDirection::either, 0.05, 0),
         {{0, Trade{9.0}}, {1, Trade{11.0}}, {2, Trade{9.0}}},
         {{1, 11.0, +1}, {2, 9.0, -1}}},
        {"cool-down: a second crossing inside it is dropped, one after it fires",
         cross_rule(10.0, CrossDirection::up, 0.05, 10),
         {{0, Trade{9.9}}, {1, Trade{10.1}}, {2, Trade{9.9}}, {3, Trade{10.1}}, {5, Trade{9.9}}, {12, Trade{10.1}}},
         {{1, 10.1, +1}, {12, 10.1, +1}}},
        {"best bid crossing is read from depth emissions, trades do not count",
         cross_rule(10.0, CrossDirection::up, 0.01, 0, PriceSource::bid),
         {{0, Depth{9.9, 10.1, std::nullopt}}, {1, Trade{10.5}}, {2, Depth{10.0, 10.2, std::nullopt}}},
         {{2, 10.0, +1}}},
        {"best ask crossing down; an emission without asks changes nothing",
         cross_rule(10.0, CrossDirection::down, 0.01, 0, PriceSource::ask),
         {{0, Depth{9.9, 10.1, std::nullopt}},
          {1, Depth{9.9, std::nullopt, std::nullopt}},
          {2, Depth{9.8, 9.99, std::nullopt}}},
         {{2, 9.99, -1}}},
        {"nonsense prices are ignored",
         cross_rule(10.0, CrossDirection::either, 0.01, 0),
         {{0, Trade{9.9}}, {1, Trade{NAN}}, {2, Trade{0.0}}, {3, Trade{-20.0}}, {4, Trade{10.2}}},
         {{4, 10.2, +1}}},

        // ---- LULD band ----
        {"price within the percentage of the upper limit fires once until it leaves by the hysteresis",
         luld_rule(1.0, 0.25),
         {{0, Band{11.0, 9.0}},
          {1, Trade{10.0}},   // 10 % away
          {2, Trade{10.9}},   // 0.917 %: near
          {3, Trade{10.88}},  // 1.10 %: still near (within 1.25)
          {4, Trade{10.9}},
          {5, Trade{10.8}},  // 1.85 %: left
          {6, Trade{10.95}}},
         {{2, (11.0 - 10.9) / 10.9 * 100.0, +1}, {6, (11.0 - 10.95) / 10.95 * 100.0, +1}}},
        {"a new band can bring the limit to the price",
         luld_rule(1.0, 0.25),
         {{0, Trade{10.0}}, {1, Band{11.0, 9.0}}, {2, Band{10.5, 9.95}}},
         {{2, 0.5, -1}}},
        {"without trades the middle of the book stands for the price",
         luld_rule(1.0, 0.25),
         {{0, Band{11.0, 9.0}}, {1, Depth{10.5, 10.6, std::nullopt}}, {2, Depth{10.89, 10.91, std::nullopt}}},
         {{2, (11.0 - 10.9) / 10.9 * 100.0, +1}}},

        // ---- book-pressure z-score ----
        {"z beyond k fires only after lasting T seconds, counted by the timer on a quiet book",
         z_rule(2.0, 3.0, 0.5),
         concat({{{0, Depth{10, 10.1, 2.5}}, {1, Depth{10, 10.1, 2.2}}}, ticks(2, 5)}),
         {{3, 2.2, +1}}},
        {"a dip above k minus hysteresis keeps the episode, one below ends it",
         z_rule(2.0, 3.0, 0.5),
         concat({{{0, Depth{10, 10.1, 2.5}}, {1, Depth{10, 10.1, 1.6}}},
                 ticks(2, 3),
                 {{4, Depth{10, 10.1, 1.4}}, {5, Depth{10, 10.1, 2.1}}},
                 ticks(6, 8)}),
         {{3, 1.6, +1}, {8, 2.1, +1}}},
        {"an episode that ends before T never fires",
         z_rule(2.0, 3.0, 0.5),
         concat({{{0, Depth{10, 10.1, -2.5}}, {2, Depth{10, 10.1, -1.0}}}, ticks(3, 6)}),
         {}},
        {"a missing z-score ends the episode",
         z_rule(2.0, 2.0, 0.5),
         concat({{{0, Depth{10, 10.1, 3.0}}, {1, Depth{10, 10.1, std::nullopt}}}, ticks(2, 4)}),
         {}},
        {"down-only with T 0 fires at the emission, ignores the upper side",
         z_rule(2.0, 0.0, 0.5, CrossDirection::down),
         {{0, Depth{10, 10.1, 3.0}}, {1, Depth{10, 10.1, 0.0}}, {2, Depth{10, 10.1, -2.4}}},
         {{2, -2.4, -1}}},
        {"a swing from one side to the other is a new episode",
         z_rule(2.0, 0.0, 0.5),
         {{0, Depth{10, 10.1, 2.5}}, {1, Depth{10, 10.1, -2.5}}},
         {{0, 2.5, +1}, {1, -2.5, -1}}},

        // ---- stale feed ----
        {"no data for more than S seconds fires once, data re-arms",
         stale_rule(5.0),
         concat({ticks(1, 8), {{8.5, Trade{10.0}}}, ticks(9, 15)}),
         {{6, 6.0, 0}, {15, 6.0, 0}}},
        {"depth items keep the feed alive",
         stale_rule(3.0),
         concat(
             {{{0.5, DepthItem{}}}, ticks(1, 2), {{2.5, DepthItem{}}}, ticks(3, 5), {{5.5, DepthItem{}}}, ticks(6, 8)}),
         {}},
        {"not while no connection is wanted", stale_rule(2.0), ticks(1, 10, /*feed_expected=*/false), {}},
    };
    return table;
}

// The parameter indexes cases(); each case's description appears through SCOPED_TRACE.
class AlertCases : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AlertCases, FiresAsScripted) {
    const Case& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    const auto fired = play(c.rule, c.script);
    ASSERT_EQ(fired.size(), c.fires.size());
    for (std::size_t i = 0; i < fired.size(); ++i) {
        SCOPED_TRACE("firing " + std::to_string(i));
        // Firing times are compared exactly, since they come straight from the script steps.
        EXPECT_DOUBLE_EQ(fired[i].at, c.fires[i].at);
        EXPECT_NEAR(fired[i].value, c.fires[i].value, 1e-9);
        EXPECT_EQ(fired[i].side, c.fires[i].side);
    }
}

// Tests are named case0, case1 and so on by position, so reordering the table renames them.
INSTANTIATE_TEST_SUITE_P(Scripts, AlertCases, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) { return "case" + std::to_string(info.param); });

// ---- the engine beyond one rule ----

TEST(AlertEngine, RulesApplyByTheConnectedSymbolAndOnlyWhenEnabled) {
    // add hands out ids 1 to 4 in order: any, MSFT, ABAT, and the disabled one. On ABAT, rules 1
    // and 3 fire; on MSFT, 1 and 2. Rule 4 never fires, and firings come out in rule id order.
    AlertEngine engine;
    AlertRule any = print_rule(100, 0);
    AlertRule msft = any;
    msft.symbol = "MSFT";
    AlertRule abat = any;
    abat.symbol = "ABAT";
    AlertRule off = any;
    off.enabled = false;
    for (const auto& r : {any, msft, abat, off}) ASSERT_TRUE(engine.add(r));
    const auto now = AlertClock::now();

    engine.begin_connection("ABAT", now);
    engine.on_trade(10.0, 500, now);
    std::vector<std::uint32_t> ids;
    while (auto f = engine.take_fired()) ids.push_back(f->rule_id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3}));

    engine.begin_connection("MSFT", now);
    engine.on_trade(10.0, 500, now);
    ids.clear();
    while (auto f = engine.take_fired()) ids.push_back(f->rule_id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2}));
}

TEST(AlertEngine, IdsAreNeverReusedAndUpdatesResetOnlyTheirRule) {
    AlertEngine engine;
    // Ids start at 1 and count up per add.
    ASSERT_EQ(*engine.add(cross_rule(10.0, CrossDirection::up, 0.01, 0)), 1u);
    ASSERT_EQ(*engine.add(cross_rule(20.0, CrossDirection::up, 0.01, 0)), 2u);
    ASSERT_TRUE(engine.remove(2));
    EXPECT_EQ(*engine.add(print_rule(5, 0)), 3u) << "a deleted id is not given again";
    EXPECT_FALSE(engine.remove(2));

    const auto now = AlertClock::now();
    engine.begin_connection("ABAT", now);
    engine.on_trade(9.0, 1, now);  // rule 1 now knows it is below its level
    // Updating rule 3 must leave rule 1's known side (below 10) untouched.
    AlertRule changed = print_rule(1'000'000, 0);
    changed.id = 3;
    ASSERT_TRUE(engine.update(changed));
    AlertRule missing = changed;
    missing.id = 99;
    EXPECT_FALSE(engine.update(missing));
    // 10.5 crosses rule 1's level 10 going up. The 10 shares are far below the updated rule 3's
    // minimum.
    engine.on_trade(10.5, 10, now);
    auto fired = engine.take_fired();
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired->rule_id, 1u) << "rule 1 kept its state through the update of rule 3";
    EXPECT_FALSE(engine.take_fired()) << "rule 3 now wants a million shares";
}

TEST(AlertEngine, AFullRingKeepsTheNewestFirings) {
    AlertEngine engine;
    ASSERT_TRUE(engine.add(print_rule(1, 0)));
    const auto now = AlertClock::now();
    engine.begin_connection("ABAT", now);
    // 100 firings of sizes 1 to 100. The ring keeps 64, so the 36 oldest are dropped and counted.
    for (int i = 1; i <= 100; ++i) engine.on_trade(10.0, i, now);
    EXPECT_EQ(engine.dropped(), 36u);
    auto first = engine.take_fired();
    ASSERT_TRUE(first);
    // The oldest firing left is the 37th trade, whose size is the firing's value.
    EXPECT_EQ(first->value, 37.0);
    std::size_t rest = 0;
    while (engine.take_fired()) ++rest;
    EXPECT_EQ(rest, 63u);
}

TEST(AlertEngine, MuteLastsItsTimeAndZeroUnmutes) {
    AlertEngine engine;
    const auto now = AlertClock::now();
    EXPECT_FALSE(engine.muted(now));
    engine.mute(10min, now);
    EXPECT_TRUE(engine.muted(now + 9min));
    // The mute ends exactly at its length: muted at 9 minutes, not at 10.
    EXPECT_FALSE(engine.muted(now + 10min));
    // 10 minutes less the 4 already passed leaves 6.
    EXPECT_EQ(engine.mute_remaining(now + 4min), 6min);
    engine.mute(AlertClock::duration::zero(), now);
    EXPECT_FALSE(engine.muted(now));
}

TEST(AlertEngine, ANewConnectionForgetsThePreviousPricesAndEpisodes) {
    AlertEngine engine;
    ASSERT_TRUE(engine.add(cross_rule(10.0, CrossDirection::up, 0.01, 0)));
    const auto t0 = AlertClock::now();
    engine.begin_connection("ABAT", t0);
    engine.on_trade(9.0, 1, t0);
    // A new connection for the same symbol still forgets the last price 9.0.
    engine.begin_connection("ABAT", t0 + 1s);
    engine.on_trade(10.5, 1, t0 + 2s);  // first price of the new connection: no crossing seen
    EXPECT_FALSE(engine.take_fired());
}

}  // namespace
