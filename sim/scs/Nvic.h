#pragma once
// Model of the core's system control space at 0xE000E000, as an r2p1
// Cortex-M3 without FPU has it: the NVIC (enable, pending, active and
// priority for the device's 40 interrupt lines, in register words and bytes
// laid out for the architecture's 496), the system control block beside it
// (CPUID, ICSR, VTOR, AIRCR, SCR, CCR, the system handlers' priorities and
// state, the fault status and address registers, CPACR, the ID registers),
// ICTR and ACTLR, the MPU's registers as a core without an MPU answers them,
// STIR, and the component's own ID registers at the top of the space.
//
// Exceptions are kept by their exception number, as the core numbers them
// (core/ExceptionController.h, which this model implements for the core).
// Priorities keep all eight bits; a lower value is more urgent, and only the
// group priority (above the AIRCR PRIGROUP split) preempts.
//
// The system timer (scs/SysTick.h) and the debug control block
// (scs/DebugControl.h) have their registers inside this space: the board
// attaches them to the bus ahead of this model. Every other address of the
// space that holds no register here (the architecture's reserved words)
// answers with a bus error.
//
// The code is split by hardware block: Nvic.cpp the exception state and the
// NVIC's registers, Scb.cpp the system control block and the ID registers,
// ScsRegisters.cpp the register table.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "bus/Peripheral.h"
#include "core/ExceptionController.h"

namespace vboard {

namespace core {
class Core;
}

class Nvic final : public Peripheral, public core::ExceptionController, public IrqEnables {
public:
    static constexpr unsigned kLines = 40;
    static constexpr unsigned kExceptions = kFirstIrq + kLines;
    // What the architecture lays the NVIC's registers out for: 16 words of
    // each bit register, 124 words of priority bytes.
    static constexpr unsigned kArchitectureLines = 496;

    // CPUID of an r2p1 Cortex-M3: IMPLEMENTER 0x41, VARIANT 2, the
    // architecture field 0xF, PARTNO 0xC23, REVISION 1.
    static constexpr uint32_t kCpuid = 0x412FC231;
    // CCR on an r2p1 core: STKALIGN set, frames aligned to 8 bytes.
    static constexpr uint32_t kCcrReset = kCcrStkAlign;

    // DFSR: why the core last entered debug state or took a debug monitor
    // exception.
    static constexpr uint32_t kDfsrHalted = 1u << 0, kDfsrBkpt = 1u << 1, kDfsrDwtTrap = 1u << 2,
                              kDfsrVcatch = 1u << 3, kDfsrExternal = 1u << 4;

    // HFSR: a vector fetch failed, a fault escalated, a debug event escalated.
    static constexpr uint32_t kHfsrVectTbl = 1u << 1, kHfsrForced = 1u << 30, kHfsrDebugEvt = 1u << 31;

    Nvic();

    // The core whose exceptions these are: ICSR shows the exception it runs
    // (IPSR) and what its masks let through. Without one, ICSR reads as in
    // thread mode with no mask set.
    void attach_core(const core::Core& core) { core_ = &core; }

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
    void set_exception_pending(unsigned exc) override;
    int group_priority(unsigned exc) const override;
    unsigned prigroup() const override { return prigroup_; }
    // A fault is taken as itself only when SHCSR enables it.
    bool fault_enabled(unsigned exc) const override;

    std::optional<unsigned> next_exception(int execution_priority) const override;
    int execution_priority() const override;
    bool any_pending() const override { return (pending_ & enabled_) != 0; }
    // Some exception is active: the core is in handler mode.
    bool any_active() const { return active_ != 0; }
    // The exceptions active, one bit each by exception number.
    const uint64_t& active_bits() const { return active_; }

    void activate(unsigned exc) override;
    void deactivate(unsigned exc) override;

    bool take_pend_event() override { return std::exchange(pend_event_, false); }

    uint32_t ccr() const override { return ccr_; }
    uint32_t scr() const override { return scr_; }
    uint32_t actlr() const override { return actlr_; }

    uint32_t vector_table() const override { return vtor_; }
    void record_fault(uint32_t cfsr_bits, std::optional<uint32_t> bus_address = std::nullopt) override;
    void record_forced_hard_fault() override { hfsr_ |= kHfsrForced; }
    uint32_t cfsr() const { return cfsr_; }
    // Sets DFSR bits (kDfsr...): the debug logic's record of a halt, a
    // breakpoint, a watchpoint, a vector catch or an external request.
    void record_debug_event(uint32_t dfsr_bits) { dfsr_ |= dfsr_bits & kDfsrBits; }
    uint32_t hfsr() const { return hfsr_; }
    // HFSR.DEBUGEVT: a debug event with no debugger and no monitor to take it.
    void record_debug_hard_fault() { hfsr_ |= kHfsrDebugEvt; }
    uint32_t dfsr() const { return dfsr_; }

    // AIRCR.SYSRESETREQ written with the key: the chip resets as from its
    // reset pin.
    void on_reset_request(std::function<void()> fn) { reset_request_ = std::move(fn); }

    // The system reset: everything but DFSR, which only a power-on clears.
    void reset() override;
    // An exception pending that would preempt what runs now.
    bool could_wake(const IrqEnables&) const override
    {
        return next_exception(execution_priority()).has_value();
    }
    std::span<const Register> registers() const override;
    // The read-only identification registers: the core's features
    // (ID_PFR0 to ID_ISAR4) and the component's IDs at the top of the space
    // (PID4 to CID3), with the values an r2p1 core reports.
    struct IdRegister {
        uint32_t offset;
        std::string_view name;
        uint32_t value;
        std::string_view about;
    };
    static std::span<const IdRegister> id_registers();
    static std::span<const IdRegister> component_id_registers();
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;
    // CFSR's parts (MMFSR, BFSR, UFSR) clear only the bits of the bytes written.
    void write_lanes(const Register& reg, uint32_t value, uint32_t mask) override;

private:
    static constexpr uint32_t kDfsrBits = 0x1F;

    static uint64_t bit(unsigned exc) { return exc < kExceptions ? uint64_t{1} << exc : 0; }

    // The NVIC's words: ISER to IABR and IPR (Nvic.cpp).
    uint32_t read_nvic(uint32_t offset) const;
    void write_nvic(uint32_t offset, uint32_t value);
    // Everything else of the space (Scb.cpp).
    uint32_t read_scb(uint32_t offset) const;
    void write_scb(uint32_t offset, uint32_t value);
    uint32_t icsr() const;
    uint32_t shcsr() const;
    void write_shcsr(uint32_t value);
    // The priority byte of exception `exc`, or nothing for an exception this
    // core lacks (reserved numbers, lines beyond the chip's 40).
    uint8_t* priority_byte(unsigned exc);
    // The core's IPSR; the priority its BASEPRI and FAULTMASK set (and its
    // PRIMASK, when asked), active exceptions aside.
    unsigned running_exception() const;
    int mask_priority(bool with_primask) const;
    // Makes exceptions pending; with SEVONPEND set, one that was not is a
    // wake-up event for WFE.
    void pend(uint64_t bits);

    const core::Core* core_ = nullptr;
    uint64_t enabled_;  // by exception number; system exceptions always enabled
    uint64_t pending_ = 0;
    uint64_t active_ = 0;
    uint64_t line_level_ = 0;  // by exception number, for interrupt lines
    uint8_t priority_[kExceptions] = {};
    uint32_t vtor_ = 0;
    uint32_t ccr_ = kCcrReset;
    uint32_t scr_ = 0;
    uint32_t actlr_ = 0;
    bool pend_event_ = false;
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
