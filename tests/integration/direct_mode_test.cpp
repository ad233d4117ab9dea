// The "direct" mode end to end through the page commands: TWS / IB Gateway reached at the host
// and port of the direct settings (the gateway stand-in on loopback), and the commands that keep
// those settings beside the settings file.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <peers/tws_gateway.hpp>
#include <peers/ws_relay.hpp>
#include <support/async.hpp>
#include <support/eventually.hpp>
#include <support/files.hpp>
#include <support/recording_app_handle.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/rt/task.hpp>

#include "app/app_state.hpp"
#include "commands/commands.hpp"
#include "config/settings.hpp"
#include "connection/orchestration.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = tarnwick::rt;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace nlohmann::literals;
using orlo_test::eventually;
using orlo_test::RecordingAppHandle;
using orlo_test::run_until_complete;
using orlo_test::slurp;

/// A loopback port with nothing listening on it: bound, then released again.
std::uint16_t closed_port() {
    // Binding an acceptor to port 0 lets the system pick a free loopback port. The acceptor and
    // its context are destroyed on return, which releases the port, so a later connect there is
    // expected to be refused.
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// Each test gets its own temporary home with the config directory under it, a WebSocket relay, and
// app state whose protocol is "direct". Tests drive everything through named commands on ctx_, and
// TearDown disconnects before the home is removed.
class DirectMode : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/orlo-direct-XXXXXX";
        home_ = mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);
        // No Secret Service: key operations fail fast and silently.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(), 1);
        // Records every event the commands emit, so tests can read them back by name and count.
        app_ = std::make_shared<RecordingAppHandle>();
        tarnwick_gui::AppSettings settings;
        // The relay URL is kept as the remote so that switching the protocol to "ws" later in a
        // test reaches a real peer.
        settings.remote = ws_relay_.url("/api/ws/l2");
        settings.protocol = "direct";
        settings.quic_url = "quic://127.0.0.1:9";
        // A distinctive key, so the refused-connection test can search every captured log line for
        // it.
        settings.api_key = "k&1";
        // A row count other than the default, to see that this mode asks for the command line's.
        state_ = tarnwick_gui::make_app_state(25, 15, false, settings);
    }

    // Runs disconnect_inner to completion on ctx_, so any connection a test leaves open is closed
    // before the directory goes. The ignored error_code keeps remove_all from throwing if removal
    // fails.
    void TearDown() override {
        run_until_complete(ctx_, tarnwick_gui::disconnect_inner(state_));
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    // Dispatches a command as the page would, by name with JSON arguments, against this fixture's
    // app_ and state_. The arguments default to an empty object.
    asio::awaitable<tarnwick_gui::CommandResult> call(std::string name, json args = json::object()) {
        co_return co_await tarnwick_gui::dispatch_command(std::move(name), std::move(args), app_, state_);
    }

    // Follows the XDG_CONFIG_HOME set in SetUp. Both settings.json and direct.json are expected to
    // be written here.
    fs::path config_dir() const { return home_ / "config" / "tarnwick-gui"; }

    fs::path home_;
    asio::io_context ctx_;
    orlo_test::WsRelay ws_relay_;
    std::shared_ptr<RecordingAppHandle> app_;
    std::shared_ptr<tarnwick_gui::AppState> state_;
};

// Two depth rows: a bid on ARCA at 10.25 and an ask on NSDQ at 10.3. It also holds one trade, one
// size tick of 777 that the page sees as total_volume, and one contract whose long name reaches
// company-info.
orlo_test::TwsGatewayScript market_script() {
    orlo_test::TwsGatewayScript script;
    script.depth_rows = {{0, "ARCA", 0, 1, 10.25, "100"}, {0, "NSDQ", 0, 0, 10.3, "300"}};
    script.trades = {{1765893909, 10.27, "50", "NASDAQ", ""}};
    script.ticks = {{orlo_test::TwsTickSpec::Kind::size, 8, "777"}};
    script.contracts = {{"ABAT", "American Battery Technology Co", "Industrial", "Environmental Control", ""}};
    return script;
}

TEST_F(DirectMode, StreamsLadderTapeVolumeAndCompanyFromTheGateway) {
    orlo_test::TwsGateway gateway(ctx_, market_script());
    // The client id 31 is checked later against what the gateway saw in START_API.
    state_->direct = {gateway.host(), gateway.port(), 31};
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        // The symbol is sent lowercase, yet the status and the depth request carry "ABAT". The
        // requested depth of 10 gives way to the row count of 15 given to make_app_state.
        auto result = co_await call("connect", R"({"symbol":"abat","depth":10})"_json);
        if (!result) ADD_FAILURE() << result.error().message;
        CO_ASSERT_TRUE(result.has_value());
        auto status = app_->events("connection-status");
        CO_ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0].payload.dump(), R"({"connected":true,"symbol":"ABAT","ibkr_rows":15,"protocol":"direct"})");

        // Ladder, with the volume the market-data stream reported.
        CO_ASSERT_TRUE(co_await eventually([&] {
            // An update_count of 2 matches the script's two depth rows. Waiting for total_volume
            // 777 as well makes sure the size tick has arrived before the ladder is inspected.
            auto updates = app_->events("depth-update");
            return !updates.empty() && updates.back().payload["update_count"] == 2 &&
                   updates.back().payload["total_volume"] == 777.0;
        }));
        auto last = app_->events("depth-update").back().payload;
        EXPECT_EQ(last["bids"][0]["price"], 10.25);
        EXPECT_EQ(last["bids"][0]["exchanges"][0][0], "ARCA");
        EXPECT_EQ(last["asks"][0]["price"], 10.3);
        EXPECT_EQ(last["asks"][0]["exchanges"][0][0], "NSDQ");

        // Tape and company line.
        CO_ASSERT_TRUE(co_await eventually([&] { return app_->count("trade-update") == 1; }));
        EXPECT_EQ(app_->events("trade-update")[0].payload.dump(),
                  R"({"time":"14:05:09","price":10.27,"size":50,"exchange":"NASDAQ"})");
        CO_ASSERT_TRUE(co_await eventually([&] { return app_->count("company-info") == 1; }));
        EXPECT_EQ(app_->events("company-info")[0].payload["long_name"], "American Battery Technology Co");

        // The configured client id and the command line's row count reach the gateway.
        EXPECT_EQ(gateway.start_api_client_ids(), std::vector<std::int32_t>{31});
        auto depth_requests = gateway.requests("REQ_MKT_DEPTH");
        CO_ASSERT_EQ(depth_requests.size(), 1u);
        EXPECT_EQ(depth_requests[0].num_rows, 15);
        EXPECT_EQ(depth_requests[0].symbol, "ABAT");
        EXPECT_TRUE(gateway.violations().empty());

        // Feed health follows the gateway connection under this mode's name.
        CO_ASSERT_TRUE(co_await eventually(
            [&] {
                // Feed health can report several states over time, so every event is scanned for
                // one live "direct" report with at least one message, rather than only the last
                // event.
                for (const auto& e : app_->events("feed-health")) {
                    if (e.payload["transport"] == "direct" && e.payload["state"] == "live" &&
                        e.payload["messages"].get<int>() >= 1)
                        return true;
                }
                return false;
            },
            10000ms));

        // No status texts and no LULD band from TWS: those two pumps end at once.
        EXPECT_TRUE(co_await eventually([&] {
            // Both tasks must exist and have finished; an absent task does not count as finished.
            return state_->status_task.task && state_->status_task.task->finished() && state_->luld_task.task &&
                   state_->luld_task.task->finished();
        }));
        EXPECT_EQ(app_->count("luld-update"), 0u);

        // Records the gateway sends around the disconnect never reach the page.
        co_await call("disconnect");
        // These records are pushed only after disconnect has returned. Waiting for the gateway to
        // see its connection close, then counting trade-updates, shows that none of them was
        // forwarded.
        gateway.push_depth_rows({{1, "ARCA", 0, 1, 10.2, "1"}});
        gateway.push_trades({{1765893910, 10.3, "1", "ARCA", ""}});
        gateway.push_ticks({{orlo_test::TwsTickSpec::Kind::size, 8, "778"}});
        EXPECT_TRUE(co_await eventually([&] { return gateway.connections_open() == 0; }))
            << "the gateway connection ends with the connection";
        EXPECT_EQ(app_->count("trade-update"), 1u) << "nothing reaches the page after the disconnect";
    }());
}

// A quiet symbol: after the first answers nothing more comes. Disconnect ends the gateway
// session all the same, and the next connect gets the configured client id back, whether the
// gateway still reads (and sees the cancels) or has hung (and sees the connection end).
class DirectModeQuietGateway : public DirectMode, public ::testing::WithParamInterface<bool> {};

// Runs once with a gateway that keeps reading and once with one that stops, as chosen by the
// parameter.
TEST_P(DirectModeQuietGateway, DisconnectEndsTheSessionAndTheNextConnectKeepsTheClientId) {
    const bool gateway_hangs = GetParam();
    orlo_test::TwsGatewayScript script = market_script();
    if (gateway_hangs) {
        script.deaf_connection = 1;
        script.deaf_after_requests = 4;  // depth, trades, market data, contract details
    }
    orlo_test::TwsGateway gateway(ctx_, script);
    state_->direct = {gateway.host(), gateway.port(), 31};
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE((co_await call("connect", R"({"symbol":"ABAT","depth":10})"_json)).has_value());
        // Waiting for all four requests means the session is fully set up before disconnect is
        // tried.
        CO_ASSERT_TRUE(co_await eventually([&] {
            return app_->count("company-info") == 1 && app_->count("trade-update") == 1 &&
                   gateway.requests().size() == 4;
        }));

        bool disconnected = false;
        // Disconnect runs as a separate task that raises a flag, so a disconnect that hangs shows
        // up as a failed one-second wait instead of blocking this coroutine. The lambda captures
        // nothing and takes its inputs as parameters, because a coroutine lambda's captures do not
        // live in its frame.
        rt::Task::spawn(
            co_await asio::this_coro::executor,
            [](asio::awaitable<tarnwick_gui::CommandResult> disconnect, bool& done) -> asio::awaitable<void> {
                (void)co_await std::move(disconnect);
                done = true;
            }(call("disconnect"), disconnected));
        EXPECT_TRUE(co_await eventually([&] { return disconnected; }, 1s)) << "Disconnect did not return";
        EXPECT_TRUE(co_await eventually(
            [&] {
                // A gateway that has stopped reading cannot record cancels, so in that case only
                // the closed connection is required.
                const bool cancelled = gateway_hangs || (gateway.requests("CANCEL_MKT_DEPTH").size() == 1 &&
                                                         gateway.requests("CANCEL_TICK_BY_TICK_DATA").size() == 1 &&
                                                         gateway.requests("CANCEL_MKT_DATA").size() == 1);
                return cancelled && gateway.connections_open() == 0;
            },
            1s))
            << "requests seen: " << gateway.requests().size() << ", connections open: " << gateway.connections_open();

        auto again = co_await call("connect", R"({"symbol":"ABAT","depth":10})"_json);
        if (!again) ADD_FAILURE() << again.error().message;
        CO_ASSERT_TRUE(again.has_value());
        // Both sessions must have started with the configured id 31, not a fresh one.
        EXPECT_EQ(gateway.start_api_client_ids(), (std::vector<std::int32_t>{31, 31}));
        // A second trade-update shows that the new session's stream reached the page.
        CO_ASSERT_TRUE(co_await eventually([&] { return app_->count("trade-update") == 2; }));
        EXPECT_EQ(app_->events("connection-status").back().payload["connected"], true);
    }());
    EXPECT_TRUE(gateway.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Gateway, DirectModeQuietGateway, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Names the two instances after the gateway's behaviour rather than
                             // the raw bool.
                             return info.param ? std::string("StopsReading") : std::string("KeepsReading");
                         });

TEST_F(DirectMode, ARefusedConnectionFailsClearlyAfterStoppingThePreviousConnection) {
    // Captures every log record for the whole test, so the API key check below covers both
    // connects.
    tarnwick::log::Capture capture;
    const std::uint16_t port = closed_port();
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        // A first connection over "ws" to the relay gives the failing direct connect a previous
        // connection to stop.
        state_->settings.protocol = "ws";
        CO_ASSERT_TRUE((co_await call("connect", R"({"symbol":"ABAT","depth":10})"_json)).has_value());
        CO_ASSERT_TRUE(co_await eventually([&] { return ws_relay_.stats().open_sessions == 1; }));

        state_->settings.protocol = "direct";
        // Points direct mode at the released port, so the connect attempt is refused.
        state_->direct = {"127.0.0.1", port, 1100};
        auto result = co_await call("connect", R"({"symbol":"ABAT","depth":10})"_json);
        CO_ASSERT_TRUE(!result.has_value());
        const std::string prefix = "IBKR connect failed: ";
        // The message must start with the prefix, carry a reason after it, and mention the
        // refusal.
        EXPECT_EQ(result.error().message.substr(0, prefix.size()), prefix) << result.error().message;
        EXPECT_GT(result.error().message.size(), prefix.size()) << "the reason follows";
        EXPECT_NE(result.error().message.find("refused"), std::string::npos) << result.error().message;

        EXPECT_FALSE(state_->connected);
        EXPECT_FALSE(state_->depth_task.task.has_value());
        // Only the first connect's status was emitted; the failed one announces nothing.
        EXPECT_EQ(app_->events("connection-status").size(), 1u) << "only the earlier connection was announced";
        // The relay session from the first connect closes even though the new connect failed.
        EXPECT_TRUE(co_await eventually([&] { return ws_relay_.stats().open_sessions == 0; }));
    }());
    // The key "k&1" must appear in no log line written during either connect.
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("k&1"), std::string::npos) << "API key in a log line: " << r.message;
    }
}

TEST_F(DirectMode, SettingsCommandsKeepTheGatewayBesideTheSettingsFile) {
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        auto defaults = co_await call("get_direct_settings");
        CO_ASSERT_TRUE(defaults.has_value());
        // With no direct.json yet, the defaults are reported.
        EXPECT_EQ(defaults->dump(), R"({"host":"127.0.0.1","port":7497,"client_id":1100})");

        // What the settings dialog sends on Save: the gateway first, then the connection settings.
        auto saved = co_await call("save_direct_settings", R"({"host":"gw.lan","port":4002,"clientId":12})"_json);
        if (!saved) ADD_FAILURE() << saved.error().message;
        CO_ASSERT_TRUE(saved.has_value());
        // A successful save answers with JSON null.
        EXPECT_TRUE(saved->is_null());
        // (Built before the co_await: GCC 12 cannot keep a braced list alive across one.)
        const json connection_args = {{"remote", "wss://r/ws"},        {"apiKey", ""},
                                      {"protocol", "direct"},          {"quicUrl", "quic://q:1"},
                                      {"tunnelQuicUrl", "quic://t:2"}, {"tunnelIbkrHost", ""}};
        // Saving the connection settings must leave the gateway settings just saved in place, both
        // in state_ and on disk.
        auto settings = co_await call("save_settings", connection_args);
        if (!settings) ADD_FAILURE() << settings.error().message;
        CO_ASSERT_TRUE(settings.has_value());

        auto read = co_await call("get_direct_settings");
        CO_ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->dump(), R"({"host":"gw.lan","port":4002,"client_id":12})");
        EXPECT_EQ(state_->direct, (tarnwick_gui::DirectSettings{"gw.lan", 4002, 12}))
            << "the connection settings' save keeps the gateway";
        // direct.json is written with two-space indentation and the snake_case key client_id,
        // although the save command takes clientId.
        EXPECT_EQ(slurp(config_dir() / "direct.json"),
                  "{\n  \"host\": \"gw.lan\",\n  \"port\": 4002,\n  \"client_id\": 12\n}");

        // The settings file holds "direct" as its protocol and nothing else new: exactly the
        // documented format, which its reader takes as before.
        tarnwick_gui::SavedSettings expected;
        // Expected file contents are built from SavedSettings and its own serializer. The
        // comparison then checks the exact bytes, and load() checks that reading them back
        // round-trips.
        expected.remote = "wss://r/ws";
        expected.protocol = "direct";
        expected.quic_url = "quic://q:1";
        expected.tunnel_quic_url = "quic://t:2";
        expected.tunnel_ibkr_host = "";
        EXPECT_EQ(slurp(config_dir() / "settings.json"), tarnwick_gui::serialize_settings(expected));
        EXPECT_EQ(tarnwick_gui::load(), expected);
        auto connection = co_await call("get_settings");
        CO_ASSERT_TRUE(connection.has_value());
        // get_settings answers with snake_case keys, while save_settings takes camelCase ones.
        EXPECT_EQ(connection->dump(),
                  R"({"remote":"wss://r/ws","api_key":"","protocol":"direct",)"
                  R"("quic_url":"quic://q:1","tunnel_quic_url":"quic://t:2","tunnel_ibkr_host":""})");

        // A rejected save names the argument and changes nothing.
        auto bad = co_await call("save_direct_settings", R"({"host":"gw.lan","port":70000,"clientId":12})"_json);
        CO_ASSERT_TRUE(!bad.has_value());
        // Port 70000 is outside 1 to 65535, so the command rejects it and names the argument and
        // the allowed range.
        EXPECT_EQ(bad.error().message,
                  "invalid args for command `save_direct_settings`: invalid type for argument `port`: expected an "
                  "integer from 1 to 65535");
        // Both the command's answer and the file on disk still hold port 4002, so the rejected
        // save wrote nothing.
        read = co_await call("get_direct_settings");
        EXPECT_EQ((*read)["port"], 4002);
        EXPECT_EQ(slurp(config_dir() / "direct.json"),
                  "{\n  \"host\": \"gw.lan\",\n  \"port\": 4002,\n  \"client_id\": 12\n}");
    }());
}

}  // namespace
