#pragma once
// Where things are on the chip, from the board's side of the bus: the
// core's address map (core/AddressMap.h) with this chip's flash and RAM.

#include <cstdint>

#include "core/AddressMap.h"

namespace vboard {

inline constexpr uint32_t kFlashSize = 128 * 1024;
// Flash erases a page at a time.
inline constexpr uint32_t kFlashPageSize = 512;
inline constexpr uint32_t kRamSize = 8 * 1024;

// What holds an address: flash or RAM, which the core reaches itself; the
// peripheral region, its bit-band alias, or a window of the private
// peripheral bus (the ITM, DWT and FPB, the system control space, the ROM
// table), which the bus routes; RAM's bit-band alias, whose words for the
// RAM there is the core answers itself (the bus sees only those beyond it);
// or nothing at all. `span`: the bytes of it from the address on.
struct Region {
    enum class Kind : uint8_t { Flash, Ram, RamBitBand, Peripherals, BitBand, Private, None };
    Kind kind;
    uint32_t span;
    bool host() const { return kind == Kind::Flash || kind == Kind::Ram; }
    bool bus() const { return kind != Kind::None && !host(); }
};

inline Region region_of(uint32_t address)
{
    struct Area {
        uint32_t base, size;
        Region::Kind kind;
    };
    static constexpr Area kAreas[] = {
        {kFlashBase, kFlashSize, Region::Kind::Flash},
        {kRamBase, kRamSize, Region::Kind::Ram},
        {kRamBitBandBase, kRamBitBandSize, Region::Kind::RamBitBand},
        {kPeripheralBase, kPeripheralSize, Region::Kind::Peripherals},
        {kBitBandBase, kBitBandSize, Region::Kind::BitBand},
        {kItmBase, 3 * kDebugComponentSize, Region::Kind::Private},  // ITM, DWT, FPB
        {kScsBase, kScsSize, Region::Kind::Private},
        {kRomTableBase, kDebugComponentSize, Region::Kind::Private},
    };
    for (const Area& a : kAreas)
        if (in_range(address, a.base, a.size))
            return {a.kind, a.size - (address - a.base)};
    return {Region::Kind::None, 0};
}

}  // namespace vboard
