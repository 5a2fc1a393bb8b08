#pragma once
// The whole image on the board as it is wired: the accelerometer on SPI0 and
// a terminal on the UART that keeps every byte it hears, with its times.

#include <string>
#include <string_view>
#include <vector>

#include "Accelerometer.h"
#include "Board.h"

namespace vboard::test {

inline constexpr Cycles kSecond = kCoreClockHz;

// The report of an accelerometer whose registers all read 0.
inline constexpr const char* kZeroReport =
    "Vendor device ID: 0x00\n"
    "Vendor MEMS device ID: 0x00\n"
    "Part ID: 0x00\n"
    "X-Axis: 0x0000\n"
    "Y-Axis: 0x0000\n"
    "Z-Axis: 0x0000\n";

class Bench {
public:
    explicit Bench(const ElfImage& image);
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
