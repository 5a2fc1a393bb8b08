/*
 * Checks the event queue of VirtualClock on its own, with no board around it. The tests schedule
 * callbacks at absolute times, move time with advance_to, and compare what ran, and the time each
 * callback saw, with what was asked for. They also ask next_event what is still pending, which
 * must pass over cancelled events and give kNever when nothing is left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "bus/Clock.h"

namespace vboard {
namespace {

// The time is the clock's reading inside the callback, not the time the event was scheduled for.
struct Fired {
    int tag;
    Cycles at;
};

TEST(VirtualClock, RunsEachEventAtItsOwnTimeInOrder)
{
    VirtualClock clock;
    std::vector<Fired> fired;
    // The tag is captured by value because the parameter is gone by the time the event runs.
    auto note = [&](int tag) { return [&, tag] { fired.push_back({tag, clock.now()}); }; };
    clock.schedule(30, note(3));
    clock.schedule(10, note(1));
    clock.schedule(20, note(2));
    clock.schedule(10, note(4));  // same time as 1, scheduled later: runs after it

    // 25 falls between two events: the one at 30 stays pending, and the clock ends at 25, not at
    // the last event's 20.
    clock.advance_to(25);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0].tag, 1);
    EXPECT_EQ(fired[0].at, 10u);
    EXPECT_EQ(fired[1].tag, 4);
    EXPECT_EQ(fired[1].at, 10u);
    EXPECT_EQ(fired[2].tag, 2);
    EXPECT_EQ(fired[2].at, 20u);
    EXPECT_EQ(clock.now(), 25u);
    EXPECT_EQ(clock.next_event(), 30u);
}

TEST(VirtualClock, EventsScheduledByEventsRunWhenDue)
{
    VirtualClock clock;
    std::vector<Cycles> times;
    // A named std::function lets the callback schedule itself again.
    std::function<void()> tick = [&] {
        times.push_back(clock.now());
        // Without this limit the event would repeat up to time 100.
        if (times.size() < 4)
            clock.schedule(clock.now() + 5, tick);
    };
    clock.schedule(5, tick);
    clock.advance_to(100);
    EXPECT_EQ(times, (std::vector<Cycles>{5, 10, 15, 20}));
}

TEST(VirtualClock, CancelledEventNeverRuns)
{
    VirtualClock clock;
    bool ran = false;
    const auto id = clock.schedule(10, [&] { ran = true; });
    clock.cancel(id);
    clock.advance_to(50);
    EXPECT_FALSE(ran);
    EXPECT_EQ(clock.next_event(), kNever);
}

TEST(VirtualClock, EventInThePastRunsAtNow)
{
    VirtualClock clock;
    clock.advance_to(40);
    Cycles at = 0;
    clock.schedule(5, [&] { at = clock.now(); });
    // Advancing to the present moves no time, yet it runs what is due.
    clock.advance_to(40);
    EXPECT_EQ(at, 40u);
}

TEST(VirtualClock, ManyInterleavedEventsRunByTimeThenScheduleOrderAndCancelledNever)
{
    // Enough events, in a scrambled order of times, with every third one
    // cancelled, that the heap's ordering and its clean-up both come into
    // play: the ones left run by time, ties in the order they were scheduled.
    VirtualClock clock;
    struct Want {
        Cycles at;
        int tag;
    };
    std::vector<Want> want;
    std::vector<Fired> fired;
    std::vector<VirtualClock::EventId> cancelled;
    for (int tag = 0; tag < 3000; ++tag) {
        // Times run from 10 to 509, each shared by six tags, of which two are cancelled.
        const Cycles at = 10 + static_cast<Cycles>((tag * 7919) % 500);  // many ties
        const auto id = clock.schedule(at, [&, tag] { fired.push_back({tag, clock.now()}); });
        if (tag % 3 == 0)
            cancelled.push_back(id);
        else
            want.push_back({at, tag});
    }
    for (const auto id : cancelled)
        clock.cancel(id);
    // The list is in scheduling order, so a stable sort by time alone keeps ties in that order.
    std::stable_sort(want.begin(), want.end(), [](const Want& a, const Want& b) { return a.at < b.at; });
    EXPECT_EQ(clock.next_event(), want.front().at);

    clock.advance_to(1000);
    // Stops the test on a mismatch, before the loop indexes both lists.
    ASSERT_EQ(fired.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(fired[i].tag, want[i].tag) << "event " << i;
        EXPECT_EQ(fired[i].at, want[i].at) << "event " << i;
    }
    EXPECT_EQ(clock.next_event(), kNever);
}

TEST(VirtualClock, CancellingTheNextEventMovesNextEventOn)
{
    VirtualClock clock;
    const auto first = clock.schedule(10, [] {});
    clock.schedule(20, [] {});
    clock.cancel(first);
    EXPECT_EQ(clock.next_event(), 20u);
    clock.cancel(first);  // twice, or after it ran: nothing happens
    EXPECT_EQ(clock.next_event(), 20u);
}

}  // namespace
}  // namespace vboard
