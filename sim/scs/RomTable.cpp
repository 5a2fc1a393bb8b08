/*
 * Answers reads of the ROM table from constants: the entry words by index, MEMTYPE by its own
 * test, and other offsets through the component identification. The register list joins this
 * table's own rows with the identification rows at compile time, so no state is kept between
 * accesses.
 */
#include "scs/RomTable.h"

#include "core/AddressMap.h"
#include "scs/ComponentId.h"

namespace vboard {

namespace {

// read() picks a word by offset / 4, so the order here must match the rows of kOwn. SCS gives
// 0xE000E000 - 0xE00FF000 = 0xFFF0F000, and 0xFFF0F003 with both low bits set.
constexpr uint32_t kEntries[] = {
    RomTable::entry(kScsBase, true), RomTable::entry(kDwtBase, true),   RomTable::entry(kFpbBase, true),
    RomTable::entry(kItmBase, true), RomTable::entry(kTpiuBase, false), RomTable::entry(kEtmBase, false),
    0,
};

constexpr std::array<Register, 8> kOwn = {{
    {0x000, 4, "SCS", false, "reads the entry of the system control space at 0xE000E000, present"},
    {0x004, 4, "DWT", false, "reads the entry of the data watchpoint and trace unit at 0xE0001000, present"},
    {0x008, 4, "FPB", false, "reads the entry of the flash patch and breakpoint unit at 0xE0002000, present"},
    {0x00C, 4, "ITM", false, "reads the entry of the instrumentation trace macrocell at 0xE0000000, present"},
    {0x010, 4, "TPIU", false, "reads the entry of the trace port interface at 0xE0040000, absent"},
    {0x014, 4, "ETM", false, "reads the entry of the embedded trace macrocell at 0xE0041000, absent"},
    {0x018, 4, "END", false, "reads 0: the end of the table"},
    {0xFCC, 4, "MEMTYPE", false, "reads 1: system memory is present on the bus"},
}};

constexpr auto kRegisters = with_component_id(kOwn);

constexpr ComponentId kId{{0xC3, 0xB4, 0x0B, 0x00, 0x04, 0x00, 0x00, 0x00}, kRomTableCid};

}  // namespace

std::span<const Register> RomTable::registers() const
{
    return kRegisters;
}

uint32_t RomTable::read(const Register& reg)
{
    if (reg.offset < sizeof kEntries)
        return kEntries[reg.offset / 4];
    if (reg.offset == 0xFCC)
        return 1;
    // An offset the identification does not hold reads as 0.
    return kId.read(reg.offset).value_or(0);
}

}  // namespace vboard
