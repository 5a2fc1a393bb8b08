#pragma once
// Model of the watchdog timer (timer 3): a 16-bit down-counter clocked by
// the 32768 Hz slow clock through a prescaler of 1, 16, 256 or 4096, running
// while T3CON_ENABLE is set. Reaching 0 is a time-out: with T3CON_IRQ set it
// raises the watchdog interrupt (T3STA_IRQ, NVIC line 9) and holds it until
// T3CLRI is written with 0xCCCC; with T3CON_IRQ clear it asks for a chip
// reset. In periodic mode the count then reloads from T3LD.
//
// Time is exact: the slow clock is not derived from the core's but has its
// own edges, edge n falling at the first oscillator cycle at or after
// n x 15625/32 (16 MHz / 32768 Hz), and the count is worked out from the
// edges since it last restarted, so no rounding adds up over a long run.
//
// Choices where the register tables leave the hardware open:
// - The prescaler restarts whenever the count does (T3CLRI, a time-out) and
//   whenever a T3CON write changes the enable bit or the prescaler; other
//   T3CON writes leave the count and the prescaler running undisturbed. A
//   restart at a moment between slow-clock edges counts from the last edge.
// - Free-running mode: after a time-out the count goes on from 0 through
//   0xFFFF, so the next time-out comes 65536 prescaled ticks later. A count
//   of 0 when counting starts, or a T3LD of 0 in periodic mode, gives the
//   same 65536 ticks.
// - Writes take effect at once. T3STA_CON, T3STA_LD and T3STA_CLRI read 1
//   from a write of their register until the second slow-clock edge after
//   it (between 489 and 977 oscillator cycles), the time the hardware takes
//   to carry a write over to its slow clock; an edge at the very cycle of the
//   write does not count.
// - A T3LD write changes nothing until the next reload.
// - T3CLRI written with anything but 0xCCCC sets its busy bit and does
//   nothing else; it reads 0.
// - Writes to T3VAL and T3STA are ignored. T3STA_LOCK is never set (T3CON
//   stays writable), T3CON_PD is stored but there is no power-down to
//   honour, and T3STA bit 5 reads 1 as at reset.
// - A further time-out while the interrupt is pending changes nothing but
//   the count.

#include <cstdint>
#include <functional>
#include <optional>

#include "bus/Clock.h"
#include "bus/Peripheral.h"

namespace vboard {

class Watchdog : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x40002580;
    static constexpr unsigned kIrqNumber = 9;

    explicit Watchdog(VirtualClock& clock);

    void set_irq_line(IrqLine line) { irq_line_ = std::move(line); }
    // Called at a time-out in reset mode, when the chip would reset.
    void on_reset_request(std::function<void()> request) { reset_request_ = std::move(request); }

    bool irq() const { return irq_pending_; }

    // Every register back to its reset value, the count restarting from it.
    void reset() override;
    // While it counts, its time-out matters if it resets the chip or raises
    // an interrupt the NVIC lets through.
    bool could_wake(const IrqEnables& irqs) const override
    {
        return counting() && (resets_on_timeout() || irqs.enabled(kIrqNumber));
    }

    // It counts, so a time-out will come.
    bool counting() const { return enabled(); }
    // A time-out resets the chip rather than raising the interrupt.
    bool resets_on_timeout() const;

    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;

private:
    bool enabled() const;
    uint32_t prescaler() const;
    uint16_t count_now() const;
    // Counting starts afresh from `count` at the latest slow-clock edge.
    void restart(uint16_t count);
    void schedule_timeout();
    void timeout();
    void set_irq(bool level);
    Cycles busy_window() const;
    uint16_t status() const;

    VirtualClock& clock_;
    IrqLine irq_line_;
    std::function<void()> reset_request_;

    uint16_t ld_ = 0;
    uint16_t con_ = 0;
    bool irq_pending_ = false;

    // The count was count_ at slow-clock edge base_edge_, and has dropped by
    // one every prescaler() edges since while enabled.
    uint16_t count_ = 0;
    uint64_t base_edge_ = 0;

    Cycles con_busy_until_ = 0;
    Cycles ld_busy_until_ = 0;
    Cycles clri_busy_until_ = 0;

    std::optional<VirtualClock::EventId> timeout_event_;
    uint64_t timeout_edge_ = 0;
};

}  // namespace vboard
