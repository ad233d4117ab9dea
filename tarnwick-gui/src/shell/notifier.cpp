#include "shell/notifier.hpp"

#include <canberra.h>

#include <utility>

#include "tarnwick/log.hpp"

namespace tarnwick_gui::shell {
namespace {

auto logger() { return tarnwick::log::get("tarnwick_gui"); }

void on_activate_signal(GApplication* /*application*/, gpointer user_data) {
    const auto& callback = *static_cast<std::function<void()>*>(user_data);
    if (callback) callback();
}

}  // namespace

void DesktopNotifier::SoundContext::operator()(ca_context* context) const noexcept {
    if (context != nullptr) ca_context_destroy(context);
}

DesktopNotifier::DesktopNotifier(std::string application_id, std::function<void()> on_activate)
    : application_id_(std::move(application_id)), on_activate_(std::move(on_activate)) {}

DesktopNotifier::~DesktopNotifier() {
    if (application_) g_signal_handlers_disconnect_by_data(application_.get(), &on_activate_);
}

bool DesktopNotifier::ensure_application() {
    if (application_) return true;
    if (registration_failed_) return false;
    // Non-unique: every running Orlo is its own primary instance and notifies for itself; a
    // second window must not turn into a remote of the first.
    auto application = adopt(g_application_new(application_id_.c_str(), G_APPLICATION_NON_UNIQUE));
    // Clicking a notification activates the application; without a handler GIO would complain.
    g_signal_connect(application.get(), "activate", G_CALLBACK(on_activate_signal), &on_activate_);
    GError* raw = nullptr;
    if (!g_application_register(application.get(), nullptr, &raw)) {
        GErrorPtr error(raw);
        registration_failed_ = true;
        logger()->warn("Desktop notifications are not available: {}", error ? error->message : "unknown error");
        g_signal_handlers_disconnect_by_data(application.get(), &on_activate_);
        return false;
    }
    application_ = std::move(application);
    return true;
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
        ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Orlo", CA_PROP_APPLICATION_ID,
                                application_id_.c_str(), nullptr);
    }
    // Played asynchronously by the sound server; without one (or without the theme) it fails
    // quietly and the notification still shows.
    const int rc = ca_context_play(sound_.get(), 0, CA_PROP_EVENT_ID, alert_sound_event, CA_PROP_EVENT_DESCRIPTION,
                                   "Orlo alert", nullptr);
    if (rc != CA_SUCCESS) logger()->debug("Alert sound not played: {}", ca_strerror(rc));
}

bool DesktopNotifier::send(const DesktopNotification& notification) {
    if (notification.sound) play_sound();
    if (!ensure_application()) return false;
    auto gnotification = adopt(g_notification_new(notification.title.c_str()));
    g_notification_set_body(gnotification.get(), notification.body.c_str());
    g_notification_set_priority(gnotification.get(), G_NOTIFICATION_PRIORITY_HIGH);
    g_application_send_notification(application_.get(), notification.id.c_str(), gnotification.get());
    return true;
}

}  // namespace tarnwick_gui::shell
