// The shipped image's budgets, as exact facts: bytes of flash, and the
// deepest the stack goes in a whole run (interrupt frames included).

#include <gtest/gtest.h>

#include "Board.h"
#include "bus/MemoryMap.h"
#include "image/ElfImage.h"
#include "offchip/Accelerometer.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

constexpr uint64_t kFlashLimit = 1536;
constexpr uint32_t kStackBudget = 192;
constexpr uint32_t kStackLimit = 0x200002A0, kStackTop = 0x200006A0;

TEST(ShippedImage, FitsItsFlashLimit)
{
    const ElfImage& image = firmware_image();
    uint64_t flash = 0;
    for (const Segment& s : image.segments())
        if (in_range(s.load_address, kFlashBase, kFlashSize))
            flash += s.bytes.size();
    EXPECT_LE(flash, kFlashLimit) << "code, constants and initial data in flash";
}

TEST(ShippedImage, WholeRunStaysWithinItsStackBudget)
{
    const ElfImage& image = firmware_image();
    Board board(image);
    Accelerometer accel;
    board.attach_spi0_device(accel);
    board.track_stack(kStackLimit, kStackTop);
    // The start-up zero-fills the stack before main: count from there.
    bool in_main = false;
    board.on_pc(*image.symbol("main"), [&] {
        in_main = true;
        board.restart_stack_record();
    });
    board.reset();
    const auto result = board.run(kCoreClockHz);
    ASSERT_EQ(result.stop, Board::RunResult::Stop::Idle) << result.detail;
    ASSERT_TRUE(in_main);
    ASSERT_TRUE(board.lowest_stack_write().has_value());
    EXPECT_LE(kStackTop - *board.lowest_stack_write(), kStackBudget);
    EXPECT_FALSE(board.exception_entries().empty()) << "the UART interrupt's frames were counted";
}

}  // namespace
}  // namespace vboard::test
