#include <tarnwick/recording/player.hpp>

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tarnwick/log.hpp>

namespace tarnwick::recording {
namespace {

using rt::Clock;

auto logger() { return log::get("tarnwick::recording"); }

/// Items delivered back to back before the player lets other tasks run, when no channel is full.
constexpr std::uint64_t items_per_turn = 256;

bool as_fast_as_possible(const PlayControl& c) { return !(c.speed > 0.0); }

/// Where the recording's time maps onto the steady clock. Re-anchored at every change of speed
/// or pause, at the position reached, so a pause does not make the player rush to catch up.
struct Pace {
    Clock::time_point at;
    std::int64_t offset_ns = 0;
    PlayControl control;

    /// The recording time reached at `now`.
    std::int64_t position(Clock::time_point now) const {
        if (control.paused || as_fast_as_possible(control)) return offset_ns;
        const auto elapsed = std::chrono::duration<double, std::nano>(now - at).count();
        return offset_ns + static_cast<std::int64_t>(elapsed * control.speed);
    }

    Clock::time_point due(std::int64_t offset) const {
        const double scaled = static_cast<double>(offset - offset_ns) / control.speed;
        return at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(scaled));
    }
};

enum class Sent { sent, closed, stopped };

/// Sends `item`, waiting for room, unless the shutdown signal comes first: a replay whose
/// consumers stall must still end when the connection does.
template <class T>
boost::asio::awaitable<Sent> send(rt::Sender<T>& sender, T item, rt::ShutdownReceiver& shutdown) {
    for (;;) {
        if (shutdown.stop_requested()) co_return Sent::stopped;
        switch (sender.try_send(item)) {
            case rt::TrySend::sent: co_return Sent::sent;
            case rt::TrySend::closed: co_return Sent::closed;
            case rt::TrySend::full: break;
        }
        co_await rt::wait_any(sender.writability(), shutdown.readiness());
    }
}

/// Delivers one item to its channel. False when the player must stop: shutdown, or a required
/// channel (depth, trades, volume) closed, as for the live transports.
struct Deliver {
    FeedSenders& senders;
    rt::ShutdownReceiver& shutdown;

    boost::asio::awaitable<bool> operator()(DepthUpdate u) {
        co_return co_await send(senders.depth, std::move(u), shutdown) == Sent::sent;
    }
    boost::asio::awaitable<bool> operator()(TradeUpdate t) {
        co_return co_await send(senders.trades, std::move(t), shutdown) == Sent::sent;
    }
    boost::asio::awaitable<bool> operator()(RtVolumeUpdate v) {
        co_return co_await send(senders.volume, v, shutdown) == Sent::sent;
    }
    boost::asio::awaitable<bool> operator()(CompanyInfoItem i) {
        co_return co_await send(senders.company_info, std::move(i), shutdown) != Sent::stopped;
    }
    boost::asio::awaitable<bool> operator()(DepthStatusItem s) {
        co_return co_await send(senders.depth_status, std::move(s), shutdown) != Sent::stopped;
    }
    boost::asio::awaitable<bool> operator()(LuldUpdate l) {
        co_return co_await send(senders.luld, l, shutdown) != Sent::stopped;
    }
};

}  // namespace

boost::asio::awaitable<void> play(Reader reader, FeedSenders senders, rt::ShutdownReceiver shutdown,
                                  rt::WatchReceiver<PlayControl> control, std::shared_ptr<PlayProgress> progress,
                                  std::shared_ptr<FeedHealth> health) {
    auto executor = co_await boost::asio::this_coro::executor;
    progress->wall_ns = reader.header().start_wall_ns;
    PlayControl current = control.borrow_and_update();
    std::optional<Pace> pace;  // set by the first record
    std::uint64_t since_yield = 0;
    if (health) feed_health::note_live(*health);

    for (;;) {
        if (shutdown.stop_requested()) co_return;
        auto next = reader.next();
        if (!next) {
            logger()->warn("Replay stopped: {}", next.error().message);
            progress->error = next.error().message;
            break;
        }
        if (!*next) break;
        Record record = std::move(**next);

        // Wait until the record is due, following speed and pause changes as they come.
        for (;;) {
            if (shutdown.stop_requested()) co_return;
            if (control.has_changed()) {
                const auto now = Clock::now();
                const std::int64_t position = pace ? std::min(pace->position(now), record.offset_ns) : record.offset_ns;
                current = control.borrow_and_update();
                if (pace) pace = Pace{now, position, current};
            }
            if (current.paused) {
                co_await rt::wait_any(shutdown.readiness(), control.readiness());
                continue;
            }
            if (as_fast_as_possible(current)) {
                pace = Pace{Clock::now(), record.offset_ns, current};
                break;
            }
            if (!pace) pace = Pace{Clock::now(), record.offset_ns, current};
            const auto due = pace->due(record.offset_ns);
            if (Clock::now() >= due) break;
            co_await rt::wait_any_until(due, shutdown.readiness(), control.readiness());
        }

        if (!co_await std::visit(Deliver{senders, shutdown}, std::move(record.item))) co_return;
        progress->wall_ns = record.wall_ns;
        ++progress->items;
        if (health) feed_health::note_message(*health, coarse_now_ns());
        if (++since_yield >= items_per_turn) {
            since_yield = 0;
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }
    }

    progress->finished = true;
    if (health) feed_health::note_ended(*health);
    logger()->info("Replay finished after {} items", progress->items);
    // Keep the channels open: the last book stays on screen as a paused replay, not a lost feed.
    co_await shutdown.wait_for_stop();
}

}  // namespace tarnwick::recording
