#include "scs/SysTick.h"

namespace vboard {

namespace {

constexpr Register kRegisters[] = {
    {0x0, 4, "CSR", false,
     "ENABLE and TICKINT stored; CLKSOURCE reads 1 whatever is written; COUNTFLAG set by a wrap, "
     "cleared by any read"},
    {0x4, 4, "RVR", false, "RELOAD, 24 bits, loaded at the next wrap: a period is RELOAD + 1 core cycles"},
    {0x8, 4, "CVR", false, "the count, one down per core clock cycle while enabled; any write clears it and COUNTFLAG"},
    {0xC, 4, "CALIB", false, "reads 0xC0000000: no reference clock, no calibration value; writes ignored"},
};

// No reference clock (NOREF), and no calibration value (SKEW).
constexpr uint32_t kCalib = 0xC0000000u;

}  // namespace

SysTick::SysTick(VirtualClock& clock, std::function<uint64_t()> core_cycles,
                 std::function<uint32_t()> divisor)
    : Peripheral("SYSTICK", kBase), clock_(clock), core_cycles_(std::move(core_cycles)),
      divisor_(std::move(divisor))
{
}

SysTick::~SysTick()
{
    if (event_)
        clock_.cancel(*event_);
}

std::span<const Register> SysTick::registers() const
{
    return kRegisters;
}

void SysTick::reset()
{
    if (event_)
        clock_.cancel(*event_);
    event_.reset();
    csr_ = reload_ = start_value_ = 0;
    flag_ = false;
    start_cycle_ = flag_checked_ = cycles_now();
}

uint32_t SysTick::value_at(uint64_t cycle) const
{
    if (!(csr_ & kEnable) || cycle <= start_cycle_)
        return start_value_;
    const uint64_t k = cycle - start_cycle_;
    if (k <= start_value_)
        return static_cast<uint32_t>(start_value_ - k);
    if (reload_ == 0)
        return 0;
    const uint64_t period = uint64_t{reload_} + 1;
    return reload_ - static_cast<uint32_t>((k - start_value_ - 1) % period);
}

std::optional<uint64_t> SysTick::wrap_after(uint64_t after) const
{
    if (!(csr_ & kEnable))
        return std::nullopt;
    const uint64_t period = uint64_t{reload_} + 1;
    // The first wrap, counted from the start: the start value run down, or
    // a whole period for a counter that starts at 0.
    uint64_t first = start_value_;
    if (first == 0) {
        if (reload_ == 0)
            return std::nullopt;
        first = period;
    }
    const uint64_t k = after > start_cycle_ ? after - start_cycle_ : 0;
    if (after < start_cycle_ || k < first)
        return start_cycle_ + first;
    if (reload_ == 0)
        return std::nullopt;
    return start_cycle_ + first + ((k - first) / period + 1) * period;
}

bool SysTick::could_interrupt() const
{
    return (csr_ & kEnable) && (csr_ & kTickInt) && wrap_after(cycles_now()).has_value();
}

void SysTick::restart()
{
    const uint64_t now = cycles_now();
    if (const auto w = wrap_after(flag_checked_); w && *w <= now)
        flag_ = true;
    flag_checked_ = now;
    start_value_ = value_at(now);
    start_cycle_ = now;
}

void SysTick::schedule()
{
    if (event_)
        clock_.cancel(*event_);
    event_.reset();
    if (!(csr_ & kTickInt))
        return;
    const uint64_t now = cycles_now();
    const auto w = wrap_after(now);
    if (!w)
        return;
    const uint64_t wrap = *w;
    event_ = clock_.schedule(clock_.now() + (wrap - now) * divisor_(), [this, wrap] { tick(wrap); });
}

void SysTick::tick(uint64_t wrap_cycle)
{
    // Runs at the wrap's own time; the core may already stand further on,
    // so the next wrap is counted from this one, not from the core's count.
    event_.reset();
    if (on_tick_)
        on_tick_();
    const auto next = wrap_after(wrap_cycle);
    if (!next)
        return;
    const uint64_t wrap = *next;
    event_ = clock_.schedule(clock_.now() + (wrap - wrap_cycle) * divisor_(), [this, wrap] { tick(wrap); });
}

void SysTick::clock_changed()
{
    schedule();
}

uint32_t SysTick::read(const Register& reg)
{
    switch (reg.offset) {
    case 0x0: {
        const uint64_t now = cycles_now();
        bool flag = flag_;
        if (const auto w = wrap_after(flag_checked_); w && *w <= now)
            flag = true;
        // Reading CSR clears COUNTFLAG.
        flag_ = false;
        flag_checked_ = now;
        return csr_ | kClkSource | (flag ? kCountFlag : 0);
    }
    case 0x4: return reload_;
    case 0x8: return value_at(cycles_now());
    case 0xC: return kCalib;
    }
    return 0;
}

void SysTick::write(const Register& reg, uint32_t value)
{
    switch (reg.offset) {
    case 0x0:
        restart();
        csr_ = value & (kEnable | kTickInt);
        break;
    case 0x4:
        // The new reload takes effect at the next reload of the counter.
        restart();
        reload_ = value & kMask;
        break;
    case 0x8:
        // Any value clears the counter, and COUNTFLAG with it.
        start_value_ = 0;
        start_cycle_ = flag_checked_ = cycles_now();
        flag_ = false;
        break;
    default:
        return;  // CALIB is read-only
    }
    schedule();
}

}  // namespace vboard
