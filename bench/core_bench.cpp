// Hot paths of the market-data core: decoding a depth envelope, applying a depth update,
// aggregating one side of a busy book, and advancing the order-flow metrics.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include <tarnwick/book.hpp>
#include <tarnwick/metrics.hpp>
#include <tarnwick/relay_wire/messages.hpp>
#include <tarnwick/relay_wire/writer.hpp>

namespace {

using namespace tarnwick;

const char* const exchanges[] = {"NSDQ", "ARCA", "EDGX"};

std::string depth_envelope() {
    relay_wire::Writer out;
    return std::string(relay_wire::depth(out, 1234567, "AAPL", {7, 1, "bid", 187.25, 300, "ARCA"}));
}

void BM_DecodeDepthEnvelope(benchmark::State& state) {
    const std::string bytes = depth_envelope();
    for (auto _ : state) {
        auto result = l2_types::decode_envelope(bytes);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_DecodeDepthEnvelope);

// A book of 50 levels × 3 exchanges per side, as a busy relay feed keeps it.
L2Book busy_book() {
    L2Book book = book::make("AAPL");
    for (std::int32_t i = 0; i < 150; ++i) {
        for (std::uint8_t side = 0; side < 2; ++side) {
            DepthUpdate u;
            u.exchange = exchanges[i % 3];
            u.price = side == 0 ? 187.00 - (i / 3) * 0.01 : 187.01 + (i / 3) * 0.01;
            u.size = 100 + i;
            u.position = i;
            u.side = side;
            u.operation = 0;
            book::apply(book, std::move(u));
        }
    }
    return book;
}

void BM_ApplyDepthUpdate(benchmark::State& state) {
    L2Book book = busy_book();
    std::uint32_t i = 0;
    for (auto _ : state) {
        DepthUpdate u;
        u.exchange = exchanges[i % 3];
        u.price = 187.00 - (i % 50) * 0.01;
        u.position = std::int32_t(i % 150);
        u.side = std::uint8_t(i & 1);
        // Mostly updates, now and then a delete and the insert that refills the position.
        u.operation = (i % 16 == 0) ? 2 : 1;
        u.size = 100 + std::int64_t(i % 500);
        book::apply(book, std::move(u));
        ++i;
    }
    benchmark::DoNotOptimize(book.update_count);
}
BENCHMARK(BM_ApplyDepthUpdate);

void BM_AggregateSide(benchmark::State& state) {
    const L2Book book = busy_book();
    for (auto _ : state) {
        auto levels = book::aggregate(book.bids, 50, true);
        benchmark::DoNotOptimize(levels);
    }
}
BENCHMARK(BM_AggregateSide);

void BM_MetricsUpdate(benchmark::State& state) {
    const L2Book book = busy_book();
    const auto bids = book::aggregate(book.bids, 50, true);
    const auto asks = book::aggregate(book.asks, 50, false);
    MetricsTracker tracker;
    std::uint32_t i = 0;
    for (auto _ : state) {
        auto snapshot = tracker.update(bids, asks, 187.00 + (i++ % 5) * 0.01);
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_MetricsUpdate);

}  // namespace

BENCHMARK_MAIN();
