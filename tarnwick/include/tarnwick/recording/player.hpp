#pragma once

// Plays a recording into the six feed channels, paced like the original session (scaled by a
// speed) or as fast as the consumers take it, with pause and resume. The player is a transport
// like any other: the pumps cannot tell it from a live feed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/feed_health.hpp>
#include <tarnwick/l2_types.hpp>
#include <tarnwick/recording/file.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt.hpp>

namespace tarnwick::recording {

/// How fast to play; changed while playing through a watch cell.
struct PlayControl {
    /// 1 plays at the recorded pace, 2 twice as fast; 0 (or anything not above 0) as fast as the
    /// channels take the items.
    double speed = 1.0;
    bool paused = false;

    friend bool operator==(const PlayControl&, const PlayControl&) = default;
};

/// What the player has done so far; written by the player, read by whoever shows it.
struct PlayProgress {
    /// Wall-clock receive time of the last item delivered (ns since the epoch); the recording's
    /// start before the first.
    std::int64_t wall_ns = 0;
    std::uint64_t items = 0;
    /// Every record was delivered, or the file failed (`error` says why).
    bool finished = false;
    std::optional<std::string> error;
};

/// Plays `reader` into `senders` until the end of the recording, a bad record, the shutdown
/// signal, or a closed required channel. Afterwards the senders are kept (the book stays as the
/// recording left it) until the shutdown signal, so the connection does not end by itself.
/// With `health`, the replay reports like a live feed: live while playing, a message per item.
boost::asio::awaitable<void> play(Reader reader, FeedSenders senders, rt::ShutdownReceiver shutdown,
                                  rt::WatchReceiver<PlayControl> control, std::shared_ptr<PlayProgress> progress,
                                  std::shared_ptr<FeedHealth> health = nullptr);

}  // namespace tarnwick::recording
