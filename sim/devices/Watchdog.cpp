/*
 * Runs the watchdog without ticking: the count is kept as a value at a known slow-clock edge, and
 * reads work out the present value from the edges passed since. One clock event stands for the
 * next time-out and is replaced whenever counting restarts. Register writes, reset and the
 * time-out itself all end in the same rescheduling step, which reads the control register, so that
 * register must be up to date first. A time-out either raises the interrupt or calls the reset
 * request.
 */
#include "devices/Watchdog.h"

namespace vboard {

namespace {

constexpr uint32_t T3LD = 0x00, T3VAL = 0x04, T3CON = 0x08, T3CLRI = 0x0C, T3STA = 0x18;

constexpr Register kRegisters[] = {
    {T3LD, 2, "T3LD", false,
     "the count loaded at each periodic time-out and by T3CLRI; a write changes nothing before then"},
    {T3VAL, 2, "T3VAL", false,
     "the count now, one down per prescaled tick of the 32768 Hz clock; writes ignored"},
    {T3CON, 2, "T3CON", false,
     "bit 5 ENABLE, bit 6 periodic, bits 3:2 prescaler 1, 16, 256 or 4096, bit 1 interrupt rather than "
     "reset on time-out; PD stored; reset: counting, a chip reset after 32 s"},
    {T3CLRI, 2, "T3CLRI", false,
     "0xCCCC restarts the count from T3LD and clears the interrupt; any other value does nothing; reads 0"},
    {T3STA, 2, "T3STA", false,
     "bit 0 interrupt pending; bits 1, 2, 3 a write of T3CLRI, T3LD, T3CON still crossing to the slow "
     "clock (two of its edges); bit 5 reads 1; LOCK never set; writes ignored"},
};

constexpr uint16_t kLdReset = 0x1000;
// With T3LD at 0x1000 this gives 4096 x 256 = 1048576 edges, which is 32 s at 32768 Hz.
constexpr uint16_t kConReset = 0x00E9;  // enabled, periodic, prescaler 256, reset on time-out

// T3CON
constexpr uint16_t kPeriodic = 1u << 6;
constexpr uint16_t kEnable = 1u << 5;
constexpr unsigned kPreShift = 2;
constexpr uint16_t kPreMask = 0x3u << kPreShift;
constexpr uint16_t kIrqEnable = 1u << 1;

// T3CLRI
constexpr uint16_t kClearKey = 0xCCCC;

// T3STA
constexpr uint16_t kStaAlwaysSet = 1u << 5;
constexpr uint16_t kStaCon = 1u << 3;
constexpr uint16_t kStaLd = 1u << 2;
constexpr uint16_t kStaClri = 1u << 1;
constexpr uint16_t kStaIrq = 1u << 0;

// 16 MHz / 32768 Hz = 15625/32 oscillator cycles per slow-clock edge.
constexpr uint64_t kEdgeNum = 15625;
constexpr uint64_t kEdgeDen = 32;

// The edges of the slow clock up to and including cycle t (edge 0 at 0).
uint64_t edges_by(Cycles t)
{
    return t * kEdgeDen / kEdgeNum;
}

// The cycle at which edge n falls.
Cycles edge_time(uint64_t n)
{
    // Rounds up, where edges_by rounds down, so edges_by(edge_time(n)) gives n again. Edge 1 is
    // due at 488.28 and falls at cycle 489: edges_by(488) is 0, edges_by(489) is 1.
    return (n * kEdgeNum + kEdgeDen - 1) / kEdgeDen;
}

}  // namespace

Watchdog::Watchdog(VirtualClock& clock) : Peripheral("WDT", kBase), clock_(clock)
{
    reset();
}

std::span<const Register> Watchdog::registers() const
{
    return kRegisters;
}

void Watchdog::reset()
{
    ld_ = kLdReset;
    con_ = kConReset;
    con_busy_until_ = ld_busy_until_ = clri_busy_until_ = 0;
    set_irq(false);
    // Comes after con_ is set, since the enable bit and prescaler decide whether and when the
    // time-out is scheduled.
    restart(kLdReset);
}

bool Watchdog::resets_on_timeout() const
{
    return !(con_ & kIrqEnable);
}

bool Watchdog::enabled() const
{
    return con_ & kEnable;
}

uint32_t Watchdog::prescaler() const
{
    // Each step of the field multiplies by 16: a field of 2 gives 1 << 8 = 256.
    return 1u << (4 * ((con_ & kPreMask) >> kPreShift));
}

uint16_t Watchdog::count_now() const
{
    // While stopped, count_ itself is the frozen value and edges passing do not touch it.
    if (!enabled())
        return count_;
    const uint64_t ticks = (edges_by(clock_.now()) - base_edge_) / prescaler();
    // The cast wraps modulo 65536, so a count_ of 0 reads 0xFFFF after one tick.
    return static_cast<uint16_t>(count_ - ticks);
}

void Watchdog::restart(uint16_t count)
{
    count_ = count;
    base_edge_ = edges_by(clock_.now());
    schedule_timeout();
}

void Watchdog::schedule_timeout()
{
    // At most one time-out is outstanding; a stale one left in place would fire for a count
    // already replaced.
    if (timeout_event_)
        clock_.cancel(*timeout_event_);
    timeout_event_.reset();
    if (!enabled())
        return;
    const uint64_t ticks = count_ == 0 ? 0x10000 : count_;
    timeout_edge_ = base_edge_ + ticks * prescaler();
    timeout_event_ = clock_.schedule(edge_time(timeout_edge_), [this] { timeout(); });
}

void Watchdog::timeout()
{
    // This event has just fired, so its id is dropped before schedule_timeout could try to cancel
    // it.
    timeout_event_.reset();
    // The count reaches 0 on the edge itself; periodic mode reloads on it.
    count_ = (con_ & kPeriodic) ? ld_ : 0;
    // Counts on from the exact edge of the time-out, so successive periods join without a gap.
    base_edge_ = timeout_edge_;
    schedule_timeout();
    // The callbacks come last, with the next period already set up, so a reset() called from one
    // is not overwritten here.
    if (con_ & kIrqEnable)
        set_irq(true);
    else if (reset_request_)
        reset_request_();
}

void Watchdog::set_irq(bool level)
{
    // The line hears changes only; a second time-out with the interrupt still pending makes no
    // call.
    if (level == irq_pending_)
        return;
    irq_pending_ = level;
    if (irq_line_)
        irq_line_(level);
}

Cycles Watchdog::busy_window() const
{
    // A write at cycle 1000 comes after edge 2, so the window ends at edge 4, cycle 1954; status()
    // compares with <, so the bit already reads 0 in that cycle.
    return edge_time(edges_by(clock_.now()) + 2);
}

uint16_t Watchdog::status() const
{
    const Cycles now = clock_.now();
    uint16_t s = kStaAlwaysSet;
    if (now < con_busy_until_)
        s |= kStaCon;
    if (now < ld_busy_until_)
        s |= kStaLd;
    if (now < clri_busy_until_)
        s |= kStaClri;
    if (irq_pending_)
        s |= kStaIrq;
    return s;
}

uint32_t Watchdog::read(const Register& reg)
{
    switch (reg.offset) {
    case T3LD: return ld_;
    case T3VAL: return count_now();
    case T3CON: return con_;
    case T3CLRI: return 0;
    case T3STA: return status();
    }
    return 0;
}

void Watchdog::write(const Register& reg, uint32_t value)
{
    switch (reg.offset) {
    case T3LD:
        ld_ = static_cast<uint16_t>(value);
        ld_busy_until_ = busy_window();
        return;
    case T3CON: {
        const uint16_t old = con_;
        const uint16_t next = static_cast<uint16_t>(value);
        con_busy_until_ = busy_window();
        if ((old ^ next) & (kEnable | kPreMask)) {
            // Take the count as it stands under the old rate, then go on
            // at the new one.
            const uint16_t count = count_now();
            con_ = next;
            restart(count);
        } else {
            // The mode or the time-out action may have changed; the count
            // and its next time-out stay where they were.
            con_ = next;
        }
        return;
    }
    case T3CLRI:
        clri_busy_until_ = busy_window();
        if (value == kClearKey) {
            set_irq(false);
            // With the timer disabled this still loads the count, but schedules no time-out.
            restart(ld_);
        }
        return;
    }
}

}  // namespace vboard
