#pragma once
// Model of the core's system timer: a 24-bit down-counter clocked by the
// core clock, at 0xE000E010 in the system control space.
//
//   CSR   0x00  bit 0 ENABLE, bit 1 TICKINT, bit 2 CLKSOURCE, bit 16 COUNTFLAG
//   RVR   0x04  RELOAD, 24 bits
//   CVR   0x08  CURRENT, 24 bits; any write clears it (and COUNTFLAG)
//   CALIB 0x0C  reads 0xC0000000: no reference clock, no calibration value
//
// While enabled the counter steps down once per core clock cycle. The
// cycle that takes it from 1 to 0 sets COUNTFLAG and, with TICKINT, pends
// the SysTick exception; the cycle after that loads RELOAD. A counter found
// at 0 when it starts loads RELOAD on its first cycle, without a wrap, so a
// period is RELOAD + 1 cycles. With RELOAD 0 the counter stops at 0.
//
// Time is exact and costs nothing per cycle: the count is worked out from
// the core's cycle count since the counter last started or was written, and
// the wrap that raises the interrupt is one event on the virtual clock.
// Choices where the chip leaves things open: the external reference clock
// is not implemented, so CLKSOURCE reads 1 and writes cannot clear it;
// COUNTFLAG clears on every read of CSR, a debugger's too.

#include <cstdint>
#include <functional>
#include <optional>

#include "bus/Clock.h"
#include "bus/Peripheral.h"

namespace vboard {

class SysTick : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000E010;
    static constexpr uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2,
                              kCountFlag = 1u << 16;
    static constexpr uint32_t kMask = 0x00FFFFFF;

    // `core_cycles`: the core clock cycles counted up to the present
    // virtual time; `divisor`: oscillator cycles per core clock cycle.
    SysTick(VirtualClock& clock, std::function<uint64_t()> core_cycles, std::function<uint32_t()> divisor);
    ~SysTick() override;

    // Called when the exception falls due (TICKINT set, the counter at 0).
    void on_tick(std::function<void()> fn) { on_tick_ = std::move(fn); }
    // The core clock's divisor has changed: the next wrap moves in time.
    void clock_changed();

    // Enabled with its interrupt, and a wrap still to come: it can wake a
    // sleeping core.
    bool could_interrupt() const;
    uint32_t current() const { return value_at(cycles_now()); }

    void reset() override;
    bool could_wake(const IrqEnables&) const override { return could_interrupt(); }
    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;

private:
    uint64_t cycles_now() const { return core_cycles_(); }
    uint32_t value_at(uint64_t cycle) const;
    // The first cycle after `after` at which the counter goes from 1 to 0.
    std::optional<uint64_t> wrap_after(uint64_t after) const;
    // Takes the counter's state at the present cycle as the new starting point.
    void restart();
    void schedule();
    void tick(uint64_t wrap_cycle);

    VirtualClock& clock_;
    std::function<uint64_t()> core_cycles_;
    std::function<uint32_t()> divisor_;
    std::function<void()> on_tick_;

    uint32_t csr_ = 0;  // ENABLE and TICKINT
    uint32_t reload_ = 0;
    // The counter held `start_value_` at cycle `start_cycle_` (while disabled:
    // it holds it still).
    uint64_t start_cycle_ = 0;
    uint32_t start_value_ = 0;
    bool flag_ = false;          // COUNTFLAG, for wraps up to `flag_checked_`
    uint64_t flag_checked_ = 0;  // the cycle up to which wraps are in flag_
    std::optional<VirtualClock::EventId> event_;
};

}  // namespace vboard
