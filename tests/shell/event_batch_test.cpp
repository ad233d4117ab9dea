// Event delivery to the page: which events go out at the next main-loop turn, which wait for
// company (as the backend marks them), and that nothing is lost, reordered or delivered before the
// page can listen.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/event_batch.hpp"

namespace {

using tarnwick_gui::EventDelivery;
using tarnwick_gui::shell::add_event;
using tarnwick_gui::shell::Delivery;
using tarnwick_gui::shell::EventBatch;
using tarnwick_gui::shell::take_events;

constexpr std::size_t big = 1 << 20;
constexpr auto prompt = EventDelivery::prompt;
constexpr auto with_ladder = EventDelivery::with_ladder;

EventBatch ready_batch() {
    EventBatch batch;
    batch.page_ready = true;
    return batch;
}

TEST(EventBatch, EventsThatRideWithTheLadderWaitForTheNextOneAndAllGoInEmitOrder) {
    struct Step {
        const char* event;
        EventDelivery delivery;
        Delivery expected;
    };
    // One hold timer for the first print; the ladder update asks for the next turn and carries the
    // prints before it; prints after it (before that turn) ride along too.
    const std::vector<Step> steps = {
        {"trade-update", with_ladder, Delivery::after_hold},
        {"trade-update", with_ladder, Delivery::none},
        {"depth-update", prompt, Delivery::next_turn},
        {"trade-update", with_ladder, Delivery::none},
        {"feed-health", prompt, Delivery::none},
    };
    EventBatch batch = ready_batch();
    std::string expected;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string script = std::string(steps[i].event) + "#" + std::to_string(i) + ";";
        expected += script;
        EXPECT_EQ(add_event(batch, steps[i].delivery, script, big).delivery, steps[i].expected) << "step " << i;
    }
    EXPECT_EQ(take_events(batch, false), expected);
    // The hold timer still fires later and finds nothing; a print after the turn rides on it.
    EXPECT_EQ(add_event(batch, with_ladder, "t;", big).delivery, Delivery::none);
    EXPECT_EQ(take_events(batch, true), "t;");
    // With the timer gone a new print arms a new one; a prompt event asks for the next turn.
    EXPECT_EQ(add_event(batch, with_ladder, "t2;", big).delivery, Delivery::after_hold);
    EXPECT_EQ(add_event(batch, prompt, "c;", big).delivery, Delivery::next_turn);
    EXPECT_EQ(take_events(batch, false), "t2;c;");
    EXPECT_EQ(take_events(batch, true), "");
}

TEST(EventBatch, APromptEventGoesAtTheNextTurnWhateverItIs) {
    // The batch sees only the delivery class: the same script goes at the next turn when prompt,
    // and waits for the hold when it rides with the ladder.
    for (const char* script : {"depth-update;", "trade-update;", "connection-status;", "alert;"}) {
        EventBatch batch = ready_batch();
        EXPECT_EQ(add_event(batch, prompt, script, big).delivery, Delivery::next_turn) << script;
        EXPECT_EQ(take_events(batch, false), script) << script;
        EXPECT_EQ(add_event(batch, with_ladder, script, big).delivery, Delivery::after_hold) << script;
        EXPECT_EQ(take_events(batch, true), script) << script;
    }
}

TEST(EventBatch, HeldWhileThePageLoadsAndBoundedThere) {
    EventBatch batch;
    EXPECT_EQ(add_event(batch, prompt, "aaaa;", 12).delivery, Delivery::none);
    EXPECT_EQ(add_event(batch, with_ladder, "bbbb;", 12).delivery, Delivery::none);
    // Nothing is delivered to a page whose listeners do not exist yet, from either path.
    EXPECT_EQ(take_events(batch, false), "");
    EXPECT_EQ(take_events(batch, true), "");
    // Past the bound the older events give way, and the caller is told once per drop.
    const auto over = add_event(batch, prompt, "cccc;", 12);
    EXPECT_TRUE(over.dropped);
    EXPECT_FALSE(add_event(batch, prompt, "d;", 12).dropped);
    batch.page_ready = true;
    EXPECT_EQ(take_events(batch, false), "cccc;d;");
}

}  // namespace
