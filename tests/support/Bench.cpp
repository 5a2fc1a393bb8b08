#include "support/Bench.h"

namespace vboard::test {

Bench::Bench(const ElfImage& image) : board(image)
{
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
    return board.run(board.clock().now() + duration, stop_when_idle);
}

void Bench::break_at(std::string_view function)
{
    static constexpr uint8_t kBkpt[] = {0x00, 0xBE};  // bkpt #0
    board.write_memory(board.symbol(function) & ~1u, kBkpt);
}

}  // namespace vboard::test
