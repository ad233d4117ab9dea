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

#include <support/proc_status.hpp>
#include <support/relay_process.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <tarnwick/l2_types.hpp>
#include <tarnwick/quic/client.hpp>
#include <tarnwick/quic/connection.hpp>
#include <tarnwick/quic/url.hpp>
#include <tarnwick/relay_wire/control.hpp>
#include <tarnwick/rt.hpp>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace quic = tarnwick::quic;
namespace rt = tarnwick::rt;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A rate of 0 asks the relay to go as fast as possible. The relay path default is filled in by
// main.
struct Options {
    double rate = 0.0;
    double seconds = 10.0;
    std::string relay;
};

using Relay = orlo_bench::RelayProcess;

// Only the QUIC address and the certificate file are awaited, not the WebSocket address.
std::optional<Relay> start_relay(const Options& options) {
    return orlo_bench::start_relay_process(options.relay, options.rate, orlo_bench::RelayNeeds{.quic = true},
                                           "relay_sim_quic_bench");
}

// Written by the client coroutine and read by main only after ctx.run() returns, all on one
// thread. connections counts each successful subscription, including renewals. error keeps the
// last failure message.
struct Counts {
    std::uint64_t datagrams = 0;
    std::uint64_t datagram_bytes = 0;
    std::uint64_t streams = 0;
    std::uint64_t connections = 0;
    double seconds = 0;
    std::string error;
};

// Connects, completes the handshake, opens a bidirectional control stream and writes the
// authentication line and the AAPL subscription line, each ending in a newline. Any failure stores
// its message in counts.error and returns nothing.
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
        tarnwick::l2_types::auth_message("") + "\n" + tarnwick::l2_types::subscribe_message("AAPL", false) + "\n";
    auto sent = co_await control->write_all(lines);
    if (!sent) {
        counts.error = sent.error().message;
        co_return std::nullopt;
    }
    // The control stream goes into the caller's vector so that it outlives this coroutine. Streams
    // of earlier connections stay there too until run_client returns.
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
    // The double number of seconds becomes clock ticks, so 2.5 means 2.5 s from the first
    // subscription. Setup time is therefore excluded.
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        bool any = false;
        // Takes every datagram already queued without waiting.
        while (auto d = conn->try_receive_datagram()) {
            ++counts.datagrams;
            counts.datagram_bytes += d->size();
            any = true;
        }
        while (auto s = conn->try_accept_uni_stream()) {
            ++counts.streams;  // dropped at once: the relay's next stream may take its place
            any = true;
        }
        // A closed connection records its reason and stops the run. The elapsed time is still
        // measured up to this point.
        if (conn->closed()) {
            counts.error = conn->close_reason();
            break;
        }
        // Renewal waits until no streams are queued, so none still waiting on the old connection
        // is left uncounted.
        if (conn->renewal_due() && conn->stats().queued_streams == 0) {
            // The connection has taken all the streams it will: carry on on a fresh one.
            conn->close(0, "");
            conn = co_await open_subscribed(*target, *address, controls, counts);
            // On a failed reconnect conn is empty, so the final close is skipped.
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
    // The default relay path is found relative to this executable's real location, read from the
    // Linux link /proc/self/exe.
    options.relay =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../tools/relay-sim/orlo-relay-sim").string();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Every option takes a value, so an option in the last position prints usage and exits
        // with 2.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: relay_sim_quic_bench [--rate R] [--seconds N] [--relay PATH]\n");
            return 2;
        }
        // atof yields 0 for text it cannot parse, so an unreadable --rate means as fast as
        // possible.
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
    // With SIGPIPE ignored, writing to a closed pipe or socket returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    auto relay = start_relay(options);
    if (!relay) return 1;
    // Set before any connection is made, so the client's TLS verification can find the relay's
    // self-signed certificate.
    setenv("SSL_CERT_FILE", relay->cert_file.c_str(), 1);

    // The concurrency hint of 1 matches the single thread that runs everything.
    asio::io_context ctx(1);
    Counts counts;
    asio::co_spawn(ctx, run_client(*relay, options.seconds, counts), asio::detached);
    // Returns once run_client has finished and no other work remains.
    ctx.run();

    // Memory figures are read before the relay is stopped, while its /proc entry still exists.
    const long relay_rss = orlo_bench::status_kib("VmRSS", relay->pid);
    const long relay_hwm = orlo_bench::status_kib("VmHWM", relay->pid);
    orlo_bench::stop_relay_process(*relay);
    // RUSAGE_CHILDREN covers only children that have been waited for, so it is read after
    // stop_relay_process has reaped the relay.
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    // Seconds and microseconds are summed separately. For example, 1 s and 500000 µs of user time
    // plus 250000 µs of system time give 1.75.
    const double relay_cpu = static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                             static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const double client_cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                              static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    if (!counts.error.empty()) std::fprintf(stderr, "relay_sim_quic_bench: %s\n", counts.error.c_str());
    // If the client never reached the timed loop, dividing by 1 avoids a division by zero.
    const double s = counts.seconds > 0 ? counts.seconds : 1.0;
    std::printf(
        "RESULT rate=%.0f seconds=%.2f datagrams=%llu datagrams_per_s=%.0f datagram_mb_per_s=%.2f streams=%llu "
        "streams_per_s=%.0f connections=%llu relay_cpu_s=%.2f client_cpu_s=%.2f relay_rss_kib=%ld relay_hwm_kib=%ld\n",
        options.rate, s, static_cast<unsigned long long>(counts.datagrams), static_cast<double>(counts.datagrams) / s,
        static_cast<double>(counts.datagram_bytes) / s / 1e6, static_cast<unsigned long long>(counts.streams),
        static_cast<double>(counts.streams) / s, static_cast<unsigned long long>(counts.connections), relay_cpu,
        client_cpu, relay_rss, relay_hwm);
    // Any recorded error makes the exit status 1, even though the figures were still printed.
    return counts.error.empty() ? 0 : 1;
}
