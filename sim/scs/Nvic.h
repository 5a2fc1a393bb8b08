#pragma once
// Model of the core's system control space: the NVIC (per-line enable,
// pending, active and priority for the device's 40 interrupt lines) and the
// system control block registers beside it (vector table offset, system
// handler priorities and enables, fault status, reset request).
//
// Exceptions are kept by their exception number, as the core numbers them
// (core/ExceptionController.h, which this model implements for the core).
// Priorities are stored with all eight bits; a lower value is more urgent,
// and only the group priority (above the AIRCR PRIGROUP split) preempts.

#include <cstdint>
#include <functional>
#include <optional>

#include "bus/Peripheral.h"
#include "core/ExceptionController.h"

namespace vboard {

class Nvic final : public Peripheral, public core::ExceptionController, public IrqEnables {
public:
    static constexpr unsigned kLines = 40;
    static constexpr unsigned kExceptions = kFirstIrq + kLines;

    Nvic();

    // Interrupt lines, by line number.
    bool enabled(unsigned line) const override { return (enabled_ >> (kFirstIrq + line)) & 1u; }
    bool pending(unsigned line) const { return exception_pending(kFirstIrq + line); }
    bool active(unsigned line) const { return exception_active(kFirstIrq + line); }
    uint8_t line_priority(unsigned line) const { return priority_[kFirstIrq + line]; }

    // A peripheral's request line. A high level makes the interrupt pending,
    // and it is pending again when its handler returns while the line stays high.
    void set_line(unsigned line, bool level);

    // Exceptions, by exception number.
    bool exception_pending(unsigned exc) const { return (pending_ >> exc) & 1u; }
    bool exception_active(unsigned exc) const override { return (active_ >> exc) & 1u; }
    bool active_besides(unsigned exc) const override { return (active_ & ~bit(exc)) != 0; }
    void set_exception_pending(unsigned exc);
    int group_priority(unsigned exc) const override;
    unsigned prigroup() const override { return prigroup_; }
    // A fault is taken as itself only when SHCSR enables it.
    bool fault_enabled(unsigned exc) const override;

    std::optional<unsigned> next_exception(int execution_priority) const override;
    int execution_priority() const override;
    bool any_pending() const override { return (pending_ & enabled_) != 0; }
    // Some exception is active: the core is in handler mode.
    bool any_active() const { return active_ != 0; }

    void activate(unsigned exc) override;
    void deactivate(unsigned exc) override;

    uint32_t ccr() const override { return ccr_; }
    uint32_t scr() const override { return scr_; }
    uint32_t actlr() const override { return actlr_; }

    uint32_t vector_table() const override { return vtor_; }
    void record_fault(uint32_t cfsr_bits, std::optional<uint32_t> bus_address = std::nullopt) override;
    void record_forced_hard_fault() override { hfsr_ |= 1u << 30; }
    uint32_t cfsr() const { return cfsr_; }
    uint32_t hfsr() const { return hfsr_; }

    // The debug events the debug units raise: DFSR's bits (HALTED 0, BKPT 1,
    // DWTTRAP 2, VCATCH 3, EXTERNAL 4), and HFSR.DEBUGEVT for one that
    // escalates to HardFault.
    static constexpr uint32_t kDfsrHalted = 1u << 0, kDfsrBkpt = 1u << 1, kDfsrDwtTrap = 1u << 2;
    void record_debug_event(uint32_t dfsr_bits) { dfsr_ |= dfsr_bits; }
    void record_debug_hard_fault() { hfsr_ |= 1u << 31; }
    uint32_t dfsr() const { return dfsr_; }

    // AIRCR.SYSRESETREQ.
    void on_reset_request(std::function<void()> fn) { reset_request_ = std::move(fn); }

    void reset() override;
    // An exception pending that would preempt what runs now.
    bool could_wake(const IrqEnables&) const override
    {
        return next_exception(execution_priority()).has_value();
    }
    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;

private:
    static uint64_t bit(unsigned exc) { return exc < kExceptions ? uint64_t{1} << exc : 0; }

    uint64_t lines_to_exceptions(uint32_t value, unsigned word) const;
    uint32_t word_of(uint64_t bits, unsigned word) const;

    uint64_t enabled_;  // by exception number; system exceptions always enabled
    uint64_t pending_ = 0;
    uint64_t active_ = 0;
    uint64_t line_level_ = 0;  // by exception number, for interrupt lines
    uint8_t priority_[kExceptions] = {};
    uint32_t vtor_ = 0;
    uint32_t ccr_ = kCcrStkAlign;  // an r2p1 core aligns its frames to 8 bytes from reset
    uint32_t scr_ = 0;
    uint32_t actlr_ = 0;
    uint32_t prigroup_ = 0;
    uint32_t shcsr_enables_ = 0;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
    uint32_t cfsr_ = 0;
    uint32_t hfsr_ = 0;
    uint32_t dfsr_ = 0;  // kept across a system reset, as the debug logic is
    uint32_t mmfar_ = 0;
    uint32_t bfar_ = 0;
    std::function<void()> reset_request_;
};

}  // namespace vboard
