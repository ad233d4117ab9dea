#pragma once

// The backend's live state: one record, created at start-up and shared by the commands, the
// connection orchestration and the pumps.
//
// The record is confined to the runtime thread. A critical section is the code between two
// `co_await`s, so each field is consistent on its own without a lock, and nothing is ever locked
// across an emission. Real asynchronous mutexes exist only where a lock is held across a wait:
// `connect_lock` for a whole connect, and each task slot's lock while its aborted task is joined.
// `depth_dirty` is atomic because the set-depth command may raise it from any task.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tarnwick/book.hpp>
#include <tarnwick/metrics.hpp>
#include <tarnwick/rt.hpp>

#include "alerts/alerts_file.hpp"
#include "config/app_settings.hpp"
#include "connection/health_pump.hpp"
#include "connection/payloads.hpp"
#include "recording/recording_control.hpp"

namespace tarnwick_gui {

/// A background task handle with the lock that disconnect holds while it joins the task.
struct TaskSlot {
    tarnwick::rt::AsyncMutex lock;
    std::optional<tarnwick::rt::Task> task;
};

struct AppState {
    AppState(std::uint64_t depth, std::int32_t ibkr_rows, bool luld_enabled, AppSettings settings);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    /// Never cleared by a disconnect.
    std::optional<std::string> symbol;
    tarnwick::MetricsTracker metrics;
    bool connected = false;
    std::optional<CompanyInfoPayload> company_info;
    /// The alert rules and their engine; outlive connections.
    Alerts alerts;
    /// Row count of the command line; fixed after start-up.
    std::int32_t ibkr_rows = 0;
    /// Ladder rows per side.
    std::uint64_t depth = 0;
    std::optional<tarnwick::rt::ShutdownSender> shutdown_tx;
    TaskSlot depth_task;
    TaskSlot trades_task;
    TaskSlot rtvolume_task;
    TaskSlot info_task;
    TaskSlot status_task;
    /// The feed-health pump of the connection, and how it reports (tests shorten the threshold).
    TaskSlot health_task;
    FeedHealthPumpOptions feed_health_options;
    double total_volume = 0.0;
    double vwap = 0.0;
    bool stats_visible = true;
    bool always_on_top = false;
    bool luld_enabled = false;
    bool luld_connected = false;
    std::optional<tarnwick::rt::ShutdownSender> luld_shutdown_tx;
    TaskSlot luld_task;
    tarnwick::L2Book book;
    /// Serialises connects; held for the whole of one.
    tarnwick::rt::AsyncMutex connect_lock;
    AppSettings settings;
    /// Where the "direct" mode finds TWS / IB Gateway; read at each connect like `settings`.
    DirectSettings direct;
    /// Raised to force one depth emission without a book change; consumed by the depth pump.
    std::atomic<bool> depth_dirty{false};
    /// The recording toggle, the running recording and what a replay plays.
    RecordingState recording;
};

/// The one state of the process, from the start-up values: the saved (or command-line) depth,
/// the command line's row count and LULD flag, and the composed connection settings.
std::shared_ptr<AppState> make_app_state(std::uint64_t depth, std::int32_t ibkr_rows, bool luld_enabled,
                                         AppSettings settings);

}  // namespace tarnwick_gui
