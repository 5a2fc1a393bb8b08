/*
 * Calls the firmware's NVIC_EnableIRQ on the virtual board for lines on both sides of the 32-line
 * word boundary, then checks both the logged store and the controller's enable state.
 */
#include <gtest/gtest.h>

#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

struct EnableCase {
    uint32_t irq;
    const char* access;
};

TEST_F(FirmwareTest, NvicEnableIrqIsOneWordStoreOfTheLineBit)
{
    // Word is irq / 32 and bit is irq % 32: 38 gives ISER1 and 1 << 6 = 0x40.
    const EnableCase cases[] = {
        {17, "W32 NVIC.ISER0 0x00020000"},  // the UART
        {0, "W32 NVIC.ISER0 0x00000001"},
        {31, "W32 NVIC.ISER0 0x80000000"},
        {32, "W32 NVIC.ISER1 0x00000001"},
        {38, "W32 NVIC.ISER1 0x00000040"},
    };
    for (const EnableCase& c : cases) {
        SCOPED_TRACE(c.irq);
        board.bus().clear_log();
        board.call("NVIC_EnableIRQ", {c.irq});
        EXPECT_EQ(trace(board), (std::vector<std::string>{c.access}));
        EXPECT_TRUE(board.nvic().enabled(c.irq));
    }
    EXPECT_FALSE(board.nvic().enabled(9)) << "zero bits change nothing";
}

}  // namespace
}  // namespace vboard::test
