/*
 * Checks MetricsTracker and its rolling windows. The tests cover the pressure ratio of total bid
 * to ask size, a z-score over the last 20 pressures, imbalance sums over the last 5, 20 and 100
 * updates, and up/down moves of the best bid over its last 20 moves. A global operator new
 * replaced here counts every heap allocation in the test binary, so the last test can show that
 * repeated updates allocate nothing. `ladder` builds one side of a book at 10.00, 9.99, and so on,
 * one level per size.
 */
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <tarnwick/metrics.hpp>

// Counts heap allocations, to show that an update allocates nothing.
namespace {
// Atomic because the replaced operator new may be called from any thread in the test binary.
std::atomic<long> allocations{0};
}
void* operator new(std::size_t size) {
    ++allocations;
    // A request for 0 bytes asks malloc for 1, so a successful zero-size new still returns a
    // non-null pointer; a failed malloc throws bad_alloc.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc, so both delete forms must release it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarnwick;

std::vector<AggregatedLevel> ladder(std::vector<std::int64_t> sizes) {
    std::vector<AggregatedLevel> levels;
    double price = 10.0;
    for (auto s : sizes) {
        AggregatedLevel level;
        level.price = price;
        price -= 0.01;
        level.total_size = s;
        level.exchanges.emplace_back("NSDQ", s);
        levels.push_back(std::move(level));
    }
    return levels;
}

const std::vector<AggregatedLevel> no_levels;

TEST(Metrics, FirstUpdate) {
    MetricsTracker tracker;
    // Pressure is 300 / 100 = 3.0, and the imbalance is (300 - 100) / (300 + 100) = 0.5, the only
    // entry so far in every window.
    const auto s = tracker.update(ladder({200, 100}), ladder({100}), 10.0);
    EXPECT_EQ(s.pressure, 3.0);
    EXPECT_EQ(s.pressure_z, std::nullopt) << "one value in the history";
    EXPECT_EQ(s.cum_5, 0.5);
    EXPECT_EQ(s.cum_20, 0.5);
    EXPECT_EQ(s.cum_100, 0.5);
    EXPECT_EQ(s.upticks, 0u);
    EXPECT_EQ(s.downticks, 0u);
}

TEST(Metrics, EmptySides) {
    MetricsTracker tracker;
    auto s = tracker.update(ladder({100}), no_levels, std::nullopt);
    // Bids 100 and no asks give pressure 1.0 and imbalance 1.0; the reverse gives pressure 0.0 and
    // imbalance -1.0.
    EXPECT_EQ(s.pressure, 1.0) << "no asks: neutral pressure, not infinite";
    EXPECT_EQ(s.cum_5, 1.0);

    s = tracker.update(no_levels, ladder({100}), std::nullopt);
    EXPECT_EQ(s.pressure, 0.0);
    EXPECT_EQ(s.cum_5, 0.0);

    s = tracker.update(no_levels, no_levels, std::nullopt);
    EXPECT_EQ(s.pressure, 1.0);
    EXPECT_EQ(s.cum_5, 0.0) << "both empty: no imbalance is recorded";
    EXPECT_EQ(s.cum_100, 0.0);
    // The 5-window holds -1 and four +1s, which sum to 3; the earlier +1 has fallen out.
    for (int i = 0; i < 4; ++i) s = tracker.update(ladder({100}), no_levels, std::nullopt);
    EXPECT_EQ(s.cum_5, 3.0) << "the window still holds the -1: the empty emission took no slot";
}

TEST(Metrics, PressureZScore) {
    {
        MetricsTracker tracker;
        // Four updates leave too short a history, so no z-score is reported; the fifth gives one.
        for (int i = 1; i <= 4; ++i)
            EXPECT_EQ(tracker.update(ladder({200}), ladder({100}), {}).pressure_z, std::nullopt);
        EXPECT_EQ(tracker.update(ladder({200}), ladder({100}), {}).pressure_z, std::optional<double>(0.0))
            << "five identical values: zero, not absent";
    }
    {
        MetricsTracker tracker;
        std::optional<double> z;
        // Bids of i * 100 against asks of 100 give pressures 1 to 5; the z of the latest is (5 -
        // 3) / sqrt(2).
        for (int i = 1; i <= 5; ++i) z = tracker.update(ladder({i * 100}), ladder({100}), {}).pressure_z;
        ASSERT_TRUE(z.has_value());
        EXPECT_NEAR(*z, 2.0 / std::sqrt(2.0), 1e-12) << "history 1..5: mean 3, population deviation sqrt(2)";
    }
    {
        // Only the last 20 pressures count: an outlier 21 emissions ago is gone.
        MetricsTracker tracker;
        tracker.update(ladder({100000}), ladder({1}), {});
        std::optional<double> z;
        // Twenty pressures of 1.0 push the outlier out of the 20-entry history, and identical
        // values give z 0.
        for (int i = 0; i < 20; ++i) z = tracker.update(ladder({100}), ladder({100}), {}).pressure_z;
        EXPECT_EQ(z, std::optional<double>(0.0));
    }
}

TEST(Metrics, ImbalanceWindows) {
    MetricsTracker tracker;
    MetricsSnapshot s;
    // Each update adds (60 - 40) / 100 = 0.2: five in the 5-window sum to 1.0, and all six in the
    // larger windows sum to 1.2.
    for (int i = 0; i < 6; ++i) s = tracker.update(ladder({60}), ladder({40}), {});
    EXPECT_NEAR(s.cum_5, 1.0, 1e-12);
    EXPECT_NEAR(s.cum_20, 1.2, 1e-12);
    EXPECT_NEAR(s.cum_100, 1.2, 1e-12);

    for (int i = 0; i < 200; ++i) s = tracker.update(ladder({100}), no_levels, {});
    EXPECT_NEAR(s.cum_5, 5.0, 1e-9);
    EXPECT_NEAR(s.cum_20, 20.0, 1e-9);
    EXPECT_NEAR(s.cum_100, 100.0, 1e-9);
    // A -1 replaces the oldest +1 in each window: 4 - 1 = 3 for 5 entries, and 99 - 1 = 98 for
    // 100.
    s = tracker.update(no_levels, ladder({100}), {});
    EXPECT_NEAR(s.cum_5, 3.0, 1e-9);
    EXPECT_NEAR(s.cum_100, 98.0, 1e-9);
}

TEST(Metrics, BestBidMoves) {
    struct Case {
        const char* name;
        std::vector<std::optional<double>> bids;
        std::uint32_t upticks;
        std::uint32_t downticks;
    };
    std::vector<std::optional<double>> many;
    // Six falling bids make 5 downticks, and the following 20 rises fill the 20-move window with
    // upticks only.
    for (int i = 0; i < 6; ++i) many.push_back(100.0 - i);   // 5 downs
    for (int i = 1; i <= 20; ++i) many.push_back(95.0 + i);  // 20 ups
    // A move of 5e-6 or 8e-6 counts as neither up nor down, yet it becomes the new reference, so
    // the 8e-6 steps never add up to a counted move. An absent best bid leaves the reference where
    // it was.
    const Case cases[] = {
        {"rises, equal, small fall, fall", {10.00, 10.01, 10.01, 10.000005, 9.99}, 1, 2},
        {"steps within the threshold", {10.0, 10.000005, 10.00001, 10.000015}, 0, 0},
        {"steps within the threshold still move the reference", {10.0, 10.000008, 10.000016, 10.000024}, 0, 0},
        {"an absent best bid keeps the reference", {10.0, std::nullopt, 10.01}, 1, 0},
        {"only the last 20 moves count", many, 20, 0},
    };
    for (const auto& c : cases) {
        MetricsTracker tracker;
        MetricsSnapshot s;
        for (auto b : c.bids) s = tracker.update(ladder({100}), ladder({100}), b);
        EXPECT_EQ(s.upticks, c.upticks) << c.name;
        EXPECT_EQ(s.downticks, c.downticks) << c.name;
    }
}

TEST(Metrics, PushWindowKeepsARunningSum) {
    RollingWindow<double> queue(4);
    double sum = 0.0;
    const double values[] = {1.0, 2.0, 4.0, 8.0, 16.0};
    const double sums[] = {1.0, 3.0, 7.0, 14.0, 28.0};
    for (int i = 0; i < 5; ++i) {
        // The sum moves with the queue: at the fourth value the 1 is dropped, giving 2 + 4 + 8 =
        // 14, and at the fifth 4 + 8 + 16 = 28.
        push_window(queue, sum, 3, values[i]);
        EXPECT_EQ(sum, sums[i]) << i;
    }
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue[0], 4.0);
    EXPECT_EQ(queue[2], 16.0);
    // push_window keeps at most 3 entries here, below the capacity of 4, and the capacity never
    // changes.
    EXPECT_EQ(queue.capacity(), 4u);
}

TEST(Metrics, RollingWindowNeverGrows) {
    RollingWindow<int> queue(3);
    // Pushing a fourth and fifth value drops the oldest ones instead of growing, which leaves 2, 3
    // and 4.
    for (int i = 0; i < 5; ++i) queue.push_back(i);
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue[0], 2);
    // pop_front removes and returns the oldest entry, so index 1 then refers to 4.
    EXPECT_EQ(queue.pop_front(), 2);
    EXPECT_EQ(queue[1], 4);
}

TEST(Metrics, UpdateDoesNotAllocate) {
    MetricsTracker tracker;
    std::vector<std::int64_t> sizes(50, 100);
    // Both ladders are built before the count is read, so only the updates are measured.
    const auto bids = ladder(sizes);
    const auto asks = ladder(sizes);
    const long before = allocations.load();
    double sink = 0.0;
    // Equal sides give pressure 1.0 on every update, so the sum of 500 updates is 500.0, and the
    // result is used so the calls do real work.
    for (int i = 0; i < 500; ++i) sink += tracker.update(bids, asks, 10.0 + (i % 7) * 0.01).pressure;
    EXPECT_EQ(allocations.load(), before);
    EXPECT_EQ(sink, 500.0);
}

}  // namespace
