#include "PollTracker.h"

namespace vboard {

std::optional<PollTracker::Poll> PollTracker::current(Cycles now) const
{
    const Run& run = runs_[nvic_.any_active()];
    if (run.reads < 2)
        return std::nullopt;
    // A poll loop reads at a steady period; an interrupt handler may stretch
    // one pass, hence the slack.
    constexpr Cycles kSlack = 1024;
    const Cycles period = (run.last - run.first) / (run.reads - 1);
    if (now - run.last > 8 * period + kSlack)
        return std::nullopt;
    return Poll{static_cast<uint32_t>(run.site), static_cast<uint32_t>(run.site >> 32), run.first, run.last,
                run.reads};
}

void PollTracker::reset()
{
    for (Run& run : runs_)
        run = kNone;
}

}  // namespace vboard
