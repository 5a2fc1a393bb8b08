// The terminal on the UART's pins sends at its own 115200 baud, 8N1, from
// the moment it is told to: what reaches the chip before the receive pin has
// its UART function is lost, and the rest arrives one frame after another.

#include <gtest/gtest.h>

#include "support/Firmware.h"

namespace vboard::test {
namespace {

constexpr uint32_t kGp0Gpcon = 0x40006000, kClkdis = 0x4000202C;
constexpr uint32_t kComlcr = 0x4000500C, kComdiv = 0x40005028, kComfbr = 0x40005024;

TEST_F(FirmwareTest, TerminalFramesKeepTheirOwnLineRateAndNeedTheReceivePin)
{
    auto poke = [&](uint32_t address, uint8_t width, uint32_t value) {
        ASSERT_TRUE(board.bus().write(address, width, value, 0, board.clock().now()));
    };
    // The UART at 115200 8N1 as bring-up sets it, its clock on; the pin not yet.
    poke(kClkdis, 2, 0xF4);
    poke(kComdiv, 2, 4);
    poke(kComfbr, 2, 0x88AE);
    poke(kComlcr, 1, 0x03);

    for (uint8_t b : {'a', 'b', 'c', 'd'})
        board.terminal_send(0, b);
    // Route the receive pin between the first frame's start and the second's.
    board.clock().schedule(700, [&] { poke(kGp0Gpcon, 2, 0x003C); });
    board.clock().advance_to(20000);

    // Frames start every 10 x 16 MHz / 115200 = 1388.9 cycles, from 0.
    const auto& in = board.uart().line_in();
    ASSERT_EQ(in.size(), 3u) << "the first frame went out before the pin was routed";
    const Cycles starts[] = {1389, 2778, 4167};
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(in[i].byte, "bcd"[i]);
        EXPECT_EQ(in[i].start, starts[i]);
    }
}

}  // namespace
}  // namespace vboard::test
