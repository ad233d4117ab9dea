#include "shell/event_batch.hpp"

namespace tarnwick_gui::shell {

AddResult add_event(EventBatch& batch, EventDelivery delivery, std::string_view event_script,
                    std::size_t max_held_bytes) {
    AddResult result;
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

std::string take_events(EventBatch& batch, bool from_hold) {
    if (from_hold) {
        batch.hold_armed = false;
    } else {
        batch.flush_queued = false;
    }
    std::string script;
    if (batch.page_ready) script.swap(batch.script);
    return script;
}

}  // namespace tarnwick_gui::shell
