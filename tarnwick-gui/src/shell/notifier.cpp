#include "shell/notifier.hpp"

#include <canberra.h>

#include "tarnwick/log.hpp"

namespace tarnwick_gui::shell {
namespace {

auto logger() { return tarnwick::log::get("tarnwick_gui"); }

}  // namespace

void DesktopNotifier::SoundContext::operator()(ca_context* context) const noexcept {
    if (context != nullptr) ca_context_destroy(context);
}

DesktopNotifier::DesktopNotifier(GApplication* application) : application_(retain(application)) {}

DesktopNotifier::~DesktopNotifier() = default;

bool DesktopNotifier::can_notify() {
    // Without a session bus GIO would still take the notification and fail on the missing
    // connection with a critical warning; say once why alerts do not show instead.
    const char* missing = nullptr;
    if (!g_application_get_is_registered(application_.get()))
        missing = "the application is not registered";
    else if (g_application_get_dbus_connection(application_.get()) == nullptr)
        missing = "no session bus";
    if (missing == nullptr) return true;
    if (!unavailable_reported_) logger()->warn("Desktop notifications are not available: {}", missing);
    unavailable_reported_ = true;
    return false;
}

void DesktopNotifier::play_sound() {
    if (sound_failed_) return;
    if (!sound_) {
        ca_context* context = nullptr;
        if (ca_context_create(&context) != CA_SUCCESS) {
            sound_failed_ = true;
            return;
        }
        sound_.reset(context);
        const char* id = g_application_get_application_id(application_.get());
        ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Orlo", CA_PROP_APPLICATION_ID,
                                id != nullptr ? id : "", nullptr);
    }
    // Played asynchronously by the sound server; without one (or without the theme) it fails
    // quietly and the notification still shows.
    const int rc = ca_context_play(sound_.get(), 0, CA_PROP_EVENT_ID, alert_sound_event, CA_PROP_EVENT_DESCRIPTION,
                                   "Orlo alert", nullptr);
    if (rc != CA_SUCCESS) logger()->debug("Alert sound not played: {}", ca_strerror(rc));
}

bool DesktopNotifier::send(const DesktopNotification& notification) {
    if (notification.sound) play_sound();
    if (!can_notify()) return false;
    auto gnotification = adopt(g_notification_new(notification.title.c_str()));
    g_notification_set_body(gnotification.get(), notification.body.c_str());
    g_notification_set_priority(gnotification.get(), G_NOTIFICATION_PRIORITY_HIGH);
    g_application_send_notification(application_.get(), notification.id.c_str(), gnotification.get());
    return true;
}

}  // namespace tarnwick_gui::shell
