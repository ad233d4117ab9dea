#pragma once

// The once-a-second look at the rules that depend on time passing (a stale feed, a z-score that
// has to last), for the whole life of the program: alerts fire while no data arrives too.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"

namespace tarnwick_gui {

inline constexpr std::chrono::seconds alert_timer_period{1};

/// Runs until aborted. A connection is taken as wanted (so silence is staleness) from a connect
/// until the next disconnect, also when its transport has ended by itself.
boost::asio::awaitable<void> alerts_background(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                               tarnwick::rt::Clock::duration period = alert_timer_period);

}  // namespace tarnwick_gui
