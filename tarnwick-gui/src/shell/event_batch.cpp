/*
 * Holds the event batch logic used by the shell. add_event appends one event's script and tells
 * the caller which single timer to arrange. The flush_queued and hold_armed flags keep at most one
 * of each pending. take_events empties the batch when that timer fires. The caller holds the
 * batch's mutex across each call.
 */
#include "shell/event_batch.hpp"

#include <algorithm>

namespace tarnwick_gui::shell {

AddResult add_event(EventBatch& batch, EventDelivery delivery, std::string_view event_script,
                    std::size_t max_held_bytes, std::chrono::steady_clock::time_point now) {
    AddResult result;
    // Only the first ladder event since the last delivery sets the time; later ones keep it.
    if (delivery == EventDelivery::with_ladder && !batch.held_since) batch.held_since = now;
    if (!batch.page_ready) {
        // A page that never finishes loading must not grow the buffer without bound.
        if (batch.script.size() + event_script.size() > max_held_bytes) {
            batch.script.clear();
            result.dropped = true;
        }
        batch.script += event_script;
        return result;
    }
    batch.script += event_script;
    if (batch.flush_queued) return result;
    if (delivery == EventDelivery::with_ladder) {
        if (batch.hold_armed) return result;
        batch.hold_armed = true;
        result.delivery = Delivery::after_hold;
        return result;
    }
    batch.flush_queued = true;
    result.delivery = Delivery::next_turn;
    return result;
}

Taken take_events(EventBatch& batch, bool from_hold, std::chrono::steady_clock::time_point now) {
    Taken taken;
    if (from_hold) {
        batch.hold_armed = false;
        if (batch.page_ready && batch.held_since && now < *batch.held_since + ladder_period) {
            // Rounded up to whole milliseconds and at least 1, so the timer never fires early or
            // at zero.
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(*batch.held_since + ladder_period - now);
            batch.hold_armed = true;
            taken.hold_again = std::max(rest, std::chrono::milliseconds{1});
            return taken;
        }
    } else {
        batch.flush_queued = false;
    }
    if (batch.page_ready) {
        taken.script.swap(batch.script);
        batch.held_since.reset();
    }
    return taken;
}

}  // namespace tarnwick_gui::shell
