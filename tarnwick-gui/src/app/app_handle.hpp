#pragma once

// What the backend may ask of the desktop shell. The real implementation lives in the shell and
// marshals every call to the GTK main thread; tests use a recording fake. Every call may be made
// from the runtime thread and never blocks on the user interface.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick_gui {

inline constexpr std::string_view main_window_label = "main";

/// The depth ladder's period: the depth pump sends at most one "depth-update" per period, and an
/// event that rides with the ladder is never later than this.
inline constexpr std::chrono::milliseconds ladder_period{100};

/// How soon an emitted event has to reach the page. Each delivery makes the page run a script
/// and draw a frame, so an event that comes tens of times a second may wait for company.
enum class EventDelivery {
    prompt,       // as soon as the shell can
    with_ladder,  // with the next ladder update, or after `ladder_period` when none comes first
};

/// A desktop notification: plain text only (no markup), numbers and the symbol, never anything
/// taken from the relay's own texts. A later notification with the same `id` replaces it.
struct DesktopNotification {
    std::string id;
    std::string title;
    std::string body;
    /// Also play the alert sound of the desktop's sound theme.
    bool sound = false;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    /// Delivers `event` with `payload` to every page listener, as soon as `delivery` asks. False
    /// when it could not be sent.
    virtual bool emit(std::string_view event, const nlohmann::ordered_json& payload, EventDelivery delivery) = 0;

    /// Delivers `event` with a payload already written as JSON text (one UTF-8 JSON value). The
    /// depth ladder uses it: building and tearing down its JSON tree ten times a second costs
    /// more than the rest of an emission. The default parses the text and goes through `emit`;
    /// a shell that sends text to the page anyway should override it and pass the text on.
    virtual bool emit_json_text(std::string_view event, std::string json_text, EventDelivery delivery) {
        auto payload = nlohmann::ordered_json::parse(json_text, nullptr, false);
        if (payload.is_discarded()) return false;
        return emit(event, payload, delivery);
    }

    /// Whether a window with this label exists.
    virtual bool has_window(std::string_view label) = 0;
    /// False when the window does not exist or the title could not be set.
    virtual bool set_title(std::string_view label, const std::string& title) = 0;
    virtual bool set_always_on_top(std::string_view label, bool on_top) = 0;
    virtual bool close_window(std::string_view label) = 0;

    /// Shows `notification` on the desktop (and plays its sound), also while the window is hidden
    /// or minimised. False when it could not be handed on; a shell without notifications says so.
    virtual bool notify(const DesktopNotification& /*notification*/) { return false; }
};

}  // namespace tarnwick_gui
