/*
 * Builds the shared state once the shell hands over its handle. It loads the alert rules and
 * recording settings, then starts the alert background task. When the start-up symbol is non-empty
 * after normalising, it also starts a connect task.
 */
#include <boost/asio/co_spawn.hpp>

#include <tarnwick/log.hpp>
#include <tarnwick/rt.hpp>

#include "alerts/alert_timer.hpp"
#include "alerts/alerts_file.hpp"
#include "app/startup.hpp"
#include "commands/commands.hpp"
#include "connection/orchestration.hpp"

namespace tarnwick_gui {

std::shared_ptr<AppState> setup(const StartupValues& values, std::shared_ptr<AppHandle> app,
                                const boost::asio::any_io_executor& executor) {
    auto state = make_app_state(values.depth, values.ibkr_rows, values.luld_enabled, values.settings);
    state->direct = values.direct;
    load_alerts_at_startup(state->alerts);
    state->recording.settings = load_recording_settings();
    // A replay file given on the command line wins over the one saved in the recording settings.
    state->recording.replay->file = values.replay_file.value_or(state->recording.settings.replay_file);
    tarnwick::rt::Task::spawn(executor, alerts_background(app, state));
    if (values.startup_symbol) {
        std::string symbol = normalize_symbol(*values.startup_symbol);
        // A symbol that is blank after trimming starts no connect.
        if (!symbol.empty()) {
            // No page call awaits this connect, so a failure has no one to reject and is only
            // logged.
            auto auto_connect = [](std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                   std::string symbol) -> boost::asio::awaitable<void> {
                auto result = co_await connect_inner(std::move(app), std::move(state), std::move(symbol));
                if (!result)
                    tarnwick::log::get("tarnwick_gui")->error("Auto-connect failed: {}", result.error().message);
            };
            tarnwick::rt::Task::spawn(executor, auto_connect(app, state, std::move(symbol)));
        }
    }
    return state;
}

}  // namespace tarnwick_gui
