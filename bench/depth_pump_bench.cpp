// The depth pump under load: what one emission costs (aggregation of 50 + 50 levels, statistics,
// payload, JSON text) and what each applied update costs when the pump is fed from its channel,
// both as fast as it goes and paced at 1,000,000 updates/s.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tarnwick/book.hpp>
#include <tarnwick/rt.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "connection/depth_pump.hpp"
#include "connection/payloads.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
using tarnwick::DepthUpdate;
using tarnwick_gui::Json;

constexpr int levels_per_side = 50;
constexpr int entries_per_level = 3;
const char* const exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"};

/// A stream over a book of 50 levels a side, three quotes a level: size changes, deletes and
/// re-inserts cycling over every position.
std::vector<DepthUpdate> make_stream(std::size_t n) {
    std::vector<DepthUpdate> out;
    out.reserve(n);
    // Xorshift's state must start nonzero, because a zero state stays zero forever; the fixed seed
    // makes every run replay the same stream.
    std::uint64_t x = 88172645463325252ull;  // xorshift: fixed, cheap, reproducible
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const auto r = next();
        const std::uint8_t side = r & 1;
        // Bit 0 picks the side, and the bits above it pick one of the 150 positions (0 to 149);
        // three consecutive positions share a level, so level runs 0 to 49.
        const int position = static_cast<int>((r >> 1) % (levels_per_side * entries_per_level));
        const int level = position / entries_per_level;
        // Bids step down from 100.00 and asks step up from 100.01, so the two sides never cross:
        // level 7 gives 99.93 on the bid side and 100.08 on the ask side.
        const double price = side == 0 ? 100.00 - 0.01 * level : 100.01 + 0.01 * level;
        // About one draw in sixteen carries operation 2, and all the others carry operation 1.
        const std::uint8_t operation = (r >> 12) % 16 == 0 ? 2 : 1;
        // Exchange and size come from higher, separate bit ranges, so they vary independently of
        // side and position; size falls between 100 and 5099.
        out.push_back(DepthUpdate{exchanges[(r >> 20) % 6], price, static_cast<std::int64_t>(100 + (r >> 24) % 5000),
                                  position, side, operation});
    }
    return out;
}

std::shared_ptr<tarnwick_gui::AppState> full_book_state() {
    // The depth passed here matches the 50 levels per side that the book is filled with below.
    auto state = tarnwick_gui::make_app_state(levels_per_side, 10, false, {});
    for (std::uint8_t side = 0; side < 2; ++side) {
        for (int p = 0; p < levels_per_side * entries_per_level; ++p) {
            const int level = p / entries_per_level;
            const double price = side == 0 ? 100.00 - 0.01 * level : 100.01 + 0.01 * level;
            // Each side's 150 positions are filled with operation 0, which makes 300 applies in
            // all; run_pump subtracts these from the book's update count.
            tarnwick::book::apply(state->book, DepthUpdate{exchanges[p % 6], price, 100 + p, p, side, 0});
        }
    }
    state->total_volume = 1.5e6;
    state->vwap = 100.02;
    return state;
}

/// Stands in for the shell: turns each payload into the text it would hand to the page.
class SerialisingAppHandle : public tarnwick_gui::AppHandle {
public:
    bool emit(std::string_view event, const nlohmann::ordered_json& payload, tarnwick_gui::EventDelivery) override {
        // The arguments give compact output with no indent, and invalid UTF-8 is replaced rather
        // than thrown, so dumping never aborts a run.
        const auto text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        bytes += text.size();
        // Only "depth-update" events are counted; run_pump reports this count as the emissions.
        if (event == tarnwick_gui::depth_update_event.name) ++depth_updates;
        benchmark::DoNotOptimize(text.data());
        return true;
    }
    // The text arrives already written, so only its length is added and nothing is serialised
    // here.
    bool emit_json_text(std::string_view event, std::string json_text, tarnwick_gui::EventDelivery) override {
        bytes += json_text.size();
        if (event == tarnwick_gui::depth_update_event.name) ++depth_updates;
        benchmark::DoNotOptimize(json_text.data());
        return true;
    }
    // The window calls all report success, so the pump's window checks never fail in the
    // benchmark.
    bool has_window(std::string_view) override { return true; }
    bool set_title(std::string_view, const std::string&) override { return true; }
    bool set_always_on_top(std::string_view, bool) override { return true; }
    bool close_window(std::string_view) override { return true; }

    // Bytes add up across every event of every kind for the life of the handle.
    std::size_t bytes = 0;
    std::size_t depth_updates = 0;
};

// CLOCK_THREAD_CPUTIME_ID counts only the calling thread's CPU; the io_context runs on this
// thread, so the figure covers both the pump and the producer.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- one emission, and its parts -----------------------------------------------------------

// What the pump does on a tick with changes: aggregate, statistics, JSON text, hand-over.
void BM_Emission_Full(benchmark::State& bm) {
    auto state = full_book_state();
    SerialisingAppHandle app;
    for (auto _ : bm) {
        tarnwick_gui::emit_json_text_quietly(
            app, tarnwick_gui::depth_update_event,
            tarnwick_gui::depth_payload_json_text(tarnwick_gui::build_depth_payload(*state)));
    }
    // Average text size per iteration: the total bytes divided by the iteration count.
    bm.counters["payload_bytes"] = static_cast<double>(app.bytes) / static_cast<double>(bm.iterations());
}
BENCHMARK(BM_Emission_Full)->Unit(benchmark::kMicrosecond);

// The same through a JSON tree and `dump`, for comparison.
void BM_Emission_Full_ViaJsonTree(benchmark::State& bm) {
    auto state = full_book_state();
    SerialisingAppHandle app;
    for (auto _ : bm) {
        // This path builds a JSON tree and then has emit_quietly go through emit, where dump
        // writes the text; compare it with depth_payload_json_text above.
        const Json payload(tarnwick_gui::build_depth_payload(*state));
        tarnwick_gui::emit_quietly(app, tarnwick_gui::depth_update_event, payload);
    }
}
BENCHMARK(BM_Emission_Full_ViaJsonTree)->Unit(benchmark::kMicrosecond);

void BM_Emission_AggregateAndStatistics(benchmark::State& bm) {
    auto state = full_book_state();
    for (auto _ : bm) {
        auto payload = tarnwick_gui::build_depth_payload(*state);
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(BM_Emission_AggregateAndStatistics)->Unit(benchmark::kMicrosecond);

void BM_Emission_WriteJsonText(benchmark::State& bm) {
    auto state = full_book_state();
    // The payload is built once, outside the loop, so only the writing of the text is timed.
    const auto payload = tarnwick_gui::build_depth_payload(*state);
    for (auto _ : bm) {
        auto text = tarnwick_gui::depth_payload_json_text(payload);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Emission_WriteJsonText)->Unit(benchmark::kMicrosecond);

void BM_Emission_BuildJsonValue(benchmark::State& bm) {
    auto state = full_book_state();
    const auto payload = tarnwick_gui::build_depth_payload(*state);
    for (auto _ : bm) {
        Json json(payload);
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_Emission_BuildJsonValue)->Unit(benchmark::kMicrosecond);

void BM_Emission_DumpJsonText(benchmark::State& bm) {
    auto state = full_book_state();
    const Json json(tarnwick_gui::build_depth_payload(*state));
    for (auto _ : bm) {
        auto text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Emission_DumpJsonText)->Unit(benchmark::kMicrosecond);

// ---- the pump fed from its channel -----------------------------------------------------------

struct PumpRun {
    double cpu_seconds = 0;
    double wall_seconds = 0;
    std::size_t updates = 0;
    std::size_t emissions = 0;
};

enum class Feed {
    flat_out,    // the producer refills the channel whenever there is room
    paced_1m,    // 1,000 updates every millisecond: 1,000,000 a second
    one_by_one,  // one update per wake-up of the pump: the dearest way to be fed
};

asio::awaitable<void> produce(rt::Sender<DepthUpdate> tx, const std::vector<DepthUpdate>& stream, std::size_t total,
                              Feed feed) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < total; ++i) {
        // Every thousandth update waits for an absolute deadline of start plus i/1000 ms (i = 5000
        // waits until 5 ms after start), so a late wake-up does not push back later batches.
        if (feed == Feed::paced_1m && i % 1000 == 0) {
            timer.expires_at(start + std::chrono::milliseconds(i / 1000));
            co_await timer.async_wait(asio::use_awaitable);
        }
        // The stream of 65,536 updates is reused cyclically when total is larger.
        DepthUpdate update = stream[i % stream.size()];
        // The non-blocking try first; only when it does not report sent does the producer await
        // send, which suspends while the 1000-slot channel is full. The result of that send is
        // discarded.
        if (tx.try_send(update) != rt::TrySend::sent) (void)co_await tx.send(std::move(update));
        // Posting yields to the executor after each update, so the pump wakes for every single
        // update instead of a batch.
        if (feed == Feed::one_by_one) co_await asio::post(ex, asio::use_awaitable);
    }
    tx.release();  // the pump drains what is left and ends
}

PumpRun run_pump(std::size_t total, Feed feed) {
    // Built once and shared by every iteration and every feed.
    static const auto stream = make_stream(1 << 16);
    // One thread runs both coroutines, so the thread CPU clock measures producer and pump
    // together.
    asio::io_context ctx(1);
    auto app = std::make_shared<SerialisingAppHandle>();
    auto state = full_book_state();
    auto [tx, rx] = rt::make_channel<DepthUpdate>(1000);  // the relay paths' capacity
    // shutdown_tx is never set in this function; the pump ends because the producer releases its
    // sender.
    auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);

    const double cpu0 = thread_cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    asio::co_spawn(ctx, tarnwick_gui::ws_depth_background(app, state, std::move(rx), shutdown_rx), asio::detached);
    asio::co_spawn(ctx, produce(std::move(tx), stream, total, feed), asio::detached);
    // This returns once both coroutines have finished and no work is left on the context.
    ctx.run();
    PumpRun run;
    run.cpu_seconds = thread_cpu_seconds() - cpu0;
    run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    // The 300 setup applies are subtracted: feeding 1,000,000 updates leaves update_count at
    // 1,000,300 and reports 1,000,000.
    run.updates = static_cast<std::size_t>(state->book.update_count) - 2 * levels_per_side * entries_per_level;
    run.emissions = app->depth_updates;
    return run;
}

void report(benchmark::State& bm, const PumpRun& total) {
    bm.counters["updates"] = static_cast<double>(total.updates);
    bm.counters["emissions"] = static_cast<double>(total.emissions);
    // The totals are summed over every iteration, so these are per-update figures across all runs.
    bm.counters["cpu_ns_per_update"] = total.cpu_seconds * 1e9 / static_cast<double>(total.updates);
    bm.counters["updates_per_cpu_second"] = static_cast<double>(total.updates) / total.cpu_seconds;
    // A value near 1 means the thread was busy for the whole wall time; the paced feed should come
    // out well below it.
    bm.counters["cpu_share_of_one_core"] = total.cpu_seconds / total.wall_seconds;
}

void BM_Pump(benchmark::State& bm, Feed feed, std::size_t updates) {
    PumpRun total;
    for (auto _ : bm) {
        const auto run = run_pump(updates, feed);
        total.cpu_seconds += run.cpu_seconds;
        total.wall_seconds += run.wall_seconds;
        total.updates += run.updates;
        total.emissions += run.emissions;
    }
    report(bm, total);
}
// Each iteration is a whole pump run, so a small fixed iteration count replaces the library's
// automatic choice.
BENCHMARK_CAPTURE(BM_Pump, flat_out_1M, Feed::flat_out, 1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
// Real time is used because the paced run spends most of its wall time waiting: 2,000,000 updates
// at 1,000 per millisecond take about 2 s per iteration.
BENCHMARK_CAPTURE(BM_Pump, paced_1M_per_s_for_2s, Feed::paced_1m, 2'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
// A smaller total is used because every update here also costs a full wake-up of the pump.
BENCHMARK_CAPTURE(BM_Pump, one_update_per_wakeup_200k, Feed::one_by_one, 200'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
