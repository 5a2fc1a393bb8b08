#pragma once
// The shipped image on a board with the accelerometer wired as on the real
// one and a terminal that keeps every byte it hears: what a user at the
// console would see.

#include <string>

#include "Accelerometer.h"
#include "Board.h"
#include "ElfImage.h"
#include "support/Firmware.h"

namespace vboard::test {


// The six lines for these identification values and this sample.
std::string expected_console(uint8_t id0, uint8_t id1, uint8_t id2, uint16_t x, uint16_t y,
                             uint16_t z);

struct ShippedBoard {
    Board board{firmware_image()};
    std::string console;  // every byte the terminal heard, in order

    ShippedBoard()
    {
        board.on_terminal_receive([this](const Uart::SentFrame& f) { console += char(f.byte); });
    }
};

// Long enough for the whole script many times over: it takes about 0.2 s.
inline constexpr Cycles kRunLimit = 2 * kCoreClockHz;

}  // namespace vboard::test
