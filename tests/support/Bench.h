#pragma once
// The whole image on the board as it is wired: the accelerometer on SPI0 and
// a terminal on the UART that keeps every byte it hears, with its times.

#include <string>
#include <string_view>
#include <vector>

#include "Board.h"
#include "offchip/Accelerometer.h"

namespace vboard::test {

inline constexpr Cycles kSecond = kCoreClockHz;


// The six lines for these identification values and this sample.
std::string expected_console(uint8_t id0, uint8_t id1, uint8_t id2, uint16_t x, uint16_t y,
                             uint16_t z);

class Bench {
public:
    // Without the accelerometer, SPI0 has no device until a test attaches one.
    explicit Bench(const ElfImage& image, bool with_accelerometer = true);
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    Board board;
    Accelerometer accel;
    std::vector<Uart::SentFrame> heard;

    // What the terminal has received, as text.
    std::string console() const;

    // Presses reset and runs from the vector table for at most `duration`.
    Board::RunResult boot(Cycles duration = kSecond, bool stop_when_idle = true);

    // A breakpoint instruction over the first instruction of the function:
    // the run stops there before the function has done anything.
    void break_at(std::string_view function);
};

}  // namespace vboard::test
