// What the board and a debugger use besides execution: the decoded-code
// cache and its invalidation, stops, spins, watchpoints, exits requested
// from a bus access, the write tracker, profiling and register access.

#include "CoreFixture.h"

namespace core_test {
namespace {

using namespace asm_t;

constexpr uint32_t kCode = CoreTest::kCode;
constexpr uint32_t kRamCode = vboard::kRamBase + 0x400;
constexpr uint32_t kData = vboard::kRamBase + 0x100;

std::vector<uint8_t> bytes_of(const Insn& i)
{
    std::vector<uint8_t> b;
    for (unsigned k = 0; k < i.n; ++k) {
        b.push_back(uint8_t(i.h[k]));
        b.push_back(uint8_t(i.h[k] >> 8));
    }
    return b;
}

TEST_F(CoreTest, WriteMemoryOverDecodedCodeRunsTheNewCode)
{
    Asm a(kCode);
    a << movs(0, 1);
    start(a);
    run_to_end();
    EXPECT_EQ(core.reg(0), 1u);
    core.write_memory(kCode, bytes_of(movs(0, 2)));
    core.set_reg(Core::kPc, kCode | 1);
    run_to_end();
    EXPECT_EQ(core.reg(0), 2u);
}

TEST_F(CoreTest, WritingTheSecondHalfOfA32BitInstructionDropsItsDecoding)
{
    Asm a(kCode);
    a << movw(0, 0x1234);
    start(a);
    run_to_end();
    const Insn other = movw(0, 0x00AB);
    core.write_memory(kCode + 2, std::vector<uint8_t>{uint8_t(other.h[1]), uint8_t(other.h[1] >> 8)});
    core.set_reg(Core::kPc, kCode | 1);
    run_to_end();
    EXPECT_EQ(core.reg(0), 0x10ABu);  // imm4 from the old first half, the rest from the new second
}

// Code in RAM that stores a new instruction over one it has already run.
TEST_F(CoreTest, CodeThatRewritesItselfRunsWhatItWrote)
{
    Asm a(kRamCode);
    const uint32_t loop = a.pc();
    a << adds(0, 1)                            // the instruction rewritten
      << strh(2, 3)                            // r3 = its address, r2 = the new encoding
      << subs(1, 1) << b(a.pc(), NE, loop);
    start(a);
    core.set_reg(1, 2);
    core.set_reg(2, adds(0, 10).h[0]);
    core.set_reg(3, kRamCode);
    run_to_end();
    EXPECT_EQ(core.reg(0), 1u + 10u);
}

TEST_F(CoreTest, ResetDropsDecodingAndStartsFromTheVectors)
{
    Asm a(kCode);
    a << movs(0, 1);
    start(a);
    run_to_end();
    set_vector(0, 0x20001000);
    set_vector(1, kCode | 1);
    core.write_memory(kCode, bytes_of(movs(0, 3)));
    core.reset();
    EXPECT_EQ(core.reg(Core::kSp), 0x20001000u);
    EXPECT_EQ(core.reg(Core::kPc), kCode);
    EXPECT_EQ(core.reg(Core::kLr), 0xFFFFFFFFu);
    EXPECT_EQ(core.reg(Core::kXpsr), 1u << 24);
    run_to_end();
    EXPECT_EQ(core.reg(0), 3u);
}

TEST_F(CoreTest, RunStartedAtAStopRunsItFirst)
{
    Asm a(kCode);
    a << movs(0, 1) << movs(0, 2) << movs(0, 3);
    start(a);
    core.set_stop(kCode, true);
    core.set_stop(kCode + 2, true);
    EXPECT_EQ(run(), Exit::StopAddress);
    EXPECT_EQ(core.reg(Core::kPc), kCode + 2);
    EXPECT_EQ(run(), Exit::StopAddress);
    EXPECT_EQ(core.reg(Core::kPc), kCode + 6);
    EXPECT_EQ(core.reg(0), 3u);
}

TEST_F(CoreTest, SpinExitsBeforeTheBranchAndSkipSpinCountsWholePasses)
{
    Asm a(kCode);
    a << nop() << b(kCode + 2, kCode + 2);
    start(a);
    core.set_profiling(true);
    EXPECT_EQ(run(), Exit::Spin);
    EXPECT_EQ(core.reg(Core::kPc), kCode + 2);
    const Ticks t = core.time();
    const uint64_t i0 = core.instructions(), c0 = core.cycles();
    core.skip_spin(t + 5);  // passes of 2 cycles: three reach t + 6
    EXPECT_EQ(core.time(), t + 6);
    EXPECT_EQ(core.instructions() - i0, 3u);
    EXPECT_EQ(core.cycles() - c0, 6u);
    EXPECT_EQ(core.executions(kCode + 2), 3u);
    // A run started on the spin runs one pass before it exits again.
    EXPECT_EQ(run(), Exit::Spin);
    EXPECT_EQ(core.executions(kCode + 2), 4u);
    EXPECT_EQ(core.executions(kCode), 1u);

    Asm w(kCode + 0x40);
    w << b_w(kCode + 0x40, kCode + 0x40);
    start(w);
    EXPECT_EQ(run(), Exit::Spin);
}

TEST_F(CoreTest, DeadlineAndBudgetExitAtBoundaries)
{
    Asm a(kCode);
    a << subs(0, 1) << b(kCode + 2, NE, kCode);
    start(a);
    core.set_reg(0, 100);
    deadline = core.time() + 10;
    EXPECT_EQ(run(), Exit::Deadline);
    EXPECT_EQ(core.time(), deadline);  // seven instructions: 1 + 2 + 1 + 2 + 1 + 2 + 1
    deadline = ~Ticks{0};
    EXPECT_EQ(run(7), Exit::Budget);
    EXPECT_EQ(core.instructions(), 7u + 7u);
}

TEST_F(CoreTest, BusAccessCanRequestAnExit)
{
    Asm a(kCode);
    a << ldr(0, 1) << movs(2, 1) << movs(3, 1);
    start(a);
    core.set_reg(1, kPeriph);
    bus.on_access = [&] { core.request_exit(); };
    EXPECT_EQ(run(), Exit::Requested);
    EXPECT_EQ(core.reg(Core::kPc), kCode + 2);
    run_to_end();
}

TEST_F(CoreTest, WatchpointsExitOnceTheAccessHasCompleted)
{
    Asm a(kCode);
    a << ldr(0, 1) << str(0, 1, 4) << ldrb(2, 1, 6) << nop();
    start(a);
    core.set_reg(1, kData);
    core.add_watchpoint(kData + 5, 2, vboard::core::Watch::Write);
    core.add_watchpoint(kData + 6, 1, vboard::core::Watch::Access);
    EXPECT_EQ(run(), Exit::Watchpoint);
    EXPECT_EQ(core.reg(Core::kPc), kCode + 4);
    ASSERT_TRUE(core.watch_hit());
    EXPECT_EQ(core.watch_hit()->address, kData + 5);
    EXPECT_EQ(core.watch_hit()->kind, vboard::core::Watch::Write);
    EXPECT_TRUE(core.remove_watchpoint(kData + 5, 2, vboard::core::Watch::Write));
    EXPECT_EQ(run(), Exit::Watchpoint);
    EXPECT_EQ(core.watch_hit()->address, kData + 6);
    core.clear_watchpoints();
    run_to_end();
}

TEST_F(CoreTest, LowestWriteTrackerSeesStoresAndFrames)
{
    Asm a(kCode);
    a << push(0x00F0) << pop(0x00F0) << str(0, 1);
    start(a);
    core.set_reg(1, kData);
    core.track_writes(vboard::kRamBase + 0x1000, kStackTop);
    run_to_end();
    EXPECT_EQ(core.lowest_write(), kStackTop - 16);
    core.restart_write_record();
    EXPECT_FALSE(core.lowest_write());
}

TEST_F(CoreTest, ProfilingCountsEachAddress)
{
    Asm a(kCode);
    a << subs(0, 1) << b(kCode + 2, NE, kCode);
    start(a);
    core.set_reg(0, 5);
    core.set_profiling(true);
    run_to_end();
    EXPECT_EQ(core.executions(kCode), 5u);
    EXPECT_EQ(core.executions(kCode + 2), 5u);
    core.set_profiling(false);
}

TEST_F(CoreTest, PcWrittenWithBitZeroClearFaultsOnTheNextInstruction)
{
    Asm a(kCode);
    a << nop();
    start(a);
    core.set_fault_handling(Core::FaultHandling::Report);
    core.set_reg(Core::kPc, kCode);
    EXPECT_EQ(run(), Exit::Fault);
    EXPECT_EQ(core.last_fault()->cfsr_bits, vboard::Nvic::kCfsrInvalidState);
    EXPECT_EQ(core.reg(Core::kPc), kCode);
}

TEST_F(CoreTest, BreakpointExitsBeforeRunningIt)
{
    Asm a(kCode);
    a << movs(0, 1) << bkpt(0xAB) << movs(0, 2);
    start(a);
    EXPECT_EQ(run(), Exit::Breakpoint);
    EXPECT_EQ(core.reg(Core::kPc), kCode + 2);
    EXPECT_EQ(core.reg(0), 1u);
}

TEST_F(CoreTest, BankedStackPointersFollowControl)
{
    core.set_reg(Core::kMsp, 0x20001000);
    core.set_reg(Core::kPsp, 0x20000800);
    EXPECT_EQ(core.reg(Core::kSp), 0x20001000u);
    core.set_reg(Core::kControl, 2);
    EXPECT_EQ(core.reg(Core::kSp), 0x20000800u);
    core.set_reg(Core::kSp, 0x20000700);
    EXPECT_EQ(core.reg(Core::kPsp), 0x20000700u);
    EXPECT_EQ(core.reg(Core::kMsp), 0x20001000u);
}

}  // namespace
}  // namespace core_test
