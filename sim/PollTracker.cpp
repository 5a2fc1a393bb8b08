#include "PollTracker.h"

namespace vboard {

std::optional<PollTracker::Poll> PollTracker::current(Cycles now) const
{
    const std::optional<Poll>& poll = polls_[nvic_.any_active()];
    if (!poll || poll->reads < 2)
        return std::nullopt;
    // A poll loop reads at a steady period; an interrupt handler may stretch
    // one pass, hence the slack.
    constexpr Cycles kSlack = 1024;
    const Cycles period = (poll->last - poll->first) / (poll->reads - 1);
    if (now - poll->last > 8 * period + kSlack)
        return std::nullopt;
    return poll;
}

void PollTracker::reset()
{
    for (auto& poll : polls_)
        poll.reset();
}

}  // namespace vboard
