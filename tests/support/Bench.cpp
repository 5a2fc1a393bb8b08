/*
 * Wires a board to an accelerometer and a listening terminal, and runs it from reset. Received
 * bytes gather in heard, which nothing here clears, so a second boot adds to the first one's text.
 */
#include "support/Bench.h"

#include <cstdio>

namespace vboard::test {

std::string expected_console(uint8_t id0, uint8_t id1, uint8_t id2, uint16_t x, uint16_t y,
                             uint16_t z)
{
    char text[160];
    // The fields have fixed widths, so the text is always 110 characters and fits.
    std::snprintf(text, sizeof text,
                  "Vendor device ID: 0x%02X\nVendor MEMS device ID: 0x%02X\nPart ID: 0x%02X\n"
                  "X-Axis: 0x%04X\nY-Axis: 0x%04X\nZ-Axis: 0x%04X\n",
                  id0, id1, id2, x, y, z);
    return text;
}

Bench::Bench(const ElfImage& image, bool with_accelerometer) : board(image)
{
    if (with_accelerometer)
        board.attach_spi0_device(accel);
    board.on_terminal_receive([this](const Uart::SentFrame& frame) { heard.push_back(frame); });
}

std::string Bench::console() const
{
    std::string text;
    for (const Uart::SentFrame& frame : heard)
        text += static_cast<char>(frame.byte);
    return text;
}

Board::RunResult Bench::boot(Cycles duration, bool stop_when_idle)
{
    board.reset();
    // The limit counts from the clock as reset leaves it.
    return board.run(board.clock().now() + duration, stop_when_idle);
}

void Bench::break_at(std::string_view function)
{
    static constexpr uint8_t kBkpt[] = {0x00, 0xBE};  // bkpt #0
    // A Thumb function symbol has bit 0 set; clearing it gives the instruction's real address.
    board.write_memory(board.symbol(function) & ~1u, kBkpt);
}

}  // namespace vboard::test
