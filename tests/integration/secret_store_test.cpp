// The API key's secret-store entry against a real Secret Service (gnome-keyring on a private
// session bus started by the test), and against no service, a missing keyring, a locked keyring
// and a service that never answers.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <support/async.hpp>
#include <support/files.hpp>
#include <support/secret_service_fixture.hpp>
#include <tarnwick/log.hpp>
#include <tarnwick/rt.hpp>

#include "config/secret_store.hpp"
#include "config/settings.hpp"
#include "config/startup_config.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using orlo_test::slurp;
using orlo_test::write_file;
using namespace std::chrono_literals;
using orlo_test::KeyringSetup;
using orlo_test::PrivateHome;
using orlo_test::PrivateSecretService;
using tarnwick_gui::KeyringStatus;

/// What another Secret Service client (libsecret's command-line tool) sees in the entry.
std::string lookup_with_secret_tool() {
    std::string out;
    // The attribute pairs here are the ones the tests compare against the store's own entry. If
    // the store wrote its entry under other attributes, every lookup would print nothing. Standard
    // error is discarded, so a missing entry, a missing tool and a failed popen all give an empty
    // string.
    if (FILE* p = ::popen("secret-tool lookup service kestavine-tarnwick-gui username api-key 2>/dev/null", "r")) {
        char buf[256];
        // Reads in 256-byte chunks until fread returns 0, which happens at end of output or on a
        // read error. The text is kept exactly as printed, and the tests compare it byte for byte
        // with the stored key.
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Gives a fractional millisecond count so that short calls are not rounded to zero; for example,
// 1500 microseconds gives 1.5.
double millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Counts the store's warning line at WARN level for the tarnwick_gui target. The tests expect this
// count to stay at one however many store calls fail, because SetUp clears the once-only state
// before each test.
std::size_t warnings(const tarnwick::log::Capture& cap) {
    return cap.count(spdlog::level::warn, "Secret store cannot be used", "tarnwick_gui");
}

// Searches every captured record's message for a substring. The tests use it to show that no key
// value ever reaches the log.
bool any_line_contains(const tarnwick::log::Capture& cap, const std::string& text) {
    for (const auto& record : cap.records())
        if (record.message.find(text) != std::string::npos) return true;
    return false;
}

// Fixture that starts a private Secret Service session for each test that needs one.
class SecretStoreTest : public ::testing::Test {
protected:
    // The keyring warning is logged only once, and this clears that state. Without the reset, a
    // test that ran earlier would already have used up the warning and the next test's count would
    // be 0 instead of 1.
    void SetUp() override { tarnwick_gui::detail::reset_keyring_warning(); }
    // Each test calls this at most once, and the kind of keyring comes from the setup argument.
    void start(KeyringSetup setup) { session_ = std::make_unique<PrivateSecretService>(setup); }

    // Owns the private bus and service for the whole test, so they end when the fixture is
    // destroyed.
    std::unique_ptr<PrivateSecretService> session_;
};

TEST_F(SecretStoreTest, SetReadReplaceAndDeleteTheEntry) {
    // Every test in this file opens with this same guard.
    if (orlo_test::ran_in_own_process()) return;
    start(KeyringSetup::unlocked);
    tarnwick::log::Capture cap;

    // On an empty but unlocked keyring, a read gives not_found rather than unavailable. A missing
    // entry and an unusable store are reported as different cases.
    EXPECT_EQ(tarnwick_gui::keyring_read_sync().status, KeyringStatus::not_found);

    ASSERT_EQ(tarnwick_gui::keyring_set_sync("first-key-1234").status, KeyringStatus::ok);
    auto read = tarnwick_gui::keyring_read_sync();
    ASSERT_EQ(read.status, KeyringStatus::ok);
    EXPECT_EQ(read.key, "first-key-1234");
    // A match with an independent client shows that the entry is stored under the service/username
    // attributes that secret-tool looks up.
    EXPECT_EQ(lookup_with_secret_tool(), "first-key-1234") << "another Secret Service client sees the same entry";

    // Storing again replaces the one entry.
    ASSERT_EQ(tarnwick_gui::keyring_set_sync("second-key-5678").status, KeyringStatus::ok);
    EXPECT_EQ(tarnwick_gui::keyring_read_sync().key, "second-key-5678");
    EXPECT_EQ(lookup_with_secret_tool(), "second-key-5678");

    EXPECT_EQ(tarnwick_gui::keyring_delete_sync().status, KeyringStatus::ok);
    EXPECT_EQ(tarnwick_gui::keyring_read_sync().status, KeyringStatus::not_found);
    // Once the entry is deleted, secret-tool finds nothing and prints nothing.
    EXPECT_EQ(lookup_with_secret_tool(), "");
    EXPECT_EQ(tarnwick_gui::keyring_delete_sync().status, KeyringStatus::ok) << "nothing to delete is no failure";

    EXPECT_EQ(warnings(cap), 0u);
    // The substring "key-1234" covers the first key, so any log line that contained it would fail
    // here.
    EXPECT_FALSE(any_line_contains(cap, "key-1234"));
}

TEST_F(SecretStoreTest, EntryWrittenByAnotherClientIsRead) {
    if (orlo_test::ran_in_own_process()) return;
    start(KeyringSetup::unlocked);
    // The secret comes from printf with no trailing newline, so the stored value is exactly
    // "from-secret-tool". The label differs from the store's own label, so the read below shows
    // that the entry is found by its attributes.
    ASSERT_EQ(std::system("printf 'from-secret-tool' | secret-tool store --label=other service kestavine-tarnwick-gui "
                          "username api-key"),
              0);
    auto read = tarnwick_gui::keyring_read_sync();
    EXPECT_EQ(read.status, KeyringStatus::ok);
    EXPECT_EQ(read.key, "from-secret-tool");
}

TEST_F(SecretStoreTest, AwaitableCallsLeaveTheRuntimeThreadFree) {
    if (orlo_test::ran_in_own_process()) return;
    start(KeyringSetup::unlocked);
    asio::io_context ctx;
    // run_until_complete drives the coroutine on ctx. Each awaitable store call must finish before
    // the next one starts.
    orlo_test::run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto set = co_await tarnwick_gui::keyring_set("async-key-42");
        EXPECT_EQ(set.status, KeyringStatus::ok);
        auto read = co_await tarnwick_gui::keyring_read();
        EXPECT_EQ(read.status, KeyringStatus::ok);
        EXPECT_EQ(read.key, "async-key-42");
        auto removed = co_await tarnwick_gui::keyring_delete();
        EXPECT_EQ(removed.status, KeyringStatus::ok);
        auto after = co_await tarnwick_gui::keyring_read();
        EXPECT_EQ(after.status, KeyringStatus::not_found);
    }());
}

TEST_F(SecretStoreTest, LockedKeyringIsReportedAsLockedNotAsMissingKey) {
    if (orlo_test::ran_in_own_process()) return;
    start(KeyringSetup::unlocked);
    // The entry is stored before the lock, so a read that said not_found would misreport a key
    // that does exist.
    ASSERT_EQ(tarnwick_gui::keyring_set_sync("locked-away-999").status, KeyringStatus::ok);
    session_->lock_keyring();
    tarnwick::log::Capture cap;

    auto read = tarnwick_gui::keyring_read_sync();
    EXPECT_EQ(read.status, KeyringStatus::locked);
    EXPECT_FALSE(read.key.has_value());
    // Neither a write nor a delete may start an unlock prompt (which nobody would see).
    EXPECT_EQ(tarnwick_gui::keyring_set_sync("new-key").status, KeyringStatus::locked);
    EXPECT_EQ(tarnwick_gui::keyring_delete_sync().status, KeyringStatus::locked);
    // The optional-returning getter also gives nothing while the keyring is locked.
    EXPECT_FALSE(tarnwick_gui::keyring_get_sync().has_value());

    // Four store calls fail here, and all of them together produce a single warning.
    EXPECT_EQ(warnings(cap), 1u) << "one WARN line however often the store is tried";
    EXPECT_FALSE(any_line_contains(cap, "locked-away-999"));
    EXPECT_FALSE(any_line_contains(cap, "new-key"));
}

TEST_F(SecretStoreTest, KeyringDaemonWithoutAnyKeyringYet) {
    if (orlo_test::ran_in_own_process()) return;
    // The fresh setup runs a daemon that has no keyring at all. A read still gives not_found,
    // while a write gives unavailable.
    start(KeyringSetup::fresh);
    EXPECT_EQ(tarnwick_gui::keyring_read_sync().status, KeyringStatus::not_found);
    // Creating the keyring would need a password prompt: the key is not stored, and promptly so.
    EXPECT_EQ(tarnwick_gui::keyring_set_sync("key").status, KeyringStatus::unavailable);
}

TEST_F(SecretStoreTest, BusWithoutSecretService) {
    if (orlo_test::ran_in_own_process()) return;
    // This setup has a session bus but no Secret Service on it. The read's duration is printed and
    // recorded but not asserted.
    start(KeyringSetup::none);
    tarnwick::log::Capture cap;
    const auto started = std::chrono::steady_clock::now();
    auto read = tarnwick_gui::keyring_read_sync();
    const double took = millis_since(started);
    EXPECT_EQ(read.status, KeyringStatus::unavailable);
    EXPECT_EQ(tarnwick_gui::keyring_set_sync("key").status, KeyringStatus::unavailable);
    EXPECT_EQ(warnings(cap), 1u);
    std::cout << "[ timing ] read with a bus but no Secret Service: " << took << " ms\n";
    // RecordProperty adds the value to gtest's XML report, so timings can be compared between
    // runs.
    RecordProperty("read_ms", std::to_string(took));
}

TEST_F(SecretStoreTest, NoSessionBusAtAll) {
    if (orlo_test::ran_in_own_process()) return;
    PrivateHome home;
    tarnwick::log::Capture cap;
    // The first pass points the bus address at a socket that does not exist; the second pass
    // leaves the address unset.
    for (const bool with_address : {true, false}) {
        SCOPED_TRACE(with_address ? "address of a socket that does not exist" : "no address, no DISPLAY");
        orlo_test::ScopedEnvironment env;
        // The path lies inside the private home and is never created, so connecting to it fails.
        if (with_address) env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());

        const auto started = std::chrono::steady_clock::now();
        auto read = tarnwick_gui::keyring_read_sync();
        const double took = millis_since(started);
        EXPECT_EQ(read.status, KeyringStatus::unavailable);
        EXPECT_FALSE(read.key.has_value());
        EXPECT_EQ(tarnwick_gui::keyring_set_sync("key").status, KeyringStatus::unavailable);
        EXPECT_EQ(tarnwick_gui::keyring_delete_sync().status, KeyringStatus::unavailable);

        // Start-up goes on with the command line's key.
        const char* argv[] = {"tarnwick-gui", "--api-key", "cli-key"};
        const auto composed_at = std::chrono::steady_clock::now();
        // argc is 3 to match the three argv entries.
        auto outcome = tarnwick_gui::compose_startup(3, argv);
        const double compose_took = millis_since(composed_at);
        ASSERT_TRUE(std::holds_alternative<tarnwick_gui::StartupValues>(outcome));
        // The store is unusable, so start-up takes the key given with --api-key.
        EXPECT_EQ(std::get<tarnwick_gui::StartupValues>(outcome).settings.api_key, "cli-key");

        std::cout << "[ timing ] " << (with_address ? "dead bus address" : "no bus address") << ": read " << took
                  << " ms, whole start-up composition " << compose_took << " ms\n";
        RecordProperty(with_address ? "dead_address_read_ms" : "no_address_read_ms", std::to_string(took));
    }
    // One warning for both passes, covering six store calls and two start-up compositions.
    EXPECT_EQ(warnings(cap), 1u);
}

TEST_F(SecretStoreTest, ServiceThatNeverAnswersIsAbandonedAtTheLimit) {
    if (orlo_test::ran_in_own_process()) return;
    start(KeyringSetup::none);
    // Listens on the same private bus and receives calls without ever answering them.
    orlo_test::HangingSecretService hanging(session_->bus_address());
    tarnwick::log::Capture cap;

    // The 300 ms limit bounds the wait, and a wait that hits it is reported as timed_out rather
    // than unavailable.
    auto read = tarnwick_gui::keyring_read_sync(300ms);
    EXPECT_EQ(read.status, KeyringStatus::timed_out);
    EXPECT_FALSE(read.key.has_value());
    // Shows the timeout came from the service not answering, not from a call that never reached
    // the bus.
    EXPECT_GE(hanging.unanswered_calls(), 1) << "the call must have reached the service";

    // On the runtime thread: other tasks keep running while the store does not answer.
    asio::io_context ctx;
    orlo_test::run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // These locals live in the outer coroutine's frame, and the ticker coroutine holds
        // references to them.
        int ticks = 0;
        bool finished = false;
        asio::co_spawn(
            ex,
            [](int& ticks, bool& finished) -> asio::awaitable<void> {
                while (!finished) {
                    // Ticks about every 10 ms, so a 300 ms non-blocking wait would allow roughly
                    // 30 ticks. The check only demands 2.
                    ++ticks;
                    co_await tarnwick::rt::sleep_for(10ms);
                }
            }(ticks, finished),
            asio::detached);
        // Awaiting this call on ctx's thread must not stall the ticker that shares the thread.
        auto set = co_await tarnwick_gui::keyring_set("never-stored", 300ms);
        finished = true;
        EXPECT_EQ(set.status, KeyringStatus::timed_out);
        EXPECT_GE(ticks, 2) << "the runtime thread was blocked while waiting for the store";
        // Gives the ticker time to see finished and leave its loop before ticks and finished go
        // out of scope with this frame.
        co_await tarnwick::rt::sleep_for(20ms);
    }());

    // The timed-out synchronous read and asynchronous write together produce one warning.
    EXPECT_EQ(warnings(cap), 1u);
    EXPECT_FALSE(any_line_contains(cap, "never-stored"));
}

TEST_F(SecretStoreTest, LegacyKeyMovesIntoTheSecretStore) {
    if (orlo_test::ran_in_own_process()) return;
    start(KeyringSetup::unlocked);
    // The legacy file lives under ~/.config/kestavine, while the current file lives under
    // config_home/tarnwick-gui.
    const fs::path legacy = session_->home().home() / ".config" / "kestavine" / "tarnwick-gui.json";
    const std::string legacy_text = R"({"remote":"wss://old.example/ws","api_key":"legacy-key-77","depth":30})";
    write_file(legacy, legacy_text);

    // Loading moves the legacy key into the store. The returned settings carry no key but keep the
    // other legacy fields.
    auto loaded = tarnwick_gui::load();
    EXPECT_FALSE(loaded.api_key.has_value());
    EXPECT_EQ(loaded.remote, "wss://old.example/ws");
    EXPECT_EQ(loaded.depth, 30u);

    EXPECT_EQ(tarnwick_gui::keyring_read_sync().key, "legacy-key-77");
    const fs::path current = session_->home().config_home() / "tarnwick-gui" / "settings.json";
    const std::string written = slurp(current);
    // The rewritten file spells the key out as null, written with a space after the colon.
    EXPECT_NE(written.find("\"api_key\": null"), std::string::npos) << written;
    EXPECT_EQ(written.find("legacy-key-77"), std::string::npos);
    EXPECT_EQ(slurp(legacy), legacy_text) << "the legacy file is never changed";

    // Start-up with the migrated key: the stored key wins over the command line's.
    const char* argv[] = {"tarnwick-gui", "--api-key", "cli-key"};
    // The migrated key from the store is preferred to the --api-key value.
    auto outcome = tarnwick_gui::compose_startup(3, argv);
    ASSERT_TRUE(std::holds_alternative<tarnwick_gui::StartupValues>(outcome));
    const auto& values = std::get<tarnwick_gui::StartupValues>(outcome);
    EXPECT_EQ(values.settings.api_key, "legacy-key-77");
    EXPECT_EQ(values.settings.remote, "wss://old.example/ws");
    EXPECT_EQ(values.depth, 30u);
}

TEST_F(SecretStoreTest, KeyStaysInTheFileWhileTheStoreIsLocked) {
    if (orlo_test::ran_in_own_process()) return;
    start(KeyringSetup::unlocked);
    // The keyring is locked before any load, so the key cannot be moved.
    session_->lock_keyring();
    const fs::path current = session_->home().config_home() / "tarnwick-gui" / "settings.json";
    const std::string text = R"({"api_key":"waiting-key","protocol":"ws"})";
    write_file(current, text);

    auto loaded = tarnwick_gui::load();
    // The key stays in the file but is not handed out in the loaded settings.
    EXPECT_FALSE(loaded.api_key.has_value());
    EXPECT_EQ(loaded.protocol, "ws");
    EXPECT_EQ(slurp(current), text) << "not rewritten, so that a later run can move the key";

    asio::io_context ctx;
    // The asynchronous load leaves the file untouched in the same way.
    auto from_task = orlo_test::run_until_complete(ctx, tarnwick_gui::load_async());
    EXPECT_FALSE(from_task.api_key.has_value());
    EXPECT_EQ(slurp(current), text);
}

TEST_F(SecretStoreTest, LoadFromACommandTaskMigratesWithoutBlocking) {
    if (orlo_test::ran_in_own_process()) return;
    start(KeyringSetup::unlocked);
    const fs::path current = session_->home().config_home() / "tarnwick-gui" / "settings.json";
    write_file(current, R"({"api_key":"task-key","depth":12})");
    asio::io_context ctx;
    // load_async moves the key into the store and rewrites the file without it, just as the
    // synchronous load does.
    auto loaded = orlo_test::run_until_complete(ctx, tarnwick_gui::load_async());
    EXPECT_FALSE(loaded.api_key.has_value());
    EXPECT_EQ(loaded.depth, 12u);
    EXPECT_EQ(tarnwick_gui::keyring_read_sync().key, "task-key");
    EXPECT_EQ(slurp(current).find("task-key"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(SecretStoreTest, StartUpWaitsForAStoreThatDoesNotAnswerOnlyOnce) {
    if (orlo_test::ran_in_own_process()) return;
    start(KeyringSetup::none);
    orlo_test::HangingSecretService hanging(session_->bus_address());
    // The file holds a key, so start-up first tries to move it into the store, and that attempt
    // hits the timeout.
    write_file(session_->home().config_home() / "tarnwick-gui" / "settings.json", R"({"api_key":"k","depth":30})");

    const char* argv[] = {"tarnwick-gui", "--api-key", "cli-key"};
    const auto started = std::chrono::steady_clock::now();
    auto outcome = tarnwick_gui::compose_startup(3, argv);
    const double took = millis_since(started);
    ASSERT_TRUE(std::holds_alternative<tarnwick_gui::StartupValues>(outcome));
    const auto& values = std::get<tarnwick_gui::StartupValues>(outcome);
    EXPECT_EQ(values.depth, 30u);
    // Neither the migration nor a store read produced a key, so the command line's key is used.
    EXPECT_EQ(values.settings.api_key, "cli-key");
    // Exactly one call reached the hanging service. After the migration timed out, start-up did
    // not wait a second time on a read.
    EXPECT_EQ(hanging.unanswered_calls(), 1) << "the key read after a timed-out migration is skipped";
    std::cout << "[ timing ] start-up against a store that never answers: " << took << " ms\n";
}

}  // namespace
