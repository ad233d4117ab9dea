// The QUIC client's reorder step, the per-connection health record and the "feed-health"
// payload built from it.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tarnwick/feed_health.hpp>
#include <tarnwick/quic/reorder.hpp>

#include "connection/health_pump.hpp"
#include "connection/payloads.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick::FeedHealth;
using tarnwick::FeedState;
using tarnwick::quic::ReorderQueue;
namespace feed_health = tarnwick::feed_health;

// ---- reorder step -------------------------------------------------------------------------------

/// Pushes (seq, tag) pairs and pops everything: the tags in the order they come out.
std::vector<int> drain_after(const std::vector<std::pair<std::uint64_t, int>>& pushes, std::size_t capacity = 16) {
    // Every push is expected to be taken, so callers must keep their pushes within capacity.
    // Popping until empty gives the full output order.
    ReorderQueue<int> queue(capacity);
    for (const auto& [seq, tag] : pushes) EXPECT_TRUE(queue.push(seq, tag));
    std::vector<int> out;
    while (!queue.empty()) out.push_back(queue.pop());
    return out;
}

TEST(ReorderQueue, HandsOutLowestSeqFirstAndEqualSeqsInArrivalOrder) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint64_t, int>> pushes;
        std::vector<int> expected;
    };
    // In the duplicates case seq 3 arrived with tags 2 then 4, and seq 4 with tags 1 then 3. The
    // output 2, 4, 1, 3 therefore shows lowest seq first and ties in arrival order.
    const std::vector<Case> cases = {
        {"in order", {{1, 1}, {2, 2}, {3, 3}}, {1, 2, 3}},
        {"stream ahead of datagrams", {{9, 9}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}, {5, 6, 7, 8, 9}},
        {"duplicates keep arrival order", {{4, 1}, {3, 2}, {4, 3}, {3, 4}}, {2, 4, 1, 3}},
        {"reversed", {{5, 5}, {4, 4}, {3, 3}, {2, 2}, {1, 1}}, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) EXPECT_EQ(drain_after(c.pushes), c.expected) << c.what;
}

TEST(ReorderQueue, AFloodOfShuffledAndRepeatedSeqsStaysWithinCapacity) {
    constexpr std::size_t kCapacity = 64;
    ReorderQueue<std::uint64_t> queue(kCapacity);
    std::mt19937_64 random(7);
    // The fixed seed makes the run repeat. 100000 seqs drawn from 1..500 are pushed and one is
    // popped every third step, so arrivals outpace pops threefold and the queue reaches its
    // capacity of 64. A push to a full queue returns false instead of growing the queue.
    std::uniform_int_distribution<std::uint64_t> seqs(1, 500);  // many repeats
    std::size_t refused = 0, handled = 0, largest = 0;
    for (int i = 0; i < 100000; ++i) {
        const auto seq = seqs(random);
        if (!queue.push(seq, seq)) ++refused;
        largest = std::max(largest, queue.size());
        // The client handles one message for every few that arrive: the queue fills up.
        if (i % 3 == 0 && !queue.empty()) {
            // Each stored element is its own seq, so front_seq and the popped value must agree.
            const auto lowest = queue.front_seq();
            EXPECT_EQ(queue.pop(), lowest);
            ++handled;
        }
    }
    EXPECT_EQ(largest, kCapacity);
    EXPECT_GT(refused, 0u) << "a full step takes nothing more";
    // Whatever is left comes out sorted: the oldest (lowest) first.
    std::uint64_t previous = 0;
    while (!queue.empty()) {
        const auto seq = queue.pop();
        EXPECT_GE(seq, previous);
        previous = seq;
    }
    EXPECT_GT(handled, 0u);
}

TEST(ReorderQueue, InterleavedPushesAndPopsMatchAStableSortOfWhatIsHeld) {
    // The client pops while messages keep arriving, so the queue's storage is reused many times
    // over: in-order runs, stragglers lower than everything held, inserts in the middle, and
    // repeats. Every pop must be the earliest arrival among the lowest seqs held.
    struct Case {
        const char* what;
        std::size_t capacity;
        std::uint64_t spread;  // how far behind the running seq an arrival may be
        int pops_per_ten;      // pops for every ten arrivals
    };
    // The model vector is the reference. A push is taken exactly when the model holds fewer than
    // capacity. min_element with a strict less-than picks the first of the lowest seqs in arrival
    // order, which is what a stable sort would put first.
    const std::vector<Case> cases = {
        {"mostly in order, drained as fast as it fills", 256, 3, 10},
        {"stragglers behind a full step", 16, 40, 7},
        {"capacity one", 1, 5, 10},
        {"heavy repeats", 8, 2, 9},
    };
    for (const auto& c : cases) {
        ReorderQueue<std::pair<std::uint64_t, int>> queue(c.capacity);
        std::vector<std::pair<std::uint64_t, int>> model;  // (seq, arrival), in arrival order
        std::mt19937_64 random(11);
        std::uint64_t running = 100;
        int arrival = 0;
        auto pop_and_compare = [&] {
            const auto lowest = std::min_element(model.begin(), model.end(), [](const auto& a, const auto& b) {
                return a.first < b.first;  // first of the lowest in arrival order
            });
            ASSERT_EQ(queue.front_seq(), lowest->first) << c.what;
            ASSERT_EQ(queue.pop(), *lowest) << c.what;
            model.erase(lowest);
        };
        for (int i = 0; i < 20000; ++i) {
            // running grows by 0 or 1 each step, and an arrival lies up to spread below it, so
            // seqs repeat and stragglers fall below everything held. With running starting at 100
            // and spread at most 40, seq never wraps below zero.
            running += random() % 2;
            const std::uint64_t seq = running - random() % (c.spread + 1);
            const bool taken = queue.push(seq, std::pair{seq, arrival});
            ASSERT_EQ(taken, model.size() < c.capacity) << c.what;
            if (taken) model.emplace_back(seq, arrival);
            ++arrival;
            // About pops_per_ten of every ten arrivals are followed by a pop; at 10 the queue is
            // drained as fast as it fills.
            if (static_cast<int>(random() % 10) < c.pops_per_ten && !model.empty()) pop_and_compare();
            ASSERT_EQ(queue.size(), model.size()) << c.what;
        }
        while (!model.empty()) pop_and_compare();
        EXPECT_TRUE(queue.empty()) << c.what;
    }
}

TEST(ReorderQueue, MessagesBuiltInPlaceAreDroppedWhenUnnumberedAndReleasedWithTheQueue) {
    // Messages own resources (strings, vectors): every one built must be destroyed exactly once,
    // whether it is dropped at once, handed out, or still held when the queue goes.
    const auto resource = std::make_shared<int>(0);
    // use_count minus the test's own reference gives the number of copies the queue and its calls
    // still hold.
    auto owners = [&] { return resource.use_count() - 1; };
    {
        ReorderQueue<std::shared_ptr<int>> queue(4);
        auto numbered = [](std::uint64_t seq) {
            return [seq](const std::shared_ptr<int>&) { return std::optional<std::uint64_t>(seq); };
        };
        auto copy = [&] { return resource; };
        // emplace takes a builder and a function that reads the seq from the built message. When
        // that function returns no seq, emplace returns false, the message is destroyed at once
        // and the queue stays empty.
        EXPECT_FALSE(queue.emplace(copy, [](const auto&) { return std::optional<std::uint64_t>(); }));
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(owners(), 0) << "a message without a seq is dropped";

        EXPECT_TRUE(queue.emplace(copy, numbered(5)));
        EXPECT_TRUE(queue.push(3, resource));
        EXPECT_TRUE(queue.emplace(copy, numbered(4)));
        EXPECT_TRUE(queue.emplace(copy, numbered(9)));
        // With four held and capacity four, emplace must refuse before it calls the builder, which
        // the built flag shows.
        bool built = false;
        EXPECT_FALSE(queue.emplace(
            [&] {
                built = true;
                return resource;
            },
            numbered(1)));
        EXPECT_FALSE(built) << "nothing is built while the queue is full";
        EXPECT_EQ(owners(), 4);

        // The held seqs are 3, 4, 5 and 9. drop_front discards 3, and pop hands out 4 as a
        // temporary that is gone after the comparison, leaving two copies held (5 and 9).
        EXPECT_EQ(queue.front_seq(), 3u);
        queue.drop_front();
        EXPECT_EQ(queue.front_seq(), 4u);
        EXPECT_EQ(queue.pop(), resource);
        EXPECT_EQ(queue.front_seq(), 5u);
        EXPECT_EQ(owners(), 2);
    }
    EXPECT_EQ(owners(), 0) << "what the queue still held went with it";
}

// ---- health record ------------------------------------------------------------------------------

TEST(FeedHealthRecord, StatesReconnectsAndGatewayNotices) {
    // A new record starts in connecting. A reconnect is counted only when live is reached after
    // having been live before, so the first live after a failed attempt leaves reconnects at 0.
    FeedHealth health;
    EXPECT_EQ(health.state.load(), FeedState::connecting);
    feed_health::note_attempt(health);
    EXPECT_EQ(health.state.load(), FeedState::connecting) << "first attempt: still connecting";
    feed_health::note_reconnecting(health, 3s);  // the first attempt failed
    feed_health::note_attempt(health);
    feed_health::note_live(health);
    EXPECT_EQ(health.state.load(), FeedState::live);
    EXPECT_EQ(health.reconnects.load(), 0u) << "never live before: not a reconnect";

    feed_health::note_reconnecting(health, 5s);
    EXPECT_EQ(health.state.load(), FeedState::reconnecting);
    // next_attempt_ns is an absolute steady-clock time: after a 5 s delay it lies more than 4 s
    // ahead of now. Going live resets it to 0.
    EXPECT_GT(health.next_attempt_ns.load(), tarnwick::steady_now_ns() + 4'000'000'000);
    feed_health::note_live(health);
    EXPECT_EQ(health.reconnects.load(), 1u);
    EXPECT_EQ(health.next_attempt_ns.load(), 0);

    // Only some gateway codes are recorded. 2104 leaves the notice at 0. 1100 moves the state to
    // reconnecting, and 1102 moves it back to live, counting a second reconnect because the feed
    // had been live before.
    feed_health::note_gateway_notice(health, 2104);  // a farm notice: not about connectivity
    EXPECT_EQ(health.gateway_notice.load(), 0);
    feed_health::note_gateway_notice(health, 1100);
    EXPECT_EQ(health.state.load(), FeedState::reconnecting);
    EXPECT_EQ(health.gateway_notice.load(), 1100);
    feed_health::note_gateway_notice(health, 1102);
    EXPECT_EQ(health.state.load(), FeedState::live);
    EXPECT_EQ(health.gateway_notice.load(), 1102);
    EXPECT_EQ(health.reconnects.load(), 2u);

    // A gap of 0 is ignored: gaps counts only the nonzero gaps (4 and 1), and missed sums them to
    // 5.
    feed_health::note_gap(health, 0);
    feed_health::note_gap(health, 4);
    feed_health::note_gap(health, 1);
    EXPECT_EQ(health.gaps.load(), 2u);
    EXPECT_EQ(health.missed.load(), 5u);
    feed_health::note_ended(health);
    EXPECT_EQ(health.state.load(), FeedState::ended);
}

TEST(FeedHealthRecord, TheCoarseClockSharesTheSteadyClocksOrigin) {
    // The coarse and steady readings must be within 50 ms of each other, so times taken from
    // either clock can be subtracted.
    const auto coarse = tarnwick::coarse_now_ns();
    const auto fine = tarnwick::steady_now_ns();
    EXPECT_LT(std::llabs(fine - coarse), 50'000'000) << "within a few clock ticks";
}

// ---- payload ------------------------------------------------------------------------------------

constexpr std::int64_t kMs = 1'000'000;

TEST(FeedHealthPayload, IsWrittenWithTheContractsKeysInOrder) {
    FeedHealth health;
    const std::int64_t now = 1'000'000 * kMs;
    health.started_ns = now - 10'000 * kMs;
    health.state = FeedState::live;
    health.messages = 1200;
    health.last_message_ns = now - 12 * kMs;
    // Here now is 1000 s and the start 10 s earlier. With 1200 messages and a previous count of
    // 900 passed in, messages_per_second comes out as 300, the difference of the two. The second
    // call passes 1200 as the previous count and gets 0.
    auto payload = tarnwick_gui::feed_health_payload(health, "ws", now, 900, 5000ms);
    // Keys must come out in this order. An unset next_attempt and gateway_notice are written as
    // null rather than omitted. In the second payload next_attempt_ms is 2500, the distance from
    // now to next_attempt_ns.
    EXPECT_EQ(tarnwick_gui::Json(payload).dump(),
              R"({"transport":"ws","state":"live","next_attempt_ms":null,"messages":1200,"messages_per_second":300,)"
              R"("last_message_age_ms":12,"gaps":0,"missed":0,"reconnects":0,"stale":false,"gateway_notice":null})");

    health.state = FeedState::reconnecting;
    health.next_attempt_ns = now + 2500 * kMs;
    health.gaps = 2;
    health.missed = 7;
    health.reconnects = 3;
    health.gateway_notice = 1101;
    payload = tarnwick_gui::feed_health_payload(health, "quic-tunnel", now, 1200, 5000ms);
    EXPECT_EQ(tarnwick_gui::Json(payload).dump(),
              R"({"transport":"quic-tunnel","state":"reconnecting","next_attempt_ms":2500,"messages":1200,)"
              R"("messages_per_second":0,"last_message_age_ms":12,"gaps":2,"missed":7,"reconnects":3,"stale":false,)"
              R"("gateway_notice":1101})");
}

TEST(FeedHealthPayload, StaleAfterTheThresholdUnlessEnded) {
    struct Case {
        const char* what;
        FeedState state;
        std::int64_t last_message_ago_ms;  // -1: no message yet
        std::int64_t started_ago_ms;
        bool stale;
        const char* age;  // as written
    };
    // The 5000 ms threshold is inclusive: an age of 5000 is fresh and 5001 is stale, and ended is
    // never stale. With no message the age is written as null and staleness counts from started_ns
    // instead, so 1000 ms after the start is not stale and 6000 ms is.
    const std::vector<Case> cases = {
        {"fresh", FeedState::live, 100, 60000, false, "100"},
        {"at the threshold", FeedState::live, 5000, 60000, false, "5000"},
        {"past the threshold", FeedState::live, 5001, 60000, true, "5001"},
        {"reconnecting and silent", FeedState::reconnecting, 12000, 60000, true, "12000"},
        {"ended", FeedState::ended, 12000, 60000, false, "12000"},
        {"no message, just connected", FeedState::connecting, -1, 1000, false, "null"},
        {"no message for long", FeedState::live, -1, 6000, true, "null"},
    };
    const std::int64_t now = 5'000'000 * kMs;
    for (const auto& c : cases) {
        FeedHealth health;
        health.state = c.state;
        health.started_ns = now - c.started_ago_ms * kMs;
        if (c.last_message_ago_ms >= 0) health.last_message_ns = now - c.last_message_ago_ms * kMs;
        const auto json = tarnwick_gui::Json(tarnwick_gui::feed_health_payload(health, "quic", now, 0, 5000ms));
        EXPECT_EQ(json["stale"].get<bool>(), c.stale) << c.what;
        EXPECT_EQ(json["last_message_age_ms"].dump(), c.age) << c.what;
    }
}

TEST(FeedHealthPayload, AMessageStampedAfterTheReportReadItsClockIsAgeZero) {
    FeedHealth health;
    const std::int64_t now = 1'000'000 * kMs;
    health.state = FeedState::live;
    // The message is stamped 3 ms after the report's now. The age is clamped to 0 rather than
    // written as a negative number.
    health.last_message_ns = now + 3 * kMs;
    const auto json = tarnwick_gui::Json(tarnwick_gui::feed_health_payload(health, "ws", now, 0, 5000ms));
    EXPECT_EQ(json["last_message_age_ms"], 0);
}

}  // namespace
