#include "shell/main_thread.hpp"

#include <memory>

#include <glib.h>

namespace tarnwick_gui::shell {
namespace {

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)); }

}  // namespace

void run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    // Always queued, never run inline: g_main_context_invoke would run the closure on the calling
    // thread whenever the main loop happens not to own the context (before it starts, after it ends).
    auto owned = std::make_unique<std::function<void()>>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, owned.release(), destroy_fn);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto owned = std::make_unique<std::function<void()>>(std::move(fn));
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, owned.release(), destroy_fn);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

}  // namespace tarnwick_gui::shell
