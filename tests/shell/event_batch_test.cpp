// Event delivery to the page: which events go out at the next main-loop turn, which wait for
// company (as the backend marks them), and that nothing is lost, reordered or delivered before the
// page can listen.

#include <chrono>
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
using tarnwick_gui::shell::Taken;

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
    EXPECT_EQ(take_events(batch, false).script, expected);
    // The hold timer still fires later and finds nothing.
    const Taken late = take_events(batch, true);
    EXPECT_EQ(late.script, "");
    EXPECT_FALSE(late.hold_again);
    // With the timer gone a new print arms a new one; a prompt event asks for the next turn.
    EXPECT_EQ(add_event(batch, with_ladder, "t2;", big).delivery, Delivery::after_hold);
    EXPECT_EQ(add_event(batch, prompt, "c;", big).delivery, Delivery::next_turn);
    EXPECT_EQ(take_events(batch, false).script, "t2;c;");
    EXPECT_EQ(take_events(batch, true).script, "");
}

TEST(EventBatch, APrintAfterALadderUpdateWaitsItsOwnPeriodNotTheRestOfAnOlderHold) {
    // A print at 0 ms arms the hold (due at 100 ms); the ladder update at 90 ms takes it; a print at
    // 95 ms finds the hold still armed. When the hold fires at 100 ms that print has waited 5 ms:
    // it stays, and the hold waits the 95 ms it has left, so the ladder update at 190 ms carries it
    // (one frame, not a frame of its own at 100 ms).
    const auto t0 = std::chrono::steady_clock::now();
    const auto at = [t0](int ms) { return t0 + std::chrono::milliseconds{ms}; };
    struct Case {
        const char* name;
        bool ladder_at_190;  // else the hold delivers when it fires again at 195 ms
    };
    for (const Case& c : {Case{"the next ladder update comes first", true},
                          Case{"no ladder update comes: the hold delivers after the print's own period", false}}) {
        EventBatch batch = ready_batch();
        EXPECT_EQ(add_event(batch, with_ladder, "t0;", big, at(0)).delivery, Delivery::after_hold) << c.name;
        EXPECT_EQ(add_event(batch, prompt, "d1;", big, at(90)).delivery, Delivery::next_turn) << c.name;
        EXPECT_EQ(take_events(batch, false, at(90)).script, "t0;d1;") << c.name;
        EXPECT_EQ(add_event(batch, with_ladder, "t1;", big, at(95)).delivery, Delivery::none) << c.name;
        const Taken hold = take_events(batch, true, at(100));
        EXPECT_EQ(hold.script, "") << c.name;
        ASSERT_TRUE(hold.hold_again) << c.name;
        EXPECT_EQ(*hold.hold_again, std::chrono::milliseconds{95}) << c.name;
        // Re-armed: a further print does not arm another hold.
        EXPECT_EQ(add_event(batch, with_ladder, "t2;", big, at(150)).delivery, Delivery::none) << c.name;
        if (c.ladder_at_190) {
            EXPECT_EQ(add_event(batch, prompt, "d2;", big, at(190)).delivery, Delivery::next_turn) << c.name;
            EXPECT_EQ(take_events(batch, false, at(190)).script, "t1;t2;d2;") << c.name;
        }
        const Taken again = take_events(batch, true, at(195));
        EXPECT_FALSE(again.hold_again) << c.name;
        EXPECT_EQ(again.script, c.ladder_at_190 ? "" : "t1;t2;") << c.name;
    }
}

TEST(EventBatch, APromptEventGoesAtTheNextTurnWhateverItIs) {
    // The batch sees only the delivery class: the same script goes at the next turn when prompt,
    // and waits for the hold when it rides with the ladder.
    for (const char* script : {"depth-update;", "trade-update;", "connection-status;", "alert;"}) {
        EventBatch batch = ready_batch();
        EXPECT_EQ(add_event(batch, prompt, script, big).delivery, Delivery::next_turn) << script;
        EXPECT_EQ(take_events(batch, false).script, script) << script;
        const auto emitted = std::chrono::steady_clock::now();
        EXPECT_EQ(add_event(batch, with_ladder, script, big, emitted).delivery, Delivery::after_hold) << script;
        EXPECT_EQ(take_events(batch, true, emitted + tarnwick_gui::ladder_period).script, script) << script;
    }
}

TEST(EventBatch, HeldWhileThePageLoadsAndBoundedThere) {
    EventBatch batch;
    EXPECT_EQ(add_event(batch, prompt, "aaaa;", 12).delivery, Delivery::none);
    EXPECT_EQ(add_event(batch, with_ladder, "bbbb;", 12).delivery, Delivery::none);
    // Nothing is delivered to a page whose listeners do not exist yet, from either path.
    EXPECT_EQ(take_events(batch, false).script, "");
    EXPECT_EQ(take_events(batch, true).script, "");
    // Past the bound the older events give way, and the caller is told once per drop.
    const auto over = add_event(batch, prompt, "cccc;", 12);
    EXPECT_TRUE(over.dropped);
    EXPECT_FALSE(add_event(batch, prompt, "d;", 12).dropped);
    batch.page_ready = true;
    EXPECT_EQ(take_events(batch, false).script, "cccc;d;");
}

}  // namespace
