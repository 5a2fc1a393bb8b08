// What the board and a debugger use besides execution: the decoded-code
// cache and its invalidation, stops, spins, watchpoints, exits requested
// from a bus access, the write tracker, profiling and register access.

#include "CoreFixture.h"

namespace core_test {
namespace {

using namespace asm_t;

// Code placed in RAM starts 0x300 bytes above the data word, so stores to kData do not touch
// instructions at kRamCode.
constexpr uint32_t kCode = CoreTest::kCode;
constexpr uint32_t kRamCode = vboard::kRamBase + 0x400;
constexpr uint32_t kData = vboard::kRamBase + 0x100;

TEST_F(CoreTest, WriteMemoryOverDecodedCodeRunsTheNewCode)
{
    Asm a(kCode);
    a << movs(0, 1);
    start(a);
    run_to_end();
    EXPECT_EQ(core.reg(0), 1u);
    // The replacement is one halfword, like the original, so the end that start() set for the
    // program still holds. Both encodings run from the same address, so a stale decoding would
    // show up as 1 in r0.
    core.write_memory(kCode, bytes_of(movs(0, 2)));
    // Bit 0 is set to stay in Thumb state; an even value would make the next instruction fault.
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
    // Only the halfword at kCode + 2 is written, low byte first, while the decoding belongs to
    // kCode. Invalidation therefore has to reach back to an instruction that starts before the
    // written range. 0x1234 keeps its imm4 of 1 and takes 0x0AB from the new half, giving 0x10AB.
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
    // The << operands are evaluated left to right, so a.pc() in the last one is already the
    // address of the branch itself, loop + 6.
    a << adds(0, 1)                            // the instruction rewritten
      << strh(2, 3)                            // r3 = its address, r2 = the new encoding
      << subs(1, 1) << b(a.pc(), NE, loop);
    start(a);
    // Two passes: the first adds 1 and then overwrites the add, the second has to add 10. A stale
    // decoding would give 2 instead of 11.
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
    // Bit 0 of the reset vector goes to the T bit, so the PC reads back as plain kCode and xPSR
    // holds bit 24 alone.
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

// A 16-bit compare directly followed by a conditional branch runs as one
// record: run whole, each pair must leave the flags and the path the
// condition gives, and the cycles and count of the two run one at a time.
TEST_F(CoreTest, CompareAndBranchRunTogetherAsApart)
{
    struct Operands {
        uint32_t a, b;
    };
    // The pairs cover equality, borrow and signed overflow both ways: 0x80000000 - 1 gives
    // 0x7FFFFFFF with V and C set, and 0x7FFFFFFF - 0xFFFFFFFF gives 0x80000000 with V and N set
    // but C clear.
    const Operands kOperands[] = {{5, 5},           {5, 7}, {7, 5}, {0, 0x80}, {0x80000000u, 1},
                                  {0x7FFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (unsigned cond = EQ; cond <= LE; ++cond)
        for (bool by_register : {false, true})
            for (bool far_target : {false, true})  // the target at bit 1 set, and 32 bits wide
                for (const Operands& o : kOperands) {
                    // The 16-bit compare with an immediate holds only 8 bits, so the last two
                    // pairs run in the register form alone.
                    if (!by_register && o.b > 0xFF)
                        continue;
                    SCOPED_TRACE(::testing::Message() << "cond " << cond << (by_register ? " register" : " immediate")
                                                      << (far_target ? " far" : "") << " a " << o.a << " b " << o.b);
                    // Moves that leave the flags: r2 = 1 falling through, 2 taken.
                    const uint32_t taken_at = kCode + (far_target ? 10 : 8);
                    Asm a(kCode);
                    // The fall-through path is the move at kCode + 4 and the branch at kCode + 6,
                    // which jumps over the taken path. Both paths meet at the end: kCode + 10 for
                    // the near target, kCode + 14 for the far one.
                    a << (by_register ? dp16(CMP, 0, 1) : cmp(0, o.b)) << b(kCode + 2, Cond(cond), taken_at)
                      << mov(2, 3) << b(kCode + 6, taken_at + (far_target ? 4 : 2));
                    if (far_target)
                        a << nop() << movw(2, 2);
                    else
                        a << mov(2, 4);
                    // The near layout ends at kCode + 10, which is where the far layout has its
                    // taken target. A stop left there would halt the far case before its movw.
                    core.set_stop(end_, false);  // the last case's end
                    start(a);

                    const uint32_t res = o.a - o.b;
                    // C means no borrow. V is set when the operands differ in sign and the
                    // result's sign differs from that of a.
                    const bool n = res >> 31, z = res == 0, c = o.a >= o.b, v = ((o.a ^ o.b) & (o.a ^ res)) >> 31;
                    // Indexed by the condition number, so the order must stay that of EQ to LE, 14
                    // entries.
                    const bool pass[] = {z, !z, c, !c, n, !n, v, !v, c && !z, !c || z, n == v, n != v,
                                         !z && n == v, z || n != v};
                    // Both runs need the same start. Clearing r2 keeps the first run's result from
                    // passing for the second's.
                    const auto from_start = [&] {
                        core.set_reg(Core::kPc, kCode | 1);
                        core.set_reg(0, o.a);
                        core.set_reg(1, o.b);
                        core.set_reg(2, 0);
                        core.set_reg(3, 1);
                        core.set_reg(4, 2);
                    };

                    from_start();
                    const uint64_t i0 = core.instructions();
                    run_to_end();
                    EXPECT_EQ(core.reg(2), pass[cond] ? 2u : 1u);
                    EXPECT_EQ(flags(), (n ? N : 0) | (z ? Z : 0) | (c ? C : 0) | (v ? V : 0));
                    // Saved now because each later run() replaces spent, and the instruction count
                    // goes on rising across runs.
                    const uint64_t whole_cycles = spent, whole_count = core.instructions() - i0;

                    from_start();
                    const uint64_t i1 = core.instructions();
                    uint64_t stepped = 0;
                    // A budget of one forces the pair apart. The longest path is four
                    // instructions, so the bound of 8 only ends a run that has gone astray.
                    for (int step = 0; step < 8 && core.reg(Core::kPc) != end_; ++step) {
                        EXPECT_EQ(run(1), Exit::Budget) << last_words();
                        stepped += spent;
                    }
                    EXPECT_EQ(core.reg(Core::kPc), end_);
                    EXPECT_EQ(core.reg(2), pass[cond] ? 2u : 1u);
                    EXPECT_EQ(stepped, whole_cycles);
                    EXPECT_EQ(core.instructions() - i1, whole_count);
                }
}

// The branch of such a pair is still its own instruction: a stop on it
// holds, and code written over it runs.
TEST_F(CoreTest, AStopOnOrAStoreOverTheBranchAfterACompareIsSeen)
{
    Asm a(kCode);
    // With r0 = 0 the compare gives NE, so the branch skips to kCode + 8 and r2 becomes 2; falling
    // through would make it 1.
    a << cmp(0, 1) << b(kCode + 2, NE, kCode + 8) << movs(2, 1) << b(kCode + 6, kCode + 10) << movs(2, 2);
    start(a);
    core.set_reg(0, 0);
    run_to_end();
    EXPECT_EQ(core.reg(2), 2u);

    // The pair has already run as one record, so setting the stop now has to split it. Only the
    // compare runs, which the single cycle and the flags confirm.
    core.set_stop(kCode + 2, true);
    core.set_reg(Core::kPc, kCode | 1);
    EXPECT_EQ(run(), Exit::StopAddress);
    EXPECT_EQ(core.reg(Core::kPc), kCode + 2);
    EXPECT_EQ(flags(), N);  // 0 - 1
    EXPECT_EQ(spent, 1u);
    core.set_stop(kCode + 2, false);

    // With the branch turned into a nop, the same compare falls through to the move of 1.
    core.write_memory(kCode + 2, bytes_of(nop()));
    core.set_reg(Core::kPc, kCode | 1);
    core.set_reg(2, 0);
    run_to_end();
    EXPECT_EQ(core.reg(2), 1u);
}

TEST_F(CoreTest, RunStartedAtAStopRunsItFirst)
{
    Asm a(kCode);
    a << movs(0, 1) << movs(0, 2) << movs(0, 3);
    start(a);
    core.set_stop(kCode, true);
    core.set_stop(kCode + 2, true);
    // The stop at the starting PC is passed over, otherwise a run could never continue from a
    // stop. The second run leaves kCode + 2 the same way and halts at the program's end, kCode +
    // 6.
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
    // The exit comes before the branch has run, so its execution count is still zero here and the
    // three skipped passes account for all of the 3 below.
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
    // The 32-bit branch to itself must be recognised as a spin too.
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
    // The loop costs 3 cycles a pass, 1 for subs and 2 for the taken branch, so 10 cycles end
    // right after a subs, between two instructions.
    deadline = core.time() + 10;
    EXPECT_EQ(run(), Exit::Deadline);
    EXPECT_EQ(core.time(), deadline);  // seven instructions: 1 + 2 + 1 + 2 + 1 + 2 + 1
    // The deadline has been reached, so it is moved out of the way to let the budget end the next
    // run.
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
    // The request arrives in the middle of the ldr, which still completes: the run exits with the
    // PC on the next instruction.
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
    // The word store covers kData + 4 to kData + 7 and so overlaps both watchpoints; the hit
    // reported is the write one, at kData + 5, not the store's own address. The ldr before it
    // touches neither.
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
    // The store to kData lies below the tracked range and must not count, although its address is
    // lower. The push of four registers reaches 16 bytes below kStackTop.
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
    // Five passes: the branch is taken four times and falls through once, and each of these counts
    // as an execution.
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
    // An even PC clears the T bit. The write itself succeeds, and the fault comes when the
    // instruction there is about to run, with the PC still on it.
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
    // The PC stays on the bkpt, and r0 = 1 shows that the move before it ran and the one after it
    // did not.
    EXPECT_EQ(run(), Exit::Breakpoint);
    EXPECT_EQ(core.reg(Core::kPc), kCode + 2);
    EXPECT_EQ(core.reg(0), 1u);
}

TEST_F(CoreTest, BankedStackPointersFollowControl)
{
    core.set_reg(Core::kMsp, 0x20001000);
    core.set_reg(Core::kPsp, 0x20000800);
    EXPECT_EQ(core.reg(Core::kSp), 0x20001000u);
    // Bit 1 of CONTROL selects the process stack, so SP now reads and writes PSP while MSP keeps
    // its value.
    core.set_reg(Core::kControl, 2);
    EXPECT_EQ(core.reg(Core::kSp), 0x20000800u);
    core.set_reg(Core::kSp, 0x20000700);
    EXPECT_EQ(core.reg(Core::kPsp), 0x20000700u);
    EXPECT_EQ(core.reg(Core::kMsp), 0x20001000u);
}

}  // namespace
}  // namespace core_test
