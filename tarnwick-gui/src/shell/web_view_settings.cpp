#include "shell/web_view_settings.hpp"

#include <cstdlib>

namespace tarnwick_gui::shell {
namespace {

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool web_view_defaults_requested() { return env_set("ORLO_WEB_VIEW_DEFAULTS"); }

void configure_web_context(WebKitWebContext* context) {
    if (web_view_defaults_requested()) return;
    // One local page with no navigation: no page cache and the smallest memory caches.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void configure_web_view(WebKitSettings* settings) {
    if (web_view_defaults_requested()) return;

    // Without a GPU (Xvfb, virtual machines, many laptops' remote sessions) accelerated compositing
    // renders the layers in software and then composites them again: on the measured window it cost
    // the web process far more CPU and memory than painting straight into the view's backing store.
    // WebKit's own variables, when set, keep the last word.
    if (!env_set("WEBKIT_DISABLE_COMPOSITING_MODE") && !env_set("WEBKIT_FORCE_COMPOSITING_MODE")) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    // Features the page never uses: each one left on costs memory or background work in the web
    // process (media players, WebGL/WebAudio contexts, storage databases).
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
    webkit_settings_set_enable_fullscreen(settings, FALSE);
    // A scroll of the ladder or the tape jumps instead of animating: no frames drawn in between.
    webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
}

}  // namespace tarnwick_gui::shell
