// API-key check, query parsing and pacing of the relay simulator.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <auth.hpp>
#include <pacer.hpp>

namespace {

using namespace std::chrono_literals;
namespace auth = relay_sim::auth;

// Without a required key, any presented key, or none, is accepted. A required key, even an empty
// one, needs a presented key equal byte for byte, so case, length and a trailing space all matter.
TEST(RelaySimAuth, KeyMatchesOnlyTheExactKeyWhenOneIsRequired) {
    struct Case {
        std::optional<std::string> required;
        std::optional<std::string_view> presented;
        bool accepted;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {std::nullopt, "anything", true},
        {"s3cret", "s3cret", true},
        {"s3cret", "s3cre", false},
        {"s3cret", "s3cret ", false},
        {"s3cret", "S3CRET", false},
        {"s3cret", "", false},
        {"s3cret", std::nullopt, false},
        {"", std::nullopt, false},
        {"", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(auth::key_matches(c.required, c.presented), c.accepted)
            << c.required.value_or("<none>") << " vs " << c.presented.value_or("<none>");
}

TEST(RelaySimAuth, QueryParameterTakesTheFirstExactNameAndPercentDecodingRejectsBrokenEscapes) {
    // query_parameter matches whole names only, so "xapi_key" is skipped. A bare name with no "="
    // gives an empty value, the first match wins over later ones, and no match gives nullopt.
    EXPECT_EQ(auth::query_parameter("api_key=K", "api_key"), "K");
    EXPECT_EQ(auth::query_parameter("a=1&api_key=K&api_key=L", "api_key"), "K");
    EXPECT_EQ(auth::query_parameter("xapi_key=K&api_key=M", "api_key"), "M");
    EXPECT_EQ(auth::query_parameter("api_key", "api_key"), "");
    EXPECT_EQ(auth::query_parameter("a=1&b=2", "api_key"), std::nullopt);
    EXPECT_EQ(auth::query_parameter("", "api_key"), std::nullopt);

    // Hex digits are accepted in either case: "%2B" gives "+" and "%3d" gives "=". A "%" without
    // two hex digits after it makes the whole decode fail rather than pass the bytes through.
    EXPECT_EQ(auth::percent_decode("a%2Bb%3d"), "a+b=");
    EXPECT_EQ(auth::percent_decode("plain"), "plain");
    EXPECT_EQ(auth::percent_decode("bad%2"), std::nullopt);
    EXPECT_EQ(auth::percent_decode("bad%zz"), std::nullopt);
    EXPECT_EQ(auth::percent_decode("%"), std::nullopt);
}

TEST(RelaySimPacer, BudgetFollowsTheRateAndIsCappedAfterAStall) {
    // A start one hour past the clock's epoch leaves room for the time arithmetic below.
    const auto t0 = relay_sim::Pacer::Clock::time_point{} + 1h;
    // At 100 per second each update costs 10 ms of budget, and the pacer starts with one update
    // ready.
    auto p = relay_sim::pacer::make(100.0, t0);
    EXPECT_TRUE(relay_sim::pacer::ready(p));
    relay_sim::pacer::spend(p);
    EXPECT_FALSE(relay_sim::pacer::ready(p));
    EXPECT_EQ(relay_sim::pacer::next_ready(p, t0), t0 + 10ms) << "one update every 10 ms at 100/s";

    // The budget is empty after the spend at t0; 25 ms later it holds 2.5 updates, of which 2 are
    // whole.
    relay_sim::pacer::refill(p, t0 + 25ms);
    int sent = 0;
    while (relay_sim::pacer::ready(p)) relay_sim::pacer::spend(p), ++sent;
    EXPECT_EQ(sent, 2);

    relay_sim::pacer::refill(p, t0 + 1h);  // the client stalled for an hour
    sent = 0;
    while (relay_sim::pacer::ready(p)) relay_sim::pacer::spend(p), ++sent;
    EXPECT_EQ(sent, 5) << "at most 50 ms worth of updates after a stall";

    // At a million per second, next_ready reports t0 + 1 ms rather than a microsecond later.
    // batch_due turns true only once a millisecond has passed, which here is 1000 updates.
    auto fast = relay_sim::pacer::make(1'000'000.0, t0);
    relay_sim::pacer::spend(fast);
    EXPECT_EQ(relay_sim::pacer::next_ready(fast, t0), t0 + 1ms) << "high rates are batched per millisecond";
    EXPECT_FALSE(relay_sim::pacer::batch_due(fast));
    EXPECT_EQ(relay_sim::pacer::batch_due_at(fast, t0), t0 + 1ms) << "a batch is a millisecond's worth";
    relay_sim::pacer::refill(fast, t0 + 1ms);
    EXPECT_TRUE(relay_sim::pacer::batch_due(fast));
    int batch = 0;
    while (relay_sim::pacer::ready(fast)) relay_sim::pacer::spend(fast), ++batch;
    EXPECT_EQ(batch, 1000);
    auto slow = relay_sim::pacer::make(100.0, t0);
    EXPECT_TRUE(relay_sim::pacer::batch_due(slow)) << "low rates send every update on its own";

    // A rate of 0 places no limit: a thousand spends still leave it ready.
    auto unlimited = relay_sim::pacer::make(0.0, t0);
    for (int i = 0; i < 1000; ++i) relay_sim::pacer::spend(unlimited);
    EXPECT_TRUE(relay_sim::pacer::ready(unlimited));
}

}  // namespace
