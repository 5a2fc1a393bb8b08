#pragma once
// Bit-band aliases of the peripheral region.

#include <cstdint>

// Every bit of the first megabyte of the peripheral region (from 0x40000000)
// has its own 32-bit word in the alias region at 0x42000000. A word store of
// 1 or 0 to the alias sets or clears that one bit inside the bus, as a single
// access that no interrupt can split; a word load gives the bit as 0 or 1.
constexpr uint32_t BitBandAlias(uint32_t registerAddress, unsigned bit)
{
    return 0x42000000u + (registerAddress - 0x40000000u) * 32u + bit * 4u;
}
