#pragma once

// The backend's view of the shell. Every method may be called from any thread and never waits for
// the user interface: window operations and event deliveries are queued to the GTK main thread
// (or run at once when already on it).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_handle.hpp"
#include "shell/event_batch.hpp"
#include "shell/notifier.hpp"

namespace tarnwick_gui::shell {

/// The window and view of the running shell, shared between the shell and its handles.
struct ShellWindow {
    // Main thread only. Owned by GTK; cleared when the window is destroyed.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;

    // Readable from any thread.
    std::atomic<bool> alive{false};

    // Main thread only; absent when the shell offers no notifications.
    std::shared_ptr<DesktopNotifier> notifier;

    // Events waiting for delivery, as one script. They are held while the page loads (its listeners
    // exist only once its scripts have run) and otherwise delivered by a queued main-thread call.
    std::mutex events_mutex;
    EventBatch events;
};

/// Most event text held for a page that is not ready; beyond it the oldest held events are dropped.
inline constexpr std::size_t max_held_event_bytes = 16 * 1024 * 1024;

/// Main thread: the page has loaded (`ready`) or a new load has begun (not `ready`).
void set_page_ready(const std::shared_ptr<ShellWindow>& window, bool ready);

class ShellAppHandle final : public AppHandle {
public:
    explicit ShellAppHandle(std::shared_ptr<ShellWindow> window) : window_(std::move(window)) {}

    bool emit(std::string_view event, const nlohmann::ordered_json& payload, EventDelivery delivery) override;
    /// Passes the text on unparsed; it is only checked to be one valid JSON value, because the
    /// events of one main-loop turn go to the page as one script that a syntax error would void.
    bool emit_json_text(std::string_view event, std::string json_text, EventDelivery delivery) override;
    bool has_window(std::string_view label) override;
    bool set_title(std::string_view label, const std::string& title) override;
    bool set_always_on_top(std::string_view label, bool on_top) override;
    bool close_window(std::string_view label) override;
    /// Queued to the main thread, where the notifier sends it; true once queued.
    bool notify(const DesktopNotification& notification) override;

private:
    bool queue_event(std::string_view event, std::string_view payload_json, EventDelivery delivery);
    // Whether `label` names the live main window; when it does, `op` runs on the main thread.
    bool with_window(std::string_view label, std::function<void(GtkWindow*)> op);

    std::shared_ptr<ShellWindow> window_;
};

}  // namespace tarnwick_gui::shell
