#pragma once

// Recording and replay as the rest of the backend sees them: the state kept in `AppState`, the
// hooks the connection and the pumps call, the commands of the page and their events.
//
// A recording belongs to one connection and starts with it, so that a replay rebuilds the same
// book from the same first update: turning recording on while connected reconnects. It ends with
// the connection, when turned off, at its size limit, or when the writer cannot keep up.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <tarnwick/recording/file.hpp>
#include <tarnwick/recording/player.hpp>
#include <tarnwick/result.hpp>
#include <tarnwick/rt.hpp>

#include "app/app_handle.hpp"
#include "commands/command_table.hpp"
#include "connection/payloads.hpp"
#include "recording/recorder.hpp"
#include "recording/recording_files.hpp"

namespace tarnwick_gui {

struct AppState;

inline constexpr PageEvent recording_state_event{"recording-state"};
inline constexpr PageEvent replay_clock_event{"replay-clock"};
inline constexpr std::string_view replay_protocol = "replay";

/// What the replay transport needs beyond a connect's settings; shared with the running replay.
struct ReplayLink {
    ReplayLink();
    /// The recording to play (from the recording settings or `--replay`).
    std::string file;
    tarnwick::rt::WatchSender<tarnwick::recording::PlayControl> control_tx;
    tarnwick::rt::WatchReceiver<tarnwick::recording::PlayControl> control_rx;
    /// Where the replay clock events go; set by each connect.
    std::shared_ptr<AppHandle> app;
};

struct RecordingState {
    /// The user wants connections recorded (the toolbar toggle).
    bool wanted = false;
    std::shared_ptr<Recorder> recorder;
    /// Recorders completing their files after a stop, kept until they say so.
    std::vector<std::shared_ptr<Recorder>> stopping;
    RecordingSettings settings;
    std::shared_ptr<ReplayLink> replay = std::make_shared<ReplayLink>();
};

/// Pump hook: hands `item` to the running recording, if any. Cheap when nothing records.
template <class T>
inline void record_item(RecordingState& recording, const T& item) {
    if (recording.recorder) recording.recorder->offer(tarnwick::recording::Item{item});
}

/// Connect hook, before the pumps start: opens a new recording file when recording is wanted
/// (never for a replay). A file that cannot be made turns recording off and tells the page.
void start_recording_for_connection(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                                    const std::string& symbol, const std::string& protocol,
                                    const boost::asio::any_io_executor& executor);

/// Disconnect hook: completes the running recording (the page hears when the file is done).
void stop_recording(AppState& state);

/// The "recording-state" payload: {"recording", "armed", "file", "message"}.
nlohmann::ordered_json recording_state_payload(const AppState& state, const std::string& message);

// Rows of the command table.
boost::asio::awaitable<CommandResult> get_recording_command(CommandCall call);
boost::asio::awaitable<CommandResult> set_recording_command(CommandCall call);
boost::asio::awaitable<CommandResult> set_recording_limit_command(CommandCall call);
boost::asio::awaitable<CommandResult> set_replay_command(CommandCall call);
boost::asio::awaitable<CommandResult> set_replay_speed_command(CommandCall call);

}  // namespace tarnwick_gui
