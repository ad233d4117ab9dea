#pragma once

// Events on their way to the page, gathered into one script per delivery. Every delivery makes the
// web view run a script and then draw a frame, so deliveries are kept few: the events of one
// main-loop turn go together, and the events the backend marks to ride with the ladder (trade
// prints, tens a second) wait for the next prompt delivery, or at most `ladder_period`, instead of
// drawing a frame each. Which events those are is the backend's word, never a name known here.
// Plain data and free functions, guarded by the owner's mutex; no GTK here.

#include <cstddef>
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

/// Appends one event's script. While the page is not ready at most `max_held_bytes` are held; the
/// older events give way.
AddResult add_event(EventBatch& batch, EventDelivery delivery, std::string_view event_script,
                    std::size_t max_held_bytes);

/// The script to deliver now (empty while the page is not ready), taken out of the batch.
/// `from_hold` says that the hold's timer fired (a new one may then be armed).
std::string take_events(EventBatch& batch, bool from_hold);

}  // namespace tarnwick_gui::shell
