// The program's notification path end to end: an alert fires on the runtime side, goes through
// the shell's application handle to the main thread, and GIO delivers it to a stand-in
// notification service on a private session bus, which records what it was sent.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <support/secret_service_fixture.hpp>

#include <tarnwick/log.hpp>

#include "alerts/delivery.hpp"
#include "alerts/engine.hpp"
#include "shell/notifier.hpp"
#include "shell/shell_app_handle.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick_gui::AlertClock;
using tarnwick_gui::AlertKind;
using tarnwick_gui::AlertRule;

/// The stand-in service as a child process, ended when this goes.
class StandInService {
public:
    explicit StandInService(const fs::path& record) {
        const std::string script = std::string(ORLO_PEERS_DIR) + "/notification_service.py";
        std::vector<std::string> argv = {"/usr/bin/python3", script, record.string()};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~StandInService() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

/// The notifications the stand-in recorded so far.
std::vector<nlohmann::json> recorded(const fs::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

/// Runs the main context (as the GTK main loop would) until `n` notifications arrived.
std::vector<nlohmann::json> wait_for(const fs::path& file, std::size_t n, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto got = recorded(file);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
        got = recorded(file);
    }
    return got;
}

/// Runs the main context for `span`, so that answers from the bus are taken in.
void run_main_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
    }
}

/// The program's application as the shell runs it (non-unique), registered on the session bus.
tarnwick_gui::GObjectPtr<GApplication> registered_application() {
    auto application = tarnwick_gui::adopt(g_application_new("com.kestavine.tarnwick", G_APPLICATION_NON_UNIQUE));
    EXPECT_TRUE(g_application_register(application.get(), nullptr, nullptr));
    return application;
}

struct Shell {
    tarnwick_gui::GObjectPtr<GApplication> application = registered_application();
    std::shared_ptr<tarnwick_gui::shell::ShellWindow> window = std::make_shared<tarnwick_gui::shell::ShellWindow>();
    std::shared_ptr<tarnwick_gui::shell::ShellAppHandle> handle;

    Shell() {
        window->alive.store(true);
        window->notifier = std::make_shared<tarnwick_gui::shell::DesktopNotifier>(application.get());
        handle = std::make_shared<tarnwick_gui::shell::ShellAppHandle>(window);
    }
};

/// Fires one large print on a thread of its own, as the runtime thread would.
void fire_print(tarnwick_gui::AppHandle& app, tarnwick_gui::AlertEngine& engine, std::int64_t size) {
    std::thread runtime([&] {
        const auto now = AlertClock::now();
        engine.on_trade(190.5, size, now);
        tarnwick_gui::deliver_alerts(app, engine, now);
    });
    runtime.join();
}

TEST(DesktopNotifications, AnAlertReachesTheNotificationServiceWithItsTitleAndBody) {
    if (orlo_test::ran_in_own_process()) return;
    orlo_test::PrivateSecretService session(orlo_test::KeyringSetup::none);
    const fs::path record = session.home().root() / "notifications.jsonl";
    StandInService service(record);
    ASSERT_TRUE(service.started());
    ASSERT_EQ(std::system("gdbus wait --session --timeout 10 org.freedesktop.Notifications"), 0);

    tarnwick_gui::AlertEngine engine;
    AlertRule print;
    print.kind = AlertKind::large_print;
    print.min_size = 10000;
    print.cooldown_seconds = 0;
    print.sound = true;  // no sound server here: the notification must still go out
    ASSERT_TRUE(engine.add(print));
    engine.begin_connection("ABAT", AlertClock::now());
    Shell shell;

    fire_print(*shell.handle, engine, 25000);
    auto got = wait_for(record, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["summary"], "ABAT: large print");
    EXPECT_EQ(got[0]["body"], "25000 shares at 190.50");
    EXPECT_EQ(got[0]["replaces_id"], 0);
    run_main_for(300ms);  // GIO learns the service's id for the notification from its answer

    // The same rule again: the desktop replaces its earlier bubble instead of stacking another.
    fire_print(*shell.handle, engine, 40000);
    got = wait_for(record, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1]["summary"], "ABAT: large print");
    EXPECT_EQ(got[1]["body"], "40000 shares at 190.50");
    EXPECT_EQ(got[1]["replaces_id"], got[0]["id"]);

    shell.window->notifier.reset();  // before the bus goes away with the session
    shell.application.reset();
}

TEST(DesktopNotifications, AnApplicationWithoutASessionBusSaysSoInsteadOfSending) {
    if (orlo_test::ran_in_own_process()) return;
    orlo_test::PrivateHome home;
    home.environment().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
    // Registration still succeeds (a non-unique application goes on without the bus).
    auto application = registered_application();
    tarnwick::log::Capture log;
    tarnwick_gui::shell::DesktopNotifier notifier(application.get());
    EXPECT_FALSE(notifier.send({.id = "alert-1", .title = "ABAT: feed stale", .body = "No data", .sound = false}));
    EXPECT_FALSE(notifier.send({.id = "alert-1", .title = "ABAT: feed stale", .body = "again", .sound = false}));
    EXPECT_EQ(log.count(spdlog::level::warn, "Desktop notifications are not available: no session bus", "tarnwick_gui"),
              1u);
}

TEST(DesktopNotifications, WithoutANotificationServiceNothingBreaks) {
    if (orlo_test::ran_in_own_process()) return;
    orlo_test::PrivateSecretService session(orlo_test::KeyringSetup::none);
    auto application = registered_application();
    tarnwick_gui::shell::DesktopNotifier notifier(application.get());
    EXPECT_TRUE(notifier.send(
        {.id = "alert-1", .title = "ABAT: feed stale", .body = "No market data for 12 s", .sound = true}));
    run_main_for(500ms);
    EXPECT_TRUE(notifier.send({.id = "alert-1", .title = "ABAT: feed stale", .body = "again", .sound = false}));
}

}  // namespace
