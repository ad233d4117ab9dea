// Recording a relay-simulator session and replaying it: the replay, played as fast as possible,
// must rebuild the same book, update count, volume, VWAP and tape as the live session had when
// the recording ended. Damaged recordings must give a clear error and no crash.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <support/async.hpp>
#include <support/eventually.hpp>
#include <support/files.hpp>
#include <support/recording_app_handle.hpp>
#include <tarnwick/book.hpp>
#include <tarnwick/recording/file.hpp>
#include <ws_server.hpp>

#include "app/app_state.hpp"
#include "commands/commands.hpp"
#include "connection/orchestration.hpp"
#include "recording/recording_control.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orlo_test::eventually;
using orlo_test::RecordingAppHandle;
using orlo_test::run_until_complete;
using namespace std::chrono_literals;

/// What a session shows: the whole ladder, the counters and the tape.
struct Snapshot {
    std::vector<tarnwick::AggregatedLevel> bids;
    std::vector<tarnwick::AggregatedLevel> asks;
    std::uint64_t update_count = 0;
    double total_volume = 0.0;
    double vwap = 0.0;
    std::vector<Json> tape;
};

Snapshot snapshot(const tarnwick_gui::AppState& state, const RecordingAppHandle& app, std::size_t tape_from) {
    Snapshot out;
    out.bids = tarnwick::book::aggregate(state.book.bids, 10'000, true);
    out.asks = tarnwick::book::aggregate(state.book.asks, 10'000, false);
    out.update_count = state.book.update_count;
    out.total_volume = state.total_volume;
    out.vwap = state.vwap;
    const auto trades = app.events("trade-update");
    for (std::size_t i = tape_from; i < trades.size(); ++i) out.tape.push_back(trades[i].payload);
    return out;
}

bool same_ladder(const std::vector<tarnwick::AggregatedLevel>& a, const std::vector<tarnwick::AggregatedLevel>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].price != b[i].price || a[i].total_size != b[i].total_size || a[i].exchanges != b[i].exchanges)
            return false;
    return true;
}

/// The `set_replay` arguments for `path`.
std::string file_arg(const fs::path& path) { return Json{{"file", path.string()}}.dump(); }

class RecordingReplay : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orlo-replay-XXXXXX";
        // Each test gets a fresh directory that HOME and the XDG config and data variables point
        // into, so the recording lands under home_/data (checked below) and TearDown can remove
        // everything at once.
        home_ = ::mkdtemp(pattern);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(), 1);
        app_ = std::make_shared<RecordingAppHandle>();
        tarnwick_gui::AppSettings settings;
        settings.protocol = "ws";
        settings.quic_url = "quic://127.0.0.1:9";
        // The settings ask for the WebSocket protocol, which the first test uses live; tests
        // switch to "replay" themselves before connecting to a recording.
        state_ = tarnwick_gui::make_app_state(25, 10, false, settings);
    }

    void TearDown() override {
        // The disconnect runs on ctx_ before the state is dropped, so any session a test left open
        // ends while the state it uses still exists.
        run_until_complete(ctx_, tarnwick_gui::disconnect_inner(state_));
        state_.reset();
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    /// Runs a page command with arguments given as JSON text.
    asio::awaitable<tarnwick_gui::CommandResult> command(std::string name, std::string args) {
        // The JSON text is parsed here, so a malformed argument string throws rather than reaching
        // the command.
        co_return co_await tarnwick_gui::dispatch_command(std::move(name), nlohmann::json::parse(args), app_, state_);
    }

    /// The last "recording-state" event, or null.
    Json last_recording_state() const {
        // The handle keeps every event it was sent, so the newest recording-state is the last of
        // them.
        const auto events = app_->events("recording-state");
        return events.empty() ? Json(nullptr) : events.back().payload;
    }

    fs::path home_;
    asio::io_context ctx_;
    std::shared_ptr<RecordingAppHandle> app_;
    std::shared_ptr<tarnwick_gui::AppState> state_;
};

TEST_F(RecordingReplay, ReplayAsFastAsPossibleRebuildsTheLiveBookCountersAndTape) {
    relay_sim::RelayOptions options;
    options.session.seed = 7;
    options.rate = 5000.0;
    // Port 0 lets the system pick a free port; the real one is read back on the next line and put
    // into the remote URL.
    auto acceptor = relay_sim::ws_server::listen(ctx_.get_executor(), 0);
    const auto port = acceptor.local_endpoint().port();
    // The simulator runs detached on ctx_, so it only makes progress while run_until_complete is
    // driving ctx_.
    asio::co_spawn(ctx_, relay_sim::ws_server::serve(acceptor, options), asio::detached);
    state_->settings.remote = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2";

    Snapshot live;
    fs::path file;
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        // Armed while disconnected; the connect opens the file.
        CO_ASSERT_TRUE((co_await command("set_recording", R"({"enabled": true})")).has_value());
        CO_ASSERT_TRUE((co_await tarnwick_gui::connect_inner(app_, state_, "ABAT")).has_value());
        // The recorder exists only after the connect has opened the file, and its path is kept for
        // reading the recording back and replaying it.
        CO_ASSERT_TRUE(state_->recording.recorder != nullptr);
        file = state_->recording.recorder->file();
        CO_ASSERT_TRUE(co_await eventually(
            [&] {
                // The thresholds make sure the compared session has a deep book, some volume and
                // at least 20 trades, so an empty replay cannot pass by matching an empty live
                // session.
                return state_->book.update_count >= 3000 && state_->total_volume > 0 &&
                       app_->count("trade-update") >= 20;
            },
            20000ms));
        // The pumps record each item as they take it, so between two waits the file holds exactly
        // what the screen shows: take both at once.
        live = snapshot(*state_, *app_, 0);
        CO_ASSERT_TRUE((co_await command("set_recording", R"({"enabled": false})")).has_value());
        // Waiting for "Recording saved" means the writer has finished, so the file is complete
        // before the reader opens it.
        CO_ASSERT_TRUE(co_await eventually([&] { return last_recording_state()["message"] == "Recording saved"; }));
        co_await tarnwick_gui::disconnect_inner(state_);
    }());
    // Closing the acceptor stops the simulator taking new connections; the replay below needs no
    // network.
    acceptor.close();

    ASSERT_TRUE(fs::exists(file));
    std::uint64_t recorded_items = 0;
    EXPECT_EQ(file.parent_path(), home_ / "data" / "orlo" / "recordings");
    // rfind with position 0 is a prefix test: the file name must start with the symbol and a dash.
    EXPECT_EQ(file.filename().string().rfind("ABAT-", 0), 0u) << file;
    // Masking with perms::all drops any type bits, so this demands exactly owner read and write
    // and nothing for group or others.
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    {
        auto reader = tarnwick::recording::Reader::open(file);
        ASSERT_TRUE(reader) << reader.error().message;
        EXPECT_EQ(reader->header().symbol, "ABAT");
        EXPECT_EQ(reader->header().transport, "ws");
        // next() returns an error for a damaged item and an empty value at the end of the file, so
        // the loop counts every item and fails on any read error; the count is checked against the
        // replay clock's item count.
        for (;;) {
            auto next = reader->next();
            ASSERT_TRUE(next) << next.error().message;
            if (!*next) break;
            ++recorded_items;
        }
    }

    // Trade events from the live session stay in the handle, so the replayed tape is taken only
    // from this index on.
    const std::size_t tape_before = app_->count("trade-update");
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE((co_await command("set_replay", file_arg(file))).has_value());
        // Speed 0, unpaused, is the setting this test uses to play the file as fast as possible,
        // as the test name states.
        CO_ASSERT_TRUE((co_await command("set_replay_speed", R"({"speed": 0, "paused": false})")).has_value());
        // The protocol is switched after the file is chosen; the connect then reads the recording
        // instead of opening a socket.
        state_->settings.protocol = "replay";
        CO_ASSERT_TRUE((co_await tarnwick_gui::connect_inner(app_, state_, "ABAT")).has_value());
        CO_ASSERT_TRUE(co_await eventually(
            [&] {
                const auto clock = app_->events("replay-clock");
                return !clock.empty() && clock.back().payload["finished"] == true;
            },
            20000ms));
        // Wait for the pumps to take the last items from their channels.
        CO_ASSERT_TRUE(co_await eventually([&] { return state_->book.update_count == live.update_count; }));
        // update_count only shows the book has caught up; the short pause gives the rest of the
        // replayed state time to settle before the snapshot reads volume, VWAP and tape.
        co_await tarnwick::rt::sleep_for(100ms);
        const Snapshot replayed = snapshot(*state_, *app_, tape_before);
        EXPECT_EQ(replayed.update_count, live.update_count);
        EXPECT_TRUE(same_ladder(replayed.bids, live.bids));
        EXPECT_TRUE(same_ladder(replayed.asks, live.asks));
        EXPECT_GT(live.bids.size() + live.asks.size(), 0u);
        // Exact equality of doubles is expected because the same items fed in the same order
        // repeat the same arithmetic.
        EXPECT_EQ(replayed.total_volume, live.total_volume);
        EXPECT_EQ(replayed.vwap, live.vwap);
        EXPECT_EQ(replayed.tape, live.tape);

        // The newest connection-status must report the replay as a connected session under the
        // "replay" protocol.
        const auto status = app_->events("connection-status").back().payload;
        EXPECT_EQ(status["connected"], true);
        EXPECT_EQ(status["protocol"].get<std::string>(), std::string("replay"));
        const auto clock = app_->events("replay-clock").back().payload;
        EXPECT_EQ(clock["error"], nullptr);
        EXPECT_EQ(clock["items"].get<std::uint64_t>(), recorded_items);
        // A replay is never recorded again.
        EXPECT_EQ(state_->recording.recorder, nullptr);
    }());
}

TEST_F(RecordingReplay, DamagedRecordingsGiveAClearErrorAndNothingCrashes) {
    // A real recording to damage.
    const fs::path good = home_ / "good.orlorec";
    {
        // The writer creates a valid recording of ABAT over ws, which is damaged in three ways
        // below.
        auto writer = tarnwick::recording::Writer::create(good, {"ABAT", "ws", 0});
        ASSERT_TRUE(writer);
        // 20000 items make the file large enough that its first half still holds complete items,
        // which the cut-file check at the end relies on.
        for (int i = 0; i < 20000; ++i)
            ASSERT_TRUE(writer->append({i, i, std::nullopt,
                                        tarnwick::DepthUpdate{"NSDQ", 10.0 + (i % 50) * 0.01, i + 1, 0,
                                                              static_cast<std::uint8_t>(i % 2), 0}}));
        ASSERT_TRUE(writer->close());
    }
    const std::string bytes = orlo_test::slurp(good);
    std::string future = bytes;
    // Only byte 8 is changed; the case table expects the reader to report it as format version 9.
    future[8] = 9;
    orlo_test::write_file(home_ / "future.orlorec", future);
    // The foreign file is plain JSON text, not a recording.
    orlo_test::write_file(home_ / "foreign.orlorec", "{\"not\": \"a recording\"}");
    // The cut file keeps the first half of the bytes, so it ends partway through the data.
    orlo_test::write_file(home_ / "cut.orlorec", bytes.substr(0, bytes.size() / 2));

    struct Case {
        const char* file;
        const char* error;  // part of the connect's error text; empty when the connect succeeds
    };
    // missing.orlorec is never written, so it tests a path that does not exist; the good file
    // comes last and must connect.
    const Case cases[] = {
        {"future.orlorec", "format version 9 is not supported"},
        {"foreign.orlorec", "not an Orlo recording"},
        {"missing.orlorec", "cannot open recording"},
        {"good.orlorec", ""},
    };
    state_->settings.protocol = "replay";
    run_until_complete(ctx_, [&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file);
            // The settings command checks the file before taking it...
            auto chosen = co_await command("set_replay", file_arg(home_ / c.file));
            // set_replay must succeed exactly when the case expects no error, that is when its
            // error text is empty.
            EXPECT_EQ(chosen.has_value(), *c.error == '\0');
            if (!chosen) {
                EXPECT_NE(chosen.error().message.find(c.error), std::string::npos) << chosen.error().message;
            }
            // ...and so does the connect, for a file chosen earlier that has changed since.
            state_->recording.replay->file = (home_ / c.file).string();
            auto connected = co_await tarnwick_gui::connect_inner(app_, state_, "ABAT");
            if (*c.error) {
                CO_ASSERT_TRUE(!connected.has_value());
                EXPECT_NE(connected.error().message.find("Replay failed: "), std::string::npos);
                EXPECT_NE(connected.error().message.find(c.error), std::string::npos) << connected.error().message;
            } else {
                EXPECT_TRUE(connected.has_value());
            }
        }

        // A recording of another symbol is refused rather than shown under the wrong name.
        state_->recording.replay->file = good.string();
        // The good file is a recording of ABAT, so asking for TSLA must fail with the exact
        // message below.
        auto other = co_await tarnwick_gui::connect_inner(app_, state_, "TSLA");
        CO_ASSERT_TRUE(!other.has_value());
        EXPECT_EQ(other.error().message, std::string("Replay failed: the recording is of ABAT, not TSLA"));

        // A cut file plays what it holds, then the clock event carries the error.
        state_->recording.replay->file = (home_ / "cut.orlorec").string();
        // This sends the same speed 0, unpaused setting that set_replay_speed used in the first
        // test, straight through the replay control channel.
        state_->recording.replay->control_tx.send({0.0, false});
        CO_ASSERT_TRUE((co_await tarnwick_gui::connect_inner(app_, state_, "ABAT")).has_value());
        CO_ASSERT_TRUE(co_await eventually([&] {
            const auto clock = app_->events("replay-clock");
            return !clock.empty() && clock.back().payload["finished"] == true;
        }));
        const auto clock = app_->events("replay-clock").back().payload;
        CO_ASSERT_TRUE(clock["error"].is_string());
        // A cut file is not refused at connect; playback stops at the damaged end, reports
        // "truncated" on the clock, has played some items and leaves the session connected.
        EXPECT_NE(clock["error"].get<std::string>().find("truncated"), std::string::npos) << clock["error"];
        EXPECT_GT(clock["items"].get<std::uint64_t>(), 0u);
        EXPECT_TRUE(state_->connected);
    }());
}

}  // namespace
