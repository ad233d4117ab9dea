/*
 * Every override takes mutex_ first, records what it was asked, then updates the fake window
 * state, and every observer copies its vector out under the same lock, so a test thread never sees
 * a half-written record. emit and notify signal changed_ after recording, and that is what wakes
 * wait_for_count; window operations never signal. Failure switches are read when a call arrives,
 * so changing one affects only later calls. clear empties the records and the attempt count but
 * keeps the switches and the window state (title, on-top, closed).
 */
#include "support/recording_app_handle.hpp"

#include <algorithm>
#include <iterator>

namespace orlo_test {

bool RecordingAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload,
                              tarnwick_gui::EventDelivery delivery) {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so a failed emit still shows in emit_attempts while
    // leaving events_ untouched and waking no waiter.
    ++emit_attempts_;
    if (fail_emits_) return false;
    events_.push_back(Event{std::string(event), payload, delivery});
    changed_.notify_all();
    return true;
}

bool RecordingAppHandle::window_usable(std::string_view label) const {
    // The caller holds mutex_. Once close_window has succeeded, closed_ stays true, so every later
    // window operation returns false, a second close included.
    return has_window_ && label == tarnwick_gui::main_window_label && !closed_;
}

bool RecordingAppHandle::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    // Recorded like the others, but it ignores fail_window_operations_ and changes no state.
    window_calls_.push_back(WindowCall{"has_window", std::string(label), {}});
    return window_usable(label);
}

bool RecordingAppHandle::set_title(std::string_view label, const std::string& title) {
    std::lock_guard lock(mutex_);
    // The call is recorded before the checks, so refused calls still appear in window_calls and
    // title_ keeps its previous value.
    window_calls_.push_back(WindowCall{"set_title", std::string(label), title});
    if (!window_usable(label) || fail_window_operations_) return false;
    title_ = title;
    return true;
}

bool RecordingAppHandle::set_always_on_top(std::string_view label, bool on_top) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back(WindowCall{"set_always_on_top", std::string(label), on_top ? "true" : "false"});
    if (!window_usable(label) || fail_window_operations_) return false;
    always_on_top_ = on_top;
    return true;
}

bool RecordingAppHandle::close_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back(WindowCall{"close_window", std::string(label), {}});
    if (!window_usable(label) || fail_window_operations_) return false;
    closed_ = true;
    return true;
}

bool RecordingAppHandle::notify(const tarnwick_gui::DesktopNotification& notification) {
    std::lock_guard lock(mutex_);
    // Never fails; the notify_all wakes waiters, whose predicate still counts only events.
    notifications_.push_back(notification);
    changed_.notify_all();
    return true;
}

std::vector<tarnwick_gui::DesktopNotification> RecordingAppHandle::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

void RecordingAppHandle::set_fail_emits(bool fail) {
    std::lock_guard lock(mutex_);
    fail_emits_ = fail;
}

void RecordingAppHandle::set_has_window(bool present) {
    std::lock_guard lock(mutex_);
    has_window_ = present;
}

void RecordingAppHandle::set_fail_window_operations(bool fail) {
    std::lock_guard lock(mutex_);
    fail_window_operations_ = fail;
}

std::vector<RecordingAppHandle::Event> RecordingAppHandle::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordingAppHandle::Event> RecordingAppHandle::events(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    // Copies only matching events and keeps their delivery order.
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
                 [&](const Event& e) { return e.name == name; });
    return out;
}

std::size_t RecordingAppHandle::count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; }));
}

std::size_t RecordingAppHandle::emit_attempts() const {
    std::lock_guard lock(mutex_);
    return emit_attempts_;
}

std::vector<RecordingAppHandle::WindowCall> RecordingAppHandle::window_calls() const {
    std::lock_guard lock(mutex_);
    return window_calls_;
}

std::optional<std::string> RecordingAppHandle::title() const {
    std::lock_guard lock(mutex_);
    return title_;
}

bool RecordingAppHandle::always_on_top() const {
    std::lock_guard lock(mutex_);
    return always_on_top_;
}

bool RecordingAppHandle::window_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void RecordingAppHandle::clear() {
    std::lock_guard lock(mutex_);
    // The switches, title_, always_on_top_ and closed_ survive a clear.
    events_.clear();
    window_calls_.clear();
    notifications_.clear();
    emit_attempts_ = 0;
}

bool RecordingAppHandle::wait_for_count(std::string_view name, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock at once and again after each wake-up, spurious ones
    // included. For example, with two matching events already recorded and n = 2 it returns true
    // without waiting. It returns false only if the count is still short when the limit runs out.
    return changed_.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(
                   std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; })) >= n;
    });
}

}  // namespace orlo_test
