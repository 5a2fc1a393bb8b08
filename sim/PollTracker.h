#pragma once
// Where a wait without time-out spins: the register the core reads again and
// again without writing anything in between. Accesses made at another
// exception level (an interrupt handler's) do not break a poll: thread mode
// and handler mode each have their own.

#include <cstdint>
#include <optional>

#include "bus/Clock.h"
#include "core/Core.h"
#include "scs/Nvic.h"

namespace vboard {

class PollTracker {
public:
    struct Poll {
        uint32_t address;
        uint32_t pc;
        Cycles first;  // the first read of the run
        Cycles last;   // the latest read
        uint64_t reads;
    };

    explicit PollTracker(const Nvic& nvic) : nvic_(nvic) {}

    // Each peripheral read of the core that a register answered, at `now`:
    // the same register read again by the same instruction counts one more
    // read of the poll, any other starts one. The core counts the reads it
    // makes itself in the same runs (core::DirectReads).
    void note_read(uint32_t address, uint32_t pc, Cycles now)
    {
        runs_[nvic_.any_active()].count(Run::site_of(address, pc), now);
    }
    // A write that a register answered ends the poll at its level.
    void note_write() { runs_[nvic_.any_active()] = kNone; }
    // The runs by level, [1] while level() is nonzero, for the core to count in.
    core::DirectReads::Run* runs() { return runs_; }
    const uint64_t& level() const { return nvic_.active_bits(); }

    // The poll the core is in at `now`, at its current exception level, if
    // the latest reads look like one: at least two of them, and the latest
    // no longer ago than a few of its periods.
    std::optional<Poll> current(Cycles now) const;

    void reset();

private:
    using Run = core::DirectReads::Run;
    // None: no instruction is at an odd address.
    static constexpr Run kNone{uint64_t{1} << 32, 0, 0, 0};
    const Nvic& nvic_;
    Run runs_[2] = {kNone, kNone};  // thread mode, handler mode
};

}  // namespace vboard
