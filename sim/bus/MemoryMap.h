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

}  // namespace vboard
