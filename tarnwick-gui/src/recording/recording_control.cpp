/*
 * Ties recordings and replay to the app state and to the page's commands.
 * start_recording_for_connection opens a Recorder for each live connection while the user has
 * armed recording. stop_recording parks a stopped recorder in a stopping list until its on_stopped
 * callback removes it and tells the page. The commands read and change the armed flag, the size
 * limit, the replay file and the replay speed, saving settings before applying them in memory.
 */
#include "recording/recording_control.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include <tarnwick/log.hpp>

#include "app/app_state.hpp"
#include "commands/command_args.hpp"
#include "connection/orchestration.hpp"
#include "connection/payloads.hpp"
#include "transports/transport.hpp"

namespace tarnwick_gui {
namespace {

namespace rec = tarnwick::recording;
using Json = nlohmann::ordered_json;
using tarnwick::Error;

auto logger() { return tarnwick::log::get("tarnwick_gui"); }

void announce(AppHandle& app, const AppState& state, const std::string& message) {
    // Sends the current recording state and the given message as one recording_state_event.
    emit_quietly(app, recording_state_event, recording_state_payload(state, message));
}

/// Runs on the runtime thread once a recorder has completed its file.
void on_recorder_stopped(std::weak_ptr<AppHandle> weak_app, std::weak_ptr<AppState> weak_state,
                         const Recorder* recorder, const std::string& message) {
    auto state = weak_state.lock();
    // The weak pointers let a callback that arrives after the app state is gone do nothing.
    if (!state) return;
    auto& r = state->recording;
    // A recorder stopped on request waits in stopping; removing it here drops the state's
    // reference to it.
    std::erase_if(r.stopping, [&](const auto& p) { return p.get() == recorder; });
    if (r.recorder.get() == recorder) {
        // Ended by itself (limit, disk, overflow): the user has to turn it on again.
        r.recorder.reset();
        r.wanted = false;
    }
    if (auto app = weak_app.lock()) announce(*app, *state, message);
}

/// A file name that is not taken yet: two connects within one second get "-2", "-3", ...
std::filesystem::path free_path(const std::filesystem::path& dir, const std::string& name) {
    std::filesystem::path path = dir / name;
    const std::string stem = path.stem().string();
    // Tries -2 up to -99, always with the .orlorec extension, and returns the last candidate when
    // all are taken; for example a taken "X.orlorec" gives "X-2.orlorec".
    for (int n = 2; std::filesystem::exists(path) && n < 100; ++n)
        path = dir / (stem + "-" + std::to_string(n) + ".orlorec");
    return path;
}

/// The recordings in the data folder, newest first, for the page to offer.
Json list_recordings() {
    Json out = Json::array();
    auto dir = recordings_dir();
    if (!dir) return out;
    std::error_code ec;
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
    // An iteration error ends the listing quietly; whatever was found by then is still returned.
    for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Entries whose type cannot be read are skipped.
        if (it->path().extension() != ".orlorec" || !it->is_regular_file(ec)) continue;
        found.emplace_back(it->last_write_time(ec), it->path().string());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Only the 50 newest paths are returned.
    for (std::size_t i = 0; i < found.size() && i < 50; ++i) out.push_back(found[i].second);
    return out;
}

Json get_recording(const AppState& state) {
    const auto& r = state.recording;
    // Takes the current replay control value for the speed and paused fields.
    const auto control = r.replay->control_rx.borrow();
    Json out = recording_state_payload(state, "");
    // The query result carries no message key.
    out.erase("message");
    out["size_limit_mb"] = r.settings.size_limit_mb;
    out["replay_file"] = r.replay->file;
    out["speed"] = control.speed;
    out["paused"] = control.paused;
    out["recordings"] = list_recordings();
    return out;
}

boost::asio::awaitable<tarnwick::Result<Json>> set_recording(std::shared_ptr<AppHandle> app,
                                                             std::shared_ptr<AppState> state, bool enabled) {
    auto& r = state->recording;
    if (!enabled) {
        // Clearing wanted first keeps the next connection from starting a new recording.
        r.wanted = false;
        stop_recording(*state);
        announce(*app, *state, "");
        co_return Json(nullptr);
    }
    // Already armed and recording: nothing to do and nothing announced.
    if (r.wanted && r.recorder) co_return Json(nullptr);
    r.wanted = true;
    if (state->connected && state->symbol && state->settings.protocol != replay_protocol) {
        // Start again from the connection's first update, so the recording holds the whole book.
        auto result = co_await connect_inner(app, state, *state->symbol);
        if (!result) co_return result.error();
    } else {
        // Otherwise, while disconnected or replaying, the armed flag waits for the next
        // connection, where start_recording_for_connection checks it.
        announce(*app, *state, "");
    }
    co_return Json(nullptr);
}

}  // namespace

ReplayLink::ReplayLink() {
    // The watch starts at a default PlayControl, so it holds a value before any set_replay_speed
    // command.
    auto [tx, rx] = tarnwick::rt::make_watch(rec::PlayControl{});
    control_tx = std::move(tx);
    control_rx = std::move(rx);
}

void start_recording_for_connection(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                                    const std::string& symbol, const std::string& protocol,
                                    const boost::asio::any_io_executor& executor) {
    auto& r = state->recording;
    // Any previous recorder is stopped first, even when recording is no longer wanted, so one
    // connection never feeds two files.
    stop_recording(*state);
    if (!r.wanted || protocol == replay_protocol) return;

    // A failure disarms recording, so the next connect does not retry it, and tells the page why.
    auto fail = [&](const std::string& text) {
        logger()->warn("Recording not started: {}", text);
        r.wanted = false;
        announce(*app, *state, "Recording failed: " + text);
    };
    auto dir = recordings_dir();
    if (!dir) return fail("could not determine data directory");
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return fail(ec.message());
    // Permission errors are ignored: ec is overwritten by the next call and not checked.
    std::filesystem::permissions(dir->parent_path(), std::filesystem::perms::owner_all, ec);
    std::filesystem::permissions(*dir, std::filesystem::perms::owner_all, ec);

    const auto now = std::chrono::system_clock::now();
    const auto path = free_path(*dir, recording_file_name(symbol, now));
    // The transport is named by its table row, never by its URL (which may carry the key).
    const rec::Header header{
        .symbol = symbol.substr(0, rec::max_name_length),
        .transport = std::string(transport_for(protocol).protocol),
        .start_wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()};
    // The limit converts MB to bytes, so 512 gives 536870912. The callback holds weak pointers
    // because the state owns the recorder, and a strong pointer in the recorder's callback would
    // keep the state alive.
    auto started =
        Recorder::start(path, header, r.settings.size_limit_mb * 1024 * 1024, executor,
                        [weak_app = std::weak_ptr<AppHandle>(app), weak_state = std::weak_ptr<AppState>(state)](
                            const Recorder& recorder, const std::string& message) {
                            on_recorder_stopped(weak_app, weak_state, &recorder, message);
                        });
    // On failure r.recorder stays empty because stop_recording already cleared it.
    if (!started) return fail(started.error().message);
    r.recorder = std::move(*started);
    announce(*app, *state, "");
}

void stop_recording(AppState& state) {
    auto& r = state.recording;
    if (!r.recorder) return;
    r.recorder->stop();
    // Parked rather than destroyed: the destructor would complete the file but suppress
    // on_stopped, and the page would never hear "Recording saved".
    r.stopping.push_back(std::move(r.recorder));
    r.recorder.reset();
}

Json recording_state_payload(const AppState& state, const std::string& message) {
    const auto& r = state.recording;
    Json out = Json::object();
    // recording is true only while a recorder is current; armed reports the user's wish, which
    // lasts across connections.
    out["recording"] = static_cast<bool>(r.recorder);
    out["armed"] = r.wanted;
    out["file"] = r.recorder ? Json(r.recorder->file().string()) : Json(nullptr);
    out["message"] = message;
    return out;
}

boost::asio::awaitable<CommandResult> get_recording_command(CommandCall call) { co_return get_recording(*call.state); }

boost::asio::awaitable<CommandResult> set_recording_command(CommandCall call) {
    const auto enabled = bool_arg(call.args, "enabled");
    if (!enabled) co_return enabled.error();
    co_return co_await set_recording(call.app, call.state, *enabled);
}

boost::asio::awaitable<CommandResult> set_recording_limit_command(CommandCall call) {
    auto& r = call.state->recording;
    const auto arg = require_arg(call.args, "sizeLimitMb");
    if (!arg) co_return arg.error();
    const nlohmann::json& mb = **arg;
    // Only a JSON unsigned integer from 1 to the maximum passes, so negative numbers, fractions
    // and 0 are rejected.
    if (!mb.is_number_unsigned() || mb.get<std::uint64_t>() < 1 || mb.get<std::uint64_t>() > max_size_limit_mb)
        co_return argument_error("invalid value for argument `sizeLimitMb`: expected a whole number of MB from 1 to " +
                                 std::to_string(max_size_limit_mb));
    RecordingSettings next = r.settings;
    next.size_limit_mb = mb.get<std::uint64_t>();
    // Saved before applying, so a failed save leaves the limit in memory unchanged; a running
    // recorder keeps the limit it started with.
    if (auto saved = save_recording_settings(next); !saved) co_return saved.error();
    r.settings = next;
    co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> set_replay_command(CommandCall call) {
    auto& r = call.state->recording;
    auto file = string_arg(call.args, "file");
    if (!file) co_return file.error();
    const std::string path = std::move(*file);
    // An empty path clears the replay file; any other path must open as a recording, and the
    // reader is then discarded.
    if (!path.empty()) {
        auto reader = rec::Reader::open(path);
        if (!reader) co_return reader.error();
    }
    RecordingSettings next = r.settings;
    next.replay_file = path;
    if (auto saved = save_recording_settings(next); !saved) co_return saved.error();
    r.settings = next;
    r.replay->file = path;
    co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> set_replay_speed_command(CommandCall call) {
    const auto speed_arg = require_arg(call.args, "speed");
    if (!speed_arg) co_return speed_arg.error();
    const auto paused_arg = require_arg(call.args, "paused");
    if (!paused_arg) co_return paused_arg.error();
    const nlohmann::json& speed = **speed_arg;
    const nlohmann::json& paused = **paused_arg;
    // !(x >= 0) also rejects NaN; 0 is accepted and sent as it is.
    if (!speed.is_number() || !(speed.get<double>() >= 0.0) || !std::isfinite(speed.get<double>()))
        co_return argument_error("invalid value for argument `speed`: expected a number, 0 or more");
    if (!paused.is_boolean()) co_return wrong_argument_type("paused", "a boolean");
    // Speed and paused travel together as one control value.
    call.state->recording.replay->control_tx.send(rec::PlayControl{speed.get<double>(), paused.get<bool>()});
    co_return Json(nullptr);
}

}  // namespace tarnwick_gui
