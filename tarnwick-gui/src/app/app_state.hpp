#pragma once

// The backend's live state: one record, created at start-up and shared by the commands, the
// connection orchestration and the pumps. What belongs to one market-data connection lives in its
// `Connection`, which a connect creates and its disconnect drops; this record holds what outlives
// connections.
//
// The record is confined to the runtime thread. A critical section is the code between two
// `co_await`s, so each field is consistent on its own without a lock, and nothing is ever locked
// across an emission. A real asynchronous mutex exists only where a lock is held across a wait:
// `connect_lock` for a whole connect, `disconnect_lock` for a whole disconnect, and each task
// slot's lock in `Connection`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tarnwick/rt.hpp>

#include "alerts/alerts_file.hpp"
#include "config/app_settings.hpp"
#include "connection/connection.hpp"
#include "connection/health_pump.hpp"
#include "connection/payloads.hpp"
#include "recording/recording_control.hpp"

namespace tarnwick_gui {

struct AppState {
    AppState(std::uint64_t depth, std::int32_t ibkr_rows, bool luld_enabled, AppSettings settings);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    /// The symbol of the last connect; never cleared by a disconnect.
    std::optional<std::string> symbol;
    /// What the page was last told: true from a connect until its disconnect or the end of its
    /// depth stream.
    bool connected = false;
    /// The running connection, from a connect until its disconnect.
    std::shared_ptr<Connection> connection;
    /// The last connection's company; cleared by the next connect.
    std::optional<CompanyInfoPayload> company_info;
    /// The alert rules and their engine; outlive connections.
    Alerts alerts;
    /// Row count of the command line; fixed after start-up.
    std::int32_t ibkr_rows = 0;
    /// Ladder rows per side.
    std::uint64_t depth = 0;
    /// How the feed-health pump of each connection reports (tests shorten the threshold).
    FeedHealthPumpOptions feed_health_options;
    bool stats_visible = true;
    bool always_on_top = false;
    bool luld_enabled = false;
    /// Serialises connects; held for the whole of one.
    tarnwick::rt::AsyncMutex connect_lock;
    /// Serialises disconnects, so that one finishes only after every connection it could see has
    /// stopped, also one that another disconnect took out first.
    tarnwick::rt::AsyncMutex disconnect_lock;
    AppSettings settings;
    /// Where the "direct" mode finds TWS / IB Gateway; read at each connect like `settings`.
    DirectSettings direct;
    /// The recording toggle, the running recording and what a replay plays.
    RecordingState recording;
};

/// The one state of the process, from the start-up values: the saved (or command-line) depth,
/// the command line's row count and LULD flag, and the composed connection settings.
std::shared_ptr<AppState> make_app_state(std::uint64_t depth, std::int32_t ibkr_rows, bool luld_enabled,
                                         AppSettings settings);

}  // namespace tarnwick_gui
