// Playing a recording into the feed channels: every item in order on its channel, pacing by the
// recorded times and the chosen speed, pause, damaged files and shutdown.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/async.hpp>
#include <support/eventually.hpp>
#include <support/files.hpp>
#include <tarnwick/recording/file.hpp>
#include <tarnwick/recording/player.hpp>
#include <tarnwick/rt.hpp>

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
namespace rec = tarnwick::recording;
using namespace std::chrono_literals;
using orlo_test::eventually;
using orlo_test::run_until_complete;

// Times are in nanoseconds. Every recording starts at this fixed wall instant, so offsets can be
// checked against progress->wall_ns.
constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t start_wall = 1'700'000'000 * second;

// Creates a fresh folder from the mkdtemp pattern and, on destruction, removes it together with
// everything inside.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orlo-play-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path file(const char* name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes the records through the recording Writer under a fixed header and returns the path. A
// failed step is reported as a test failure rather than thrown, so the caller carries on with
// whatever was written.
std::filesystem::path write(const std::filesystem::path& path, const std::vector<rec::Record>& records) {
    auto writer = rec::Writer::create(path, rec::Header{"ABAT", "ws", start_wall});
    EXPECT_TRUE(writer);
    for (const auto& r : records) EXPECT_TRUE(writer->append(r));
    EXPECT_TRUE(writer->close());
    return path;
}

// Builds a record whose first time is start_wall plus the offset and whose second time is the
// offset itself, with the third field left empty. The player paces playback by these recorded
// times.
rec::Record at(std::int64_t offset, rec::Item item) {
    return rec::Record{start_wall + offset, offset, std::nullopt, std::move(item)};
}

// A depth update on one exchange with the given price and size; the remaining fields are zero.
tarnwick::DepthUpdate depth(double price, std::int64_t size) { return {"NSDQ", price, size, 0, 0, 0}; }

/// The player's task with its controls and the receiving ends of the channels.
struct Playing {
    rt::Task task;
    rt::ShutdownSender shutdown;
    rt::WatchSender<rec::PlayControl> control;
    // Shared with the player task, which updates items, finished, error and wall_ns while the test
    // polls them.
    std::shared_ptr<rec::PlayProgress> progress;
    tarnwick::FeedReceivers feeds;
};

// Opens the file, makes the feed channels and the shutdown and control watches, and spawns play on
// the current executor. The test keeps the watch senders to steer playback and the feed receivers
// to read what was delivered.
asio::awaitable<Playing> start(const std::filesystem::path& path, rec::PlayControl control) {
    auto reader = rec::Reader::open(path);
    EXPECT_TRUE(reader);
    auto channels = tarnwick::make_feed_channels();
    auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
    auto [control_tx, control_rx] = rt::make_watch(control);
    auto progress = std::make_shared<rec::PlayProgress>();
    auto task =
        rt::Task::spawn(co_await asio::this_coro::executor,
                        rec::play(std::move(*reader), std::move(channels.senders), shutdown_rx, control_rx, progress));
    co_return Playing{std::move(task), std::move(shutdown_tx), std::move(control_tx), progress,
                      std::move(channels.receivers)};
}

// Takes everything already queued on a receiver, in order, without waiting for more.
template <class T>
std::vector<T> drain(rt::Receiver<T>& rx) {
    std::vector<T> out;
    while (auto item = rx.try_receive()) out.push_back(std::move(*item));
    return out;
}

// Speed 0 means as fast as possible: all seven items arrive despite the hour-long gap before the
// last, each on its own channel, and wall_ns ends at the last record's wall time. Reaching the end
// of the file does not close the feeds; only shutdown does, after which join returns and the
// receivers report closed.
TEST(RecordingPlayer, AsFastAsPossibleDeliversEveryItemInOrderAndKeepsTheFeedOpen) {
    TempDir dir;
    const auto path = write(
        dir.file("all.orlorec"),
        {at(0, depth(10.0, 100)), at(1 * second, tarnwick::TradeUpdate{"09:30:01", "ARCA", 10.01, 5}),
         at(2 * second, depth(10.1, 200)), at(3 * second, tarnwick::RtVolumeUpdate{900.0, 10.02}),
         at(4 * second, tarnwick::CompanyInfoItem{tarnwick::CompanyInfo{"Acme", "Tech", "Soft"}}),
         at(5 * second, tarnwick::DepthStatusItem{"delayed"}), at(3600 * second, tarnwick::LuldUpdate{11.0, 9.0})});
    asio::io_context ctx;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Playing p = co_await start(path, rec::PlayControl{0.0, false});
        CO_ASSERT_TRUE(co_await eventually([&] { return p.progress->finished; }));
        EXPECT_EQ(p.progress->items, 7u);
        EXPECT_FALSE(p.progress->error);
        EXPECT_EQ(p.progress->wall_ns, start_wall + 3600 * second);

        const auto depths = drain(p.feeds.depth);
        CO_ASSERT_EQ(depths.size(), 2u);
        EXPECT_EQ(depths[0].price, 10.0);
        EXPECT_EQ(depths[1].size, 200);
        const auto trades = drain(p.feeds.trades);
        CO_ASSERT_EQ(trades.size(), 1u);
        EXPECT_EQ(trades[0].time, "09:30:01");
        EXPECT_EQ(drain(p.feeds.volume).at(0).vwap, 10.02);
        EXPECT_EQ(drain(p.feeds.company_info).at(0)->long_name, "Acme");
        EXPECT_EQ(drain(p.feeds.depth_status).at(0), "delayed");
        EXPECT_EQ(drain(p.feeds.luld).at(0).limit_down, 9.0);

        // The finished replay holds its channels until the connection is shut down.
        EXPECT_FALSE(p.feeds.depth.closed());
        p.shutdown.send(true);
        co_await p.task.join();
        EXPECT_TRUE(p.feeds.depth.closed());
        EXPECT_TRUE(p.feeds.luld.closed());
    }());
}

// At 1x the hour-long gap holds the second item back. Pausing stops delivery even at speed 0. A
// very high speed then releases the rest, so the player must pick up new control values while it
// is waiting out a gap.
TEST(RecordingPlayer, RecordedGapsHoldItemsBackScaledBySpeedAndPause) {
    TempDir dir;
    // A gap of an hour: at 1x the second item cannot arrive during the test.
    const auto path = write(dir.file("gap.orlorec"), {at(0, depth(10.0, 1)), at(3600 * second, depth(10.0, 2)),
                                                      at(3600 * second + 1000, depth(10.0, 3))});
    asio::io_context ctx;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Playing p = co_await start(path, rec::PlayControl{1.0, false});
        CO_ASSERT_TRUE(co_await eventually([&] { return p.progress->items == 1; }));
        // 50 ms gives the player a chance to deliver early; the count must still be 1.
        co_await rt::sleep_for(50ms);
        EXPECT_EQ(p.progress->items, 1u) << "the hour's gap was not kept at 1x";

        // Paused, even "as fast as possible" delivers nothing.
        p.control.send(rec::PlayControl{0.0, true});
        co_await rt::sleep_for(50ms);
        EXPECT_EQ(p.progress->items, 1u) << "delivered while paused";

        // Ten million times faster, the hour takes well under a millisecond.
        p.control.send(rec::PlayControl{1e7, false});
        CO_ASSERT_TRUE(co_await eventually([&] { return p.progress->finished; }));
        EXPECT_EQ(p.progress->items, 3u);
        EXPECT_EQ(drain(p.feeds.depth).size(), 3u);
        p.shutdown.send(true);
        co_await p.task.join();
    }());
}

// Writes 20000 records and keeps only the first half of the file's bytes, so the file ends partway
// through. Playback must deliver the intact records in order, stop with an error that mentions
// truncation, and count exactly the items it delivered.
TEST(RecordingPlayer, DamagedFilePlaysItsGoodPartThenReportsTheError) {
    TempDir dir;
    std::vector<rec::Record> records;
    for (int i = 0; i < 20000; ++i) records.push_back(at(i, depth(10.0 + i * 0.01, i + 1)));
    const auto full = write(dir.file("full.orlorec"), records);
    const std::string bytes = orlo_test::slurp(full);
    orlo_test::write_file(dir.file("cut.orlorec"), bytes.substr(0, bytes.size() / 2));

    asio::io_context ctx;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        Playing p = co_await start(dir.file("cut.orlorec"), rec::PlayControl{0.0, false});
        std::vector<tarnwick::DepthUpdate> got;
        // The depth channel is drained inside the poll because a full channel that nobody reads
        // blocks the player, as the last test shows, so it would never finish.
        CO_ASSERT_TRUE(co_await eventually([&] {
            for (auto& d : drain(p.feeds.depth)) got.push_back(d);
            return p.progress->finished;
        }));
        for (auto& d : drain(p.feeds.depth)) got.push_back(d);
        CO_ASSERT_TRUE(p.progress->error.has_value());
        EXPECT_NE(p.progress->error->find("truncated"), std::string::npos) << *p.progress->error;
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), records.size());
        EXPECT_EQ(got.size(), p.progress->items);
        // The sizes were written as i + 1, so matching them by index shows that no record was
        // skipped or repeated.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].size, static_cast<std::int64_t>(i + 1));
        p.shutdown.send(true);
        co_await p.task.join();
    }());
}

// Two ways playback ends early: a shutdown while the player waits on a full depth channel, and the
// loss of the depth receiver, which makes the next send fail. Neither path reports finished.
TEST(RecordingPlayer, EndsOnShutdownOrWhenTheDepthConsumerIsGone) {
    TempDir dir;
    std::vector<rec::Record> records;
    for (int i = 0; i < 5000; ++i) records.push_back(at(i, depth(10.0, i + 1)));
    const auto path = write(dir.file("many.orlorec"), records);
    asio::io_context ctx;
    run_until_complete(ctx, [&]() -> asio::awaitable<void> {
        // Nobody reads: the player fills the depth channel and waits; shutdown still ends it.
        Playing waiting = co_await start(path, rec::PlayControl{0.0, false});
        // 20 ms gives the player time to fill the channel. finished staying false shows that it is
        // waiting, not done.
        co_await rt::sleep_for(20ms);
        EXPECT_FALSE(waiting.progress->finished);
        waiting.shutdown.send(true);
        co_await waiting.task.join();
        EXPECT_FALSE(waiting.progress->finished);

        // The depth pump went away: the next depth send fails and the player stops.
        Playing orphan = co_await start(path, rec::PlayControl{0.0, false});
        // Assigning an empty receiver drops the test's depth receiver, so the player's next depth
        // send fails.
        orphan.feeds.depth = {};
        co_await orphan.task.join();
        EXPECT_FALSE(orphan.progress->finished);
        // The item count can be at most the channel's capacity, which shows the player waited on
        // the full channel rather than overrunning it.
        EXPECT_LE(orphan.progress->items, tarnwick::FeedCapacities{}.depth) << "sent past a full channel nobody reads";
    }());
}

}  // namespace
