#include "scs/DebugControl.h"

namespace vboard {

namespace {

constexpr Register kRegisters[] = {
    {0xC, 4, "DEMCR"},
};

// TRCENA, the monitor bits (16 to 19) and the vector catch bits.
constexpr uint32_t kDemcrBits = DebugControl::kTrcEna | 0x000F0000u | 0x000007F1u;

}  // namespace

DebugControl::DebugControl() : Peripheral("DCB", kBase) {}

std::span<const Register> DebugControl::registers() const
{
    return kRegisters;
}

void DebugControl::reset()
{
    demcr_ = 0;
    if (on_trace_)
        on_trace_(false);
}

uint32_t DebugControl::read(const Register&)
{
    return demcr_;
}

void DebugControl::write(const Register&, uint32_t value)
{
    const bool was = demcr_ & kTrcEna;
    demcr_ = value & kDemcrBits;
    const bool now = demcr_ & kTrcEna;
    if (was != now && on_trace_)
        on_trace_(now);
}

}  // namespace vboard
