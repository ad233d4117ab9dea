// The whole market-data path under load: the relay simulator (a child process, so that its work
// and memory stay out of the figures) streams a synthetic market over WebSocket or QUIC; the
// client decodes each envelope onto the feed channels; the pumps apply depth to the book, advance
// the statistics and emit a "depth-update" payload every period, all on one runtime thread.
//
// Each transport and offered rate runs in a fresh process of this program, so that peak memory
// (VmHWM) belongs to that run alone. The parent collects one result line from each and prints a
// table. Figures are reported, never checked: the machine may be shared with other work.
//
// With --alert-rules N (at most 10) the run also has N alert rules active, set near the market once
// it has warmed up, fed by the pumps and the one-second alert timer as in the program.
//
//   pipeline_bench [--seconds N] [--depth LEVELS] [--alert-rules N] [--relay PATH]
//   pipeline_bench --one ws|quic RATE [--seconds N] [--depth LEVELS] [--alert-rules N] [--relay PATH]   (one run)
//
// With --pairs N it runs QUIC and then WebSocket at 1,000,000 offered, N times over, and reports
// each pair and the medians: the machine's speed can drift by a third within minutes, so one pair
// alone says little about QUIC's cost against WebSocket's.
//
//   pipeline_bench --pairs N [--seconds N] [--relay PATH] [--pin]
//
// With --pin, this process runs on the first CPU and the relay on the second, so that the two never
// take turns on one core: comparisons between runs (QUIC against WebSocket, before against after)
// then vary far less with the scheduler's placement.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <support/proc_status.hpp>
#include <support/relay_process.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tarnwick/l2_types.hpp>
#include <tarnwick/quic/client.hpp>
#include <tarnwick/rt.hpp>
#include <tarnwick/ws/client.hpp>

#include "alerts/alert_timer.hpp"
#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "connection/depth_pump.hpp"
#include "connection/feed_pumps.hpp"
#include "connection/payloads.hpp"

// The glob in bench/CMakeLists.txt links Google Benchmark; this program has its own main and
// does not use it.

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    double seconds = 10.0;
    std::uint64_t depth = 50;  // ladder rows per side: the heaviest emission the page asks for
    std::string relay;
    std::string transport;  // set in a single run: "ws" or "quic"
    double rate = 0.0;      // offered depth updates per second; 0 = as fast as the client reads
    int alert_rules = 0;    // alert rules active during the run (0 to 10)
    bool pin = false;       // this process on CPU 0, the relay on CPU 1
    int pairs = 0;          // > 0: QUIC against WebSocket, this many alternating pairs
};

// ---- measurements of this process --------------------------------------------------------------

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

using orlo_bench::status_kib;

/// User + system CPU seconds of another process, from /proc/PID/stat; negative when unreadable.
double other_process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) {
            stime = std::stoul(field);
            return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
    }
    return -1;
}

// ---- the stand-in for the desktop shell --------------------------------------------------------

/// Records when each "depth-update" left the pump and how large it was. Payloads that come as a
/// JSON tree are written out, as the shell would do to hand them to the page.
class CountingAppHandle : public tarnwick_gui::AppHandle {
public:
    bool emit(std::string_view event, const nlohmann::ordered_json& payload, tarnwick_gui::EventDelivery) override {
        const auto text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        other_bytes += text.size();
        ++other_events;
        if (event == tarnwick_gui::trade_update_event.name) ++trade_updates;
        if (event == "alert") ++alerts;
        return true;
    }
    bool emit_json_text(std::string_view event, std::string json_text, tarnwick_gui::EventDelivery) override {
        if (event != tarnwick_gui::depth_update_event.name) {
            other_bytes += json_text.size();
            ++other_events;
            return true;
        }
        depth_times.push_back(Clock::now());
        depth_bytes += json_text.size();
        return true;
    }
    bool has_window(std::string_view) override { return true; }
    bool set_title(std::string_view, const std::string&) override { return true; }
    bool set_always_on_top(std::string_view, bool) override { return true; }
    bool close_window(std::string_view) override { return true; }
    bool notify(const tarnwick_gui::DesktopNotification&) override {
        ++notifications;
        return true;
    }

    std::vector<Clock::time_point> depth_times;
    std::size_t depth_bytes = 0;
    std::size_t trade_updates = 0;
    std::size_t other_events = 0;
    std::size_t other_bytes = 0;
    std::size_t alerts = 0;
    std::size_t notifications = 0;
};

// ---- alert rules -------------------------------------------------------------------------------

/// Up to ten rules of every kind, the price levels around `mid` so that some of them cross while
/// the run lasts and others never do.
std::vector<tarnwick_gui::AlertRule> bench_alert_rules(int count, double mid) {
    using tarnwick_gui::AlertKind;
    using tarnwick_gui::CrossDirection;
    using tarnwick_gui::PriceSource;
    std::vector<tarnwick_gui::AlertRule> rules(10);
    auto& print = rules[0];
    print.kind = AlertKind::large_print;
    print.min_size = 100;
    print.cooldown_seconds = 5;
    auto& block = rules[1];
    block.kind = AlertKind::large_print;
    block.min_size = 1'000'000;
    auto& last = rules[2];
    last.kind = AlertKind::price_cross;
    last.price = mid;
    last.hysteresis = mid * 0.0005;
    last.cooldown_seconds = 1;
    auto& bid = rules[3];
    bid.kind = AlertKind::price_cross;
    bid.source = PriceSource::bid;
    bid.direction = CrossDirection::up;
    bid.price = mid * 1.001;
    bid.hysteresis = mid * 0.0005;
    bid.cooldown_seconds = 1;
    auto& ask = rules[4];
    ask.kind = AlertKind::price_cross;
    ask.source = PriceSource::ask;
    ask.direction = CrossDirection::down;
    ask.price = mid * 0.999;
    ask.hysteresis = mid * 0.0005;
    ask.cooldown_seconds = 1;
    auto& band = rules[5];
    band.kind = AlertKind::luld_band;
    band.percent = 2.0;
    band.hysteresis = 0.5;
    auto& band_aapl = rules[6];
    band_aapl.kind = AlertKind::luld_band;
    band_aapl.symbol = "AAPL";
    band_aapl.percent = 0.5;
    band_aapl.hysteresis = 0.1;
    auto& z = rules[7];
    z.kind = AlertKind::pressure_z;
    z.z = 2.0;
    z.seconds = 1.0;
    z.hysteresis = 0.5;
    z.cooldown_seconds = 1;
    auto& z_up = rules[8];
    z_up.kind = AlertKind::pressure_z;
    z_up.direction = CrossDirection::up;
    z_up.z = 1.0;
    z_up.hysteresis = 0.25;
    z_up.cooldown_seconds = 1;
    auto& stale = rules[9];
    stale.kind = AlertKind::feed_stale;
    stale.seconds = 5;
    rules.resize(static_cast<std::size_t>(std::clamp(count, 0, 10)));
    return rules;
}

// ---- the relay child process -------------------------------------------------------------------

using Relay = orlo_bench::RelayProcess;

std::optional<Relay> start_relay(const Options& options) {
    const orlo_bench::RelayNeeds needs{.ws = true, .quic = options.transport == "quic"};
    return orlo_bench::start_relay_process(options.relay, options.rate, needs, "pipeline_bench");
}

// ---- one run -----------------------------------------------------------------------------------

struct Sample {
    Clock::time_point wall;
    double thread_cpu = 0;
    double process_cpu = 0;
    double relay_cpu = 0;
    std::uint64_t updates = 0;
    std::size_t emissions = 0;
    long rss_kib = 0;
};

struct RunResult {
    bool ok = false;
    Sample start;
    Sample end;
    long rss_after_1s_kib = 0;
    long hwm_kib = 0;
    std::vector<double> intervals_ms;
    double mean_payload_bytes = 0;
    std::size_t trade_updates = 0;
    std::size_t alerts = 0;
    std::size_t notifications = 0;
};

asio::awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

/// Runs on the runtime thread beside the pipeline, so its CPU clock is the pipeline's.
asio::awaitable<void> measure(const Options& options, pid_t relay_pid, std::shared_ptr<tarnwick_gui::AppState> state,
                              std::shared_ptr<tarnwick_gui::Connection> connection,
                              std::shared_ptr<CountingAppHandle> app, rt::ShutdownSender& shutdown, RunResult& result) {
    auto sample = [&] {
        Sample s;
        s.wall = Clock::now();
        s.thread_cpu = thread_cpu_seconds();
        s.process_cpu = process_cpu_seconds();
        s.relay_cpu = other_process_cpu_seconds(relay_pid);
        s.updates = connection->book.update_count;
        s.emissions = app->depth_times.size();
        s.rss_kib = status_kib("VmRSS");
        return s;
    };

    const auto connect_deadline = Clock::now() + 10s;
    while (connection->book.update_count == 0 && Clock::now() < connect_deadline) co_await sleep_for(10ms);
    if (connection->book.update_count > 0) {
        if (options.alert_rules > 0) {
            const auto bid = tarnwick::book::best_bid(connection->book);
            const auto ask = tarnwick::book::best_ask(connection->book);
            const double mid = bid && ask ? (*bid + *ask) / 2 : bid ? *bid : ask ? *ask : 100.0;
            state->alerts.engine.set_rules(bench_alert_rules(options.alert_rules, mid));
            state->alerts.engine.begin_connection("AAPL", Clock::now());
        }
        co_await sleep_for(1s);  // warm-up: connection set up, snapshot applied, buffers grown
        result.start = sample();
        co_await sleep_for(1s);
        result.rss_after_1s_kib = status_kib("VmRSS");
        co_await sleep_for(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::max(options.seconds - 1.0, 0.0))));
        result.end = sample();
        result.hwm_kib = status_kib("VmHWM");
        result.ok = true;

        const auto& times = app->depth_times;
        for (std::size_t i = result.start.emissions + 1; i < result.end.emissions; ++i) {
            result.intervals_ms.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
        }
        result.mean_payload_bytes =
            times.empty() ? 0 : static_cast<double>(app->depth_bytes) / static_cast<double>(times.size());
        result.trade_updates = app->trade_updates;
        result.alerts = app->alerts;
        result.notifications = app->notifications;
    } else {
        std::fprintf(stderr, "pipeline_bench: no depth update arrived within 10 s\n");
    }
    shutdown.send(true);
}

asio::awaitable<void> run_pipeline(const Options& options, const Relay& relay, RunResult& result,
                                   asio::io_context& context) {
    auto executor = co_await asio::this_coro::executor;
    auto state = tarnwick_gui::make_app_state(options.depth, 10, false, {});
    auto connection = std::make_shared<tarnwick_gui::Connection>("AAPL");
    auto app = std::make_shared<CountingAppHandle>();
    app->depth_times.reserve(static_cast<std::size_t>(options.seconds * 20 + 200));
    // Named pairs, not structured bindings: gcc 12 mishandles those in coroutine frames.
    auto shutdown = rt::make_watch(false);
    auto luld = rt::make_watch(false);
    auto& shutdown_tx = shutdown.first;
    auto& shutdown_rx = shutdown.second;
    auto& luld_tx = luld.first;
    auto& luld_rx = luld.second;
    auto channels = tarnwick::make_feed_channels();
    auto active = std::make_shared<std::atomic<bool>>(false);
    const std::string symbol = "AAPL";

    std::vector<rt::Task> tasks;
    if (options.transport == "quic") {
        tasks.push_back(rt::Task::spawn(
            executor, tarnwick::quic_client::subscribe(symbol, relay.quic_url, std::string("bench"), shutdown_rx,
                                                       active, std::move(channels.senders), false, false)));
    } else {
        tasks.push_back(
            rt::Task::spawn(executor, tarnwick::ws_client::subscribe(symbol, relay.ws_url, shutdown_rx, active,
                                                                     std::move(channels.senders), false, false)));
    }
    // The same pumps a connect starts.
    auto& feeds = channels.receivers;
    tasks.push_back(rt::Task::spawn(
        executor, tarnwick_gui::ws_depth_background(app, state, connection, std::move(feeds.depth), shutdown_rx)));
    tasks.push_back(
        rt::Task::spawn(executor, tarnwick_gui::ws_trades_background(app, std::move(feeds.trades), shutdown_rx,
                                                                     options.alert_rules > 0 ? state : nullptr)));
    tasks.push_back(rt::Task::spawn(
        executor, tarnwick_gui::ws_rtvolume_background(state, connection, std::move(feeds.volume), shutdown_rx)));
    tasks.push_back(rt::Task::spawn(
        executor, tarnwick_gui::ws_info_background(app, state, std::move(feeds.company_info), shutdown_rx)));
    tasks.push_back(
        rt::Task::spawn(executor, tarnwick_gui::ws_status_background(app, std::move(feeds.depth_status), shutdown_rx)));
    tasks.push_back(
        rt::Task::spawn(executor, tarnwick_gui::luld_multiplexed_background(
                                      app, state, connection, symbol, std::move(feeds.luld), std::move(luld_rx))));

    // The alert timer runs for the whole program in the real thing; here for the run.
    auto alert_timer = rt::Task::spawn(
        executor, tarnwick_gui::alerts_background(app, std::shared_ptr<tarnwick_gui::Alerts>(state, &state->alerts),
                                                  [] { return false; }));
    co_await measure(options, relay.pid, state, connection, app, shutdown_tx, result);
    alert_timer.abort();
    co_await alert_timer.join();
    luld_tx.send(true);

    // Teardown is not measured; a task that does not end within three seconds is left behind.
    asio::steady_timer guard(executor);
    guard.expires_after(3s);
    guard.async_wait([&context](const boost::system::error_code& ec) {
        if (!ec) context.stop();
    });
    for (auto& task : tasks) co_await task.join();
    guard.cancel();
}

int run_one(const Options& options) {
    // Set before the relay starts, so that it starts on this process's CPU and then moves away.
    if (options.pin && !orlo_bench::pin_to_cpu(0, 0)) {
        std::fprintf(stderr, "pipeline_bench: cannot pin to CPU 0\n");
        return 1;
    }
    auto relay = start_relay(options);
    if (!relay) return 1;
    if (options.pin && !orlo_bench::pin_to_cpu(relay->pid, 1)) {
        std::fprintf(stderr, "pipeline_bench: cannot pin the relay to CPU 1 (one CPU only?)\n");
        orlo_bench::stop_relay_process(*relay);
        return 1;
    }
    // The QUIC client verifies the relay's self-signed certificate against this bundle.
    if (!relay->cert_file.empty()) setenv("SSL_CERT_FILE", relay->cert_file.c_str(), 1);

    RunResult result;
    {
        asio::io_context context(1);
        asio::co_spawn(context, run_pipeline(options, *relay, result, context), asio::detached);
        context.run();
    }
    orlo_bench::stop_relay_process(*relay);
    if (!result.ok) return 1;

    const auto& a = result.start;
    const auto& b = result.end;
    const double wall = std::chrono::duration<double>(b.wall - a.wall).count();
    const double updates = static_cast<double>(b.updates - a.updates);
    auto intervals = result.intervals_ms;
    std::sort(intervals.begin(), intervals.end());
    double mean = 0;
    for (double v : intervals) mean += v;
    if (!intervals.empty()) mean /= static_cast<double>(intervals.size());
    // Nearest rank.
    auto rank = [&](double q) {
        if (intervals.empty()) return 0.0;
        const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(intervals.size()))) - 1;
        return intervals[std::min(i, intervals.size() - 1)];
    };
    std::size_t within = 0;
    const double period_ms = std::chrono::duration<double, std::milli>(tarnwick_gui::ladder_period).count();
    for (double v : intervals) within += (v >= period_ms - 5.0 && v <= period_ms + 5.0) ? 1 : 0;

    std::printf(
        "RESULT transport=%s offered=%.0f wall_s=%.3f updates=%.0f updates_per_s=%.0f thread_cpu_s=%.4f "
        "process_cpu_s=%.4f relay_cpu_s=%.4f thread_ns_per_update=%.1f process_ns_per_update=%.1f "
        "emissions=%zu interval_mean_ms=%.2f interval_p1_ms=%.2f interval_p50_ms=%.2f interval_p99_ms=%.2f "
        "interval_max_ms=%.2f within_5ms=%zu payload_bytes=%.0f rss_start_kib=%ld rss_1s_kib=%ld "
        "rss_end_kib=%ld hwm_kib=%ld trades=%zu alert_rules=%d alerts=%zu notifications=%zu pinned=%d\n",
        options.transport.c_str(), options.rate, wall, updates, updates / wall, b.thread_cpu - a.thread_cpu,
        b.process_cpu - a.process_cpu, b.relay_cpu - a.relay_cpu, (b.thread_cpu - a.thread_cpu) * 1e9 / updates,
        (b.process_cpu - a.process_cpu) * 1e9 / updates, b.emissions - a.emissions, mean, rank(0.01), rank(0.5),
        rank(0.99), intervals.empty() ? 0.0 : intervals.back(), within, result.mean_payload_bytes, a.rss_kib,
        result.rss_after_1s_kib, b.rss_kib, result.hwm_kib, result.trade_updates, options.alert_rules, result.alerts,
        result.notifications, options.pin ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

// ---- the table ---------------------------------------------------------------------------------

using Fields = std::map<std::string, std::string>;

struct ChildOutput {
    Fields fields;
    // The clients' sequence-gap warnings. Their "messages missed" cannot be summed into a loss
    // count: QUIC datagrams may arrive out of order, and each late one makes the next look like
    // a gap again.
    std::size_t gap_lines = 0;
};

ChildOutput run_child(const std::string& self, const Options& options, const std::string& transport, double rate) {
    std::ostringstream command;
    command << "'" << self << "' --one " << transport << " " << static_cast<long long>(rate) << " --seconds "
            << options.seconds << " --depth " << options.depth << " --alert-rules " << options.alert_rules
            << " --relay '" << options.relay << "'" << (options.pin ? " --pin" : "");
    ChildOutput out;
    FILE* pipe = popen(command.str().c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[8192];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        const std::string_view line(buffer);
        if (line.starts_with("RESULT ")) {
            std::istringstream words{std::string(line.substr(7))};
            std::string word;
            while (words >> word) {
                const auto eq = word.find('=');
                if (eq != std::string::npos) out.fields[word.substr(0, eq)] = word.substr(eq + 1);
            }
        } else if (const auto at = line.find("seq gap: "); at != std::string_view::npos) {
            ++out.gap_lines;
        }
    }
    pclose(pipe);
    return out;
}

double number(const Fields& f, const std::string& key) {
    const auto it = f.find(key);
    return it == f.end() ? 0.0 : std::strtod(it->second.c_str(), nullptr);
}

int run_all(const Options& options) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct Config {
        std::string transport;
        double rate;
    };
    const std::vector<Config> configs = {{"ws", 1'000'000}, {"ws", 0}, {"quic", 1'000'000}, {"quic", 0}};

    std::printf(
        "pipeline_bench: %.0f s measured per run (after 1 s warm-up), ladder depth %llu, %d alert rules, relay %s\n",
        options.seconds, static_cast<unsigned long long>(options.depth), options.alert_rules, options.relay.c_str());
    std::printf("offered 0 = as fast as the client reads\n\n");
    std::printf("%-5s %9s %11s %9s %8s %8s %8s %9s %9s %9s %9s %10s %9s %9s %10s %7s\n", "trans", "offered",
                "updates/s", "ns/upd", "thread%", "relay%", "emits/s", "int.mean", "int.p99", "int.max", "in±5ms",
                "gap.warns", "rss1s.MB", "rssEnd.MB", "VmHWM.MB", "alerts");
    for (const auto& config : configs) {
        const auto out = run_child(self, options, config.transport, config.rate);
        const auto& f = out.fields;
        if (f.empty()) {
            std::printf("%-5s %9.0f  run failed\n", config.transport.c_str(), config.rate);
            continue;
        }
        const double wall = number(f, "wall_s");
        const double intervals = number(f, "emissions") - 1;
        std::printf(
            "%-5s %9.0f %11.0f %9.1f %7.1f%% %7.1f%% %8.2f %9.2f %9.2f %9.2f %8.1f%% %10zu %9.1f %9.1f %10.1f %7.0f\n",
            config.transport.c_str(), config.rate, number(f, "updates_per_s"), number(f, "thread_ns_per_update"),
            100.0 * number(f, "thread_cpu_s") / wall, 100.0 * number(f, "relay_cpu_s") / wall,
            number(f, "emissions") / wall, number(f, "interval_mean_ms"), number(f, "interval_p99_ms"),
            number(f, "interval_max_ms"), intervals > 0 ? 100.0 * number(f, "within_5ms") / intervals : 0.0,
            out.gap_lines, number(f, "rss_1s_kib") / 1024.0, number(f, "rss_end_kib") / 1024.0,
            number(f, "hwm_kib") / 1024.0, number(f, "alerts"));
        std::fflush(stdout);
    }
    std::printf(
        "\nupdates/s: depth updates applied to the book per wall second. ns/upd: CPU of the runtime thread "
        "(transport, decode, channel, book, statistics, payload) per update. thread%%/relay%%: share of one core "
        "used by the runtime thread / the relay process; 1e9 / ns/upd is what one dedicated core could sustain. int.*: "
        "interval between \"depth-update\" emissions (ms); "
        "in±5ms: share of intervals within the ladder period (100 ms) ± 5 ms. gap.warns: sequence-gap warnings the "
        "client "
        "logged during the whole run (lost or reordered envelopes). rss1s/rssEnd: resident memory 1 s into and at the "
        "end of the measured window. alerts: \"alert\" events during the whole run.\n");
    return 0;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

int run_pairs(const Options& options) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    constexpr double kOffered = 1'000'000;
    std::printf("pipeline_bench: %d pairs, QUIC then WebSocket at %.0f offered, %.0f s measured per run%s\n\n",
                options.pairs, kOffered, options.seconds, options.pin ? ", pinned" : "");
    std::printf("%4s %10s %10s %9s %14s %10s %12s %18s\n", "pair", "quic ns", "ws ns", "quic/ws", "quic upd/s",
                "gap.warns", "quic int.p99", "quic rss1s->end MB");
    std::vector<double> quic_ns, ws_ns, ratios;
    for (int pair = 1; pair <= options.pairs; ++pair) {
        const auto quic = run_child(self, options, "quic", kOffered);
        const auto ws = run_child(self, options, "ws", kOffered);
        if (quic.fields.empty() || ws.fields.empty()) {
            std::printf("%4d  run failed\n", pair);
            continue;
        }
        const double q = number(quic.fields, "thread_ns_per_update");
        const double w = number(ws.fields, "thread_ns_per_update");
        quic_ns.push_back(q);
        ws_ns.push_back(w);
        ratios.push_back(w > 0 ? q / w : 0.0);
        std::printf("%4d %10.1f %10.1f %9.2f %14.0f %10zu %12.2f %9.1f -> %.1f\n", pair, q, w, ratios.back(),
                    number(quic.fields, "updates_per_s"), quic.gap_lines, number(quic.fields, "interval_p99_ms"),
                    number(quic.fields, "rss_1s_kib") / 1024.0, number(quic.fields, "rss_end_kib") / 1024.0);
        std::fflush(stdout);
    }
    const double mq = median(quic_ns), mw = median(ws_ns);
    std::printf(
        "\nmedians: QUIC %.1f ns, WebSocket %.1f ns per update; ratio of the medians %.2f; median of the "
        "pairs' ratios %.2f\n",
        mq, mw, mw > 0 ? mq / mw : 0.0, median(ratios));
    return quic_ns.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.relay =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../tools/relay-sim/orlo-relay-sim")
            .lexically_normal()
            .string();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "pipeline_bench: %s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--seconds") {
            options.seconds = std::strtod(value().c_str(), nullptr);
        } else if (arg == "--depth") {
            options.depth = std::strtoull(value().c_str(), nullptr, 10);
        } else if (arg == "--alert-rules") {
            options.alert_rules = std::clamp(std::atoi(value().c_str()), 0, 10);
        } else if (arg == "--relay") {
            options.relay = value();
        } else if (arg == "--pin") {
            options.pin = true;
        } else if (arg == "--pairs") {
            options.pairs = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "--one") {
            options.transport = value();
            options.rate = std::strtod(value().c_str(), nullptr);
        } else {
            std::fprintf(stderr,
                         "usage: pipeline_bench [--seconds N] [--depth LEVELS] [--alert-rules N] [--relay PATH] "
                         "[--pin] [--one ws|quic RATE | --pairs N]\n");
            return 2;
        }
    }
    if (options.seconds < 1) options.seconds = 1;
    if (!options.transport.empty()) return run_one(options);
    if (options.pairs > 0) return run_pairs(options);
    return run_all(options);
}
