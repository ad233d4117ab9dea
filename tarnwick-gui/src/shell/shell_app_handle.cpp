/*
 * Carries backend calls over to the GTK main thread. emit and emit_json_text check or serialise a
 * payload, turn it into a script and add it to the window's shared EventBatch under events_mutex,
 * then arrange a main-thread flush that evaluates the batch in the web view. set_page_ready,
 * driven by the view's load events, marks the batch held or ready and flushes when ready. Window
 * operations and notifications become closures queued to the main thread; each holds the
 * ShellWindow's shared pointer and checks the GTK pointers again there, since the window may be
 * destroyed after queuing.
 */
#include "shell/shell_app_handle.hpp"

#include <utility>

#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "tarnwick/log.hpp"

namespace tarnwick_gui::shell {

namespace {

// Main thread: evaluates every held event in one script, in the order they were emitted.
void flush_events(const std::shared_ptr<ShellWindow>& window, bool from_hold) {
    Taken taken;
    {
        std::lock_guard lock(window->events_mutex);
        // The batch is taken under the lock but evaluated outside it, so threads emitting
        // meanwhile never wait on WebKit.
        taken = take_events(window->events, from_hold);
    }
    // Scheduled before the view and empty checks, so a further hold still gets its later flush
    // even when this turn sends nothing.
    if (taken.hold_again) run_on_main_after(*taken.hold_again, [window] { flush_events(window, true); });
    const std::string& script = taken.script;
    // The view is null once on_destroy has run; the taken events are then discarded.
    if (window->view == nullptr || script.empty()) return;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void set_page_ready(const std::shared_ptr<ShellWindow>& window, bool ready) {
    {
        std::lock_guard lock(window->events_mutex);
        window->events.page_ready = ready;
    }
    // A load start only clears the flag; events arriving until the load finishes stay held, up to
    // max_held_event_bytes.
    if (ready) flush_events(window, false);
}

bool ShellAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload, EventDelivery delivery) {
    // Refused before the window exists and after it is destroyed or the run has ended.
    if (!window_->alive.load()) return false;
    std::string json;
    try {
        // Feed text is not guaranteed to be valid UTF-8; never let one bad byte lose the event.
        json = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        // A serialisation exception refuses the event instead of escaping to the caller.
        return false;
    }
    return queue_event(event, json, delivery);
}

bool ShellAppHandle::emit_json_text(std::string_view event, std::string json_text, EventDelivery delivery) {
    if (!window_->alive.load()) return false;
    // accept() also rejects invalid UTF-8 inside strings.
    if (!nlohmann::json::accept(json_text)) return false;
    return queue_event(event, json_text, delivery);
}

bool ShellAppHandle::queue_event(std::string_view event, std::string_view payload_json, EventDelivery delivery) {
    const std::string script = event_script(event, payload_json);
    AddResult added;
    bool log_drop = false;
    {
        std::lock_guard lock(window_->events_mutex);
        added = add_event(window_->events, delivery, script, max_held_event_bytes);
        // The flag is set under the lock, so a run of drops logs one warning.
        if (added.dropped && !window_->events.overflow_logged) {
            window_->events.overflow_logged = true;
            log_drop = true;
        }
    }
    if (log_drop) tarnwick::log::get("tarnwick_gui")->warn("page not ready: dropped held events");
    // Events that arrive while a delivery is arranged ride along with it.
    switch (added.delivery) {
        case Delivery::none: break;
        // The captured shared pointer keeps the ShellWindow alive until the queued call runs.
        case Delivery::next_turn: run_on_main([self = window_] { flush_events(self, false); }); break;
        case Delivery::after_hold:
            run_on_main_after(ladder_period, [self = window_] { flush_events(self, true); });
            break;
    }
    return true;
}

bool ShellAppHandle::has_window(std::string_view label) { return label == main_window_label && window_->alive.load(); }

bool ShellAppHandle::with_window(std::string_view label, std::function<void(GtkWindow*)> op) {
    if (!has_window(label)) return false;
    run_on_main([self = window_, op = std::move(op)] {
        // The window may have been destroyed between queuing and running; op is then skipped,
        // though the caller already got true.
        if (self->window != nullptr) op(self->window);
    });
    return true;
}

bool ShellAppHandle::set_title(std::string_view label, const std::string& title) {
    return with_window(label, [title](GtkWindow* window) { gtk_window_set_title(window, title.c_str()); });
}

bool ShellAppHandle::set_always_on_top(std::string_view label, bool on_top) {
    return with_window(label, [on_top](GtkWindow* window) { gtk_window_set_keep_above(window, on_top); });
}

bool ShellAppHandle::notify(const DesktopNotification& notification) {
    if (!window_->alive.load()) return false;
    run_on_main([self = window_, notification] {
        if (self->notifier) self->notifier->send(notification);
    });
    return true;
}

bool ShellAppHandle::close_window(std::string_view label) {
    return with_window(label, [](GtkWindow* window) { gtk_window_close(window); });
}

}  // namespace tarnwick_gui::shell
