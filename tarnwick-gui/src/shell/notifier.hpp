#pragma once

// Desktop notifications and the alert sound. Notifications go through GIO's GNotification, which
// reaches the desktop's notification service (or the portal inside a sandbox) on behalf of a
// GApplication with the program's application id; the sound comes from the freedesktop sound
// theme through libcanberra. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include <gio/gio.h>

#include "app_handle.hpp"
#include "glib_ptr.hpp"

struct ca_context;

namespace tarnwick_gui::shell {

/// The sound-theme event played with an alert.
inline constexpr const char* alert_sound_event = "message-new-instant";

class DesktopNotifier {
public:
    /// `on_activate` runs (on the main thread) when the user clicks a notification.
    DesktopNotifier(std::string application_id, std::function<void()> on_activate);
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    /// Hands `notification` to the desktop. The application is registered on the session bus on
    /// first use, so a program that never alerts never touches the bus. False when there is no
    /// way to notify (registration failed); delivery itself is asynchronous and not confirmed.
    bool send(const DesktopNotification& notification);

private:
    bool ensure_application();
    void play_sound();

    std::string application_id_;
    std::function<void()> on_activate_;
    GObjectPtr<GApplication> application_;
    bool registration_failed_ = false;
    struct SoundContext {
        void operator()(ca_context* context) const noexcept;
    };
    std::unique_ptr<ca_context, SoundContext> sound_;
    bool sound_failed_ = false;
};

}  // namespace tarnwick_gui::shell
