#pragma once
// Model of the core's ROM table, at 0xE00FF000: the list by which a debugger
// finds the debug components of the private peripheral bus, each entry the
// component's offset from the table (bits 31:12, two's complement), bit 1
// set for the 32-bit entry format and bit 0 for a component present.
//
//   0x000 SCS 0xE000E000    0x004 DWT 0xE0001000    0x008 FPB 0xE0002000
//   0x00C ITM 0xE0000000    0x010 TPIU 0xE0040000, absent
//   0x014 ETM 0xE0041000, absent                    0x018 end marker (0)
//   MEMTYPE 0xFCC: SYSMEM reads 1, system memory is on the bus
//   PID4-CID3 0xFD0-0xFFC the table's identification registers
//
// Every register reads its fixed value; writes are ignored.

#include <cstdint>

#include "bus/Peripheral.h"

namespace vboard {

class RomTable : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE00FF000;

    // The entry for a component at `base`, present or not.
    static constexpr uint32_t entry(uint32_t base, bool present)
    {
        return ((base - kBase) & 0xFFFFF000u) | 2u | (present ? 1u : 0u);
    }

    RomTable() : Peripheral("ROMTABLE", kBase) {}

    void reset() override {}
    bool could_wake(const IrqEnables&) const override { return false; }
    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register&, uint32_t) override {}
};

}  // namespace vboard
