/*
 * Connects the page and the backend in both directions. The injected user script gives the page
 * invoke() and listen(). invoke() posts to the "orlo" message handler. on_message checks each
 * message, filters it through the config's command list and hands it to the dispatcher with a
 * Reply closure that may be called from any thread. The answer goes back to WebKit on the main
 * thread through PendingReply and WebReply. Events go the other way: event_script builds
 * statements that call the frozen __orloBridge.dispatch in the page.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/glib_ptr.hpp"
#include "shell/main_thread.hpp"
#include "tarnwick/log.hpp"

namespace tarnwick_gui::shell {
namespace {

// Runs before any page script. Kept small and self-contained: the page sees only `invoke`,
// `listen` and the frozen `__orloBridge` used by event delivery.
constexpr std::string_view user_script = R"JS((function () {
  'use strict';
  if (window.__orloBridge) return;
  var channel = window.webkit.messageHandlers.orlo;
  var listeners = new Map();

  function invoke(command, args) {
    var message;
    try {
      message = { command: String(command), args: args === undefined || args === null ? {} : args };
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then(
      function (result) { return result === undefined ? null : result; },
      function (error) {
        throw error && typeof error.message === 'string' ? error.message : String(error);
      });
  }

  function listen(event, handler) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(handler);
    return function unlisten() { set.delete(handler); };
  }

  // Events that come before the page's scripts have all run wait for them, in order: module
  // scripts run once the document is parsed, just before DOMContentLoaded, which can be after the
  // window has reported the page loaded and the events held for it have been delivered.
  var early = [];
  document.addEventListener('DOMContentLoaded', function () {
    var held = early;
    early = null;
    held.forEach(function (e) { deliver(e[0], e[1]); });
  });

  function dispatch(event, payload) {
    if (early) { early.push([event, payload]); return; }
    deliver(event, payload);
  }

  function deliver(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try {
        handler({ event: event, payload: payload });
      } catch (e) {
        console.error('listener of ' + event + ' failed:', e);
      }
    });
  }

  Object.defineProperty(window, '__orloBridge', { value: Object.freeze({ dispatch: dispatch }) });
  window.invoke = invoke;
  window.listen = listen;
})();
)JS";

// The WebKit side of one page call: touched, answered and released on the main thread only.
struct WebReply {
    // Holds its own reference to the reply and to the JS context the message came from, so the
    // result can be built as a value of that same context later, after the signal handler has
    // returned.
    WebReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(retain(c)) {}
    WebReply(const WebReply&) = delete;
    WebReply& operator=(const WebReply&) = delete;
    ~WebReply() { webkit_script_message_reply_unref(reply); }

    void answer(bool ok, const std::string& json_or_error) {
        if (!ok) {
            webkit_script_message_reply_return_error_message(reply, json_or_error.c_str());
            return;
        }
        // jsc_value_new_from_json gives null when the dispatcher's text is not valid JSON, so a
        // malformed result still settles the page's promise, as a rejection.
        GObjectPtr<JSCValue> value = adopt(jsc_value_new_from_json(context.get(), json_or_error.c_str()));
        if (value) {
            webkit_script_message_reply_return_value(reply, value.get());
        } else {
            webkit_script_message_reply_return_error_message(reply, "invalid command result");
        }
    }

    WebKitScriptMessageReply* reply;
    GObjectPtr<JSCContext> context;
};

// One pending page call as the dispatcher sees it. The first answer, from any thread, moves the
// WebKit reply to the main thread and answers it there. If every copy of the reply function is
// dropped unanswered, the call is rejected so that the page's promise never hangs.
class PendingReply {
public:
    explicit PendingReply(std::unique_ptr<WebReply> web) : web_(std::move(web)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    // Rejects only if nothing answered first; after an answer, the exchange below returns true and
    // this does nothing.
    ~PendingReply() { answer(false, "command dropped without a reply"); }

    void answer(bool ok, std::string json_or_error) {
        // The first caller sets the flag and goes on; every later answer, including the
        // destructor's, is ignored.
        if (answered_.exchange(true)) return;
        // Only the thread that won the exchange above reaches web_.
        run_on_main([web = std::shared_ptr<WebReply>(std::move(web_)), ok, text = std::move(json_or_error)] {
            web->answer(ok, text);
        });
    }

private:
    std::unique_ptr<WebReply> web_;
    std::atomic<bool> answered_{false};
};

void reject_now(WebKitScriptMessageReply* reply, const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

gboolean on_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer user_data) {
    // user_data is the config pointer given to g_signal_connect in install_bridge.
    const auto* config = static_cast<const ShellConfig*>(user_data);

    const GCharPtr json_text(jsc_value_to_json(value, 0));
    // With exceptions turned off, bad JSON parses to a discarded value, which is not an object, so
    // it falls into the rejection below.
    const auto message = nlohmann::json::parse(json_text ? json_text.get() : "", nullptr, false);
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
        reject_now(reply, "invalid command message");
        return TRUE;
    }
    std::string command = message["command"].get<std::string>();
    // A missing or null args becomes {}, so the dispatcher always gets an object. An array or
    // string is refused instead.
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
    if (!args.is_object()) {
        reject_now(reply, "invalid args for command " + command + ": expected an object");
        return TRUE;
    }
    // An empty command list lets every name through to the dispatcher; a non-empty one acts as an
    // allow-list.
    if (!config->commands.empty() &&
        std::find(config->commands.begin(), config->commands.end(), command) == config->commands.end()) {
        reject_now(reply, "command " + command + " not found");
        return TRUE;
    }
    if (!config->dispatch) {
        reject_now(reply, "command " + command + " not found");
        return TRUE;
    }

    // Every copy of `answer` shares this PendingReply. When the dispatcher drops the last copy
    // without calling it, the destructor rejects the call.
    auto pending = std::make_shared<PendingReply>(std::make_unique<WebReply>(reply, jsc_value_get_context(value)));
    Reply answer = [pending](bool ok, std::string json_or_error) { pending->answer(ok, std::move(json_or_error)); };
    try {
        // args is passed on as compact JSON text, e.g. {"symbol":"AAPL"}.
        config->dispatch(std::move(command), args.dump(), std::move(answer));
    } catch (const std::exception& e) {
        // A throw after the dispatcher already answered is ignored by PendingReply.
        pending->answer(false, e.what());
    }
    // TRUE tells WebKit the message was handled here; it is settled now or through `pending`.
    return TRUE;
}

}  // namespace

// The view points at a constexpr literal, so it stays valid for the whole run.
std::string_view bridge_user_script() { return user_script; }

std::string event_script(std::string_view event, std::string_view payload_json) {
    // The name is encoded as a JSON string literal, so quotes and backslashes in it are escaped.
    // Invalid UTF-8 is replaced rather than throwing.
    const std::string name =
        nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string script;
    // The fixed text adds 54 characters, so 64 spare bytes avoid a reallocation.
    script.reserve(payload_json.size() + name.size() + 64);
    // The && guard makes the statement do nothing on a page where the user script has not defined
    // the bridge.
    script += "window.__orloBridge&&window.__orloBridge.dispatch(";
    script += name;
    script += ',';
    script += payload_json;
    script += ");\n";
    return script;
}

void install_bridge(WebKitUserContentManager* manager, const ShellConfig* config) {
    const std::string script(user_script);
    // Injected into the top frame only, at document start, so invoke and listen exist before any
    // page script runs.
    auto user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user);
    webkit_user_script_unref(user);

    // The detailed signal name limits on_message to messages sent to this handler name.
    const std::string signal = "script-message-with-reply-received::" + std::string(bridge_handler_name);
    // GLib takes a non-const gpointer; on_message only reads the config back as const.
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), const_cast<ShellConfig*>(config));
    const std::string name(bridge_handler_name);
    // A null world name registers the handler in the default script world, where the user script
    // runs.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr)) {
        tarnwick::log::get("tarnwick_gui")->error("could not register the page command handler");
    }
}

}  // namespace tarnwick_gui::shell
