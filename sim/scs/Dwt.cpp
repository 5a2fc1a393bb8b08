#include "scs/Dwt.h"

namespace vboard {

namespace {

constexpr Register kRegisters[] = {
    {0x0, 4, "CTRL"},
    {0x4, 4, "CYCCNT"},
};

}  // namespace

Dwt::Dwt(std::function<uint64_t()> core_cycles) : Peripheral("DWT", kBase), core_cycles_(std::move(core_cycles)) {}

std::span<const Register> Dwt::registers() const
{
    return kRegisters;
}

void Dwt::reset()
{
    trace_ = false;
    ctrl_ = start_count_ = 0;
    start_cycle_ = core_cycles_();
}

uint32_t Dwt::cyccnt() const
{
    if (!counting())
        return start_count_;
    return start_count_ + static_cast<uint32_t>(core_cycles_() - start_cycle_);
}

void Dwt::restart()
{
    start_count_ = cyccnt();
    start_cycle_ = core_cycles_();
}

void Dwt::set_trace_enabled(bool on)
{
    restart();
    trace_ = on;
}

uint32_t Dwt::read(const Register& reg)
{
    return reg.offset == 0x0 ? ctrl_ : cyccnt();
}

void Dwt::write(const Register& reg, uint32_t value)
{
    restart();
    if (reg.offset == 0x0)
        ctrl_ = value & kCycCntEna;
    else
        start_count_ = value;
}

}  // namespace vboard
