// The exception model: entry and return with their frames and cycles,
// both stacks, nesting, tail-chaining, masks, synchronous faults and their
// escalation, lockup, and exceptions taken inside IT blocks.

#include "CoreFixture.h"

namespace core_test {
namespace {

using namespace asm_t;
using vboard::Nvic;

using Exceptions = ExceptionCoreTest;

TEST_F(Exceptions, InterruptEntryStacksTheFrameAndReturnRestoresIt)
{
    Asm a(kCode);
    a << movs(0, 1) << movs(1, 2) << nop() << nop();
    start(a);
    returning_handler(16 + 3, {movs(0, 9), movs(1, 9), movs(2, 9), movs(3, 9)});
    enable_irq(3);
    core.set_reg(2, 0x22);
    core.set_reg(3, 0x33);
    core.set_reg(12, 0xCC);
    core.set_reg(14, 0xEE);
    set_flags(N | C);
    ASSERT_EQ(run_to(kCode + 4), Exit::StopAddress);
    const Ticks t = core.time();
    pend_irq(3);
    run_to_end();

    ASSERT_EQ(rec.entries.size(), 1u);
    const auto& e = rec.entries[0];
    EXPECT_EQ(e.exception, 19u);
    EXPECT_EQ(e.return_address, kCode + 4);
    EXPECT_EQ(e.time, t);
    EXPECT_EQ(e.frame_address, kStackTop - 32);
    // The two MOVS cleared N.
    const std::array<uint32_t, 8> frame = {1, 2, 0x22, 0x33, 0xCC, 0xEE, kCode + 4, C | 1u << 24};
    EXPECT_EQ(e.frame, frame);
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(peek32(kStackTop - 32 + 4 * i), frame[i]);
    EXPECT_EQ(rec.returns, std::vector<unsigned>{19});
    // 12 to enter, four movs, BX LR 1 + 10 to return, two nops.
    EXPECT_EQ(spent, 12u + 4 + 11 + 2);
    EXPECT_EQ(core.reg(0), 1u);
    EXPECT_EQ(core.reg(2), 0x22u);
    EXPECT_EQ(core.reg(14), 0xEEu);
    EXPECT_EQ(core.reg(Core::kSp), kStackTop);
    EXPECT_EQ(flags(), C);
    EXPECT_FALSE(core.handler_mode());
}

TEST_F(Exceptions, HandlerSeesExcReturnAndItsNumber)
{
    Asm a(kCode);
    a << nop();
    start(a);
    returning_handler(16, {mrs(0, IPSR), mov(1, 14)});
    enable_irq(0);
    pend_irq(0);
    run_to_end();
    // r0 and r1 come back from the frame; the handler's view is in the frame's place.
    EXPECT_EQ(rec.entries.at(0).frame[6], kCode);
    // A second handler copies LR to r4, which the return does not reload, so the value outlives
    // the handler.
    Asm probe(handler(17));
    probe << mrs(0, IPSR) << mov(4, 14) << bx(14);
    load(probe);
    enable_irq(1);
    pend_irq(1);
    // The first run went to the end of the program, so the PC is put back by hand, with bit 0 set
    // for Thumb state.
    core.set_reg(Core::kPc, kCode | 1);
    run_to_end();
    // This EXC_RETURN value means back to thread mode on the main stack.
    EXPECT_EQ(core.reg(4), 0xFFFFFFF9u);
}

TEST_F(Exceptions, FrameIsAlignedToEightBytesAndTheMarkRestoresSp)
{
    Asm a(kCode);
    a << nop();
    start(a);
    core.set_reg(Core::kSp, kStackTop - 4);
    returning_handler(16);
    enable_irq(0);
    pend_irq(0);
    run_to_end();
    const auto& e = rec.entries.at(0);
    EXPECT_EQ(e.frame_address, kStackTop - 4 - 36);
    EXPECT_TRUE(e.frame[7] & (1u << 9));
    EXPECT_EQ(core.reg(Core::kSp), kStackTop - 4);
}

TEST_F(Exceptions, ThreadOnTheProcessStackReturnsToIt)
{
    Asm a(kCode);
    a << movs(0, 2) << msr(CONTROL, 0) << isb() << nop();
    start(a);
    core.set_reg(Core::kPsp, kStackTop - 0x200);
    returning_handler(16, {mov(4, 14), mrs(5, CONTROL), mov(6, 13)});
    enable_irq(0);
    ASSERT_EQ(run_to(kCode + 10), Exit::StopAddress);
    EXPECT_EQ(core.reg(Core::kSp), kStackTop - 0x200);
    pend_irq(0);
    run_to_end();
    EXPECT_EQ(rec.entries.at(0).frame_address, kStackTop - 0x200 - 32);
    EXPECT_EQ(core.reg(4), 0xFFFFFFFDu);
    EXPECT_EQ(core.reg(5), 0u);      // handlers run on the main stack
    EXPECT_EQ(core.reg(6), kStackTop);    // MSP untouched by the frame
    EXPECT_EQ(core.reg(Core::kSp), kStackTop - 0x200);
    EXPECT_EQ(core.reg(Core::kControl), 2u);
}

TEST_F(Exceptions, MoreUrgentInterruptNestsWithExcReturnToHandler)
{
    Asm a(kCode);
    a << nop();
    start(a);
    returning_handler(16, {movs(0, 1), nop()});  // line 0, priority 0x80
    Asm h1(handler(17));
    h1 << mov(7, 14) << bx(14);
    load(h1);
    enable_irq(0, 0x80);
    enable_irq(1, 0x40);
    pend_irq(0);
    ASSERT_EQ(run_to(handler(16) + 2), Exit::StopAddress);  // inside the first handler
    pend_irq(1);
    run_to_end();
    EXPECT_EQ(core.reg(7), 0xFFFFFFF1u);
    ASSERT_EQ(rec.entries.size(), 2u);
    EXPECT_EQ(rec.entries[1].exception, 17u);
    EXPECT_EQ(rec.entries[1].return_address, handler(16) + 2);
    EXPECT_EQ(rec.returns, (std::vector<unsigned>{17, 16}));
}

TEST_F(Exceptions, TailChainingTakesSixCycles)
{
    Asm a(kCode);
    a << nop();
    start(a);
    returning_handler(16);
    returning_handler(17);
    enable_irq(0, 0x40);
    enable_irq(1, 0x80);
    pend_irq(0);
    pend_irq(1);
    run_to_end();
    ASSERT_EQ(rec.entries.size(), 2u);
    EXPECT_EQ(rec.entries[0].exception, 16u);
    EXPECT_EQ(rec.entries[1].exception, 17u);
    // No thread instruction ran between the handlers, so the second entry reports the same return
    // address as the first would.
    EXPECT_EQ(rec.entries[1].return_address, kCode);
    // entry 12, bx 1, tail-chain 6, bx 1, return 10, nop 1
    EXPECT_EQ(spent, 12u + 1 + 6 + 1 + 10 + 1);
}

TEST_F(Exceptions, PrimaskHoldsInterruptsUntilCpsie)
{
    Asm a(kCode);
    a << cpsid_i() << nop() << nop() << cpsie_i() << nop();
    start(a);
    returning_handler(16);
    enable_irq(0);
    ASSERT_EQ(run_to(kCode + 2), Exit::StopAddress);
    pend_irq(0);
    run_to_end();
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_EQ(rec.entries[0].return_address, kCode + 8);  // right after CPSIE
}

TEST_F(Exceptions, BasepriMasksOnlyLessUrgentInterrupts)
{
    Asm a(kCode);
    a << movs(0, 0x80) << msr(BASEPRI, 0) << nop() << nop();
    start(a);
    returning_handler(16);
    returning_handler(17);
    enable_irq(0, 0x80);
    enable_irq(1, 0x40);
    ASSERT_EQ(run_to(kCode + 6), Exit::StopAddress);
    pend_irq(0);
    pend_irq(1);
    run_to_end();
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_EQ(rec.entries[0].exception, 17u);
    EXPECT_TRUE(nvic.pending(0));
}

TEST_F(Exceptions, SvcReturnsAfterTheCall)
{
    Asm a(kCode);
    a << svc(5) << movs(1, 1);
    start(a);
    nvic_write(0xD1C, 0x00000000);  // SVCall priority 0
    returning_handler(Nvic::kSvcall, {movs(0, 7)});
    run_to_end();
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_EQ(rec.entries[0].exception, Nvic::kSvcall);
    // SVC has completed when it is taken, so the return goes to the next instruction, unlike a
    // fault, which returns to the instruction that failed.
    EXPECT_EQ(rec.entries[0].return_address, kCode + 2);
    EXPECT_EQ(core.reg(1), 1u);
    // Entry, the handler's MOVS, BX LR with the return, and the last MOVS make 25. The SVC adds no
    // cycle of its own.
    EXPECT_EQ(spent, 12u + 1 + 11 + 1);
}

TEST_F(Exceptions, UndefinedInstructionEscalatesToHardFaultUnlessEnabled)
{
    Asm a(kCode);
    a << udf(1);
    start(a);
    stop_at_handler(Nvic::kHardFault);
    ASSERT_EQ(run(), Exit::StopAddress);
    ASSERT_EQ(rec.faults.size(), 1u);
    EXPECT_EQ(rec.faults[0].exception, Nvic::kUsageFault);
    EXPECT_EQ(rec.faults[0].pc, kCode);
    EXPECT_EQ(rec.entries.at(0).exception, Nvic::kHardFault);
    EXPECT_EQ(rec.entries[0].return_address, kCode);
    EXPECT_EQ(nvic.cfsr(), Nvic::kCfsrUndefinedInstruction);
    EXPECT_EQ(nvic_read(0xD2C), 1u << 30);  // forced
    EXPECT_EQ(spent, 12u);

    // With UsageFault enabled it is taken as itself.
    core.set_reg(Core::kPc, kCode | 1);
    core.set_reg(Core::kXpsr, 1u << 24);
    nvic.deactivate(Nvic::kHardFault);
    nvic_write(0xD24, 1u << 18);
    stop_at_handler(Nvic::kUsageFault);
    ASSERT_EQ(run(), Exit::StopAddress);
    EXPECT_EQ(rec.entries.at(1).exception, Nvic::kUsageFault);
}

TEST_F(Exceptions, FaultInsideHardFaultLocksUp)
{
    Asm a(kCode);
    a << udf();
    start(a);
    handler_code(Nvic::kHardFault, {udf_w()});
    EXPECT_EQ(run(), Exit::Lockup);
    EXPECT_EQ(core.lockup_reason(),
              "undefined instruction at PC " + std::string("0x00004300") + " inside the HardFault handler");
    EXPECT_EQ(run(), Exit::Lockup);  // until reset
}

TEST_F(Exceptions, FaultWithFaultmaskSetLocksUp)
{
    Asm a(kCode);
    // FAULTMASK raises the current priority to that of HardFault, so the escalated fault has
    // nowhere to go. No handler is needed because none is reached.
    a << cpsid_f() << udf();
    start(a);
    EXPECT_EQ(run(), Exit::Lockup);
    EXPECT_NE(core.lockup_reason().find("FAULTMASK"), std::string::npos) << core.lockup_reason();
}

TEST_F(Exceptions, ReportModeStacksNothing)
{
    Asm a(kCode);
    a << movs(0, 1) << ldr(0, 1);
    start(a);
    core.set_fault_handling(Core::FaultHandling::Report);
    core.set_reg(1, 0x30000000);
    EXPECT_EQ(run(), Exit::Fault);
    ASSERT_TRUE(core.last_fault());
    EXPECT_EQ(core.last_fault()->exception, Nvic::kBusFault);
    EXPECT_EQ(core.last_fault()->pc, kCode + 2);
    EXPECT_EQ(core.last_fault()->address, 0x30000000u);
    EXPECT_EQ(core.reg(Core::kPc), kCode + 2);
    EXPECT_EQ(core.reg(Core::kSp), kStackTop);
    EXPECT_EQ(core.reg(0), 1u);
    EXPECT_TRUE(rec.entries.empty());
    EXPECT_EQ(nvic_read(0xD38), 0x30000000u);  // BFAR
}

TEST_F(Exceptions, StoreToFlashIsAPreciseBusFault)
{
    Asm a(kCode);
    a << str(0, 1);
    start(a);
    core.set_fault_handling(Core::FaultHandling::Report);
    core.set_reg(1, 0x200);
    EXPECT_EQ(run(), Exit::Fault);
    EXPECT_EQ(core.last_fault()->cfsr_bits, Nvic::kCfsrPreciseBusError);
    EXPECT_EQ(core.last_fault()->address, 0x200u);
}

TEST_F(Exceptions, UnalignedMultipleAndExclusiveAccessesFault)
{
    // A plain LDR or STR may be unaligned, but these need a word-aligned address, and RAM base + 2
    // is not. STREX faults here with no reservation held, so alignment is checked before the
    // monitor decides.
    for (const Insn& insn : {ldm(1, 0x01), stm(1, 0x01), ldrd(2, 3, 1, 0), ldrex(0, 1), strex(2, 0, 1)}) {
        Asm a(kCode);
        a << insn;
        start(a);
        core.set_fault_handling(Core::FaultHandling::Report);
        core.set_reg(1, vboard::kRamBase + 2);
        EXPECT_EQ(run(), Exit::Fault);
        ASSERT_TRUE(core.last_fault());
        // Bit 24 of CFSR is the unaligned access flag.
        EXPECT_EQ(core.last_fault()->cfsr_bits, 1u << 24);
    }
}

TEST_F(Exceptions, BranchToAnEvenAddressFaultsAtTheTarget)
{
    Asm a(kCode);
    a << bx(0);
    start(a);
    core.set_reg(0, kCode + 0x20);
    stop_at_handler(Nvic::kHardFault);
    ASSERT_EQ(run(), Exit::StopAddress);
    EXPECT_EQ(rec.faults.at(0).cfsr_bits, Nvic::kCfsrInvalidState);
    EXPECT_EQ(rec.faults[0].pc, kCode + 0x20);
    EXPECT_EQ(rec.entries.at(0).return_address, kCode + 0x20);
    EXPECT_EQ(rec.entries[0].frame[7] & (1u << 24), 0u);  // T clear in the frame
}

TEST_F(Exceptions, ResetVectorWithBitZeroClearFaultsOnTheFirstInstruction)
{
    set_vector(1, kCode);
    Asm a(kCode);
    a << nop();
    load(a);
    spinning_handler(Nvic::kHardFault);
    // Reset reads the vector table, so the altered vector and the code must be in place first.
    core.reset();
    core.set_stop(handler(Nvic::kHardFault), true);
    ASSERT_EQ(run(), Exit::StopAddress);
    EXPECT_EQ(rec.faults.at(0).cfsr_bits, Nvic::kCfsrInvalidState);
    EXPECT_EQ(rec.faults[0].pc, kCode);
    // The instruction that faults is not counted as executed.
    EXPECT_EQ(core.instructions(), 0u);
}

TEST_F(Exceptions, FailedFetchStacksTheAddressThatFailed)
{
    Asm a(kCode);
    a << bx(0);
    start(a);
    core.set_reg(0, 0x10000001);
    stop_at_handler(Nvic::kHardFault);
    ASSERT_EQ(run(), Exit::StopAddress);
    EXPECT_EQ(rec.faults.at(0).exception, Nvic::kBusFault);
    EXPECT_EQ(rec.faults[0].cfsr_bits, 1u << 8);
    EXPECT_EQ(rec.entries.at(0).return_address, 0x10000000u);
}

TEST_F(Exceptions, VectorWithBitZeroClearFaultsInTheHandler)
{
    Asm a(kCode);
    a << nop();
    start(a);
    // No code is loaded at this handler, and none is needed: the fault comes before its first
    // instruction. The entry to exception 16 is still recorded, so HardFault is the second entry.
    set_vector(16, handler(16));  // no Thumb bit
    spinning_handler(Nvic::kHardFault);
    enable_irq(0, 0x40);
    pend_irq(0);
    core.set_stop(handler(Nvic::kHardFault), true);
    ASSERT_EQ(run(), Exit::StopAddress);
    EXPECT_EQ(rec.faults.at(0).cfsr_bits, Nvic::kCfsrInvalidState);
    EXPECT_EQ(rec.faults[0].pc, handler(16));
    EXPECT_EQ(rec.entries.at(1).exception, Nvic::kHardFault);
}

TEST_F(Exceptions, InvalidExcReturnIsAUsageFault)
{
    Asm a(kCode);
    a << nop();
    start(a);
    // Builds 0xFFFFFFF5 in LR, which matches no valid return value. The BX LR that
    // returning_handler appends then uses it.
    returning_handler(16, {movw(0, 0xFFF5), movt(0, 0xFFFF), mov(14, 0)});
    spinning_handler(Nvic::kHardFault);
    enable_irq(0, 0x40);
    pend_irq(0);
    core.set_stop(handler(Nvic::kHardFault), true);
    ASSERT_EQ(run(), Exit::StopAddress);
    EXPECT_EQ(rec.faults.at(0).cfsr_bits, Nvic::kCfsrInvalidPc);
}

TEST_F(Exceptions, StackingOutsideRamLocksUp)
{
    Asm a(kCode);
    a << nop();
    start(a);
    // Entry has to push the frame below this address, where no RAM answers, so the handler is
    // never reached.
    core.set_reg(Core::kSp, 0x10000000);
    returning_handler(16);
    enable_irq(0);
    pend_irq(0);
    EXPECT_EQ(run(), Exit::Lockup);
    EXPECT_NE(core.lockup_reason().find("SP 0x10000000 is not in RAM"), std::string::npos)
        << core.lockup_reason();
}

// An interrupt between two instructions of an IT block: the frame keeps
// the block's state, and the rest of the block runs under it on return.
TEST_F(Exceptions, ItStateIsStackedAndRestored)
{
    Asm a(kCode);
    a << cmp(0, 0) << it(EQ, "TEE") << movs(1, 1) << movs(2, 2) << movs(3, 3) << movs(4, 4) << nop();
    start(a);
    returning_handler(16, {cmp(0, 1), movs(5, 5)});  // the handler changes the flags, then they come back
    enable_irq(0);
    ASSERT_EQ(run_to(kCode + 6), Exit::StopAddress);  // after the first instruction of the block
    EXPECT_TRUE(core.in_it_block());
    pend_irq(0);
    run_to_end();
    const uint32_t stacked = rec.entries.at(0).frame[7];
    const uint32_t it = ((stacked >> 25) & 3) | (((stacked >> 10) & 0x3F) << 2);
    EXPECT_NE(it, 0u);
    EXPECT_EQ(core.reg(1), 1u);
    EXPECT_EQ(core.reg(2), 2u);
    EXPECT_EQ(core.reg(3), 0u);
    EXPECT_EQ(core.reg(4), 0u);
    EXPECT_EQ(core.reg(5), 5u);
    EXPECT_FALSE(core.in_it_block());
}

// An interrupt that becomes due at each boundary of an IT block, passed
// slots and failed ones: it is taken there, the frame holds the rest of the
// block, which then runs under the flags it had; the whole takes the cycles
// that the same code run one instruction at a time takes.
TEST_F(Exceptions, InterruptAtEachSlotOfAnItBlockResumesTheBlock)
{
    // Slots EQ, NE, EQ, NE with Z set: the second and fourth are spent. The
    // 16-bit MOVS inside the block leave the flags alone, so Z stays set.
    Asm a(kCode);
    a << cmp(0, 0) << it(EQ, "ETE") << movs(1, 1) << movs(2, 2) << ldr(3, 6) << movs(4, 4) << ldr(5, 6)
      << nop();
    const uint32_t block = kCode + 4;  // the first slot
    struct Outcome {
        uint32_t return_address, stacked_xpsr;
        Ticks entered;
        uint64_t cycles;
        uint32_t r1, r2, r3, r4, r5;
    };
    // Runs to the boundary at `due` ticks from the start, in one run or one
    // instruction at a time, pends the interrupt there, and runs to the end;
    // on code run once before, as a loop runs it, which is decoded by then.
    const auto run_with_interrupt_at = [&](Ticks due, bool one_at_a_time) {
        fresh();
        start(a);
        poke32(kData, 0x1234);
        core.set_reg(6, kData);
        returning_handler(16, {cmp(0, 1)});  // the handler clears Z; the frame brings it back
        enable_irq(0);
        run_to_end();
        for (unsigned r = 1; r <= 5; ++r)
            core.set_reg(r, 0);
        core.set_reg(Core::kPc, kCode | 1);
        const Ticks t0 = core.time();
        const uint64_t c0 = core.cycles();
        if (one_at_a_time) {
            while (core.time() < t0 + due)
                EXPECT_EQ(core.run(~Ticks{0}, 1), Exit::Budget);
        } else {
            deadline = t0 + due;
            EXPECT_EQ(run(), Exit::Deadline);
            deadline = ~Ticks{0};
        }
        pend_irq(0);
        run_to_end();
        EXPECT_EQ(rec.entries.size(), 1u);
        Outcome o{};
        if (!rec.entries.empty()) {
            o.return_address = rec.entries[0].return_address;
            o.stacked_xpsr = rec.entries[0].frame[7];
            o.entered = rec.entries[0].time - t0;
        }
        o.cycles = core.cycles() - c0;
        o.r1 = core.reg(1), o.r2 = core.reg(2), o.r3 = core.reg(3), o.r4 = core.reg(4), o.r5 = core.reg(5);
        EXPECT_FALSE(core.in_it_block());
        return o;
    };
    // The boundary before each slot and the one after the block: after CMP
    // and IT, then 1, 1, 2 and 1 cycles on; with the IT state there.
    const struct {
        Ticks due;
        uint32_t at, it;
    } kBoundaries[] = {{2, block, 0x0B}, {3, block + 2, 0x16}, {4, block + 4, 0x0C}, {6, block + 6, 0x18},
                       {7, block + 8, 0}};
    for (const auto& [due, at, it] : kBoundaries) {
        SCOPED_TRACE("interrupt due at " + std::to_string(due));
        const Outcome fast = run_with_interrupt_at(due, false);
        const Outcome stepped = run_with_interrupt_at(due, true);
        EXPECT_EQ(fast.return_address, at);
        EXPECT_EQ(fast.entered, due);
        EXPECT_EQ(((fast.stacked_xpsr >> 25) & 3) | (((fast.stacked_xpsr >> 10) & 0x3F) << 2), it);
        EXPECT_EQ(fast.stacked_xpsr, stepped.stacked_xpsr);
        EXPECT_EQ(fast.return_address, stepped.return_address);
        EXPECT_EQ(fast.entered, stepped.entered);
        EXPECT_EQ(fast.cycles, stepped.cycles);
        EXPECT_EQ(std::vector({fast.r1, fast.r2, fast.r3, fast.r4, fast.r5}),
                  std::vector<uint32_t>({1, 0, 0x1234, 0, 0x1234}));
    }
}

// A fault inside an IT block stacks the state of the faulting instruction.
TEST_F(Exceptions, FaultInsideAnItBlockStacksItsOwnItState)
{
    Asm a(kCode);
    a << it(AL, "T") << nop() << udf();
    start(a);
    stop_at_handler(Nvic::kHardFault);
    ASSERT_EQ(run(), Exit::StopAddress);
    const uint32_t stacked = rec.entries.at(0).frame[7];
    const uint32_t it = ((stacked >> 25) & 3) | (((stacked >> 10) & 0x3F) << 2);
    EXPECT_EQ(it, 0xE8u);  // AL, last instruction of the block
    EXPECT_FALSE(core.in_it_block());
}

TEST_F(Exceptions, WfiSleepsUntilAnInterruptWouldPreempt)
{
    Asm a(kCode);
    a << cpsid_i() << wfi() << movs(0, 1);
    start(a);
    returning_handler(16);
    enable_irq(0);
    EXPECT_EQ(run(), Exit::Sleep);
    EXPECT_TRUE(core.sleeping());
    // Running again with nothing pending stays asleep.
    EXPECT_EQ(run(), Exit::Sleep);
    const Ticks t = core.time();
    // Moves time on without executing anything.
    core.sleep_until(t + 100);
    EXPECT_EQ(core.time(), t + 100);
    pend_irq(0);  // masked by PRIMASK, but it wakes the core
    run_to_end();
    // PRIMASK is still set, so the core wakes and carries on after WFI without entering the
    // handler.
    EXPECT_TRUE(rec.entries.empty());
    EXPECT_EQ(core.reg(0), 1u);
}

TEST_F(Exceptions, WfeReturnsAtOnceAfterSev)
{
    Asm a(kCode);
    // SEV sets the event flag, which WFE consumes instead of sleeping. Had it slept, the run would
    // not reach the end.
    a << sev() << wfe() << movs(0, 1);
    start(a);
    run_to_end();
    EXPECT_EQ(core.reg(0), 1u);
}

// Adds nothing to the fixture and only gives these tests a suite name of their own.
class Privilege : public Exceptions {};

TEST_F(Privilege, UnprivilegedThreadCannotWriteTheMasksOrControl)
{
    Asm a(kCode);
    // Bit 0 of CONTROL makes thread mode unprivileged. The writes that follow are ignored without
    // a fault, so the program still reaches its end.
    a << movs(0, 1) << msr(CONTROL, 0) << isb()      // drop privilege
      << msr(PRIMASK, 0) << cpsid_i() << msr(BASEPRI, 0) << movs(1, 0) << msr(CONTROL, 1)
      << mrs(2, CONTROL) << mrs(3, MSP);
    start(a);
    // Nonzero beforehand, so a zero at the end must come from the MRS.
    core.set_reg(3, 0x55);
    run_to_end();
    EXPECT_EQ(core.reg(Core::kPrimask), 0u);
    EXPECT_EQ(core.reg(Core::kBasepri), 0u);
    EXPECT_EQ(core.reg(2), 1u);  // still unprivileged
    EXPECT_EQ(core.reg(3), 0u);  // MSP reads as zero
}

TEST_F(Privilege, SvcHandlerCanRestorePrivilege)
{
    Asm a(kCode);
    a << movs(0, 1) << msr(CONTROL, 0) << isb() << svc(0) << mrs(2, CONTROL);
    start(a);
    // Handlers are privileged whatever CONTROL says. The return reloads r1 but not CONTROL, so the
    // thread goes on with privilege.
    returning_handler(Nvic::kSvcall, {movs(1, 0), msr(CONTROL, 1)});
    run_to_end();
    EXPECT_EQ(core.reg(2), 0u);
}

TEST_F(Privilege, BasepriMaxOnlyRaisesThePriorityMask)
{
    Asm a(kCode);
    // 0x40 is taken because no mask was set. 0x80 is less urgent and 0 would remove the mask, so
    // both are refused and 0x40 remains.
    a << movs(0, 0x40) << msr(BASEPRI_MAX, 0) << movs(0, 0x80) << msr(BASEPRI_MAX, 0) << mrs(1, BASEPRI)
      << movs(0, 0) << msr(BASEPRI_MAX, 0) << mrs(2, BASEPRI);
    start(a);
    run_to_end();
    EXPECT_EQ(core.reg(1), 0x40u);
    EXPECT_EQ(core.reg(2), 0x40u);
}

TEST_F(Privilege, FaultmaskIsClearedByTheReturnAndNotSettableInHardFault)
{
    Asm a(kCode);
    a << svc(1) << mrs(3, FAULTMASK);
    start(a);
    returning_handler(Nvic::kSvcall, {cpsid_f(), mrs(4, FAULTMASK)});  // r4 is not in the frame
    run_to_end();
    EXPECT_EQ(core.reg(4), 1u);
    EXPECT_EQ(core.reg(3), 0u);

    Asm b(kCode + 0x40);
    b << udf();
    start(b);
    handler_code(Nvic::kHardFault, {cpsid_f(), mrs(5, FAULTMASK), bkpt()});
    core.set_reg(5, 7);
    EXPECT_EQ(run(), Exit::Breakpoint) << last_words();
    EXPECT_EQ(core.reg(5), 0u);
}

TEST_F(Privilege, SvcWithInterruptsMaskedEscalatesToHardFault)
{
    Asm a(kCode);
    a << cpsid_i() << svc(2);
    start(a);
    stop_at_handler(Nvic::kHardFault);
    ASSERT_EQ(run(), Exit::StopAddress);
    EXPECT_EQ(rec.entries.at(0).exception, Nvic::kHardFault);
    EXPECT_EQ(rec.entries[0].return_address, kCode + 4);
}

TEST_F(Privilege, NmiPreemptsThroughPrimaskAndFaultmask)
{
    Asm a(kCode);
    a << cpsid_i() << cpsid_f() << nop() << nop();
    start(a);
    returning_handler(Nvic::kNmi);
    ASSERT_EQ(run_to(kCode + 4), Exit::StopAddress);
    nvic.set_exception_pending(Nvic::kNmi);
    core.exceptions_changed();
    run_to_end();
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_EQ(rec.entries[0].exception, Nvic::kNmi);
    EXPECT_EQ(core.reg(Core::kFaultmask), 1u);  // a return from NMI keeps FAULTMASK
}

TEST_F(Privilege, BusFaultPartWayThroughLdmLeavesTheRegisters)
{
    Asm a(kCode);
    // The list is r1 to r3, read from 0x20001FF8, 0x20001FFC and 0x20002000. Two reads succeed,
    // yet neither result may reach a register, and the base keeps its value instead of advancing
    // by 12.
    a << ldm(0, 0x0E);
    start(a);
    core.set_fault_handling(Core::FaultHandling::Report);
    core.set_reg(0, 0x20001FF8);  // the third word is past the end of RAM
    core.set_reg(1, 11);
    core.set_reg(2, 22);
    core.set_reg(3, 33);
    EXPECT_EQ(run(), Exit::Fault);
    EXPECT_EQ(core.last_fault()->address, 0x20002000u);
    EXPECT_EQ(core.reg(0), 0x20001FF8u);
    EXPECT_EQ(core.reg(1), 11u);
    EXPECT_EQ(core.reg(2), 22u);
    EXPECT_EQ(core.reg(3), 33u);
}

}  // namespace
}  // namespace core_test
