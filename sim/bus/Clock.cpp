#include "bus/Clock.h"

#include <algorithm>

namespace vboard {

VirtualClock::EventId VirtualClock::schedule(Cycles at, std::function<void()> fn)
{
    at = std::max(at, now_);
    const EventId id = next_id_++;
    pending_.emplace(id, std::move(fn));
    heap_.push_back(Due{at, id});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
    refresh_next();
    return id;
}

void VirtualClock::cancel(EventId id)
{
    if (pending_.erase(id) == 0)
        return;
    // Entries of cancelled events are dropped as they surface; should they
    // pile up (a deadline set and cancelled again and again), the heap is
    // rebuilt from the live ones.
    if (heap_.size() > 2 * pending_.size() + 64) {
        std::erase_if(heap_, [this](const Due& d) { return !pending_.contains(d.id); });
        std::make_heap(heap_.begin(), heap_.end(), std::greater<>{});
    }
    refresh_next();
}

void VirtualClock::run_due(Cycles t)
{
    while (next_at_ <= t) {
        const Due due = heap_.front();
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
        heap_.pop_back();
        const auto it = pending_.find(due.id);
        std::function<void()> fn = std::move(it->second);
        pending_.erase(it);
        refresh_next();
        now_ = due.at;
        fn();
    }
}

void VirtualClock::refresh_next()
{
    while (!heap_.empty() && !pending_.contains(heap_.front().id)) {
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
        heap_.pop_back();
    }
    next_at_ = heap_.empty() ? kNever : heap_.front().at;
}

}  // namespace vboard
