/*
 * Turns writes to the stimulus ports into calls of the listener, and keeps the enable, privilege
 * and control registers that decide which writes get through. Whole-word and part writes both end
 * in write_sized, which deals with the ports first, then the lock register, then the registers the
 * lock guards. Privilege is asked of the master callback at the time of an access and is not
 * stored.
 */
#include "scs/Itm.h"

#include <bit>

#include "scs/ComponentId.h"

namespace vboard {

namespace {

constexpr const char* kStimAbout =
    "a byte, halfword or word written is trace data on the port when enabled; reads 1 (FIFO ready) "
    "while TCR.ITMENA is set, 0 to unprivileged code the TPR shuts out";

// The argument gives both offset and name: 5 becomes offset 0x14 and "STIM5".
#define VBOARD_STIM(N) {4u * (N), 4, "STIM" #N, true, kStimAbout}
constexpr std::array<Register, 37> kOwn = {{
    VBOARD_STIM(0),  VBOARD_STIM(1),  VBOARD_STIM(2),  VBOARD_STIM(3),  VBOARD_STIM(4),  VBOARD_STIM(5),
    VBOARD_STIM(6),  VBOARD_STIM(7),  VBOARD_STIM(8),  VBOARD_STIM(9),  VBOARD_STIM(10), VBOARD_STIM(11),
    VBOARD_STIM(12), VBOARD_STIM(13), VBOARD_STIM(14), VBOARD_STIM(15), VBOARD_STIM(16), VBOARD_STIM(17),
    VBOARD_STIM(18), VBOARD_STIM(19), VBOARD_STIM(20), VBOARD_STIM(21), VBOARD_STIM(22), VBOARD_STIM(23),
    VBOARD_STIM(24), VBOARD_STIM(25), VBOARD_STIM(26), VBOARD_STIM(27), VBOARD_STIM(28), VBOARD_STIM(29),
    VBOARD_STIM(30), VBOARD_STIM(31),
    {0xE00, 4, "TER", false,
     "one enable bit per stimulus port; written by privileged code while unlocked, or a debugger"},
    {0xE40, 4, "TPR", false,
     "bits 0-3 keep stimulus ports 8k to 8k+7 from unprivileged code; written by privileged code while unlocked, "
     "or a debugger"},
    {0xE80, 4, "TCR", false,
     "ITMENA gates the output; TSENA, SYNCENA, TXENA, SWOENA, TSPrescale and TraceBusID stored; BUSY reads 0"},
    {0xFB0, 4, "LAR", false,
     "0xC5ACCE55 unlocks TER, TPR and TCR for software's writes, any other value locks them; reads 0"},
    {0xFB4, 4, "LSR", false, "reads 3 while locked, 1 unlocked: the lock is implemented, 32-bit access"},
}};
#undef VBOARD_STIM

constexpr auto kRegisters = with_component_id(kOwn);

constexpr ComponentId kId{{0x01, 0xB0, 0x3B, 0x00, 0x04, 0x00, 0x00, 0x00}, kDebugComponentCid};

// ITMENA, TSENA, SYNCENA, TXENA, SWOENA, TSPrescale (9:8), TraceBusID (22:16).
constexpr uint32_t kTcrBits = 0x1Fu | 0x300u | 0x7F0000u;

}  // namespace

Itm::Itm(std::function<Master()> master) : Peripheral("ITM", kBase), master_(std::move(master)) {}

std::span<const Register> Itm::registers() const
{
    return kRegisters;
}

// TRCENA and the listener are kept: the first is set from the debug control block, the second by
// whoever attached it.
void Itm::reset()
{
    ter_ = tpr_ = tcr_ = 0;
    locked_ = true;
}

uint32_t Itm::read(const Register& reg)
{
    if (reg.offset < 0x80) {
        const unsigned port = reg.offset / 4;
        // Readiness depends on neither the port's TER bit nor TRCENA, so a port can read 1 while
        // its writes are dropped.
        return (tcr_ & kItmEna) && open_to(port) ? 1u : 0u;
    }
    switch (reg.offset) {
    case 0xE00: return ter_;
    case 0xE40: return tpr_;
    case 0xE80: return tcr_;
    case 0xFB0: return 0;
    case 0xFB4: return locked_ ? 3u : 1u;
    }
    return kId.read(reg.offset).value_or(0);
}

// A byte written to the third lane has mask 0x00FF0000: the value moves down 16 bits and the width
// is 8 / 8 = 1.
void Itm::write_lanes(const Register& reg, uint32_t value, uint32_t mask)
{
    // A stimulus port takes each write as a transfer of its own width: a
    // byte or halfword write is one or two bytes of trace, never a
    // read-modify-write of the word. Only the ports take part accesses.
    write_sized(reg, value >> std::countr_zero(mask), static_cast<uint8_t>(std::popcount(mask) / 8));
}

void Itm::write(const Register& reg, uint32_t value)
{
    write_sized(reg, value, 4);
}

void Itm::write_sized(const Register& reg, uint32_t value, uint8_t width)
{
    if (reg.offset < 0x80) {
        const unsigned port = reg.offset / 4;
        // If one condition fails, the data is dropped silently. TER has a bit per port but TPR one
        // per group of eight: port 13 needs TER bit 13 set and, for unprivileged code, TPR bit 1
        // clear.
        if (trace_ && (tcr_ & kItmEna) && ((ter_ >> port) & 1u) && open_to(port) && listener_)
            listener_(port, value, width);
        return;
    }
    // This comes before the test of locked_, since a locked unit must still take the key that
    // opens it.
    if (reg.offset == 0xFB0) {
        locked_ = value != kUnlockKey;
        return;
    }
    const Master m = master_();
    // Refused writes vanish without an error. Permitted writes to the identification registers
    // match no case below and change nothing either.
    if (m == Master::Unprivileged || (locked_ && m == Master::Privileged))
        return;
    switch (reg.offset) {
    case 0xE00: ter_ = value; return;
    case 0xE40: tpr_ = value & 0xF; return;
    case 0xE80: tcr_ = value & kTcrBits; return;
    }
}

}  // namespace vboard
