#include "shell/shell_app_handle.hpp"

#include <utility>

#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "tarnwick/log.hpp"

namespace tarnwick_gui::shell {

namespace {

// Main thread: evaluates every held event in one script, in the order they were emitted.
void flush_events(const std::shared_ptr<ShellWindow>& window) {
    std::string script;
    {
        std::lock_guard lock(window->events_mutex);
        window->flush_queued = false;
        if (!window->page_ready) return;
        script.swap(window->pending_events);
    }
    if (window->view == nullptr || script.empty()) return;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void set_page_ready(const std::shared_ptr<ShellWindow>& window, bool ready) {
    {
        std::lock_guard lock(window->events_mutex);
        window->page_ready = ready;
    }
    if (ready) flush_events(window);
}

bool ShellAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!window_->alive.load()) return false;
    std::string json;
    try {
        // Feed text is not guaranteed to be valid UTF-8; never let one bad byte lose the event.
        json = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        return false;
    }
    return queue_event(event, json);
}

bool ShellAppHandle::emit_json_text(std::string_view event, std::string json_text) {
    if (!window_->alive.load()) return false;
    // accept() also rejects invalid UTF-8 inside strings.
    if (!nlohmann::json::accept(json_text)) return false;
    return queue_event(event, json_text);
}

bool ShellAppHandle::queue_event(std::string_view event, std::string_view payload_json) {
    const std::string script = event_script(event, payload_json);
    bool queue_flush = false;
    {
        std::lock_guard lock(window_->events_mutex);
        if (!window_->page_ready && window_->pending_events.size() + script.size() > max_held_event_bytes) {
            // A page that never finishes loading must not grow the buffer without bound.
            window_->pending_events.clear();
            if (!window_->overflow_logged) {
                window_->overflow_logged = true;
                tarnwick::log::get("tarnwick_gui")->warn("page not ready: dropped held events");
            }
        }
        window_->pending_events += script;
        if (window_->page_ready && !window_->flush_queued) {
            window_->flush_queued = true;
            queue_flush = true;
        }
    }
    // Events that arrive while a flush is queued ride along with it: one script evaluation per
    // main-loop turn however many events came in.
    if (queue_flush) run_on_main([self = window_] { flush_events(self); });
    return true;
}

bool ShellAppHandle::has_window(std::string_view label) { return label == main_window_label && window_->alive.load(); }

bool ShellAppHandle::with_window(std::string_view label, std::function<void(GtkWindow*)> op) {
    if (!has_window(label)) return false;
    run_on_main([self = window_, op = std::move(op)] {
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
