#pragma once
// The identification registers that end each debug component's 4 KB block,
// by which a debugger that walks the ROM table knows what it has found:
// eight peripheral ID registers (PID4 to PID7 at 0xFD0, PID0 to PID3 at
// 0xFE0) and four component ID registers (CID0 to CID3 at 0xFF0), each
// holding one byte of the identification in its low eight bits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "bus/Peripheral.h"

namespace vboard {

struct ComponentId {
    std::array<uint8_t, 8> pid;  // PID0 to PID7
    std::array<uint8_t, 4> cid;  // CID0 to CID3

    // The byte the register at `offset` of the block reads, if it is one of these.
    std::optional<uint32_t> read(uint32_t offset) const
    {
        if (offset >= 0xFD0 && offset < 0xFE0)
            return pid[4 + (offset - 0xFD0) / 4];
        if (offset >= 0xFE0 && offset < 0xFF0)
            return pid[(offset - 0xFE0) / 4];
        if (offset >= 0xFF0 && offset <= 0xFFC)
            return cid[(offset - 0xFF0) / 4];
        return std::nullopt;
    }
};

inline constexpr std::array<Register, 12> kComponentIdRegisters = {{
    {0xFD0, 4, "PID4", false,
     "peripheral ID byte 4: the 4 KB count and the designer's continuation code; writes ignored"},
    {0xFD4, 4, "PID5", false, "reads 0; writes ignored"},
    {0xFD8, 4, "PID6", false, "reads 0; writes ignored"},
    {0xFDC, 4, "PID7", false, "reads 0; writes ignored"},
    {0xFE0, 4, "PID0", false, "peripheral ID byte 0: the low part number; writes ignored"},
    {0xFE4, 4, "PID1", false, "peripheral ID byte 1: part number and designer code; writes ignored"},
    {0xFE8, 4, "PID2", false, "peripheral ID byte 2: revision and designer code; writes ignored"},
    {0xFEC, 4, "PID3", false, "reads 0: no customer modification; writes ignored"},
    {0xFF0, 4, "CID0", false, "component ID byte 0, the preamble 0x0D; writes ignored"},
    {0xFF4, 4, "CID1", false, "component ID byte 1: the component's class; writes ignored"},
    {0xFF8, 4, "CID2", false, "component ID byte 2, the preamble 0x05; writes ignored"},
    {0xFFC, 4, "CID3", false, "component ID byte 3, the preamble 0xB1; writes ignored"},
}};

// A component's own registers followed by its identification registers.
template <size_t N>
constexpr std::array<Register, N + 12> with_component_id(const std::array<Register, N>& own)
{
    std::array<Register, N + 12> all{};
    for (size_t i = 0; i < N; ++i)
        all[i] = own[i];
    for (size_t i = 0; i < 12; ++i)
        all[N + i] = kComponentIdRegisters[i];
    return all;
}

// The component IDs of the core's debug and trace components: a generic
// component (class 0xE), and the ROM table (class 0x1).
inline constexpr std::array<uint8_t, 4> kDebugComponentCid = {0x0D, 0xE0, 0x05, 0xB1};
inline constexpr std::array<uint8_t, 4> kRomTableCid = {0x0D, 0x10, 0x05, 0xB1};

}  // namespace vboard
