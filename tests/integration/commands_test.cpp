// The page commands and the connection orchestration over real transports: the WebSocket and
// QUIC test relays on loopback, the recording application handle in place of the window.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <peers/quic_relay.hpp>
#include <peers/tunnel_server.hpp>
#include <peers/tws_gateway.hpp>
#include <peers/ws_relay.hpp>
#include <support/async.hpp>
#include <support/eventually.hpp>
#include <support/files.hpp>
#include <support/recording_app_handle.hpp>
#include <support/test_ca.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/rt.hpp>

#include "app/app_state.hpp"
#include "commands/commands.hpp"
#include "config/settings.hpp"
#include "connection/orchestration.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace nlohmann::literals;
using orlo_test::eventually;
using orlo_test::RecordingAppHandle;
using orlo_test::run_until_complete;
using orlo_test::slurp;
using tarnwick_gui::AppSettings;
using tarnwick_gui::AppState;
using tarnwick_gui::dispatch_command;

// Expected window titles while connected to ABAT and while idle. get_version returns the same
// version text without the symbol.
constexpr const char* kConnectedTitle = "ABAT — Orlo v0.9.85 (f0d45912)";
constexpr const char* kIdleTitle = "Orlo v0.9.85 (f0d45912)";

// Each test gets its own temporary home and configuration directory, a WebSocket test relay, a
// recording app handle in place of the window, and fresh app state, so settings files and events
// never carry over between tests.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/orlo-commands-XXXXXX";
        home_ = mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);
        // No Secret Service: key operations fail fast and silently.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(), 1);
        ::unsetenv("DISPLAY");
        // Makes TLS peers signed by the test CA verify, including the localhost certificates of
        // the QUIC relay and the tunnel server.
        orlo_test::trust_test_ca();
        app_ = std::make_shared<RecordingAppHandle>();
        AppSettings settings;
        // Points ws connects at the loopback relay of this fixture.
        settings.remote = ws_relay_.url("/api/ws/l2");
        settings.protocol = "ws";
        settings.quic_url = "quic://127.0.0.1:9";
        // The & is kept as is: the first test expects it unescaped in the target query seen by the
        // relay.
        settings.api_key = "k&1";
        // The 25 and 10 reappear as depth and ibkr_rows in get_state before any connect.
        state_ = tarnwick_gui::make_app_state(25, 10, false, settings);
    }

    void TearDown() override {
        // Leave no transport running into the next test.
        run_until_complete(ctx_, tarnwick_gui::disconnect_inner(state_));
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    // Goes through dispatch_command, so name lookup and argument checks apply just as they do for
    // the page.
    asio::awaitable<tarnwick_gui::CommandResult> call(std::string name, json args = json::object()) {
        co_return co_await dispatch_command(std::move(name), std::move(args), app_, state_);
    }

    // Builds save_settings arguments with the page's camelCase keys, while get_settings answers
    // with snake_case ones. An empty key stands for no key.
    json settings_args(const std::string& protocol, const std::string& quic_url, const std::string& key = "") {
        return json{{"remote", ws_relay_.url("/api/ws/l2")},
                    {"apiKey", key},
                    {"protocol", protocol},
                    {"quicUrl", quic_url},
                    {"tunnelQuicUrl", "quic://tunnel.example:4433"},
                    {"tunnelIbkrHost", "10.0.0.5:4002"}};
    }

    fs::path home_;
    asio::io_context ctx_;
    orlo_test::WsRelay ws_relay_;
    std::shared_ptr<RecordingAppHandle> app_;
    std::shared_ptr<AppState> state_;
};

// The symbol is trimmed and uppercased, depth 3 is raised to 10, and the key is appended to the
// target as an api_key query. Of the three envelopes, only the two depth ones count as updates.
// Disconnect keeps the last symbol in the status, resets volume and VWAP, drops the depth task and
// ends the relay session.
TEST_F(Commands, ConnectStreamsRelayDepthAndDisconnectReportsTheLastSymbol) {
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        auto result = co_await call("connect", R"({"symbol":"  abat ","depth":3})"_json);
        CO_ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->is_null());
        EXPECT_EQ(state_->depth, 10u) << "a depth below 10 is raised to 10";

        auto status = app_->events("connection-status");
        CO_ASSERT_EQ(status.size(), 1u);
        // ibkr_rows stays at the 10 from SetUp, whatever depth the connect asked for.
        EXPECT_EQ(status[0].payload.dump(), R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"ws"})");
        EXPECT_EQ(app_->title(), kConnectedTitle);

        // The subscribe line can reach the relay after connect returns, so the test waits for it.
        CO_ASSERT_TRUE(co_await eventually([&] { return ws_relay_.stats().text_frames.size() >= 1; }));
        const auto stats = ws_relay_.stats();
        EXPECT_EQ(stats.targets.at(0), "/api/ws/l2?api_key=k&1");
        EXPECT_EQ(stats.text_frames.at(0), R"({"action":"subscribe","symbol":"ABAT"})");

        ws_relay_.send_binary(orlo_test::depth_envelope(1, 0, 0, "bid", 10.25, 300, "NSDQ", "ABAT"));
        ws_relay_.send_binary(orlo_test::volume_envelope(2, 5000, 10.1, "ABAT"));
        ws_relay_.send_binary(orlo_test::depth_envelope(3, 0, 0, "ask", 10.3, 200, std::nullopt, "ABAT"));
        CO_ASSERT_TRUE(co_await eventually([&] {
            auto updates = app_->events("depth-update");
            return !updates.empty() && updates.back().payload["update_count"] == 2;
        }));
        auto last = app_->events("depth-update").back().payload;
        EXPECT_EQ(last["bids"][0]["price"], 10.25);
        EXPECT_EQ(last["bids"][0]["exchanges"][0][0], "NSDQ");
        // The ask envelope was sent without an exchange, and that shows up as an empty name.
        EXPECT_EQ(last["asks"][0]["exchanges"][0][0], "");

        auto disconnected = co_await call("disconnect");
        EXPECT_TRUE(disconnected.has_value());
        status = app_->events("connection-status");
        CO_ASSERT_EQ(status.size(), 2u);
        EXPECT_EQ(status[1].payload.dump(), R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})");
        EXPECT_EQ(app_->title(), kIdleTitle);
        EXPECT_FALSE(state_->connected);
        EXPECT_EQ(state_->total_volume, 0.0);
        EXPECT_EQ(state_->vwap, 0.0);
        EXPECT_FALSE(state_->depth_task.task.has_value());
        EXPECT_TRUE(co_await eventually([&] { return ws_relay_.stats().open_sessions == 0; }))
            << "the transport ends with the connection";

        // A second disconnect finds every slot empty.
        auto again = co_await call("disconnect");
        EXPECT_TRUE(again.has_value());
        // Even the second disconnect, with nothing to stop, emits a connection-status event.
        EXPECT_EQ(app_->events("connection-status").size(), 3u);

        // After disconnect, get_state still holds the last symbol and the raised depth.
        auto state = co_await call("get_state");
        CO_ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->dump(), R"({"symbol":"ABAT","connected":false,"depth":10,"ibkr_rows":10,"company_info":null,)"
                                 R"("stats_visible":true,"always_on_top":false})");
    }());
}

// A connect while connected stops the first connection before starting the next one. The book is
// new and empty, and the relay sees two connections with only one still open and a single
// subscribe for BBB.
TEST_F(Commands, ConnectWhileConnectedStopsTheOldConnectionBeforeTheNewOne) {
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE((co_await call("connect", R"({"symbol":"AAA","depth":20})"_json)).has_value());
        CO_ASSERT_TRUE(co_await eventually([&] { return ws_relay_.stats().open_sessions == 1; }));
        ws_relay_.send_binary(orlo_test::depth_envelope(1, 0, 0, "bid", 5.0, 100, "ARCA", "AAA"));
        // Confirms the old connection delivered data, so the zero update_count below shows a new
        // book rather than an idle one.
        CO_ASSERT_TRUE(co_await eventually([&] { return state_->book.update_count == 1; }));

        CO_ASSERT_TRUE((co_await call("connect", R"({"symbol":"bbb","depth":20})"_json)).has_value());
        EXPECT_EQ(state_->book.symbol, "BBB");
        EXPECT_EQ(state_->book.update_count, 0u) << "a fresh book for the new connection";
        EXPECT_EQ(state_->symbol, "BBB");
        auto status = app_->events("connection-status");
        CO_ASSERT_EQ(status.size(), 2u);
        EXPECT_EQ(status[1].payload["symbol"], "BBB");
        EXPECT_TRUE(co_await eventually([&] {
            auto s = ws_relay_.stats();
            return s.connections == 2 && s.open_sessions == 1;
        })) << "the old transport ended, the new one runs";
        // The new session's subscribe line may reach the relay a moment after its upgrade.
        const std::string bbb = R"({"action":"subscribe","symbol":"BBB"})";
        EXPECT_TRUE(co_await eventually([&] { return ws_relay_.stats().text_frames.back() == bbb; }));
        const auto frames = ws_relay_.stats().text_frames;
        EXPECT_EQ(frames.back(), bbb);
        EXPECT_EQ(std::count(frames.begin(), frames.end(), bbb), 1) << "one subscribe for the new symbol";
    }());
}

// Covers save_settings while disconnected, which only stores and persists, and while connected,
// which reconnects with the new protocol. The QUIC relay presents the test CA's localhost
// certificate.
TEST_F(Commands, SaveSettingsReconnectsOnlyWhileConnected) {
    orlo_peers::QuicRelayOptions options;
    options.cert = orlo_test::test_ca().localhost.cert;
    options.key = orlo_test::test_ca().localhost.key;
    orlo_peers::QuicRelay quic_relay(ctx_.get_executor(), options);

    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        // Disconnected: stores and persists, connects nothing.
        auto saved = co_await call("save_settings", settings_args("quic", quic_relay.url(), "secret-1"));
        CO_ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(state_->settings.protocol, "quic");
        EXPECT_EQ(state_->settings.api_key, "secret-1");
        EXPECT_TRUE(app_->events("connection-status").empty());
        // The settings file lives in the temporary configuration home. The key must be absent from
        // it and still come back from get_settings.
        const auto file = tarnwick_gui::config_path();
        CO_ASSERT_TRUE(file.has_value());
        const std::string text = slurp(*file);
        EXPECT_NE(text.find("\"protocol\": \"quic\""), std::string::npos) << text;
        EXPECT_EQ(text.find("secret-1"), std::string::npos) << "the file never holds the key";

        auto settings = co_await call("get_settings");
        CO_ASSERT_TRUE(settings.has_value());
        EXPECT_EQ((*settings)["api_key"], "secret-1");
        EXPECT_EQ((*settings)["tunnel_ibkr_host"], "10.0.0.5:4002");

        // Connected over WebSocket, then switched to QUIC: reconnects at once.
        CO_ASSERT_TRUE((co_await call("save_settings", settings_args("ws", quic_relay.url()))).has_value());
        EXPECT_FALSE(state_->settings.api_key.has_value()) << "an empty key means no key";
        CO_ASSERT_TRUE((co_await call("connect", R"({"symbol":"ABAT","depth":10})"_json)).has_value());
        CO_ASSERT_TRUE(co_await eventually([&] { return ws_relay_.stats().open_sessions == 1; }));
        // Without a key, the WebSocket target carries no query.
        EXPECT_EQ(ws_relay_.stats().targets.back(), "/api/ws/l2") << "no key, no query";

        // Saving quic while connected reconnects at once. The QUIC relay gets the auth line with
        // the new key before the subscribe line, and the WebSocket session ends.
        CO_ASSERT_TRUE(
            (co_await call("save_settings", settings_args("quic", quic_relay.url(), "secret-2"))).has_value());
        auto status = app_->events("connection-status");
        CO_ASSERT_TRUE(!status.empty());
        EXPECT_EQ(status.back().payload["protocol"], "quic");
        EXPECT_TRUE(co_await eventually([&] { return quic_relay.subscriptions() == 1; }));
        const auto lines = quic_relay.lines(0);
        CO_ASSERT_TRUE(lines.size() >= 2);
        EXPECT_EQ(lines[0], R"({"action":"auth","api_key":"secret-2"})");
        EXPECT_EQ(lines[1], R"({"action":"subscribe","symbol":"ABAT"})");
        EXPECT_TRUE(co_await eventually([&] { return ws_relay_.stats().open_sessions == 0; }));
    }());
}

// While disconnected, the flag is only stored, yet a LULD status is still emitted. While
// connected, enabling sends subscribe_luld over the open session. Disabling announces off and
// reconnects, which emits one more connection-status.
TEST_F(Commands, LuldToggleResubscribesWhileConnectedAndAnnouncesOff) {
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        // Disconnected: only stored, and "off" is still announced.
        CO_ASSERT_TRUE((co_await call("set_luld_enabled", R"({"enabled":false})"_json)).has_value());
        EXPECT_EQ(app_->count("luld-connection-status"), 1u);
        EXPECT_TRUE(app_->events("connection-status").empty());

        CO_ASSERT_TRUE((co_await call("connect", R"({"symbol":"ABAT","depth":10})"_json)).has_value());
        CO_ASSERT_TRUE((co_await call("set_luld_enabled", R"({"enabled":true})"_json)).has_value());
        EXPECT_TRUE(state_->luld_enabled);
        CO_ASSERT_TRUE(co_await eventually([&] {
            const auto frames = ws_relay_.stats().text_frames;
            return !frames.empty() && frames.back() == R"({"action":"subscribe_luld","symbol":"ABAT"})";
        }));
        auto luld = app_->events("luld-connection-status");
        CO_ASSERT_TRUE(!luld.empty());
        EXPECT_EQ(luld.back().payload.dump(), R"({"connected":true})");
        EXPECT_TRUE(state_->luld_connected);

        // Clears the recorded events so the counts below see only what disabling causes.
        app_->clear();
        CO_ASSERT_TRUE((co_await call("set_luld_enabled", R"({"enabled":false})"_json)).has_value());
        luld = app_->events("luld-connection-status");
        CO_ASSERT_TRUE(!luld.empty());
        EXPECT_EQ(luld.back().payload.dump(), R"({"connected":false})");
        EXPECT_FALSE(state_->luld_connected);
        EXPECT_EQ(app_->events("connection-status").size(), 1u) << "reconnected without LULD";
    }());
}

// set_depth raises values below 10 to 10, marks depth_dirty and persists the value, which load
// reads back. A connect rejected for a blank symbol does not apply its depth.
TEST_F(Commands, DepthIsFlooredStoredAndPersisted) {
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE((co_await call("set_depth", R"({"depth":3})"_json)).has_value());
        EXPECT_EQ(state_->depth, 10u);
        EXPECT_TRUE(state_->depth_dirty.load());
        EXPECT_EQ(tarnwick_gui::load().depth, 10u);
        CO_ASSERT_TRUE((co_await call("set_depth", R"({"depth":75})"_json)).has_value());
        EXPECT_EQ(tarnwick_gui::load().depth, 75u);

        auto empty = co_await call("connect", R"({"symbol":"   ","depth":40})"_json);
        CO_ASSERT_TRUE(!empty.has_value());
        EXPECT_EQ(empty.error().message, "Symbol cannot be empty");
        EXPECT_EQ(state_->depth, 75u) << "a rejected connect leaves the depth alone";
    }());
}

// The defaults before any connect come from make_app_state in SetUp. When the window refuses
// always-on-top, the command fails but the flag is still stored.
TEST_F(Commands, StateSettingsAndFlagsBeforeAnyConnect) {
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        auto state = co_await call("get_state");
        CO_ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->dump(), R"({"symbol":null,"connected":false,"depth":25,"ibkr_rows":10,"company_info":null,)"
                                 R"("stats_visible":true,"always_on_top":false})");
        CO_ASSERT_TRUE((co_await call("set_stats_visible", R"({"visible":false})"_json)).has_value());
        CO_ASSERT_TRUE((co_await call("set_always_on_top", R"({"enabled":true})"_json)).has_value());
        EXPECT_TRUE(app_->always_on_top());
        state = co_await call("get_state");
        EXPECT_EQ((*state)["stats_visible"], false);
        EXPECT_EQ((*state)["always_on_top"], true);

        // From here on the recording handle reports that there is no window.
        app_->set_has_window(false);
        auto no_window = co_await call("set_always_on_top", R"({"enabled":false})"_json);
        EXPECT_FALSE(no_window.has_value());
        EXPECT_FALSE(state_->always_on_top) << "the flag is stored even when the window refuses";

        auto version = co_await call("get_version");
        CO_ASSERT_TRUE(version.has_value());
        EXPECT_EQ(*version, "0.9.85 (f0d45912)");
    }());
}

TEST_F(Commands, ViewSettingsAreKeptBesideTheSettingsFile) {
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        auto defaults = co_await call("get_view_settings");
        CO_ASSERT_TRUE(defaults.has_value());
        EXPECT_EQ(defaults->dump(),
                  R"({"heatmap":null,"volume_at_price":false,"cumulative_depth":false,"heatmap_span":5,)"
                  R"("view":"montage","price_grouping":{},"large_size":null,"bar_scale":"linear"})");

        CO_ASSERT_TRUE((co_await call("set_depth", R"({"depth":30})"_json)).has_value());
        const auto settings_file = home_ / "config" / "tarnwick-gui" / "settings.json";
        // Snapshot of settings.json after set_depth, compared again after the view save.
        std::ifstream before_in(settings_file);
        const std::string before((std::istreambuf_iterator<char>(before_in)), {});

        auto saved = co_await call("save_view_settings",
                                   R"({"heatmap":true,"volumeAtPrice":false,"cumulativeDepth":true,"heatmapSpan":30,)"
                                   R"("view":"price_ladder","priceGrouping":{"ABAT":5},"largeSize":null,)"
                                   R"("barScale":"log"})"_json);
        CO_ASSERT_TRUE(saved.has_value());
        EXPECT_TRUE(saved->is_null());
        auto read = co_await call("get_view_settings");
        CO_ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->dump(),
                  R"({"heatmap":true,"volume_at_price":false,"cumulative_depth":true,"heatmap_span":30,)"
                  R"("view":"price_ladder","price_grouping":{"ABAT":5},"large_size":null,"bar_scale":"log"})");
        EXPECT_TRUE(fs::exists(home_ / "config" / "tarnwick-gui" / "views.json"));
        std::ifstream after_in(settings_file);
        const std::string after((std::istreambuf_iterator<char>(after_in)), {});
        EXPECT_EQ(after, before) << "the settings file is not touched";
        EXPECT_EQ(tarnwick_gui::load().depth, 30u);

        // The span 7 is refused during argument checking, so the stored span stays at 30.
        auto bad = co_await call("save_view_settings",
                                 R"({"heatmap":true,"volumeAtPrice":false,"cumulativeDepth":true,"heatmapSpan":7,)"
                                 R"("view":"montage","priceGrouping":{},"largeSize":null,"barScale":"linear"})"_json);
        CO_ASSERT_TRUE(!bad.has_value());
        EXPECT_EQ(bad.error().message,
                  "invalid args for command `save_view_settings`: invalid type for argument `heatmapSpan`: expected 1, "
                  "5, 15 or 30");
        read = co_await call("get_view_settings");
        EXPECT_EQ((*read)["heatmap_span"], 30) << "a rejected save changes nothing";
    }());
}

// Each case must fail with a message that names the field at fault or the unknown command. None
// may change state or emit an event, which shows the checks run before any command body.
TEST_F(Commands, BadArgumentsAndUnknownNamesAreRejectedBeforeTheBodyRuns) {
    struct Case {
        const char* name;
        json args;
        const char* mentions;
    };
    const Case cases[] = {
        {"connect", json{{"depth", 10}}, "symbol"},
        {"connect", json{{"symbol", "ABAT"}, {"depth", -1}}, "depth"},
        {"connect", json{{"symbol", 5}, {"depth", 10}}, "symbol"},
        {"set_depth", json{{"depth", "20"}}, "depth"},
        {"set_stats_visible", json{{"visible", 1}}, "visible"},
        {"set_luld_enabled", json::object(), "enabled"},
        {"save_settings", json{{"remote", "ws://x"}}, "apiKey"},
        {"launch_rockets", json::object(), "launch_rockets"},
    };
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            auto result = co_await call(c.name, c.args);
            EXPECT_FALSE(result.has_value()) << c.name << " " << c.args.dump();
            if (!result.has_value()) {
                EXPECT_NE(result.error().message.find(c.mentions), std::string::npos) << result.error().message;
            }
        }
        // 25 is the depth from SetUp: no failed connect or set_depth changed it.
        EXPECT_EQ(state_->depth, 25u);
        EXPECT_FALSE(state_->symbol.has_value());
        EXPECT_TRUE(app_->events().empty());
    }());
}

// A quic-tunnel connect with the settings from SetUp fails, but only after the running WebSocket
// connection is stopped. Nothing stays connected, no depth task remains and the relay session
// ends.
TEST_F(Commands, TunnelModeFailsClearlyAfterStoppingThePreviousConnection) {
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE((co_await call("connect", R"({"symbol":"ABAT","depth":10})"_json)).has_value());
        // Written straight into state rather than through save_settings, so no reconnect happens
        // at this point.
        state_->settings.protocol = "quic-tunnel";
        auto result = co_await call("connect", R"({"symbol":"ABAT","depth":10})"_json);
        CO_ASSERT_TRUE(!result.has_value());
        EXPECT_NE(result.error().message.find("quic-tunnel"), std::string::npos);
        EXPECT_FALSE(state_->connected);
        EXPECT_FALSE(state_->depth_task.task.has_value());
        EXPECT_TRUE(co_await eventually([&] { return ws_relay_.stats().open_sessions == 0; }));
    }());
}

// The tunnel mode checks its settings in a fixed order; each failure comes after the previous
// connection has been stopped and leaves no pump running.
TEST_F(Commands, TunnelModeChecksTheKeyThenTheGatewayHost) {
    // A missing key and an empty key give the same message. With a key present, an empty gateway
    // host is reported next.
    struct Case {
        std::optional<std::string> key;
        std::string ibkr_host;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, "", "API key is required for quic-tunnel mode"},
        {std::string(""), "ibkr-gateway:4001", "API key is required for quic-tunnel mode"},
        {std::string("k&1"), "", "Tunnel IBKR Host is required for quic-tunnel mode"},
    };
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            // Each round starts from a live ws connection, so the failure always has a previous
            // connection to stop.
            state_->settings.protocol = "ws";
            CO_ASSERT_TRUE((co_await call("connect", R"({"symbol":"ABAT","depth":10})"_json)).has_value());
            CO_ASSERT_TRUE(state_->connected);
            state_->settings.protocol = "quic-tunnel";
            state_->settings.api_key = c.key;
            state_->settings.tunnel_ibkr_host = c.ibkr_host;
            auto result = co_await call("connect", R"({"symbol":"ABAT","depth":10})"_json);
            CO_ASSERT_TRUE(!result.has_value());
            EXPECT_EQ(result.error().message, c.error);
            EXPECT_FALSE(state_->connected);
            EXPECT_FALSE(state_->depth_task.task.has_value());
            EXPECT_TRUE(co_await eventually([&] { return ws_relay_.stats().open_sessions == 0; }));
        }
    }());
}

// Runs the tunnel tests against a scripted TWS gateway with two depth rows and one contract, in
// quic-tunnel mode with a key. The log is captured so that TearDown can check the key never
// appears in any message.
class TunnelCommands : public Commands {
protected:
    // The base SetUp runs first so that state_ exists before the tunnel settings are written into
    // it.
    void SetUp() override {
        Commands::SetUp();
        orlo_test::TwsGatewayScript script;
        script.depth_rows = {{0, "ARCA", 0, 1, 10.25, "100"}, {0, "NSDQ", 0, 0, 10.2, "300"}};
        script.contracts = {{"ABAT", "American Battery Technology Co", "Industrial", "Environmental Control", ""}};
        gateway_ = std::make_unique<orlo_test::TwsGateway>(ctx_, script);
        state_->settings.protocol = "quic-tunnel";
        state_->settings.api_key = kTunnelKey;
        state_->settings.tunnel_ibkr_host = "ibkr-gateway:4001";
    }
    void TearDown() override {
        // The base TearDown disconnects first, so log lines written during shutdown are checked
        // too.
        Commands::TearDown();
        for (const auto& r : cap_.records()) {
            EXPECT_EQ(r.message.find(kTunnelKey), std::string::npos) << "API key in a log line: " << r.message;
        }
    }
    // The tunnel server presents the test CA's localhost certificate and forwards its streams to
    // target_port.
    orlo_peers::TunnelServerOptions server_options(std::uint16_t target_port) const {
        orlo_peers::TunnelServerOptions options;
        options.cert = orlo_test::test_ca().localhost.cert;
        options.key = orlo_test::test_ca().localhost.key;
        options.target_port = target_port;
        return options;
    }

    static constexpr const char* kTunnelKey = "tunnel-key-93d1";
    tarnwick::log::Capture cap_;
    std::unique_ptr<orlo_test::TwsGateway> gateway_;
};

// Connect goes over QUIC to the tunnel server, which forwards to the gateway. Two depth updates
// arrive, with the ARCA row as best bid and the NSDQ row as best ask. Company info arrives once,
// and the gateway receives a single depth request using the built-in defaults.
TEST_F(TunnelCommands, ConnectsThroughTheTunnelToTheGatewayAndStreamsDepth) {
    orlo_peers::TunnelServer server(ctx_.get_executor(), server_options(gateway_->port()));
    state_->settings.tunnel_quic_url = server.url();
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        auto result = co_await call("connect", R"({"symbol":"ABAT","depth":10})"_json);
        CO_ASSERT_TRUE(result.has_value());
        auto status = app_->events("connection-status");
        CO_ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0].payload.dump(),
                  R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"quic-tunnel"})");

        CO_ASSERT_TRUE(co_await eventually([&] {
            auto updates = app_->events("depth-update");
            return !updates.empty() && updates.back().payload["update_count"] == 2;
        }));
        auto last = app_->events("depth-update").back().payload;
        EXPECT_EQ(last["bids"][0]["price"], 10.25);
        EXPECT_EQ(last["bids"][0]["exchanges"][0][0], "ARCA");
        EXPECT_EQ(last["asks"][0]["price"], 10.2);
        EXPECT_TRUE(co_await eventually([&] { return app_->count("company-info") == 1; }));

        // Through the tunnel: one authenticated connection, one "ibkr" stream per gateway connection.
        EXPECT_EQ(server.connections(), 1u);
        // There is exactly one auth line carrying the key and one service line asking for ibkr.
        CO_ASSERT_EQ(server.auth_lines().size(), 1u);
        EXPECT_EQ(server.auth_lines()[0], std::string("{\"action\":\"auth\",\"api_key\":\"") + kTunnelKey + "\"}");
        CO_ASSERT_EQ(server.service_lines().size(), 1u);
        EXPECT_EQ(server.service_lines()[0], "{\"service\":\"ibkr\"}");
        // The built-in defaults, whatever was configured: client id 1100, 10 rows.
        EXPECT_EQ(gateway_->start_api_client_ids(), std::vector<std::int32_t>{1100});
        auto depth_requests = gateway_->requests("REQ_MKT_DEPTH");
        CO_ASSERT_EQ(depth_requests.size(), 1u);
        EXPECT_EQ(depth_requests[0].num_rows, 10);
        EXPECT_TRUE(depth_requests[0].smart_depth);
        EXPECT_TRUE(gateway_->violations().empty());

        // No status texts and no LULD band in this mode: those two pumps end at once.
        EXPECT_TRUE(co_await eventually([&] {
            // Both pumps exist, and each finishes on its own in this mode.
            return state_->status_task.task && state_->status_task.task->finished() && state_->luld_task.task &&
                   state_->luld_task.task->finished();
        }));
        EXPECT_EQ(app_->count("depth-status"), 0u);
        EXPECT_EQ(app_->count("luld-update"), 0u);

        // Disconnect closes the tunnel's connection with code 0 and the reason "shutdown".
        co_await call("disconnect");
        CO_ASSERT_TRUE(co_await eventually([&] { return !server.closes().empty(); }));
        EXPECT_EQ(server.closes()[0].code, 0u);
        EXPECT_EQ(server.closes()[0].reason, "shutdown");
        // The gateway's connection ends once the tunnel is closed.
        EXPECT_TRUE(co_await eventually([&] { return gateway_->connections_open() == 0; }));
    }());
}

// Connect fails with a prefixed message and no status is emitted. Every refused service request
// logs one warning, and all attempts share one QUIC connection.
TEST_F(TunnelCommands, AGatewayThatCannotBeReachedFailsTheConnect) {
    // The tunnel server answers, but its target refuses: the TWS handshake sees the socket end.
    orlo_peers::TunnelServer server(ctx_.get_executor(), server_options(1));
    state_->settings.tunnel_quic_url = server.url();
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        auto result = co_await call("connect", R"({"symbol":"ABAT","depth":10})"_json);
        CO_ASSERT_TRUE(!result.has_value());
        const std::string prefix = "IBKR connect via tunnel failed: ";
        // Only the prefix is fixed; some cause text must follow it.
        EXPECT_EQ(result.error().message.substr(0, prefix.size()), prefix) << result.error().message;
        EXPECT_GT(result.error().message.size(), prefix.size());
        EXPECT_FALSE(state_->connected);
        EXPECT_EQ(app_->count("connection-status"), 0u);
        // Every attempt of the TWS connect (one per client id it tries) was refused at the tunnel.
        const auto attempts = server.service_lines().size();
        EXPECT_GE(attempts, 1u);
        // One warning per attempt, so the warning count equals the number of service lines.
        EXPECT_EQ(cap_.count(spdlog::level::warn, "Tunnel handshake failed: ", "tarnwick::tunnel_client"), attempts);
        EXPECT_EQ(server.connections(), 1u);
    }());
}

// A disconnect that runs while a connect is still in progress must not leave a pump or a
// transport of a connection that is no longer current.
TEST_F(Commands, DisconnectRacingAConnectEndsConsistent) {
    // In round r, the disconnect yields r times before it runs, so it lands at a later stage of
    // the connect each round. Whichever side wins, the state must agree with itself: the depth
    // task, the LULD task and the shutdown sender exist exactly when connected. The relay must
    // have one open session when live and none otherwise.
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        // Both coroutines run on this executor, so they interleave only at await points.
        auto ex = co_await asio::this_coro::executor;
        CO_ASSERT_TRUE((co_await call("connect", R"({"symbol":"AAA","depth":10})"_json)).has_value());
        for (int round = 0; round < 5; ++round) {
            // Named, so that the closures outlive the coroutines that refer to them.
            auto do_connect = [&]() -> asio::awaitable<void> {
                co_await call("connect", R"({"symbol":"BBB","depth":10})"_json);
            };
            auto do_disconnect = [&]() -> asio::awaitable<void> {
                for (int i = 0; i < round; ++i) co_await rt::sleep_for(0ms);
                co_await call("disconnect");
            };
            auto connecting = rt::Task::spawn(ex, do_connect());
            auto disconnecting = rt::Task::spawn(ex, do_disconnect());
            // Both tasks are joined before the checks, so the checks see where the race ended.
            co_await connecting.join();
            co_await disconnecting.join();

            const bool live = state_->connected;
            EXPECT_EQ(state_->depth_task.task.has_value(), live) << "round " << round;
            EXPECT_EQ(state_->luld_task.task.has_value(), live) << "round " << round;
            EXPECT_EQ(state_->shutdown_tx.has_value(), live) << "round " << round;
            // Allows up to 3000 ms for the relay to notice a closed session.
            const bool settled =
                co_await eventually([&] { return ws_relay_.stats().open_sessions == (live ? 1u : 0u); }, 3000ms);
            EXPECT_TRUE(settled) << "round " << round << " live " << live << " open "
                                 << ws_relay_.stats().open_sessions;
        }
    }());
}

}  // namespace
