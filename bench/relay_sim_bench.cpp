// Throughput of the relay simulator's market generator and envelope encoder, without sockets:
// the rate at which one connection's stream can be produced on one core.

#include <cstdint>

#include <benchmark/benchmark.h>

#include <market.hpp>
#include <session.hpp>

namespace {

void BM_MarketEvents(benchmark::State& state) {
    auto market = relay_sim::market::make(1, "AAPL");
    std::int64_t depth = 0;
    for (auto _ : state) {
        const auto event = relay_sim::market::next(market);
        benchmark::DoNotOptimize(event);
        depth += event.kind == relay_sim::EventKind::depth ? 1 : 0;
    }
    state.counters["depth_updates_per_second"] =
        benchmark::Counter(static_cast<double>(depth), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MarketEvents);

// Generator plus encoder: what a transport pulls from its session for every envelope it sends.
void BM_SessionEnvelopes(benchmark::State& state) {
    auto session = relay_sim::session::make({});
    relay_sim::session::handle_control(session, R"({"action":"subscribe","symbol":"AAPL"})");
    relay_sim::session::handle_control(session, R"({"action":"subscribe_luld","symbol":"AAPL"})");
    std::int64_t depth = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const auto out = relay_sim::session::next_envelope(session);
        benchmark::DoNotOptimize(out->bytes.data());
        depth += out->depth ? 1 : 0;
        bytes += static_cast<std::int64_t>(out->bytes.size());
    }
    state.SetBytesProcessed(bytes);
    state.counters["depth_updates_per_second"] =
        benchmark::Counter(static_cast<double>(depth), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionEnvelopes);

}  // namespace

BENCHMARK_MAIN();
