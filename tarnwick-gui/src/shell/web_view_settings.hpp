#pragma once

// How the one web view renders and what it carries. The page is a small, static, local document
// redrawn ten times a second; the choices here were measured in the real window under Xvfb with
// bench/page (docs/performance.md, "The window").

#include <webkit2/webkit2.h>

namespace tarnwick_gui::shell {

/// True when ORLO_WEB_VIEW_DEFAULTS is set: every WebKit setting stays at WebKit's default, for
/// comparing against the tuned view and for ruling the tuning out when a page renders wrongly.
bool web_view_defaults_requested();

/// Context-wide choices; call before the first view is created (the web process starts with it).
void configure_web_context(WebKitWebContext* context);

/// Per-view choices. WebKit's own WEBKIT_DISABLE_COMPOSITING_MODE and WEBKIT_FORCE_COMPOSITING_MODE
/// still decide the compositing mode when either is set.
void configure_web_view(WebKitSettings* settings);

}  // namespace tarnwick_gui::shell
