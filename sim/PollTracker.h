#pragma once
// Where a wait without time-out spins: the register the core reads again and
// again without writing anything in between. Accesses made at another
// exception level (an interrupt handler's) do not break a poll: thread mode
// and handler mode each have their own.

#include <cstdint>
#include <optional>

#include "bus/Clock.h"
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

    // Each peripheral access of the core that a register answered, at `now`.
    void note(uint32_t address, uint32_t pc, bool write, Cycles now)
    {
        std::optional<Poll>& poll = polls_[nvic_.any_active()];
        if (write) {
            poll.reset();
        } else if (poll && poll->address == address && poll->pc == pc) {
            poll->last = now;
            ++poll->reads;
        } else {
            poll = Poll{address, pc, now, now, 1};
        }
    }

    // The poll the core is in at `now`, at its current exception level, if
    // the latest reads look like one: at least two of them, and the latest
    // no longer ago than a few of its periods.
    std::optional<Poll> current(Cycles now) const;

    void reset();

private:
    const Nvic& nvic_;
    std::optional<Poll> polls_[2];  // thread mode, handler mode
};

}  // namespace vboard
