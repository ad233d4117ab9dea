#pragma once

// The depth pump: the one consumer of the depth channel. Every update is applied to the live
// book as soon as it arrives; a periodic tick (`ladder_period`, app_handle.hpp) coalesces the
// changes into at most one "depth-update" per period.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include <tarnwick/book.hpp>
#include <tarnwick/rt.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "connection/payloads.hpp"

namespace tarnwick_gui {

/// Runs until the shutdown signal reads true (or its sender is gone), the depth channel closes,
/// or the task is aborted. `period` is the emission period; only tests pass anything but the
/// default, to run the same loop on a shorter clock.
boost::asio::awaitable<void> ws_depth_background(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                 tarnwick::rt::Receiver<tarnwick::DepthUpdate> depth,
                                                 tarnwick::rt::ShutdownReceiver shutdown,
                                                 tarnwick::rt::Clock::duration period = ladder_period);

/// The payload of one emission: both ladders cut to `depth`, the top of book, and the
/// statistics, which this advances by one step. Called by the pump on a tick that has something
/// to show.
DepthUpdatePayload build_depth_payload(AppState& state);

}  // namespace tarnwick_gui
