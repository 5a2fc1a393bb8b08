#pragma once
// Model of the core's debug control block, at 0xE000EDF0.
//
//   DHCSR 0x0  C_DEBUGEN reads 1 while a debugger is attached to the board;
//              C_HALT, C_STEP, C_MASKINTS, C_SNAPSTALL stored; S_REGRDY 1,
//              S_HALT while halted for the debugger, S_SLEEP, S_LOCKUP,
//              S_RETIRE_ST and S_RESET_ST (both cleared by a read). A write
//              takes effect only with DBGKEY 0xA05F in bits 31:16; C_DEBUGEN
//              is the debugger's, so a write does not change it, and C_HALT
//              halts the core only while it is set.
//   DCRSR 0x4  REGSEL and REGWnR: the transfer of a core register between
//              DCRDR and the core happens at once (S_REGRDY stays 1)
//   DCRDR 0x8  the data of a transfer
//   DEMCR 0xC  TRCENA enables the DWT and the ITM; MON_EN lets the debug
//              events take the DebugMonitor exception; MON_PEND reads and
//              (written 1) sets DebugMonitor pending; MON_STEP, MON_REQ and
//              the vector catch bits are stored.
//
// The debugger reaches the registers of the core, not only the firmware,
// and the transfers do not wait for a halt: firmware that writes DCRSR while
// running changes its own registers, which the architecture leaves
// unpredictable.

#include <cstdint>
#include <functional>

#include "bus/Peripheral.h"

namespace vboard {

class DebugControl : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000EDF0;
    static constexpr uint32_t kTrcEna = 1u << 24, kMonEn = 1u << 16, kMonPend = 1u << 17;
    static constexpr uint32_t kCDebugEn = 1u << 0, kCHalt = 1u << 1, kSRegRdy = 1u << 16, kSHalt = 1u << 17,
                              kSSleep = 1u << 18, kSLockup = 1u << 19, kSRetireSt = 1u << 24,
                              kSResetSt = 1u << 25;
    static constexpr uint32_t kDbgKey = 0xA05Fu << 16;

    // What the block needs of the board. The register numbers are DCRSR's
    // REGSEL: r0-r12, SP, LR, the return address (15), xPSR (16), MSP (17),
    // PSP (18), and CONTROL, FAULTMASK, BASEPRI, PRIMASK in bytes 3 to 0 of
    // register 20.
    struct BoardLink {
        std::function<bool()> debugger_attached;
        std::function<bool()> halted;
        std::function<bool()> sleeping;
        std::function<bool()> locked_up;
        std::function<uint64_t()> instructions;
        std::function<void()> halt;
        std::function<uint32_t(unsigned)> read_register;
        std::function<void(unsigned, uint32_t)> write_register;
        std::function<bool()> monitor_pending;
        std::function<void()> pend_monitor;
    };
    explicit DebugControl(BoardLink link);

    // Called with TRCENA whenever a write changes it, and on reset.
    void on_trace_enable(std::function<void(bool)> fn) { on_trace_ = std::move(fn); }
    uint32_t demcr() const { return demcr_; }
    bool monitor_enabled() const { return demcr_ & kMonEn; }

    void reset() override;
    bool could_wake(const IrqEnables&) const override { return false; }
    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;

private:
    BoardLink link_;
    uint32_t demcr_ = 0;
    uint32_t dhcsr_controls_ = 0;  // C_HALT, C_STEP, C_MASKINTS, C_SNAPSTALL
    uint32_t dcrdr_ = 0;
    bool reset_seen_ = true;        // S_RESET_ST
    uint64_t retired_at_ = 0;       // the instruction count at the last read of DHCSR
    std::function<void(bool)> on_trace_;
};

}  // namespace vboard
