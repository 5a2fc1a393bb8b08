// Test writes into the board's memory, flash included, as a debugger makes
// them between runs.

#include <gtest/gtest.h>


#include "bus/MemoryMap.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

// The engine keeps what it translated from flash; a patch of code that has
// already run must still be what runs next.
TEST(BoardMemory, CodePatchedAfterItRanRunsAsPatched)
{
    Board b(test_image("interrupts"));
    const uint32_t handler = b.symbol("irq6_handler") & ~1u;
    const uint32_t count = b.symbol("irq6_count");
    // The handler counts with adds r2, #1 at its third instruction.
    ASSERT_EQ(b.read_memory(handler + 4, 2), (std::vector<uint8_t>{0x01, 0x32}));

    b.call("irq6_handler");
    ASSERT_EQ(memory_word(b, count), 1u);

    const uint8_t adds_r2_5[] = {0x05, 0x32};
    b.write_memory(handler + 4, adds_r2_5);
    b.call("irq6_handler");
    EXPECT_EQ(memory_word(b, count), 6u);
}

// Flash is the image's to its last byte: the board's calls return to no
// address of the chip's memory.
TEST(BoardMemory, TheLastHalfwordOfFlashIsFlashLikeTheRest)
{
    Board b(test_image("faults"));
    const uint32_t last = kFlashBase + kFlashSize - 2;
    EXPECT_EQ(b.debugger().read(last, 2), (std::vector<uint8_t>{0xFF, 0xFF})) << "erased, as the image left it";

    // Code that runs into it fetches the erased halfword, the first of a
    // 32-bit instruction whose second lies beyond flash.
    const uint8_t two_nops[] = {0x00, 0xBF, 0x00, 0xBF};
    b.write_memory(last - 4, two_nops);
    try {
        b.call_at(last - 4);
        ADD_FAILURE() << "ran into the end of flash without a fault";
    } catch (const BoardError& e) {
        EXPECT_NE(std::string(e.what()).find("instruction fetch from 0x00020000 failed"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace vboard::test
