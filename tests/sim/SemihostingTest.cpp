// The board serving `bkpt 0xAB` as a semihosting call: the result in r0,
// the core going on after the BKPT at a NOP's cost, an exit ending the run;
// and without semihosting, the BKPT a breakpoint as before.

#include <gtest/gtest.h>

#include <string>

#include "Board.h"
#include "semihost/Semihost.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

class BoardSemihosting : public ::testing::Test {
protected:
    BoardSemihosting()
    {
        semihost::Host host;
        host.out = [this](std::span<const uint8_t> b) { out_.append(b.begin(), b.end()); };
        host.err = [](std::span<const uint8_t>) {};
        host.in = [](std::span<uint8_t>) -> size_t { return 0; };
        host.say = [](const std::string&) {};
        host.ticks = [this] { return board_.clock().now(); };
        host.ticks_per_second = kCoreClockHz;
        host.wall_seconds = [] { return int64_t{0}; };
        semihost_.emplace(semihost::Config{}, std::move(host));
    }

    Board board_{test_image("semihost-calls")};
    std::optional<semihost::Semihost> semihost_;
    std::string out_;
};

TEST_F(BoardSemihosting, CallReturnsInR0AndCostsTheCyclesOfANop)
{
    board_.serve_semihosting(&*semihost_);
    uint64_t start = board_.cycles();
    EXPECT_EQ(board_.call("nop_twin"), 0x31u);
    const uint64_t with_nop = board_.cycles() - start;
    start = board_.cycles();
    EXPECT_EQ(board_.call("tick_freq"), kCoreClockHz);
    EXPECT_EQ(board_.cycles() - start, with_nop);
}

// A debugger's step over the call makes the call and stops after it.
TEST_F(BoardSemihosting, StepMakesTheCallAndStopsAfterIt)
{
    board_.serve_semihosting(&*semihost_);
    const uint32_t bkpt = (board_.symbol("tick_freq") & ~1u) + 2;
    board_.set_core_register(15, bkpt);
    board_.set_core_register(0, 0x31);
    const RunResult result = board_.debugger().step(kCoreClockHz);
    EXPECT_EQ(result.stop, RunResult::Stop::Step) << result.detail;
    EXPECT_EQ(board_.core_register(15), bkpt + 2);
    EXPECT_EQ(board_.core_register(0), kCoreClockHz);
}

TEST_F(BoardSemihosting, ExitEndsTheRunWithItsStatus)
{
    board_.serve_semihosting(&*semihost_);
    board_.reset();
    const RunResult result = board_.run(kCoreClockHz);
    EXPECT_EQ(result.stop, RunResult::Stop::Exit) << result.detail;
    EXPECT_EQ(result.exit_status, 7);
    EXPECT_EQ(result.detail, "the firmware exited with status 7");
    EXPECT_EQ(out_, "bd\n");
}

TEST_F(BoardSemihosting, WithoutItTheBkptIsABreakpoint)
{
    EXPECT_THROW(
        {
            try {
                board_.call("tick_freq");
            } catch (const BoardError& e) {
                EXPECT_NE(std::string(e.what()).find("breakpoint instruction"), std::string::npos) << e.what();
                throw;
            }
        },
        BoardError);
    board_.reset();
    const RunResult result = board_.run(kCoreClockHz);
    EXPECT_EQ(result.stop, RunResult::Stop::Breakpoint) << result.detail;
    EXPECT_EQ(out_, "");
}

// The image's RAM use, where SYS_HEAPINFO starts the heap: the end of its
// bss, as its linker script marks it.
TEST(ImageRamUse, EndsWithTheHighestRamSection)
{
    const ElfImage& newlib = test_image("newlib-stdio");
    ASSERT_TRUE(newlib.ram_end().has_value());
    EXPECT_EQ(*newlib.ram_end(), *newlib.symbol("__bss_end__"));
    // Code alone, no RAM.
    EXPECT_FALSE(test_image("semihost-calls").ram_end().has_value());
}

}  // namespace
}  // namespace vboard::test
