// Test writes into the board's memory, flash included, as a debugger makes
// them between runs.

#include <gtest/gtest.h>

#include <cstring>

#include "support/Firmware.h"

namespace vboard::test {
namespace {

uint32_t word_at(const Board& b, uint32_t address)
{
    uint32_t v;
    std::memcpy(&v, b.read_memory(address, 4).data(), 4);
    return v;
}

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
    ASSERT_EQ(word_at(b, count), 1u);

    const uint8_t adds_r2_5[] = {0x05, 0x32};
    b.write_memory(handler + 4, adds_r2_5);
    b.call("irq6_handler");
    EXPECT_EQ(word_at(b, count), 6u);
}

}  // namespace
}  // namespace vboard::test
