/*
 * Keeps the enable, pending and active state of the interrupt lines in 64-bit masks and shows each
 * as a pair of 32-bit registers. The upper offset bits choose the mask and the operation, the
 * lower ones the half; the set and clear registers read back the same mask.
 */
#include "Nvic.h"

#include "MemoryMap.h"

namespace vboard {

namespace {

constexpr Register kRegisters[] = {
    {0x100, 4, "ISER0"}, {0x104, 4, "ISER1"}, {0x180, 4, "ICER0"}, {0x184, 4, "ICER1"},
    {0x200, 4, "ISPR0"}, {0x204, 4, "ISPR1"}, {0x280, 4, "ICPR0"}, {0x284, 4, "ICPR1"},
    {0x300, 4, "IABR0"}, {0x304, 4, "IABR1"},
};

constexpr uint64_t kImplemented = (uint64_t{1} << Nvic::kLines) - 1;

uint32_t word_of(uint64_t bits, unsigned word)
{
    return static_cast<uint32_t>(bits >> (32 * word));
}

uint64_t as_lines(uint32_t value, unsigned word)
{
    return (uint64_t{value} << (32 * word)) & kImplemented;
}

}  // namespace

Nvic::Nvic() : Peripheral("NVIC", kScsBase) {}

std::span<const Register> Nvic::registers() const
{
    return kRegisters;
}

uint32_t Nvic::read(const Register& reg)
{
    const unsigned word = (reg.offset & 0x7F) / 4;
    switch (reg.offset & ~0x7Fu) {
    case 0x100:
    case 0x180: return word_of(enabled_, word);
    case 0x200:
    case 0x280: return word_of(pending_, word);
    case 0x300: return word_of(active_, word);
    }
    return 0;
}

void Nvic::write(const Register& reg, uint32_t value)
{
    const unsigned word = (reg.offset & 0x7F) / 4;
    const uint64_t lines = as_lines(value, word);
    switch (reg.offset & ~0x7Fu) {
    case 0x100: enabled_ |= lines; break;
    case 0x180: enabled_ &= ~lines; break;
    case 0x200: pending_ |= lines; break;
    case 0x280: pending_ &= ~lines; break;
    }
    // IABR is read-only.
}

}  // namespace vboard
