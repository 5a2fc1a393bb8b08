// Runs of the shipped image that cannot go on: a wait that never ends, a
// stop asked for from outside, exceptions the core cannot take. Each must
// end, and say where the firmware stood.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bus/MemoryMap.h"
#include "robustness/Shipped.h"
#include "support/TempDir.h"

namespace vboard::test {
namespace {

constexpr uint32_t kSpiSta = 0x40004000;
constexpr uint16_t kDisSpi0 = 1u << 0;

std::string function_at(const Board& board, uint32_t pc)
{
    const Symbol* s = board.image().symbol_at(pc);
    return s ? s->name : "?";
}

// Stops SPI0's clock as soon as bring-up has started it: from then on no
// byte moves and the first exchange waits for ever. Returns when that was.
void gate_spi0_after_bring_up(Board& board, Cycles& gated_at)
{
    ClockControl& cc = board.clock_control();
    const auto regs = cc.registers();
    const Register& clkdis =
        *std::find_if(regs.begin(), regs.end(), [](const Register& r) { return r.name == "CLKDIS"; });
    cc.on_change([&board, &cc, &clkdis, &gated_at] {
        if (gated_at != 0 || !cc.spi0_clock())
            return;
        // Not from inside the listener: the firmware's own write is still
        // being delivered.
        gated_at = board.clock().now() + 1;
        board.clock().schedule(gated_at, [&cc, &clkdis] { cc.write(clkdis, cc.read(clkdis) | kDisSpi0); });
    });
}

TEST(StuckRun, TimeLimitNamesTheRegisterPolledItsPcAndSinceWhen)
{
    ShippedBoard b;
    Accelerometer accel;
    b.board.attach_spi0_device(accel);
    Cycles gated_at = 0;
    gate_spi0_after_bring_up(b.board, gated_at);
    b.board.reset();
    const Cycles limit = 4'000'000;
    const Board::RunResult result = b.board.run(limit);
    ASSERT_EQ(result.stop, Board::RunResult::Stop::TimeLimit) << result.detail;
    ASSERT_NE(gated_at, 0u);
    ASSERT_FALSE(b.board.clock_control().spi0_clock().has_value()) << "the hook gated the clock";

    const auto poll = b.board.current_poll();
    ASSERT_TRUE(poll.has_value()) << result.detail;
    EXPECT_EQ(poll->address, kSpiSta);
    EXPECT_EQ(function_at(b.board, poll->pc), "SpiFunction");
    // It began with the first exchange, after the first delay, and went on
    // to the end.
    EXPECT_GT(poll->first, gated_at + 1'000'000);
    EXPECT_GE(poll->last + 100, limit);
    EXPECT_GT(poll->reads, 100'000u);

    char pc[48];
    std::snprintf(pc, sizeof pc, "0x%08X <SpiFunction+0x%X>", poll->pc,
                  poll->pc - (b.board.symbol("SpiFunction") & ~1u));
    const std::string want = "polling SPI0.SPISTA at PC " + std::string(pc) + " since cycle " +
                             std::to_string(poll->first);
    EXPECT_NE(result.detail.find("time limit reached at PC"), std::string::npos) << result.detail;
    EXPECT_NE(result.detail.find(want), std::string::npos) << result.detail;
    EXPECT_EQ(b.console(), "") << "no line can be printed before the first read";
}

TEST(StuckRun, WithoutHistoryTheBoardKeepsNoLogYetStillNamesThePoll)
{
    // As vboard runs: a long poll must not fill memory with its accesses.
    ShippedBoard b;
    Accelerometer accel;
    b.board.attach_spi0_device(accel);
    b.board.keep_history(false);
    Cycles gated_at = 0;
    gate_spi0_after_bring_up(b.board, gated_at);
    unsigned heard = 0;
    b.board.bus().on_access([&heard](const Access&) { ++heard; });
    b.board.reset();
    const Board::RunResult result = b.board.run(4'000'000);
    ASSERT_EQ(result.stop, Board::RunResult::Stop::TimeLimit) << result.detail;
    EXPECT_TRUE(b.board.bus().log().empty());
    EXPECT_TRUE(b.board.exception_entries().empty());
    // Nor the pin changes of bring-up and of the chip select before the poll.
    for (unsigned port = 0; port < 3; ++port)
        EXPECT_TRUE(b.board.gpio(port).events().empty()) << port;
    EXPECT_GT(heard, 100'000u) << "the listener still hears every access";
    EXPECT_NE(result.detail.find("polling SPI0.SPISTA at PC"), std::string::npos) << result.detail;
}

TEST(StuckRun, IdleAtTheTimeLimitIsNoPoll)
{
    // The last wait (for the transmitter, after the Z line) ended long before.
    ShippedBoard b;
    Accelerometer accel;
    b.board.attach_spi0_device(accel);
    b.board.reset();
    const Board::RunResult result = b.board.run(kRunLimit, false);
    ASSERT_EQ(result.stop, Board::RunResult::Stop::TimeLimit) << result.detail;
    EXPECT_EQ(function_at(b.board, b.board.core_register(15)), "main");
    EXPECT_FALSE(b.board.current_poll().has_value());
    EXPECT_EQ(result.detail.find("polling"), std::string::npos) << result.detail;
}

TEST(StuckRun, StopFlagEndsTheRunAndTheRunCanGoOn)
{
    ShippedBoard b;
    Accelerometer accel;
    accel.set_sample(0x0102, 0x0304, 0x0506);
    b.board.attach_spi0_device(accel);
    volatile std::sig_atomic_t flag = 0;
    b.board.stop_on(&flag);
    b.board.reset();
    // Raised as a signal handler would, while the lines go out.
    b.board.on_terminal_receive([&](const Uart::SentFrame& f) {
        b.heard.push_back(f);
        if (b.console() == "Vendor device ID: 0x00\n")
            flag = SIGTERM;
    });
    const Board::RunResult stopped = b.board.run(kRunLimit);
    ASSERT_EQ(stopped.stop, Board::RunResult::Stop::Interrupted) << stopped.detail;
    EXPECT_EQ(b.console(), "Vendor device ID: 0x00\n") << "stopped at the next instruction";
    EXPECT_TRUE(stopped.detail.starts_with("interrupted at PC 0x")) << stopped.detail;
    // Stopped while waiting for the line feed to leave: the transmitter poll,
    // which began with that character, not with the first of the line.
    EXPECT_NE(stopped.detail.find("polling UART.COMLSR"), std::string::npos) << stopped.detail;
    const auto poll = b.board.current_poll();
    ASSERT_TRUE(poll.has_value());
    const auto& log = b.board.bus().log();
    const auto last_tx = std::find_if(log.rbegin(), log.rend(), [](const Access& a) {
        return a.write && a.address == Uart::kBase;
    });
    ASSERT_NE(last_tx, log.rend());
    EXPECT_EQ(last_tx->value, 0x0Au);
    EXPECT_GT(poll->first, last_tx->time);

    flag = 0;
    const Board::RunResult resumed = b.board.run(kRunLimit);
    EXPECT_EQ(resumed.stop, Board::RunResult::Stop::Idle) << resumed.detail;
    EXPECT_EQ(b.console(), expected_console(0, 0, 0, 0x0102, 0x0304, 0x0506));
}

// The shipped image with its bytes changed.
std::string spoiled_image(const TempDir& dir, const std::string& name,
                          const std::function<void(std::vector<char>&)>& spoil)
{
    std::vector<char> bytes = read_file(firmware_image().path());
    spoil(bytes);
    return dir.write(name + ".elf", bytes);
}

TEST(StuckRun, ExceptionsTheCoreCannotTakeEndInLockup)
{
    // Offsets in the shipped ELF: the program header table follows the
    // 52-byte header, and the flash segment (the first) starts at file
    // offset 0x1000 with the vector table.
    constexpr size_t kPhdrs = 52, kPaddr = 12, kFlashInFile = 0x1000;
    struct Case {
        const char* name;
        std::function<void(std::vector<char>&)> spoil;
        const char* why;
    };
    const Case cases[] = {
        // Flash stays erased at 0: SP and the reset vector read 0xFFFFFFFF,
        // and the fault that follows has no stack to go on.
        {"no_vector_table", [](auto& b) { poke<uint32_t>(b, kPhdrs + kPaddr, 0x1000); }, "not in RAM"},
        // Reset into erased flash, and no HardFault handler to take the
        // fault that this raises: its vector, 0, enters it without the
        // Thumb state, and its first instruction faults again.
        {"no_hardfault_handler",
         [](auto& b) {
             poke<uint32_t>(b, kFlashInFile + 4, 0x1FF01);
             poke<uint32_t>(b, kFlashInFile + 12, 0);
         },
         "Thumb bit clear"},
    };
    const TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ElfImage image = ElfImage::load(spoiled_image(dir, c.name, c.spoil));
        Board board(image);
        board.reset();
        const Board::RunResult result = board.run(kRunLimit);
        EXPECT_EQ(result.stop, Board::RunResult::Stop::Lockup) << result.detail;
        EXPECT_NE(result.detail.find(c.why), std::string::npos) << result.detail;
        EXPECT_LT(board.clock().now(), 1000u) << "ends at once";
    }
}

}  // namespace
}  // namespace vboard::test
