#pragma once
// The shipped image on a board with a terminal that keeps every byte it
// hears, and SPI0 left for each test to wire: what a user at the console
// would see, with the accelerometer as the test makes it.

#include "support/Bench.h"
#include "support/Firmware.h"

namespace vboard::test {

struct ShippedBoard : Bench {
    ShippedBoard() : Bench(firmware_image(), false) {}
};

// Long enough for the whole script many times over: it takes about 0.2 s.
inline constexpr Cycles kRunLimit = 2 * kCoreClockHz;

}  // namespace vboard::test
