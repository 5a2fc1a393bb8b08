#pragma once
// The board's one clock. Virtual time is counted in cycles of the 16 MHz
// internal oscillator; the core counts each instruction's core clock cycles
// by its cycle model (core/Core.h), and a core clock cycle is one
// oscillator cycle unless the clock control block divides the core clock.
// Every model schedules its events on it, so the wires and the code share
// one time line.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vboard {

using Cycles = uint64_t;

inline constexpr uint64_t kCoreClockHz = 16'000'000;
inline constexpr Cycles kCyclesPerMs = kCoreClockHz / 1000;  // a millisecond of virtual time
inline constexpr Cycles kNever = ~Cycles{0};

// A peripheral's clock as the clock control block hands it out: cycles of
// the 16 MHz oscillator per cycle of that clock, or nothing while it is gated.
using ClockInput = std::function<std::optional<uint32_t>()>;

class VirtualClock {
public:
    using EventId = uint64_t;

    Cycles now() const { return now_; }

    // Runs fn once virtual time reaches `at` (never earlier than now). Events
    // due at the same time run in the order they were scheduled.
    EventId schedule(Cycles at, std::function<void()> fn);
    void cancel(EventId id);

    // kNever when none is pending.
    const Cycles& next_event() const { return next_at_; }

    // Moves time forward to t. Each due event runs with now() at its own time,
    // and may schedule further events, which run too if they fall before t.
    void advance_to(Cycles t)
    {
        if (t >= next_at_)
            run_due(t);
        now_ = t;
    }

private:
    struct Due {
        Cycles at;
        EventId id;
        // The heap keeps the earliest on top, the first scheduled among equals.
        bool operator>(const Due& o) const { return at != o.at ? at > o.at : id > o.id; }
    };

    void run_due(Cycles t);
    void refresh_next();

    // Scheduling must not cost a pass over every pending event, however
    // many a test queues: a binary heap of times, beside the actions of the
    // events still pending. A cancelled event
    // leaves its heap entry behind, dropped when it reaches the top.
    std::vector<Due> heap_;
    std::unordered_map<EventId, std::function<void()>> pending_;
    Cycles now_ = 0;
    Cycles next_at_ = kNever;
    EventId next_id_ = 1;
};

}  // namespace vboard
