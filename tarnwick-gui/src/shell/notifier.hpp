#pragma once

// Desktop notifications and the alert sound. Notifications go through GIO's GNotification on
// behalf of the program's own application (the shell's GtkApplication), which reaches the
// desktop's notification service (or the portal inside a sandbox); clicking one activates that
// application, which presents the window. The sound comes from the freedesktop sound theme through
// libcanberra. Main thread only.

#include <memory>

#include <gio/gio.h>

#include "app/app_handle.hpp"
#include "app/glib_ptr.hpp"

struct ca_context;

namespace tarnwick_gui::shell {

/// The sound-theme event played with an alert.
inline constexpr const char* alert_sound_event = "message-new-instant";

class DesktopNotifier {
public:
    /// `application` must be registered before the first `send`; the notifier keeps a reference.
    explicit DesktopNotifier(GApplication* application);
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    /// Hands `notification` to the desktop. False when there is no way to notify (the application
    /// is not registered or has no session bus); delivery itself is asynchronous and not confirmed.
    bool send(const DesktopNotification& notification);

private:
    bool can_notify();
    void play_sound();

    GObjectPtr<GApplication> application_;
    bool unavailable_reported_ = false;
    struct SoundContext {
        void operator()(ca_context* context) const noexcept;
    };
    std::unique_ptr<ca_context, SoundContext> sound_;
    bool sound_failed_ = false;
};

}  // namespace tarnwick_gui::shell
