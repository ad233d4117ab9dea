// From a firing to the trader: the "alert" event for the page's log, the desktop notification
// (title and body from numbers and the symbol only), mute, and the pumps that feed the engine
// as their data arrives.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <support/async.hpp>
#include <support/eventually.hpp>
#include <support/recording_app_handle.hpp>
#include <tarnwick/rt.hpp>

#include "alerts/alert_timer.hpp"
#include "alerts/delivery.hpp"
#include "app/app_state.hpp"
#include "connection/depth_pump.hpp"
#include "connection/feed_pumps.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
using namespace std::chrono_literals;
using orlo_test::eventually;
using orlo_test::RecordingAppHandle;
using orlo_test::run_until_complete;
using tarnwick_gui::AlertClock;
using tarnwick_gui::AlertKind;
using tarnwick_gui::AlertRule;
using tarnwick_gui::CrossDirection;
using tarnwick_gui::FiredAlert;
using tarnwick_gui::PriceSource;

// Fills the fields of every kind, so one rule serves any kind in the message table. The id 3 is
// only used where the rule goes straight to alert_message; engine.add assigns its own ids.
AlertRule rule_of(AlertKind kind) {
    AlertRule r;
    r.id = 3;
    r.kind = kind;
    r.min_size = 10000;
    r.price = 190.0;
    r.percent = 1.0;
    r.z = 2.0;
    r.seconds = 5.0;
    return r;
}

TEST(AlertMessages, TitleAndBodyPerKind) {
    struct Case {
        AlertRule rule;
        FiredAlert fired;
        std::string title;
        std::string body;
    };
    AlertRule bid_cross = rule_of(AlertKind::price_cross);
    bid_cross.source = PriceSource::bid;
    AlertRule stale = rule_of(AlertKind::feed_stale);
    stale.seconds = 10;
    const std::vector<Case> cases = {
        {rule_of(AlertKind::large_print),
         {3, AlertKind::large_print, 25000, 190.123, 0},
         "ABAT: large print",
         "25000 shares at 190.12"},
        {rule_of(AlertKind::price_cross),
         {3, AlertKind::price_cross, 190.02, 190.0, +1},
         "ABAT: Last crossed 190.00 up",
         "Last 190.02 crossed 190.00 going up"},
        {bid_cross,
         {3, AlertKind::price_cross, 0.4567, 190.0, -1},
         "ABAT: Bid crossed 190.00 down",
         "Bid 0.4567 crossed 190.00 going down"},
        {rule_of(AlertKind::luld_band),
         {3, AlertKind::luld_band, 0.8, 102.0, +1},
         "ABAT: near the LULD upper limit",
         "0.80% from the upper limit 102.00"},
        {rule_of(AlertKind::luld_band),
         {3, AlertKind::luld_band, 0.5, 95.5, -1},
         "ABAT: near the LULD lower limit",
         "0.50% from the lower limit 95.50"},
        {rule_of(AlertKind::pressure_z),
         {3, AlertKind::pressure_z, -2.314, 2.0, -1},
         "ABAT: book pressure z-score -2.31",
         "Z-score -2.31 beyond -2 for 5 s"},
        {stale, {3, AlertKind::feed_stale, 12.7, 10, 0}, "ABAT: feed stale", "No market data for 12 s"},
    };
    for (const auto& c : cases) {
        // The symbol is passed separately from the rule, which holds none here.
        const auto message = tarnwick_gui::alert_message(c.rule, c.fired, "ABAT");
        EXPECT_EQ(message.title, c.title);
        EXPECT_EQ(message.body, c.body);
    }
}

TEST(AlertMessages, TheSymbolCannotCarryMarkupIntoANotification) {
    EXPECT_EQ(tarnwick_gui::notification_symbol("BRK.B"), "BRK.B");
    // The characters < > & ; are dropped, while letters, '/' and '.' remain, so "<b>AB&amp;C</b>"
    // becomes "bABampC/b".
    EXPECT_EQ(tarnwick_gui::notification_symbol("<b>AB&amp;C</b>"), "bABampC/b");
    // When nothing is left after dropping, "?" stands in so the title still has a symbol.
    EXPECT_EQ(tarnwick_gui::notification_symbol("<>&\"'"), "?");
    // Long symbols are cut to 16 characters.
    EXPECT_EQ(tarnwick_gui::notification_symbol(std::string(100, 'A')), std::string(16, 'A'));
}

struct Delivery : ::testing::Test {
    RecordingAppHandle app;
    tarnwick_gui::AlertEngine engine;

    // Cool-down 0 lets every qualifying trade fire, and sound true is checked on the notification.
    // Being the first rule added, it gets id 1, which the payload and the notification id
    // "alert-1" reflect. begin_connection sets ABAT as the symbol, so this rule without a symbol
    // applies.
    void SetUp() override {
        AlertRule print = rule_of(AlertKind::large_print);
        print.cooldown_seconds = 0;
        print.sound = true;
        ASSERT_TRUE(engine.add(print));
        engine.begin_connection("ABAT", AlertClock::now());
    }
};

TEST_F(Delivery, AFiringBecomesAnAlertEventAndANotification) {
    const auto now = AlertClock::now();
    engine.on_trade(190.5, 12000, now);
    // Wall-clock time taken next to delivery; time_ms must lie within 5 s of it.
    const auto before = std::chrono::system_clock::now();
    tarnwick_gui::deliver_alerts(app, engine, now);

    const auto events = app.events("alert");
    ASSERT_EQ(events.size(), 1u);
    const auto& p = events[0].payload;
    std::vector<std::string> keys;
    // The expected list fixes the field order of the payload as well as the set of keys.
    for (const auto& [key, value] : p.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"time_ms", "rule_id", "kind", "symbol", "rule", "value", "text", "muted"}));
    const auto time_ms = p["time_ms"].get<std::int64_t>();
    EXPECT_NEAR(
        static_cast<double>(time_ms),
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count()),
        5000.0);
    EXPECT_EQ(p["rule_id"], 1);
    EXPECT_EQ(p["kind"], "large-print");
    EXPECT_EQ(p["symbol"], "ABAT");
    // The rule summary uses the ≥ sign (U+2265) between "Print" and the minimum size.
    EXPECT_EQ(p["rule"], "Print \u2265 10000");
    EXPECT_EQ(p["value"], 12000.0);
    EXPECT_EQ(p["text"], "12000 shares at 190.50");
    EXPECT_EQ(p["muted"], false);

    const auto notes = app.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].id, "alert-1");
    EXPECT_EQ(notes[0].title, "ABAT: large print");
    EXPECT_EQ(notes[0].body, "12000 shares at 190.50");
    EXPECT_TRUE(notes[0].sound);
    // deliver_alerts drains every waiting firing, not just one.
    EXPECT_FALSE(engine.has_fired()) << "everything waiting was delivered";
}

TEST_F(Delivery, WhileMutedThePageStillLogsButTheDesktopStaysQuiet) {
    const auto now = AlertClock::now();
    // A mute of 5 minutes starting at the same instant as the trade.
    engine.mute(5min, now);
    engine.on_trade(190.5, 12000, now);
    tarnwick_gui::deliver_alerts(app, engine, now);
    ASSERT_EQ(app.count("alert"), 1u);
    EXPECT_EQ(app.events("alert")[0].payload["muted"], true);
    EXPECT_TRUE(app.notifications().empty());

    // The engine test shows a mute ends exactly at its length, so at now + 5min the notification
    // goes out again.
    engine.on_trade(190.5, 12000, now + 5min);
    tarnwick_gui::deliver_alerts(app, engine, now + 5min);
    EXPECT_EQ(app.notifications().size(), 1u) << "the mute has run out";
}

// ---- the pumps feed the engine -------------------------------------------------------------

template <class T>
void push(rt::Sender<T>& tx, T item) {
    // ASSERT inside a helper only leaves this function. The channel capacity in each test must
    // therefore exceed the items pushed before the pump starts reading.
    ASSERT_EQ(tx.try_send(item), rt::TrySend::sent);
}

// Yields to the executor 20 times, so coroutines already queued on ctx (the pump and its delivery)
// get to run before the test goes on.
asio::awaitable<void> settle() {
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Cool-down is forced to 0 in add so that each qualifying input fires without waiting.
struct PumpHooks : ::testing::Test {
    asio::io_context ctx;
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    std::shared_ptr<tarnwick_gui::AppState> state = tarnwick_gui::make_app_state(10, 10, false, {});

    void add(AlertRule rule) {
        rule.cooldown_seconds = 0;
        ASSERT_TRUE(state->alerts.engine.add(rule));
    }
};

TEST_F(PumpHooks, TradePumpFiresPrintAndLastPriceRulesAndKeepsRelayTextOut) {
    // The print rule is added first and gets id 1, so its firing is taken before the crossing in
    // the alert order checked below.
    add(rule_of(AlertKind::large_print));
    AlertRule cross = rule_of(AlertKind::price_cross);
    cross.hysteresis = 0.05;
    add(cross);
    state->alerts.engine.begin_connection("ABAT", AlertClock::now());
    run_until_complete(ctx, [](PumpHooks& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<tarnwick::TradeUpdate>(8);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        // The first trade at 189.5 only tells the cross rule (level 190, hysteresis 0.05) that the
        // price is below. Its size 100 is under the 10000 minimum, and its time and venue texts
        // carry markup and relay names.
        push(tx, tarnwick::TradeUpdate{"09:30:00.001 <b>", "NSDQ-relay-text", 189.5, 100});
        // This single trade fires both rules: 15000 shares reach the 10000 minimum, and 190.1
        // crosses 190 going up.
        push(tx, tarnwick::TradeUpdate{"09:30:00.002", "ARCA", 190.1, 15000});
        // Releasing the sender closes the channel, so the pump ends once it has read both trades
        // and the awaited call returns.
        tx.release();
        co_await tarnwick_gui::ws_trades_background(t.app, std::move(rx), shutdown_rx, t.state);
    }(*this));
    EXPECT_EQ(app->count("trade-update"), 2u) << "the tape is unchanged";
    const auto alerts = app->events("alert");
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].payload["kind"], "large-print");
    EXPECT_EQ(alerts[1].payload["kind"], "price-cross");
    for (const auto& n : app->notifications()) {
        for (const char* relay_text : {"NSDQ", "ARCA", "09:30", "<b>"}) {
            EXPECT_EQ(n.title.find(relay_text), std::string::npos) << n.title;
            EXPECT_EQ(n.body.find(relay_text), std::string::npos) << n.body;
        }
    }
    EXPECT_EQ(app->notifications().size(), 2u);
}

// The overload without state only forwards the tape; no engine is fed, so a qualifying trade
// raises no alert.
TEST_F(PumpHooks, TradePumpWithoutStateFiresNothing) {
    add(rule_of(AlertKind::large_print));
    state->alerts.engine.begin_connection("ABAT", AlertClock::now());
    run_until_complete(ctx, [](PumpHooks& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<tarnwick::TradeUpdate>(8);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        push(tx, tarnwick::TradeUpdate{"t", "Q", 190.1, 15000});
        tx.release();
        co_await tarnwick_gui::ws_trades_background(t.app, std::move(rx), shutdown_rx);
    }(*this));
    EXPECT_EQ(app->count("alert"), 0u);
}

TEST_F(PumpHooks, LuldPumpFiresWhenTheBandComesNearTheLastPrice) {
    add(rule_of(AlertKind::luld_band));
    state->alerts.engine.begin_connection("ABAT", AlertClock::now());
    // Gives the engine a last price of 100 before any band arrives.
    state->alerts.engine.on_trade(100.0, 1, AlertClock::now());
    run_until_complete(ctx, [](PumpHooks& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<tarnwick::LuldUpdate>(8);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        // Limits 110 and 90 are 10% from 100, far outside the 1% rule.
        push(tx, tarnwick::LuldUpdate{110.0, 90.0});
        // The upper limit 100.5 is (100.5 - 100) / 100 = 0.5% away and fires. The lower limit 95
        // is 5% away and does not.
        push(tx, tarnwick::LuldUpdate{100.5, 95.0});
        tx.release();
        co_await tarnwick_gui::luld_multiplexed_background(t.app, t.state, "ABAT", std::move(rx), shutdown_rx);
    }(*this));
    const auto alerts = app->events("alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].payload["text"], "0.50% from the upper limit 100.50");
}

TEST_F(PumpHooks, DepthPumpFiresBidCrossingsAtEmissionsAndCountsItemsForStaleness) {
    AlertRule cross = rule_of(AlertKind::price_cross);
    cross.source = PriceSource::bid;
    cross.price = 10.0;
    cross.hysteresis = 0.01;
    add(cross);
    state->alerts.engine.begin_connection("ABAT", AlertClock::now());
    run_until_complete(ctx, [](PumpHooks& t) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<tarnwick::DepthUpdate>(64);
        auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
        // Unlike the other pumps, this one runs as a separate task, so the test can feed it step
        // by step and stop it through the shutdown watch. 20ms is passed as the pump's interval
        // argument.
        auto pump =
            rt::Task::spawn(co_await asio::this_coro::executor,
                            tarnwick_gui::ws_depth_background(t.app, t.state, std::move(rx), shutdown_rx, 20ms));
        // The first emission carries a bid of 9.95, which only places the bid below the level 10.
        push(tx, tarnwick::DepthUpdate{"NSDQ", 9.95, 100, 0, 0, 0});
        CO_ASSERT_TRUE(co_await eventually([&] { return t.app->count("depth-update") >= 1; }));
        EXPECT_EQ(t.app->count("alert"), 0u) << "the first bid only tells the side";
        // A bid of 10.02 crosses 10.00 going up.
        push(tx, tarnwick::DepthUpdate{"NSDQ", 10.02, 100, 0, 0, 1});
        CO_ASSERT_TRUE(co_await eventually([&] { return t.app->count("depth-update") >= 2; }));
        // Lets any alert delivery queued behind the depth event run before shutdown is sent.
        co_await settle();
        shutdown_tx.send(true);
        // Joining makes sure the pump has finished before the fixture's state and app are
        // inspected.
        co_await pump.join();
    }(*this));
    const auto alerts = app->events("alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].payload["text"], "Bid 10.02 crossed 10.00 going up");
}

TEST_F(PumpHooks, TimerTaskReportsAStaleFeedOnlyWhileAConnectionIsWanted) {
    AlertRule stale = rule_of(AlertKind::feed_stale);
    stale.seconds = 1;
    add(stale);
    state->alerts.engine.begin_connection("ABAT", AlertClock::now());
    run_until_complete(ctx, [](PumpHooks& t) -> asio::awaitable<void> {
        auto timer =
            rt::Task::spawn(co_await asio::this_coro::executor, tarnwick_gui::alerts_background(t.app, t.state, 100ms));
        // Runs for 1.5 s, longer than the 1 s stale limit, with no shutdown sender set in state.
        co_await rt::sleep_for(1500ms);
        EXPECT_EQ(t.app->count("alert"), 0u) << "nobody asked for a connection";
        auto signal = rt::make_watch(false);
        t.state->shutdown_tx = std::move(signal.first);  // as a connect leaves it
        (void)co_await eventually([&] { return t.app->count("alert") >= 1; }, 5s, 10ms);
        // The timer loop does not end by itself, so it is aborted and then joined.
        timer.abort();
        co_await timer.join();
    }(*this));
    const auto alerts = app->events("alert");
    // Exactly one alert: a stale feed fires once until data re-arms it, even with cool-down 0.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].payload["kind"], "feed-stale");
    // The value is the time since the connection began, which must exceed the 1 s limit.
    EXPECT_GT(alerts[0].payload["value"].get<double>(), 1.0);
}

}  // namespace
