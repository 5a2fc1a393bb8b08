/*
 * Answers the four debug registers, storing only the control bits and the transfer data and asking
 * the board through link_ for the core's live state. A read of DHCSR changes what the next one
 * returns, since it restarts the two bits that tell what happened since the last read. Changes of
 * TRCENA go out through on_trace_.
 */
#include "scs/DebugControl.h"

namespace vboard {

namespace {

constexpr Register kRegisters[] = {
    {0x0, 4, "DHCSR", false,
     "C_DEBUGEN reads 1 while a debugger is attached; writes need DBGKEY, C_HALT halts only with C_DEBUGEN; "
     "S_REGRDY, S_HALT, S_SLEEP, S_LOCKUP, S_RETIRE_ST, S_RESET_ST"},
    {0x4, 4, "DCRSR", false, "REGSEL, REGWnR: moves a core register to or from DCRDR at once; reads 0"},
    {0x8, 4, "DCRDR", false, "the data of a core register transfer"},
    {0xC, 4, "DEMCR", false,
     "TRCENA enables the DWT and ITM; MON_EN lets debug events take DebugMonitor; MON_PEND pends it; "
     "MON_STEP, MON_REQ and the vector catch bits stored"},
};

// C_HALT, C_STEP, C_MASKINTS, C_SNAPSTALL.
constexpr uint32_t kDhcsrControls = 0x2Eu;
// TRCENA, MON_EN, MON_STEP, MON_REQ (MON_PEND is DebugMonitor's pending
// state) and the vector catch bits.
constexpr uint32_t kDemcrBits = DebugControl::kTrcEna | 0x000D0000u | 0x000007F1u;
constexpr uint32_t kRegWnR = 1u << 16;

}  // namespace

DebugControl::DebugControl(BoardLink link) : Peripheral("DCB", kBase), link_(std::move(link)) {}

std::span<const Register> DebugControl::registers() const
{
    return kRegisters;
}

void DebugControl::reset()
{
    demcr_ = 0;
    dhcsr_controls_ = 0;
    dcrdr_ = 0;
    reset_seen_ = true;
    // Taken afresh so that S_RETIRE_ST tells only of instructions after the reset.
    retired_at_ = link_.instructions();
    if (on_trace_)
        on_trace_(false);
}

uint32_t DebugControl::read(const Register& reg)
{
    switch (reg.offset) {
    case 0x0: {
        uint32_t v = kSRegRdy;
        // The stored controls are kept while no debugger is attached, but read as 0.
        if (link_.debugger_attached())
            v |= kCDebugEn | dhcsr_controls_;
        if (link_.halted())
            v |= kSHalt;
        if (link_.sleeping())
            v |= kSSleep;
        if (link_.locked_up())
            v |= kSLockup;
        const uint64_t retired = link_.instructions();
        // With 500 at the last read, 500 now leaves the bit 0 and 501 sets it.
        if (retired != retired_at_)
            v |= kSRetireSt;
        if (reset_seen_)
            v |= kSResetSt;
        retired_at_ = retired;
        reset_seen_ = false;
        return v;
    }
    case 0x4: return 0;
    case 0x8: return dcrdr_;
    }
    // DEMCR, the one offset left. MON_PEND is not among the stored bits, so it comes from the live
    // pending state.
    return demcr_ | (link_.monitor_pending() ? kMonPend : 0);
}

void DebugControl::write(const Register& reg, uint32_t value)
{
    switch (reg.offset) {
    case 0x0:
        if ((value & 0xFFFF0000u) != kDbgKey)
            return;
        dhcsr_controls_ = value & kDhcsrControls;
        if ((value & kCHalt) && link_.debugger_attached())
            link_.halt();
        return;
    case 0x4: {
        const unsigned regsel = value & 0x7F;
        // REGWnR gives the direction: 0x00010003 copies DCRDR to r3, so DCRDR must be written
        // first; 0x00000003 copies r3 to DCRDR.
        if (value & kRegWnR)
            link_.write_register(regsel, dcrdr_);
        else
            dcrdr_ = link_.read_register(regsel);
        return;
    }
    case 0x8: dcrdr_ = value; return;
    }
    const bool was = demcr_ & kTrcEna;
    demcr_ = value & kDemcrBits;
    if (value & kMonPend)
        link_.pend_monitor();
    const bool now = demcr_ & kTrcEna;
    // Called after demcr_ is stored, so that the callback sees the new value in demcr().
    if (was != now && on_trace_)
        on_trace_(now);
}

}  // namespace vboard
