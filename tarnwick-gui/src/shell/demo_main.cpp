// orlo-shell-demo: the real shell with a stand-in backend, for checking the window and the page by
// hand and in the shell smoke test. Commands are answered from a worker thread (as the real
// backend does from its runtime thread); a GLib timer plays a feed and emits depth updates, trades
// and the other events on the main thread.
//
// The demo offers every command name of the program's command table and answers those it does not
// stand in for with "demo: no stand-in for <name>".
//
// Demo-only behaviour: connecting to the symbol "ERR" fails with "demo: connect refused"; the extra
// command "demo_burst" {"count": n} emits n trade updates (sizes 1..n) from the worker thread as fast
// as it can, with malformed payload texts in between, to check that event delivery neither drops
// nor reorders anything and refuses what is not JSON.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/version.hpp"
#include "commands/command_table.hpp"
#include "shell/shell.hpp"

namespace {

using nlohmann::ordered_json;
using tarnwick_gui::AppHandle;
using tarnwick_gui::main_window_label;
namespace shell = tarnwick_gui::shell;

// As the real backend does, the demo says how each event travels: trade prints ride with the
// ladder, everything else goes at once.
constexpr auto prompt = tarnwick_gui::EventDelivery::prompt;
constexpr auto with_ladder = tarnwick_gui::EventDelivery::with_ladder;

// A single worker thread with a job queue: stands in for the backend's runtime thread.
class Worker {
public:
    Worker() : thread_([this] { run(); }) {}
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// Backend state of the demo; touched on the worker thread, except `handle` and the feed counters,
// which only the main thread uses after set-up.
struct Demo {
    std::shared_ptr<AppHandle> handle;
    std::mutex mutex;
    std::string symbol;
    bool connected = false;
    std::uint64_t depth = 10;
    bool stats_visible = true;
    bool always_on_top = false;
    ordered_json settings = {{"remote", "wss://relay.kestavine.com/api/ws/l2"},
                             {"api_key", ""},
                             {"protocol", "quic"},
                             {"quic_url", "quic://relay.kestavine.com:4433"},
                             {"tunnel_quic_url", "quic://relay.kestavine.com:4433"},
                             {"tunnel_ibkr_host", ""}};
    std::uint64_t updates = 0;
    Worker worker;
};

ordered_json level(double price, std::initializer_list<std::pair<const char*, std::int64_t>> exchanges) {
    ordered_json ex = ordered_json::array();
    std::int64_t total = 0;
    for (const auto& [name, size] : exchanges) {
        ex.push_back(ordered_json::array({name, size}));
        total += size;
    }
    return {{"price", price}, {"total_size", total}, {"exchanges", ex}};
}

ordered_json depth_payload(std::uint64_t n) {
    const double mid = 12.30 + 0.01 * static_cast<double>(n % 5);
    ordered_json bids = ordered_json::array();
    ordered_json asks = ordered_json::array();
    for (int i = 0; i < 8; ++i) {
        const double off = 0.01 * i;
        bids.push_back(level(mid - 0.01 - off, {{"NSDQ", 200 + 10 * i}, {"", 100}}));
        asks.push_back(level(mid + off, {{"ARCA", 300 - 10 * i}}));
    }
    return {{"bids", bids},    {"asks", asks},
            {"spread", 0.01},  {"best_bid", mid - 0.01},
            {"best_ask", mid}, {"update_count", n},
            {"pressure", 1.1}, {"pressure_z", nullptr},
            {"cum100", 0.7},   {"cum20", -0.2},
            {"cum5", 0.0},     {"upticks", 6},
            {"downticks", 3},  {"total_volume", 1234567.0},
            {"vwap", 12.31}};
}

// Plays a feed on the main thread: one depth update every 200 ms, a trade every other tick.
gboolean feed_tick(gpointer data) {
    auto* demo = static_cast<Demo*>(data);
    const std::uint64_t n = ++demo->updates;
    demo->handle->emit_json_text("depth-update", depth_payload(n).dump(), prompt);
    if (n % 2 == 0) {
        demo->handle->emit("trade-update",
                           {{"time", "09:30:0" + std::to_string(n % 10)},
                            {"price", 12.30 + 0.01 * static_cast<double>(n % 3)},
                            {"size", 100 * static_cast<std::int64_t>(n % 7 + 1)},
                            {"exchange", n % 4 == 0 ? "" : "NSDQ"}},
                           with_ladder);
    }
    if (n == 1) {
        demo->handle->emit("company-info",
                           {{"long_name", "Demo Battery Corp"}, {"industry", "Energy"}, {"category", "Batteries"}},
                           prompt);
        demo->handle->emit("depth-status", "Demo feed: synthetic data", prompt);
    }
    return G_SOURCE_CONTINUE;
}

ordered_json state_payload(Demo& demo) {
    std::lock_guard lock(demo.mutex);
    return {{"symbol", demo.symbol.empty() ? ordered_json(nullptr) : ordered_json(demo.symbol)},
            {"connected", demo.connected},
            {"depth", demo.depth},
            {"ibkr_rows", 10},
            {"company_info", nullptr},
            {"stats_visible", demo.stats_visible},
            {"always_on_top", demo.always_on_top}};
}

std::string normalise(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
    for (char& c : s) c = static_cast<char>(g_ascii_toupper(c));
    return s;
}

void run_command(Demo& demo, const std::string& command, const nlohmann::json& args, const shell::Reply& reply) {
    const auto ok = [&](const ordered_json& result) { reply(true, result.dump()); };
    if (command == "get_state") return ok(state_payload(demo));
    if (command == "get_version") return ok(tarnwick_gui::version_text);
    // The page's alerts script lists the rules at load; the demo has none.
    if (command == "list_alert_rules") return ok({{"rules", ordered_json::array()}, {"muted_seconds", 0}});
    if (command == "get_settings") {
        std::lock_guard lock(demo.mutex);
        return ok(demo.settings);
    }
    if (command == "connect") {
        const std::string symbol = normalise(args.value("symbol", std::string()));
        if (symbol.empty()) return reply(false, "Symbol cannot be empty");
        if (symbol == "ERR") return reply(false, "demo: connect refused");
        {
            std::lock_guard lock(demo.mutex);
            demo.symbol = symbol;
            demo.connected = true;
            demo.depth = std::max<std::uint64_t>(10, args.value("depth", std::uint64_t{10}));
        }
        demo.handle->emit("connection-status",
                          {{"connected", true}, {"symbol", symbol}, {"ibkr_rows", 10}, {"protocol", "quic"}}, prompt);
        demo.handle->set_title(main_window_label, tarnwick_gui::connected_title(symbol));
        return ok(nullptr);
    }
    if (command == "disconnect") {
        std::string symbol;
        {
            std::lock_guard lock(demo.mutex);
            demo.connected = false;
            symbol = demo.symbol;
        }
        demo.handle->emit("connection-status",
                          {{"connected", false},
                           {"symbol", symbol.empty() ? ordered_json(nullptr) : ordered_json(symbol)},
                           {"ibkr_rows", 10},
                           {"protocol", nullptr}},
                          prompt);
        demo.handle->set_title(main_window_label, tarnwick_gui::idle_title());
        return ok(nullptr);
    }
    if (command == "set_depth") {
        std::lock_guard lock(demo.mutex);
        demo.depth = std::max<std::uint64_t>(10, args.value("depth", std::uint64_t{10}));
        return ok(nullptr);
    }
    if (command == "set_stats_visible") {
        std::lock_guard lock(demo.mutex);
        demo.stats_visible = args.value("visible", true);
        return ok(nullptr);
    }
    if (command == "set_always_on_top") {
        const bool on = args.value("enabled", false);
        {
            std::lock_guard lock(demo.mutex);
            demo.always_on_top = on;
        }
        return demo.handle->set_always_on_top(main_window_label, on) ? ok(nullptr) : reply(false, "window not found");
    }
    if (command == "set_luld_enabled") {
        if (args.value("enabled", false)) {
            demo.handle->emit("luld-connection-status", {{"connected", true}}, prompt);
            demo.handle->emit("luld-update",
                              {{"symbol", "DEMO"}, {"limit_up", 13.55}, {"limit_down", 11.05}, {"indicator", nullptr}},
                              prompt);
        } else {
            demo.handle->emit("luld-connection-status", {{"connected", false}}, prompt);
        }
        return ok(nullptr);
    }
    if (command == "save_settings") {
        std::lock_guard lock(demo.mutex);
        demo.settings = {{"remote", args.value("remote", "")},
                         {"api_key", args.value("apiKey", "")},
                         {"protocol", args.value("protocol", "")},
                         {"quic_url", args.value("quicUrl", "")},
                         {"tunnel_quic_url", args.value("tunnelQuicUrl", "")},
                         {"tunnel_ibkr_host", args.value("tunnelIbkrHost", "")}};
        return ok(nullptr);
    }
    if (command == "demo_burst") {
        const std::int64_t count = args.value("count", std::int64_t{0});
        for (std::int64_t i = 1; i <= count; ++i) {
            demo.handle->emit("trade-update", {{"time", "burst"}, {"price", 10.0}, {"size", i}, {"exchange", "BRST"}},
                              with_ladder);
            // Malformed payload text must be refused without disturbing the events around it.
            if (i % 100 == 0 &&
                demo.handle->emit_json_text("trade-update", "{\"time\": \"burst\", \"size\": ", with_ladder)) {
                return reply(false, "demo: malformed payload text was accepted");
            }
        }
        return ok(count);
    }
    if (command == "close_window") {
        return demo.handle->close_window(main_window_label) ? ok(nullptr) : reply(false, "window not found");
    }
    reply(false, "demo: no stand-in for " + command);
}

}  // namespace

int main() {
    Demo demo;
    shell::ShellConfig config;
    // The program's own command names, so that the shell lets through here what it lets through
    // there; the demo answers the ones it stands in for.
    for (const tarnwick_gui::CommandEntry& entry : tarnwick_gui::command_table())
        config.commands.emplace_back(entry.name);
    config.commands.emplace_back("demo_burst");
    config.dispatch = [&demo](std::string command, std::string args_json, shell::Reply reply) {
        demo.worker.post(
            [&demo, command = std::move(command), args_json = std::move(args_json), reply = std::move(reply)] {
                run_command(demo, command, nlohmann::json::parse(args_json), reply);
            });
    };
    config.setup = [&demo](std::shared_ptr<AppHandle> handle) {
        demo.handle = std::move(handle);
        g_timeout_add(200, feed_tick, &demo);
    };
    return shell::run_shell(std::move(config));
}
