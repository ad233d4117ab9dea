#pragma once

// A recording AppHandle for tests: keeps every delivered event and every window call, and can be
// told to fail emits or to have no window. Thread-safe, so a test thread may read what the
// runtime thread recorded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"

namespace orlo_test {

class RecordingAppHandle : public tarnwick_gui::AppHandle {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
        tarnwick_gui::EventDelivery delivery = tarnwick_gui::EventDelivery::prompt;
    };

    /// One window operation as asked: "has_window", "set_title", "set_always_on_top",
    /// "close_window"; `argument` is the title or "true"/"false", empty otherwise.
    struct WindowCall {
        std::string operation;
        std::string label;
        std::string argument;
    };

    bool emit(std::string_view event, const nlohmann::ordered_json& payload,
              tarnwick_gui::EventDelivery delivery) override;
    bool has_window(std::string_view label) override;
    bool set_title(std::string_view label, const std::string& title) override;
    bool set_always_on_top(std::string_view label, bool on_top) override;
    bool close_window(std::string_view label) override;
    bool notify(const tarnwick_gui::DesktopNotification& notification) override;

    // ---- behaviour ----------------------------------------------------------------------
    /// Failed emits return false and are counted in `emit_attempts` but not recorded as events.
    void set_fail_emits(bool fail);
    /// Without a window every window operation fails (has_window answers false).
    void set_has_window(bool present);
    /// Window operations on an existing window fail (has_window still answers true).
    void set_fail_window_operations(bool fail);

    // ---- observation --------------------------------------------------------------------
    std::vector<Event> events() const;
    /// The delivered events of one name, in order.
    std::vector<Event> events(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    /// Every emit call, delivered or failed.
    std::size_t emit_attempts() const;
    std::vector<WindowCall> window_calls() const;
    /// Every desktop notification asked for, in order.
    std::vector<tarnwick_gui::DesktopNotification> notifications() const;
    /// The last title set successfully.
    std::optional<std::string> title() const;
    bool always_on_top() const;
    bool window_closed() const;
    void clear();

    /// Blocks until `count(name) >= n` or `limit` passes; for tests whose runtime runs on its
    /// own thread (never call it from the runtime thread itself).
    bool wait_for_count(std::string_view name, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    bool window_usable(std::string_view label) const;  // caller holds mutex_

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<WindowCall> window_calls_;
    std::vector<tarnwick_gui::DesktopNotification> notifications_;
    std::size_t emit_attempts_ = 0;
    bool fail_emits_ = false;
    bool has_window_ = true;
    bool fail_window_operations_ = false;
    std::optional<std::string> title_;
    bool always_on_top_ = false;
    bool closed_ = false;
};

}  // namespace orlo_test
