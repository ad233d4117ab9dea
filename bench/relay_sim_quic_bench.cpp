// How fast the relay simulator's QUIC front end sends: orlo-relay-sim runs as a child process (its
// CPU and memory are its own); a bare QUIC client in this process authenticates, subscribes and
// then only counts what arrives: datagrams taken from the connection, stream messages accepted and
// dropped at once. Nothing is decoded, so the figures are the relay's and the QUIC path's, not the
// market-data client's. Figures are reported, never checked.
//
//   relay_sim_quic_bench [--rate R] [--seconds N] [--relay PATH]     (R = 0: as fast as possible)
//
// The glob in bench/CMakeLists.txt links Google Benchmark; this program has its own main.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <tarnwick/quic/connection.hpp>
#include <tarnwick/quic/url.hpp>
#include <tarnwick/quic_client.hpp>
#include <tarnwick/rt.hpp>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace quic = tarnwick::quic;
namespace rt = tarnwick::rt;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    double rate = 0.0;
    double seconds = 10.0;
    std::string relay;
};

struct Relay {
    pid_t pid = -1;
    std::string quic_url;
    std::string cert_file;
};

/// A "VmRSS"/"VmHWM" figure of /proc/<pid>/status in KiB; 0 when missing.
long status_kib(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return 0;
}

std::optional<Relay> start_relay(const Options& options) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> args = {options.relay,
                                     "--ws-port",
                                     "0",
                                     "--quic-port",
                                     "0",
                                     "--rate",
                                     std::to_string(static_cast<long long>(options.rate)),
                                     "--seed",
                                     "1"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Relay relay;
    const int rc = posix_spawn(&relay.pid, options.relay.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        std::fprintf(stderr, "relay_sim_quic_bench: cannot start %s: %s\n", options.relay.c_str(), std::strerror(rc));
        close(fds[0]);
        return std::nullopt;
    }
    // The relay's log lines follow its addresses on the same pipe: keep draining it in a thread
    // of its own so that the relay never blocks on a full pipe.
    std::string pending;
    const auto deadline = Clock::now() + 10s;
    while ((relay.quic_url.empty() || relay.cert_file.empty()) && Clock::now() < deadline) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        char buf[4096];
        const auto n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.starts_with("quic://")) relay.quic_url = line;
            if (line.starts_with("SSL_CERT_FILE=")) relay.cert_file = line.substr(14);
        }
    }
    std::thread([fd = fds[0]] {
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
    }).detach();
    if (relay.quic_url.empty() || relay.cert_file.empty()) {
        std::fprintf(stderr, "relay_sim_quic_bench: the relay printed no QUIC address\n");
        kill(relay.pid, SIGTERM);
        waitpid(relay.pid, nullptr, 0);
        return std::nullopt;
    }
    return relay;
}

struct Counts {
    std::uint64_t datagrams = 0;
    std::uint64_t datagram_bytes = 0;
    std::uint64_t streams = 0;
    std::uint64_t connections = 0;
    double seconds = 0;
    std::string error;
};

asio::awaitable<std::optional<quic::Connection>> open_subscribed(const quic::QuicTarget& target,
                                                                 const asio::ip::udp::endpoint& address,
                                                                 std::vector<quic::Stream>& controls, Counts& counts) {
    quic::ClientOptions options;
    options.server_name = target.server_name;
    options.alpn = tarnwick::quic_client::kAlpn;
    auto conn = quic::Connection::start(co_await asio::this_coro::executor, address, options);
    if (!conn) {
        counts.error = conn.error().message;
        co_return std::nullopt;
    }
    auto hs = co_await conn->handshake();
    if (!hs) {
        counts.error = hs.error().message;
        co_return std::nullopt;
    }
    auto control = co_await conn->open_bidi_stream();
    if (!control) {
        counts.error = control.error().message;
        co_return std::nullopt;
    }
    const std::string lines =
        "{\"action\":\"auth\",\"api_key\":\"\"}\n{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n";
    auto sent = co_await control->write_all(lines);
    if (!sent) {
        counts.error = sent.error().message;
        co_return std::nullopt;
    }
    controls.push_back(std::move(*control));
    ++counts.connections;
    co_return std::move(*conn);
}

asio::awaitable<void> run_client(const Relay& relay, double seconds, Counts& counts) {
    auto target = quic::parse_quic_url(relay.quic_url);
    if (!target) {
        counts.error = target.error().message;
        co_return;
    }
    auto address = co_await quic::resolve_quic_target(*target);
    if (!address) {
        counts.error = address.error().message;
        co_return;
    }
    std::vector<quic::Stream> controls;
    auto conn = co_await open_subscribed(*target, *address, controls, counts);
    if (!conn) co_return;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        bool any = false;
        while (auto d = conn->try_receive_datagram()) {
            ++counts.datagrams;
            counts.datagram_bytes += d->size();
            any = true;
        }
        while (auto s = conn->try_accept_uni_stream()) {
            ++counts.streams;  // dropped at once: the relay's next stream may take its place
            any = true;
        }
        if (conn->closed()) {
            counts.error = conn->close_reason();
            break;
        }
        if (conn->renewal_due() && conn->stats().queued_streams == 0) {
            // The connection has taken all the streams it will: carry on on a fresh one.
            conn->close(0, "");
            conn = co_await open_subscribed(*target, *address, controls, counts);
            if (!conn) break;
            continue;
        }
        // No deadline on this wait (a timer per wait costs a syscall); the relay never goes quiet.
        if (!any) co_await rt::wait_any(conn->events());
    }
    counts.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (conn) conn->close(0, "");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.relay =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../tools/relay-sim/orlo-relay-sim").string();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: relay_sim_quic_bench [--rate R] [--seconds N] [--relay PATH]\n");
            return 2;
        }
        if (arg == "--rate")
            options.rate = std::atof(argv[++i]);
        else if (arg == "--seconds")
            options.seconds = std::atof(argv[++i]);
        else if (arg == "--relay")
            options.relay = argv[++i];
        else {
            std::fprintf(stderr, "relay_sim_quic_bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    auto relay = start_relay(options);
    if (!relay) return 1;
    setenv("SSL_CERT_FILE", relay->cert_file.c_str(), 1);

    asio::io_context ctx(1);
    Counts counts;
    asio::co_spawn(ctx, run_client(*relay, options.seconds, counts), asio::detached);
    ctx.run();

    const long relay_rss = status_kib(relay->pid, "VmRSS");
    const long relay_hwm = status_kib(relay->pid, "VmHWM");
    kill(relay->pid, SIGTERM);
    waitpid(relay->pid, nullptr, 0);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const double relay_cpu = static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                             static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const double client_cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                              static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    if (!counts.error.empty()) std::fprintf(stderr, "relay_sim_quic_bench: %s\n", counts.error.c_str());
    const double s = counts.seconds > 0 ? counts.seconds : 1.0;
    std::printf(
        "RESULT rate=%.0f seconds=%.2f datagrams=%llu datagrams_per_s=%.0f datagram_mb_per_s=%.2f streams=%llu "
        "streams_per_s=%.0f connections=%llu relay_cpu_s=%.2f client_cpu_s=%.2f relay_rss_kib=%ld relay_hwm_kib=%ld\n",
        options.rate, s, static_cast<unsigned long long>(counts.datagrams), static_cast<double>(counts.datagrams) / s,
        static_cast<double>(counts.datagram_bytes) / s / 1e6, static_cast<unsigned long long>(counts.streams),
        static_cast<double>(counts.streams) / s, static_cast<unsigned long long>(counts.connections), relay_cpu,
        client_cpu, relay_rss, relay_hwm);
    return counts.error.empty() ? 0 : 1;
}
