#include "Clock.h"

#include <algorithm>

namespace vboard {

VirtualClock::EventId VirtualClock::schedule(Cycles at, std::function<void()> fn)
{
    at = std::max(at, now_);
    const EventId id = next_id_++;
    // Keep the vector sorted latest first; among equal times the earlier id
    // stays nearer the back, so it runs first.
    auto pos = std::find_if(events_.begin(), events_.end(), [&](const Event& e) {
        return e.at < at || (e.at == at && e.id < id);
    });
    events_.insert(pos, Event{at, id, std::move(fn)});
    refresh_next();
    return id;
}

void VirtualClock::cancel(EventId id)
{
    std::erase_if(events_, [id](const Event& e) { return e.id == id; });
    refresh_next();
}

void VirtualClock::run_due(Cycles t)
{
    while (!events_.empty() && events_.back().at <= t) {
        Event e = std::move(events_.back());
        events_.pop_back();
        refresh_next();
        now_ = e.at;
        e.fn();
    }
}

void VirtualClock::refresh_next()
{
    next_at_ = events_.empty() ? kNever : events_.back().at;
}

}  // namespace vboard
