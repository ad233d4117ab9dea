#pragma once

// Events on their way to the page, gathered into one script per delivery. Every delivery makes the
// web view run a script and then draw a frame, so deliveries are kept few: the events of one
// main-loop turn go together, and the events the backend marks to ride with the ladder (trade
// prints, tens a second) wait for the next prompt delivery, or at most `ladder_period`, instead of
// drawing a frame each. Which events those are is the backend's word, never a name known here.
// A hold armed before a prompt delivery outlives it: when it fires, the events held since then have
// not waited a period yet, so it waits again for the rest of theirs (the next ladder update usually
// comes first), rather than drawing a frame of its own between two ladder updates.
// Plain data and free functions, guarded by the owner's mutex; no GTK here.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"

namespace tarnwick_gui::shell {

struct EventBatch {
    std::string script;         // the held events, in the order they were emitted
    bool page_ready = false;    // the page's listeners exist; until then everything is held
    bool flush_queued = false;  // a delivery at the next main-loop turn is queued
    bool hold_armed = false;    // a delivery after `ladder_period` is armed
    bool overflow_logged = false;
    // When the oldest event waiting for the ladder came, if one waits since the last delivery.
    std::optional<std::chrono::steady_clock::time_point> held_since;
};

/// What the caller has to arrange after adding an event.
enum class Delivery {
    none,        // it rides with a delivery already arranged (or the page is not ready)
    next_turn,   // queue a delivery for the next main-loop turn
    after_hold,  // arm a delivery after `ladder_period`
};

struct AddResult {
    Delivery delivery = Delivery::none;
    bool dropped = false;  // the page was not ready and held too much: the older events were dropped
};

/// Appends one event's script, emitted at `now`. While the page is not ready at most
/// `max_held_bytes` are held; the older events give way.
AddResult add_event(EventBatch& batch, EventDelivery delivery, std::string_view event_script,
                    std::size_t max_held_bytes,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

struct Taken {
    std::string script;                                   // to deliver now (may be empty)
    std::optional<std::chrono::milliseconds> hold_again;  // arm the hold again after this long
};

/// What to deliver at `now`, taken out of the batch (nothing while the page is not ready).
/// `from_hold` says that the hold's timer fired: when the events held since the last delivery
/// have not waited `ladder_period` yet, they stay, and the hold is to be armed for the rest.
Taken take_events(EventBatch& batch, bool from_hold,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tarnwick_gui::shell
