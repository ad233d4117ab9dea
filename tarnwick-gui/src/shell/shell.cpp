#include "shell/shell.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/glib_ptr.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/shell_app_handle.hpp"
#include "shell/web_view_settings.hpp"
#include "tarnwick/log.hpp"

namespace tarnwick_gui::shell {
namespace {

constexpr const char* application_id = "com.kestavine.tarnwick";
constexpr const char* product_name = "Orlo";
constexpr int default_width = 760;
constexpr int default_height = 450;
constexpr int min_width = 500;
constexpr int min_height = 300;

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The view never leaves the embedded page: links and redirects elsewhere are refused, and the page
// cannot open windows of its own.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer /*user_data*/) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        tarnwick::log::get("tarnwick_gui")->warn("blocked navigation to {}", uri != nullptr ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void set_window_icon(GtkWindow* window) {
    GErrorPtr error;
    GError* raw = nullptr;
    const std::string path = std::string(resource_root) + "/icons/128x128.png";
    auto icon = adopt(gdk_pixbuf_new_from_resource(path.c_str(), &raw));
    error.reset(raw);
    if (icon) gtk_window_set_icon(window, icon.get());
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer user_data) {
    const auto& window = *static_cast<std::shared_ptr<ShellWindow>*>(user_data);
    if (event == WEBKIT_LOAD_STARTED) set_page_ready(window, false);
    if (event == WEBKIT_LOAD_FINISHED) set_page_ready(window, true);
}

void on_destroy(GtkWidget* /*widget*/, gpointer user_data) {
    // The application ends its run once its last window has gone.
    auto* window = static_cast<ShellWindow*>(user_data);
    window->alive.store(false);
    window->view = nullptr;
    window->window = nullptr;
}

// Keys go to the page before the application's accelerators: what a key does there depends on
// the focus and on the open dialog (a depth key in a text field is a character, the alerts dialog
// keeps its keys), so only a key the page leaves alone reaches an accelerator.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer /*user_data*/) {
    auto* window = GTK_WINDOW(widget);
    if (gtk_window_propagate_key_event(window, event)) return TRUE;
    if (gtk_window_activate_key(window, event)) return TRUE;
    // GtkWindow's own handler would give the key to the web view a second time (WebKit hands back
    // the keys the page did not take); the key bindings behind it still apply.
    GTK_WIDGET_CLASS(g_type_class_peek(GTK_TYPE_BIN))->key_press_event(widget, event);
    return TRUE;
}

/// What the application's signal handlers work on; lives for the whole run.
struct ShellRun {
    ShellConfig config;
    std::shared_ptr<ShellWindow> window = std::make_shared<ShellWindow>();
    bool built = false;
};

void on_close_window_action(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer user_data) {
    auto* window = static_cast<ShellWindow*>(user_data);
    if (window->window != nullptr) gtk_window_close(window->window);
}

/// The application's actions and their accelerators. Ctrl+W is the page's key as well (it sends
/// `close_window`); the action closes the window when the page leaves the key alone, as before it
/// has loaded.
void on_startup(GApplication* application, gpointer user_data) {
    auto* run = static_cast<ShellRun*>(user_data);
    auto close = adopt(g_simple_action_new("close-window", nullptr));
    g_signal_connect(close.get(), "activate", G_CALLBACK(on_close_window_action), run->window.get());
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(close.get()));
    const char* const close_accels[] = {"<Control>w", nullptr};
    gtk_application_set_accels_for_action(GTK_APPLICATION(application), "app.close-window", close_accels);
}

void build_window(GtkApplication* application, ShellRun& run) {
    const auto& state = run.window;

    WebKitWebContext* context = webkit_web_context_get_default();
    configure_web_context(context);
    install_asset_scheme(context);

    auto content = adopt(webkit_user_content_manager_new());
    install_bridge(content.get(), &run.config);

    GtkWidget* window_widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(window_widget);
    gtk_window_set_application(window, application);
    gtk_window_set_title(window, product_name);
    gtk_window_set_default_size(window, default_width, default_height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_window_icon(window);
    g_signal_connect(window_widget, "key-press-event", G_CALLBACK(on_key_press), nullptr);

    GtkWidget* view_widget = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(), nullptr));
    auto* view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    configure_web_view(settings);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, env_set("ORLO_WEB_CONSOLE"));
    webkit_settings_set_enable_developer_extras(settings, env_set("ORLO_WEB_INSPECTOR"));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view_widget);

    state->window = window;
    state->view = view;
    state->notifier = std::make_shared<DesktopNotifier>(G_APPLICATION(application));
    state->alive.store(true);
    g_signal_connect(window_widget, "destroy", G_CALLBACK(on_destroy), state.get());
    // `run.window` outlives the view: both end with the application's run.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &run.window);

    if (run.config.setup) run.config.setup(std::make_shared<ShellAppHandle>(state));

    webkit_web_view_load_uri(view, std::string(page_uri).c_str());
    gtk_widget_show_all(window_widget);
}

/// The first activation builds the one window; later ones (a click on one of our notifications)
/// bring it to the front.
void on_activate(GApplication* application, gpointer user_data) {
    auto* run = static_cast<ShellRun*>(user_data);
    if (run->window->window != nullptr) {
        gtk_window_present(run->window->window);
        return;
    }
    if (run->built) return;  // the window has closed and the run is ending
    run->built = true;
    build_window(GTK_APPLICATION(application), *run);
}

}  // namespace

int run_shell(ShellConfig config) {
    auto log = tarnwick::log::get("tarnwick_gui");

    g_set_prgname(application_id);
    g_set_application_name(product_name);
    // The command line belongs to the program, not to GTK. Opening the display here (the
    // application would only abort without one) lets the program say why it cannot start.
    if (!gtk_init_check(nullptr, nullptr)) {
        log->error("cannot open the display: the window system is not available");
        return 1;
    }
    register_resources();

    ShellRun run{std::move(config)};
    // Non-unique: every Orlo started is a program of its own with its own window, instead of
    // handing its start to the first one.
    auto application = adopt(gtk_application_new(application_id, G_APPLICATION_NON_UNIQUE));
    g_signal_connect(application.get(), "startup", G_CALLBACK(on_startup), &run);
    g_signal_connect(application.get(), "activate", G_CALLBACK(on_activate), &run);
    const int status = g_application_run(G_APPLICATION(application.get()), 0, nullptr);
    run.window->alive.store(false);
    return status;
}

}  // namespace tarnwick_gui::shell
