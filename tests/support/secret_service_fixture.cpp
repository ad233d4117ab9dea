/*
 * Builds the isolated desktop session for secret-store tests. Small POSIX helpers start, time and
 * stop child processes. PrivateHome points HOME and the XDG variables at a fresh temporary tree
 * through a ScopedEnvironment. PrivateSecretService then writes a bus configuration into that
 * tree, starts dbus-daemon, reads its address back through a pipe, publishes it as
 * DBUS_SESSION_BUS_ADDRESS and may start gnome-keyring-daemon on it. HangingSecretService opens a
 * separate GIO connection on a thread and main loop of its own, owns the secrets name and holds
 * every call. Teardown runs backwards: the shared connection closes, the daemons stop, the tree is
 * removed and the variables are restored.
 */
#include "support/secret_service_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "config/secret_store.hpp"

extern char** environ;

namespace orlo_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::runtime_error failure(const std::string& what) { return std::runtime_error("private secret service: " + what); }

/// Starts `argv` with the current environment; each of the three descriptors is the child's
/// stdin/stdout/stderr, or /dev/null when negative.
pid_t spawn(const std::vector<std::string>& argv, int in = -1, int out = -1, int err = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Index is the child's descriptor (0, 1, 2). A negative entry opens /dev/null read-only for
    // stdin and write-only for stdout and stderr.
    const int fds[3] = {in, out, err};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[target], target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    std::vector<char*> args;
    // posix_spawnp takes non-const char pointers; the strings in argv outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0] and returns an error number instead of setting errno,
    // hence strerror(rc).
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw failure("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

/// Waits for `pid` to end for at most `limit`; its exit status, or absent on time-out.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // An exit code passes through unchanged; a child killed by a signal reports 128 plus its
        // number, so SIGTERM (15) gives 143.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A waitpid error, such as a child that was already reaped, counts as finished with status
        // -1 rather than as a time-out.
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // WNOHANG with short sleeps lets the deadline be honoured, which a blocking waitpid could
        // not do.
        std::this_thread::sleep_for(5ms);
    }
}

void stop(pid_t pid) {
    // -1 marks a child that was never started; kill with 0 or -1 would signal the whole process
    // group or every process.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // SIGTERM gets 3 s; then SIGKILL, followed by a second wait that reaps the child.
    if (!wait_for_exit(pid, 3000ms)) {
        ::kill(pid, SIGKILL);
        wait_for_exit(pid, 3000ms);
    }
}

int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const pid_t pid = spawn(argv);
    auto status = wait_for_exit(pid, limit);
    if (!status) {
        // A child that overran is stopped before the throw, so it does not outlive the test.
        stop(pid);
        throw failure(argv[0] + " did not finish in time");
    }
    return *status;
}

/// Reads one line from `fd` within `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // One byte per read, so nothing after the newline is taken from the pipe. The loop also ends
    // on end of file, an error or the deadline, and then returns whatever partial line it has.
    while (line.empty() || line.back() != '\n') {
        // The remaining time is recomputed on each pass, so the whole line stays within `limit`.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        line.push_back(c);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// The default policy lets any connection own any name and send anywhere, which
// HangingSecretService needs to claim the secrets name.
std::string bus_config(const fs::path& socket) {
    // No service directories: nothing is started on demand, so a test decides exactly which
    // services exist.
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=)" +
           socket.string() + R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps both ends out of unrelated children. The end handed to spawn reaches the
        // child through dup2, whose new descriptor does not inherit the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw failure("pipe failed");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        // std::exchange sets the member to -1 before closing, so the destructor never closes the
        // same descriptor twice.
        if (read >= 0) ::close(std::exchange(read, -1));
    }
    void close_write() {
        if (write >= 0) ::close(std::exchange(write, -1));
    }
};

}  // namespace

// ---- isolation ----

bool ran_in_own_process() {
    // The first test to call this runs in place; every later call re-runs its own test in a child.
    static bool first_here = true;
    // Inside the child the variable is set, so the test runs there in place and never spawns
    // again.
    if (std::getenv("ORLO_TEST_ISOLATED_CHILD") != nullptr) return false;
    if (std::exchange(first_here, false)) return false;

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The filter selects exactly the current test.
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    // The variable is set only around the spawn and restored when env is destroyed at return.
    ScopedEnvironment env;
    env.set("ORLO_TEST_ISOLATED_CHILD", "1");
    // The child writes to this process's stdout and stderr, so its output appears inline.
    const pid_t pid = spawn({"/proc/self/exe", filter}, -1, 1, 2);
    auto status = wait_for_exit(pid, 240000ms);
    if (!status) stop(pid);
    // A time-out leaves status empty, and an empty optional never equals 0, so the expectation
    // fails.
    EXPECT_EQ(status, 0) << "the test failed in its own process (output above)";
    return true;
}

// ---- ScopedEnvironment ----

ScopedEnvironment::~ScopedEnvironment() {
    // Restoring in reverse means a variable changed twice ends at the value it had before the
    // first change. For example, saved (A, original), (A, first) sets A to first and then back to
    // original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnvironment::remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An absent variable is stored as nullopt, so the destructor unsets it instead of leaving it
    // set to an empty value.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

// ---- PrivateHome ----

PrivateHome::PrivateHome() {
    std::string pattern = (fs::temp_directory_path() / "orlo-home-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the writable buffer in place, and the buffer then names the
    // new directory.
    if (::mkdtemp(pattern.data()) == nullptr) throw failure("mkdtemp failed");
    root_ = pattern;
    for (const char* sub : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(root_ / sub);
    // The runtime directory is made owner-only (0700), replacing whatever mode create_directories
    // gave it.
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    environment_.set("HOME", home().string());
    environment_.set("XDG_CONFIG_HOME", config_home().string());
    environment_.set("XDG_DATA_HOME", data_home().string());
    environment_.set("XDG_CACHE_HOME", (root_ / "cache").string());
    environment_.set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
    environment_.unset("DISPLAY");
    environment_.unset("WAYLAND_DISPLAY");
    // Left unset until PrivateSecretService publishes its private bus, so nothing can reach a
    // display or session bus outside the tree.
    environment_.unset("DBUS_SESSION_BUS_ADDRESS");
}

PrivateHome::~PrivateHome() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing and ignores a failed removal;
    // environment_ is restored after this body runs.
    fs::remove_all(root_, ec);
}

// ---- PrivateSecretService ----

/// The process's shared session-bus connection (the one libsecret uses), held so that it can be
/// closed before the bus goes away: GIO would otherwise end the process when the bus vanishes.
struct PrivateSecretService::Connection {
    GDBusConnection* bus = nullptr;
    ~Connection() {
        tarnwick_gui::detail::disconnect_secret_service();
        if (bus) {
            // Closes the connection and drops the reference that g_bus_get_sync returned.
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    }
};

PrivateSecretService::PrivateSecretService(KeyringSetup setup) {
    const fs::path config = home_.root() / "bus.conf";
    {
        FILE* f = std::fopen(config.c_str(), "w");
        if (!f) throw failure("cannot write bus configuration");
        const std::string text = bus_config(home_.root() / "bus");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    Pipe address;
    bus_pid_ =
        spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, -1, address.write);
    // With the parent's copy closed, a daemon that dies makes read_line see end of file instead of
    // waiting out the full 10 s.
    address.close_write();
    bus_address_ = read_line(address.read, 10000ms);
    if (bus_address_.empty()) {
        stop(bus_pid_);
        throw failure("dbus-daemon printed no address");
    }
    // Set through home_'s environment, so it is undone when home_ is destroyed. Every later spawn
    // inherits environ, and g_bus_get_sync reads this variable too.
    home_.environment().set("DBUS_SESSION_BUS_ADDRESS", bus_address_);

    // From here on the bus is running, so any failure must also stop it.
    try {
        if (setup != KeyringSetup::none) {
            Pipe password;
            std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
            if (setup == KeyringSetup::unlocked) argv.push_back("--unlock");
            // With --unlock the password travels on the daemon's stdin, which is the password
            // pipe's read end; in the fresh setup stdin is /dev/null.
            keyring_pid_ = spawn(argv, setup == KeyringSetup::unlocked ? password.read : -1);
            password.close_read();
            if (setup == KeyringSetup::unlocked) {
                const std::string text = "pass";
                if (::write(password.write, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                    throw failure("cannot hand the keyring its password");
            }
            // Closing the write end leaves the daemon's stdin at end of file after the password.
            password.close_write();
            // gdbus waits up to 10 s for the name; the 15 s outer limit only catches a gdbus that
            // hangs itself.
            if (run({"gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.secrets"}, 15000ms) != 0)
                throw failure("gnome-keyring did not appear on the bus");
        }
        connection_ = std::make_unique<Connection>();
        // Returns the process-wide shared session connection, resolved from the address set above.
        connection_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!connection_->bus) throw failure("cannot connect to the private bus");
        g_dbus_connection_set_exit_on_close(connection_->bus, FALSE);
    } catch (...) {
        // The connection is closed before the daemons stop, as in the destructor; stop ignores a
        // keyring_pid_ of -1.
        connection_.reset();
        stop(keyring_pid_);
        stop(bus_pid_);
        throw;
    }
}

PrivateSecretService::~PrivateSecretService() {
    connection_.reset();
    stop(keyring_pid_);
    stop(bus_pid_);
}

void PrivateSecretService::lock_keyring() {
    // Goes through the private bus, since children inherit its address; a nonzero gdbus status
    // throws.
    const int rc = run(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
         "--method", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"},
        10000ms);
    if (rc != 0) throw failure("locking the keyring failed");
}

// ---- HangingSecretService ----

struct HangingSecretService::Impl {
    // Created in member initialisers, so both exist before the thread starts; the destructor quits
    // the loop and joins before releasing them.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    std::vector<GDBusMethodInvocation*> held;  // touched on the service thread only
    // Atomic because unanswered_calls reads it from the test thread while the service thread
    // increments it.
    std::atomic<int> calls{0};
    std::atomic<bool> ready{false};
    // Written on the service thread before ready is stored; the constructor reads it only after
    // loading ready as true, and that atomic pair orders the accesses.
    std::string error;
    std::thread thread;

    ~Impl() {
        if (thread.joinable()) {
            g_main_loop_quit(loop);
            thread.join();
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

namespace {

constexpr const char* hanging_service_xml = R"(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>)";

}  // namespace

HangingSecretService::HangingSecretService(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    // impl stays valid for the thread's whole life, because Impl's destructor joins the thread
    // before impl_ frees it.
    impl->thread = std::thread([impl, bus_address] {
        // Pushing the context as the thread default makes the connection and the registered object
        // dispatch through this thread's loop.
        g_main_context_push_thread_default(impl->context);
        GError* error = nullptr;
        // A new connection rather than the shared one from g_bus_get. The message-bus flag
        // registers it with the daemon so that it can own names.
        impl->connection = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // Every method call is kept and never answered; the one property reads as empty.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
                // The invocation is kept, not answered, and counted, so the caller keeps waiting
                // for a reply.
                auto* self = static_cast<Impl*>(data);
                self->held.push_back(invocation);
                self->calls.fetch_add(1);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
               gpointer) -> GVariant* { return g_variant_new_objv(nullptr, 0); },
            nullptr,
            {}};
        if (impl->connection) {
            // The XML declares a single interface, so interfaces[0] is the Service interface
            // registered below.
            impl->node = g_dbus_node_info_new_for_xml(hanging_service_xml, &error);
            if (impl->node) {
                g_dbus_connection_register_object(impl->connection, "/org/freedesktop/secrets",
                                                  impl->node->interfaces[0], &vtable, impl, nullptr, &error);
            }
        }
        // The name is requested only after the object is exported at /org/freedesktop/secrets.
        if (!error && impl->connection) {
            GVariant* reply = g_dbus_connection_call_sync(
                impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            if (reply) g_variant_unref(reply);
        }
        // An error from connecting, parsing, registering or RequestName ends up here, whichever
        // step failed first.
        if (error) {
            impl->error = error->message;
            g_error_free(error);
        }
        // Set after the error is recorded, on success or failure, so the constructor's wait always
        // ends.
        impl->ready.store(true);
        // On failure the loop never runs, and the thread goes straight to cleanup.
        if (impl->error.empty()) g_main_loop_run(impl->loop);
        // After the loop quits, each held call gets a D-Bus error, so its caller sees a failure
        // instead of waiting for a reply until it times out.
        for (auto* invocation : impl->held)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
        impl->held.clear();
        if (impl->connection) {
            g_dbus_connection_close_sync(impl->connection, nullptr, nullptr);
            g_object_unref(impl->connection);
        }
        if (impl->node) g_dbus_node_info_unref(impl->node);
        g_main_context_pop_thread_default(impl->context);
    });
    while (!impl->ready.load()) std::this_thread::sleep_for(2ms);
    // On a throw, impl_ is destroyed. The thread, which skipped the loop, finishes its cleanup and
    // is joined there.
    if (!impl->error.empty()) throw failure("hanging service: " + impl->error);
}

// Impl's destructor quits the loop from this thread and joins, so held calls are answered with
// errors before the object goes.
HangingSecretService::~HangingSecretService() = default;

// No held call is answered while the service lives, so this equals the number of calls received.
int HangingSecretService::unanswered_calls() const { return impl_->calls.load(); }

}  // namespace orlo_test
