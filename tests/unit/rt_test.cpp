/*
 * Tests the tarnwick::rt primitives: bounded channels with their waiting, try and in-place forms,
 * watch cells that carry one latest value and a stop signal, abortable tasks with join, an async
 * mutex, a period timer, a wait on several sources at once, and run_blocking with a time limit.
 * Most tests run one coroutine on a single io_context through run_until_complete and spawn tasks
 * on its executor. Before checking state they call settle, so the spawned tasks have reached the
 * wait they park on. Tasks report back through references to the body's locals, so the body joins
 * each task before returning.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <support/async.hpp>
#include <tarnwick/rt.hpp>

namespace {

namespace asio = boost::asio;
namespace rt = tarnwick::rt;
using namespace std::chrono_literals;
using orlo_test::run_until_complete;

// Lets every ready handler run, so the spawned tasks reach their waits.
asio::awaitable<void> settle() {
    // Each round posts this coroutine back to the end of the executor's queue, so anything already
    // ready runs first; twenty rounds let a spawned task advance through that many hand-offs
    // before the caller checks what it reached.
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Capacity two: the producer's first two sends go straight in and the third parks, which is why
// sent stops at 2 until the body receives.
TEST(Channel, FullChannelMakesTheSenderWaitUntilThereIsRoom) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<int>(2);
        auto ex = co_await asio::this_coro::executor;
        int sent = 0;
        // The lambda takes the sender by value, so the task holds its own sender copy, while sent
        // is shared by reference and read by the body.
        auto producer = rt::Task::spawn(ex, [](rt::Sender<int> tx, int& sent) -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(co_await tx.send(i));
                ++sent;
            }
        }(tx, sent));
        co_await settle();
        EXPECT_EQ(sent, 2) << "the third send must wait while the queue is full";
        EXPECT_FALSE(producer.finished());

        // Receiving 0 frees one slot, which lets the parked third send complete; joining the
        // producer then proves it finished and left 1 and 2 queued in order.
        auto first = co_await rx.receive();
        EXPECT_EQ(first, 0);
        co_await producer.join();
        EXPECT_EQ(sent, 3);
        EXPECT_EQ(co_await rx.receive(), 1);
        EXPECT_EQ(co_await rx.receive(), 2);
    }());
}

// Capacity one, so after "a" the spawned task's send of "b" finds the queue full and parks until
// the receiver is released.
TEST(Channel, ReleasedReceiverFailsTheNextSendAndWakesAWaitingSender) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<std::string>(1);
        EXPECT_TRUE(co_await tx.send("a"));
        auto ex = co_await asio::this_coro::executor;
        bool outcome = true;
        auto waiting = rt::Task::spawn(ex, [](rt::Sender<std::string> tx, bool& outcome) -> asio::awaitable<void> {
            outcome = co_await tx.send("b");  // full: waits
        }(tx, outcome));
        co_await settle();
        EXPECT_FALSE(waiting.finished());
        rx.release();
        co_await waiting.join();
        EXPECT_FALSE(outcome) << "a sender waiting for room fails once the receiver is gone";
        EXPECT_FALSE(co_await tx.send("c"));
        EXPECT_TRUE(tx.is_closed());
    }());
}

// Copying the sender makes a second live sender; the channel counts as closed to the receiver only
// after both are released and both queued items are taken, after which receive yields nullopt
// instead of waiting.
TEST(Channel, ReceiverSeesClosedOnlyWhenEverySenderIsGoneAndTheQueueIsEmpty) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<int>(4);
        auto tx2 = tx;
        EXPECT_TRUE(co_await tx.send(1));
        tx.release();
        EXPECT_FALSE(rx.closed()) << "a second sender still lives";
        EXPECT_TRUE(co_await tx2.send(2));
        tx2.release();
        EXPECT_FALSE(rx.closed()) << "items are still queued";
        EXPECT_EQ(co_await rx.receive(), 1);
        EXPECT_EQ(co_await rx.receive(), 2);
        EXPECT_TRUE(rx.closed());
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }());
}

// The receiver is moved into the task, so the reader is parked on an empty queue while the body
// still holds the only sender; releasing that sender must end the wait with an empty result.
TEST(Channel, WaitingReceiverWakesWhenTheLastSenderLeaves) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<int>(4);
        auto ex = co_await asio::this_coro::executor;
        bool got_closed = false;
        auto reader = rt::Task::spawn(ex, [](rt::Receiver<int> rx, bool& got_closed) -> asio::awaitable<void> {
            got_closed = !(co_await rx.receive()).has_value();
        }(std::move(rx), got_closed));
        co_await settle();
        EXPECT_FALSE(reader.finished());
        tx.release();
        co_await reader.join();
        EXPECT_TRUE(got_closed);
    }());
}

// The queue is a ring that grows while partly wrapped around: order must survive every growth,
// and items must be moved, never copied or lost.
TEST(Channel, KeepsOrderAcrossWrapAroundAndGrowth) {
    // Runs without an io_context: try_send and try_receive return at once. Traced rounds leave 2,
    // 3, 13 and 3 items queued; the fifth round stops at the 100 capacity after 97 sends, so 212
    // go in and 212 come out across all rounds.
    auto [tx, rx] = rt::make_channel<std::unique_ptr<int>>(100);
    int next_in = 0, next_out = 0;
    const std::vector<std::pair<int, int>> rounds{{5, 3}, {10, 9}, {40, 30}, {60, 70}, {100, 50}, {0, 50}};
    for (const auto& [in, out] : rounds) {
        for (int i = 0; i < in && rx.size() < 100; ++i) {
            auto item = std::make_unique<int>(next_in);
            // try_send takes the item by reference and moves from it only when it reports sent, so
            // the null check proves the move.
            ASSERT_EQ(tx.try_send(item), rt::TrySend::sent);
            ASSERT_EQ(item, nullptr) << "a sent item is moved in";
            ++next_in;
        }
        for (int i = 0; i < out; ++i) {
            auto item = rx.try_receive();
            ASSERT_TRUE(item.has_value());
            ASSERT_EQ(**item, next_out++);
        }
    }
    EXPECT_EQ(next_out, next_in);
    EXPECT_FALSE(rx.try_receive().has_value());
    for (int i = 0; i < 100; ++i) {
        auto item = std::make_unique<int>(i);
        ASSERT_EQ(tx.try_send(item), rt::TrySend::sent);
    }
    auto overflow = std::make_unique<int>(100);
    // The queue already holds 100 items, the capacity, so the 101st is refused and stays owned by
    // overflow.
    EXPECT_EQ(tx.try_send(overflow), rt::TrySend::full);
    EXPECT_NE(overflow, nullptr) << "a refused item is left with the caller";
}

// Items built in the queue and used where they lie keep the channel's order and back-pressure:
// a full or closed channel never calls the builder, and taking an item makes room for a sender
// that waits.
TEST(Channel, InPlaceSendAndTakeKeepOrderAndBackPressure) {
    // Capacity three; a builder fills a slot inside the queue and counts how many times it ran,
    // which lets the test see whether a refused send built anything.
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<std::string>(3);
        int built = 0;
        // The builder copies text by value, so it stays valid after the temporary string argument
        // is gone.
        auto build = [&built](std::string text) {
            return [&built, text](std::string& slot) {
                EXPECT_TRUE(slot.empty()) << "the builder gets a fresh item";
                slot = text;
                ++built;
            };
        };
        EXPECT_EQ(tx.try_send_in_place(build("a")), rt::TrySend::sent);
        std::string b = "b";
        EXPECT_EQ(tx.try_send(b), rt::TrySend::sent);
        EXPECT_EQ(tx.try_send_in_place(build("c")), rt::TrySend::sent);
        // "a", "b" and "c" fill all three slots, so "d" is refused and its builder never runs,
        // leaving built at 2.
        EXPECT_EQ(tx.try_send_in_place(build("d")), rt::TrySend::full);
        EXPECT_EQ(built, 2) << "nothing is built for a full channel";

        auto ex = co_await asio::this_coro::executor;
        bool late_sent = false;
        auto waiting = rt::Task::spawn(ex, [](rt::Sender<std::string> tx, bool& sent) -> asio::awaitable<void> {
            sent = co_await tx.send("e");
        }(tx, late_sent));
        co_await settle();
        EXPECT_FALSE(waiting.finished());

        std::vector<std::string> taken;
        auto take = [&taken](std::string& item) { taken.push_back(std::move(item)); };
        // try_take hands the front item to the callback in place and frees its slot, which is what
        // lets the parked send of "e" finish before the drain loop runs.
        EXPECT_TRUE(rx.try_take(take));
        co_await waiting.join();
        EXPECT_TRUE(late_sent) << "taking an item wakes a sender waiting for room";
        while (rx.try_take(take)) {
        }
        EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c", "e"}));
        EXPECT_FALSE(rx.try_take(take)) << "an empty channel has nothing to take";

        rx.release();
        // With the receiver released the channel reports closed, and the builder is again skipped.
        EXPECT_EQ(tx.try_send_in_place(build("f")), rt::TrySend::closed);
        EXPECT_EQ(built, 2) << "nothing is built for a closed channel";
    }());
}

// A watch starts with false; other is a second receiver made from the sender, with its own record
// of which value it has seen.
TEST(Watch, ChangedSeesEveryNewValueAndReportsAClosedCell) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_watch(false);
        auto other = tx.subscribe();
        EXPECT_FALSE(rx.has_changed());
        tx.send(false);
        EXPECT_TRUE(rx.has_changed()) << "a send is a change even when the value is the same";
        EXPECT_TRUE(co_await rx.changed());
        // changed marked the resend as seen; borrow reads the current value, still false.
        EXPECT_FALSE(rx.borrow());
        tx.send(true);
        EXPECT_TRUE(co_await other.changed());
        EXPECT_TRUE(other.borrow());
        // other consuming the change to true does not mark it seen for rx, which still reports it.
        EXPECT_TRUE(co_await rx.changed());
        tx.release();
        EXPECT_FALSE(co_await rx.changed()) << "no sender left: no change can come";
        EXPECT_TRUE(rx.borrow()) << "the last value stays readable";
    }());
}

// Each case sets a start value, a run of sends and whether the sender leaves. E.g. "raised before
// the receiver first looks": the start value true counts as seen, so changed_or_closed is false,
// yet stop_requested is true. "lowered, then sender gone": the value is false but no sender is
// left, so stop is requested.
TEST(Watch, StopIsRequestedByARaisedSignalOrByTheLastSenderLeaving) {
    struct Case {
        const char* name;
        bool initial;
        std::vector<bool> sent;
        bool drop_sender;
        bool expected;
        bool any_news;  // what changed_or_closed() says before the value is read
    };
    const std::vector<Case> cases = {
        {"nothing happened", false, {}, false, false, false},
        {"lowered again", false, {false}, false, false, true},
        {"raised", false, {true}, false, true, true},
        {"raised before the receiver first looks", true, {}, false, true, false},
        {"raised, then lowered", false, {true, false}, false, false, true},
        {"sender gone without raising it", false, {}, true, true, true},
        {"lowered, then sender gone", false, {false}, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = rt::make_watch(c.initial);
        for (bool value : c.sent) tx.send(value);
        if (c.drop_sender) tx.release();
        EXPECT_EQ(rx.changed_or_closed(), c.any_news);
        EXPECT_EQ(rx.changed_or_closed(), c.any_news) << "asking marks nothing seen";
        EXPECT_EQ(rx.stop_requested(), c.expected);
        // After stop_requested reads the value, only a released sender still counts as news.
        EXPECT_EQ(rx.changed_or_closed(), c.drop_sender) << "once the value is read, only a closed cell is news";
        EXPECT_FALSE(rx.has_changed()) << "the value counts as seen";
        EXPECT_EQ(rx.stop_requested(), c.expected) << "asking again gives the same answer";
    }
}

TEST(Watch, WaitForStopOutlastsALoweredSignalAndEndsOnARaisedOneOrTheLastSender) {
    for (const bool drop_sender : {false, true}) {
        SCOPED_TRACE(drop_sender ? "last sender leaves" : "signal raised");
        asio::io_context ctx;
        auto [tx, receiver] = rt::make_watch(false);
        auto rx = std::move(receiver);
        bool stopped = false;
        // The coroutine is detached onto ctx and captures rx and stopped by reference; both live
        // until the loop iteration ends, after the last poll.
        asio::co_spawn(
            ctx,
            [&rx, &stopped]() -> asio::awaitable<void> {
                co_await rx.wait_for_stop();
                stopped = true;
            },
            asio::detached);
        // poll runs only handlers that are ready and then returns, so each call moves the waiter
        // forward without blocking the test.
        ctx.poll();
        tx.send(false);
        ctx.poll();
        EXPECT_FALSE(stopped) << "a lowered signal is no reason to stop";
        if (drop_sender)
            tx.release();
        else
            tx.send(true);
        ctx.poll();
        EXPECT_TRUE(stopped);
    }
}

// Six tasks, one parked on each kind of wait; after all are aborted and joined, reached_end must
// not rise past the one task that ended normally.
TEST(Task, AbortEndsTheTaskAtWhateverItWaitsOnAndJoinReturns) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::make_channel<int>(1);
        auto [wtx, wrx] = rt::make_watch(false);
        rt::AsyncMutex mutex;
        // The body holds the mutex from the start, so the task that calls lock has to park.
        auto held = mutex.try_lock();
        CO_ASSERT_TRUE(held.owns_lock());

        int reached_end = 0;
        std::vector<rt::Task> tasks;
        // one task per kind of wait: channel receive, full-channel send, watch, mutex, sleep, join
        tasks.push_back(rt::Task::spawn(ex, [](rt::Receiver<int> rx, int& end) -> asio::awaitable<void> {
            co_await rx.receive();
            ++end;
        }(std::move(rx), reached_end)));
        // The receive task is already spawned, so this item is what it consumes; it ends normally
        // and is the only increment of reached_end.
        EXPECT_TRUE(co_await tx.send(1));
        auto [ftx, frx] = rt::make_channel<int>(1);
        // Filling the one-slot channel makes the next task's send park for room.
        EXPECT_TRUE(co_await ftx.send(0));
        tasks.push_back(rt::Task::spawn(ex, [](rt::Sender<int> tx, int& end) -> asio::awaitable<void> {
            co_await tx.send(1);
            ++end;
        }(ftx, reached_end)));
        tasks.push_back(rt::Task::spawn(ex, [](rt::WatchReceiver<bool> w, int& end) -> asio::awaitable<void> {
            co_await w.changed();
            ++end;
        }(wrx, reached_end)));
        tasks.push_back(rt::Task::spawn(ex, [](rt::AsyncMutex& m, int& end) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            ++end;
        }(mutex, reached_end)));
        tasks.push_back(rt::Task::spawn(ex, [](int& end) -> asio::awaitable<void> {
            co_await rt::sleep_for(1h);
            ++end;
        }(reached_end)));
        // sleeper is kept out of tasks: aborting the task that joins it must not end sleeper
        // itself, as the check after the joins shows.
        auto sleeper = rt::Task::spawn(ex, [](int& end) -> asio::awaitable<void> {
            co_await rt::sleep_for(1h);
            ++end;
        }(reached_end));
        tasks.push_back(rt::Task::spawn(ex, [](rt::Task t, int& end) -> asio::awaitable<void> {
            co_await t.join();
            ++end;
        }(sleeper, reached_end)));

        co_await settle();
        // the receive task consumed the item and ended; the rest are parked
        EXPECT_EQ(reached_end, 1);
        EXPECT_TRUE(tasks[0].finished());
        for (std::size_t i = 1; i < tasks.size(); ++i) EXPECT_FALSE(tasks[i].finished()) << i;

        for (auto& t : tasks) t.abort();
        for (auto& t : tasks) co_await t.join();
        EXPECT_EQ(reached_end, 1) << "no aborted task may run past its wait";
        EXPECT_FALSE(sleeper.finished());
        sleeper.abort();
        co_await sleeper.join();

        // the aborted lock waiter did not take the mutex with it
        held.unlock();
        auto again = mutex.try_lock();
        EXPECT_TRUE(again.owns_lock());
    }());
}

TEST(Task, AbortRightAfterSpawnEndsTheTaskAtItsFirstWait) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        bool passed_wait = false;
        // Aborted before it first runs, the task still stops at its first wait, even a zero-length
        // sleep, so passed stays false.
        auto task = rt::Task::spawn(ex, [](bool& passed) -> asio::awaitable<void> {
            co_await rt::sleep_for(0ms);
            passed = true;
        }(passed_wait));
        task.abort();
        co_await task.join();
        EXPECT_FALSE(passed_wait);
        EXPECT_TRUE(task.finished());
        task.abort();  // harmless once finished
    }());
}

// Each of four tasks holds the guard across a 2 ms sleep, which gives the others a chance to run
// while it is held; max_inside of 1 shows they never overlapped, and done of 4 shows each got its
// turn.
TEST(AsyncMutex, WaitersTakeTheLockOneAtATime) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::AsyncMutex mutex;
        int inside = 0, max_inside = 0, done = 0;
        std::vector<rt::Task> tasks;
        for (int i = 0; i < 4; ++i) {
            tasks.push_back(
                rt::Task::spawn(ex, [](rt::AsyncMutex& m, int& in, int& mx, int& d) -> asio::awaitable<void> {
                    auto g = co_await m.lock();
                    mx = std::max(mx, ++in);
                    co_await rt::sleep_for(2ms);  // held across a wait
                    --in;
                    ++d;
                }(mutex, inside, max_inside, done)));
        }
        for (auto& t : tasks) co_await t.join();
        EXPECT_EQ(done, 4);
        EXPECT_EQ(max_inside, 1);
    }());
}

// The interval's first deadline is t0 itself, so it is ready at once; consuming it moves the
// deadline one period on to t0 + 100 ms.
TEST(Interval, FirstTickIsImmediateAndMissedTicksAreSkipped) {
    const auto t0 = rt::Clock::now();
    rt::Interval interval(100ms, t0);
    EXPECT_TRUE(interval.ready(t0));
    interval.consume(t0);
    EXPECT_EQ(interval.deadline(), t0 + 100ms);
    EXPECT_FALSE(interval.ready(t0 + 99ms));
    // fell behind by 3.5 periods: one tick is due, the next lands on the grid after "now"
    const auto late = t0 + 350ms;
    EXPECT_TRUE(interval.ready(late));
    interval.consume(late);
    // Grid points 200 and 300 ms had passed at 350 ms; consume skips past them to the first one
    // after "now", 400 ms, and does not queue a tick for each.
    EXPECT_EQ(interval.deadline(), t0 + 400ms);
}

// A loop in the shape of the pumps: shutdown first, then data, then the timer. Woken by all
// three at once, it must take them in that order and lose no item.
TEST(Select, SimultaneousWakeUpsAreExaminedInPriorityOrderWithoutLoss) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::make_channel<int>(100);
        auto [stx, srx] = rt::make_watch(false);
        std::vector<std::string> events;
        std::vector<int> items;
        auto start = rt::Clock::now();

        auto loop = rt::Task::spawn(
            ex,
            [](rt::Receiver<int> rx, rt::WatchReceiver<bool> shutdown, rt::Clock::time_point start,
               std::vector<std::string>& events, std::vector<int>& items) -> asio::awaitable<void> {
                // The first tick is due 50 ms after start, so the 60 ms sleep below leaves it
                // overdue.
                rt::Interval timer(50ms, start + 50ms);
                for (;;) {
                    // The branch order is the priority: a shutdown change is checked before any
                    // item, items before the closed check, and the timer last, so one pass handles
                    // at most one source.
                    if (shutdown.has_changed()) {
                        // borrow_and_update marks the change seen, so a false value is logged once
                        // as spurious and the loop goes on.
                        events.push_back(shutdown.borrow_and_update() ? "shutdown" : "spurious");
                        if (shutdown.borrow()) co_return;
                    } else if (auto item = rx.try_receive()) {
                        events.push_back("item");
                        items.push_back(*item);
                    } else if (rx.closed()) {
                        events.push_back("closed");
                        co_return;
                    } else if (timer.ready()) {
                        timer.consume();
                        events.push_back("tick");
                    } else {
                        // Parks until the deadline passes or either source signals readiness; then
                        // the loop checks the sources again in order.
                        co_await rt::wait_any_until(timer.deadline(), shutdown.readiness(), rx.readiness());
                    }
                }
            }(std::move(rx), srx, start, events, items));

        co_await settle();
        // make all three sources ready while the loop is parked: hold the only thread past
        // the tick's deadline, then feed it data and a shutdown change before yielding
        std::this_thread::sleep_until(start + 60ms);
        for (int i = 0; i < 5; ++i) {
            bool sent = co_await tx.send(i);
            CO_ASSERT_TRUE(sent);
        }
        stx.send(false);
        co_await settle();
        // a false shutdown change first, then all five items, then the tick
        CO_ASSERT_EQ(events.size(), 7u);
        EXPECT_EQ(events[0], "spurious");
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(events[i], "item");
        EXPECT_EQ(events[6], "tick");
        EXPECT_EQ(items, (std::vector<int>{0, 1, 2, 3, 4}));

        // shutdown wins over queued data; the data stays queued, not half-taken
        for (int i = 5; i < 8; ++i) {
            bool sent = co_await tx.send(i);
            CO_ASSERT_TRUE(sent);
        }
        // Shutdown is checked before items, so the loop returns with 5, 6 and 7 still queued and
        // items still holds five.
        stx.send(true);
        co_await loop.join();
        EXPECT_EQ(events.back(), "shutdown");
        EXPECT_EQ(items.size(), 5u);
    }());
}

TEST(RunBlocking, ReturnsTheResultOrGivesUpAtTheLimit) {
    asio::io_context ctx;
    run_until_complete(ctx, []() -> asio::awaitable<void> {
        // run_blocking returns an optional: the call's value when it finishes within the limit.
        auto quick = co_await rt::run_blocking([] { return 42; }, 5s);
        EXPECT_EQ(quick, 42);
        const auto t0 = rt::Clock::now();
        // The call sleeps 2 s against a 100 ms limit, so the result is empty; the elapsed time
        // staying under 1.5 s shows the caller was not held for the whole call.
        auto hung = co_await rt::run_blocking(
            [] {
                std::this_thread::sleep_for(2s);
                return 1;
            },
            100ms);
        EXPECT_EQ(hung, std::nullopt);
        EXPECT_LT(rt::Clock::now() - t0, 1500ms);
    }());
}

}  // namespace
