// Event delivery to the page: which events go out at the next main-loop turn, which wait for
// company, and that nothing is lost, reordered or delivered before the page can listen.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/event_batch.hpp"

namespace {

using tarnwick_gui::shell::add_event;
using tarnwick_gui::shell::Delivery;
using tarnwick_gui::shell::EventBatch;
using tarnwick_gui::shell::take_events;

constexpr std::size_t big = 1 << 20;

EventBatch ready_batch() {
    EventBatch batch;
    batch.page_ready = true;
    return batch;
}

TEST(EventBatch, TradesWaitForTheNextLadderAndAllGoInEmitOrder) {
    struct Step {
        const char* event;
        Delivery expected;
    };
    // One hold timer for the first print; the ladder update asks for the next turn and carries the
    // prints before it; prints after it (before that turn) ride along too.
    const std::vector<Step> steps = {
        {"trade-update", Delivery::after_hold}, {"trade-update", Delivery::none}, {"depth-update", Delivery::next_turn},
        {"trade-update", Delivery::none},       {"feed-health", Delivery::none},
    };
    EventBatch batch = ready_batch();
    std::string expected;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string script = std::string(steps[i].event) + "#" + std::to_string(i) + ";";
        expected += script;
        EXPECT_EQ(add_event(batch, steps[i].event, script, big).delivery, steps[i].expected) << "step " << i;
    }
    EXPECT_EQ(take_events(batch, false), expected);
    // The hold timer still fires later and finds nothing; a print after the turn rides on it.
    EXPECT_EQ(add_event(batch, "trade-update", "t;", big).delivery, Delivery::none);
    EXPECT_EQ(take_events(batch, true), "t;");
    // With the timer gone a new print arms a new one; any other event asks for the next turn.
    EXPECT_EQ(add_event(batch, "trade-update", "t2;", big).delivery, Delivery::after_hold);
    EXPECT_EQ(add_event(batch, "connection-status", "c;", big).delivery, Delivery::next_turn);
    EXPECT_EQ(take_events(batch, false), "t2;c;");
    EXPECT_EQ(take_events(batch, true), "");
}

TEST(EventBatch, EveryEventOtherThanATradeGoesAtTheNextTurn) {
    for (const char* event : {"depth-update", "connection-status", "company-info", "luld-update", "depth-status",
                              "feed-health", "alert", "luld-connection-status"}) {
        EventBatch batch = ready_batch();
        EXPECT_EQ(add_event(batch, event, "x;", big).delivery, Delivery::next_turn) << event;
        EXPECT_EQ(take_events(batch, false), "x;") << event;
    }
}

TEST(EventBatch, HeldWhileThePageLoadsAndBoundedThere) {
    EventBatch batch;
    EXPECT_EQ(add_event(batch, "depth-update", "aaaa;", 12).delivery, Delivery::none);
    EXPECT_EQ(add_event(batch, "trade-update", "bbbb;", 12).delivery, Delivery::none);
    // Nothing is delivered to a page whose listeners do not exist yet, from either path.
    EXPECT_EQ(take_events(batch, false), "");
    EXPECT_EQ(take_events(batch, true), "");
    // Past the bound the older events give way, and the caller is told once per drop.
    const auto over = add_event(batch, "depth-update", "cccc;", 12);
    EXPECT_TRUE(over.dropped);
    EXPECT_FALSE(add_event(batch, "depth-update", "d;", 12).dropped);
    batch.page_ready = true;
    EXPECT_EQ(take_events(batch, false), "cccc;d;");
}

}  // namespace
