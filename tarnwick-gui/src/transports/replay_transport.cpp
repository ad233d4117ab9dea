/*
 * Plays a recording back as if it were a live feed. The start function checks the chosen file,
 * opens it and checks its symbol. It then spawns two tasks: the player, which fills the same six
 * channels a live transport would, and a clock task that reports the player's progress to the
 * page. Both tasks share one progress record and the replay link's control watch (speed, pause),
 * and both are given the connection's shutdown signal.
 */
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include <tarnwick/log.hpp>
#include <tarnwick/recording/file.hpp>
#include <tarnwick/recording/player.hpp>
#include <tarnwick/rt.hpp>

#include "connection/payloads.hpp"
#include "recording/recording_control.hpp"
#include "transports/transports.hpp"

namespace tarnwick_gui {
namespace {

namespace rec = tarnwick::recording;
namespace rt = tarnwick::rt;
using Json = nlohmann::ordered_json;

/// How often the page hears the replay's clock while it moves.
constexpr auto clock_period = std::chrono::milliseconds(200);

// Converts nanoseconds to milliseconds, so a wall_ns of 1,500,000,000 becomes a time_ms of 1500; a
// missing error becomes JSON null.
Json clock_payload(const rec::PlayProgress& progress, const rec::PlayControl& control) {
    Json out = Json::object();
    out["time_ms"] = progress.wall_ns / 1'000'000;
    out["items"] = progress.items;
    out["finished"] = progress.finished;
    out["error"] = progress.error ? Json(*progress.error) : Json(nullptr);
    out["speed"] = control.speed;
    out["paused"] = control.paused;
    return out;
}

/// Tells the page the recording's time (instead of now) while the replay runs: on every change
/// of progress or controls, at most five times a second, until the connection ends.
boost::asio::awaitable<void> replay_clock(std::shared_ptr<AppHandle> app, std::shared_ptr<rec::PlayProgress> progress,
                                          rt::WatchReceiver<rec::PlayControl> control, rt::ShutdownReceiver shutdown) {
    // The last payload sent, so an unchanged clock is not sent twice; it starts empty, so the
    // first pass emits whenever app is set.
    std::optional<Json> last;
    for (;;) {
        if (shutdown.stop_requested()) co_return;
        Json now = clock_payload(*progress, control.borrow_and_update());
        if (app && now != last) {
            emit_quietly(*app, replay_clock_event, now);
            last = std::move(now);
        }
        // Wakes after one clock period, or sooner when shutdown fires, so the check at the top
        // ends the loop without waiting out the period.
        co_await rt::wait_any_until(rt::Clock::now() + clock_period, shutdown.readiness());
    }
}

}  // namespace

boost::asio::awaitable<tarnwick::Result<TransportFeeds>> start_replay_transport(TransportRequest request) {
    auto link = request.replay;
    // Each error here goes back to the page before any channel or task exists, so a refused start
    // leaves nothing running.
    if (!link || link->file.empty()) co_return tarnwick::Error{"No recording chosen for replay"};
    auto reader = rec::Reader::open(link->file);
    if (!reader) co_return tarnwick::Error{"Replay failed: " + reader.error().message};
    // A recording of another symbol is refused rather than replayed under the requested one.
    if (reader->header().symbol != request.symbol) {
        co_return tarnwick::Error{"Replay failed: the recording is of " + reader->header().symbol + ", not " +
                                  request.symbol};
    }
    tarnwick::log::get("tarnwick_gui")
        ->info("Replaying {} ({} via {})", link->file, reader->header().symbol, reader->header().transport);

    auto channels = tarnwick::make_feed_channels();
    TransportFeeds feeds;
    feeds.receivers = std::move(channels.receivers);
    auto progress = std::make_shared<rec::PlayProgress>();
    auto executor = co_await boost::asio::this_coro::executor;
    // The shutdown receiver and control watch are copied, not moved, because the clock task below
    // needs them too; the reader and senders move into the player.
    rt::Task::spawn(executor, rec::play(std::move(*reader), std::move(channels.senders), request.shutdown,
                                        link->control_rx, progress, std::move(request.health)));
    rt::Task::spawn(executor, replay_clock(link->app, progress, link->control_rx, std::move(request.shutdown)));
    co_return feeds;
}

}  // namespace tarnwick_gui
