#pragma once
// The Cortex-M3's address map, as the architecture fixes it: code (flash) at
// 0, SRAM at 0x20000000, the peripheral region and its bit-band alias, and
// the private peripheral bus with the debug components and the system
// control space. How
// much flash and RAM this chip has is the board's (bus/MemoryMap.h).

#include <cstdint>

namespace vboard {

inline constexpr uint32_t kFlashBase = 0x00000000;
inline constexpr uint32_t kRamBase = 0x20000000;

// The bit-band alias of SRAM's first megabyte: each word stands for one bit
// of SRAM, bit n of the byte at kRamBase + k at word 8 k + n.
inline constexpr uint32_t kRamBitBandBase = 0x22000000;
inline constexpr uint32_t kRamBitBandSize = 0x00100000 * 32;

// The on-chip peripherals, and the bit-band alias of their first megabyte:
// each word of the alias region stands for one bit of the peripheral region.
inline constexpr uint32_t kPeripheralBase = 0x40000000;
inline constexpr uint32_t kPeripheralSize = 0x00100000;
inline constexpr uint32_t kBitBandBase = 0x42000000;
inline constexpr uint32_t kBitBandSize = kPeripheralSize * 32;

// The core's debug and trace components on the private peripheral bus,
// 4 KB each: the instrumentation trace macrocell (whose stimulus ports may
// be open to unprivileged code, as its own trace privilege register says),
// the data watchpoint and trace unit, the flash patch and breakpoint unit;
// the ROM table that lists them at the top of the bus. The trace port
// interface and the embedded trace macrocell that the table names are
// absent on this chip.
inline constexpr uint32_t kItmBase = 0xE0000000;
inline constexpr uint32_t kDwtBase = 0xE0001000;
inline constexpr uint32_t kFpbBase = 0xE0002000;
inline constexpr uint32_t kDebugComponentSize = 0x1000;
inline constexpr uint32_t kTpiuBase = 0xE0040000;
inline constexpr uint32_t kEtmBase = 0xE0041000;
inline constexpr uint32_t kRomTableBase = 0xE00FF000;

// The core's system control space: the NVIC, the system timer, the system
// control block and the debug control block.
inline constexpr uint32_t kScsBase = 0xE000E000;
inline constexpr uint32_t kScsSize = 0x1000;
// The software trigger interrupt register, which unprivileged code may
// write while CCR.USERSETMPEND is set.
inline constexpr uint32_t kStirAddress = 0xE000EF00;

// The core's private peripheral bus, which holds all of these; what else of
// it has no model answers with a bus error.
inline constexpr uint32_t kPrivateBusBase = 0xE0000000;
inline constexpr uint32_t kPrivateBusSize = 0x00100000;

inline bool in_range(uint32_t address, uint32_t base, uint32_t size)
{
    return address - base < size;
}

// Whether the default memory map makes a store to the address bufferable,
// so that the core's write buffer takes it and a bus error comes back only
// after the instruction has gone on. Normal write-back memory (SRAM and the
// lower half of external RAM) and Device memory (the peripherals, external
// devices and the vendor system region) are; write-through memory (code and
// the upper half of external RAM) and the strongly ordered private
// peripheral bus are not.
inline bool bufferable(uint32_t address)
{
    switch (address >> 29) {
    case 0: return false;  // code: write-through
    case 1: return true;   // SRAM: write-back, write-allocate
    case 2: return true;   // peripherals: Device
    case 3: return true;   // external RAM: write-back, write-allocate
    case 4: return false;  // external RAM: write-through
    case 5:
    case 6: return true;   // external devices: Device
    default:               // the private peripheral bus, then the vendor system region (Device)
        return address >= kPrivateBusBase + kPrivateBusSize;
    }
}

}  // namespace vboard
