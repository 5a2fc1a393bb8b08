// What the core does as the system control block's CCR and SCR say: the
// frame's alignment (STKALIGN), divide by zero (DIV_0_TRP), returns to
// thread mode with exceptions still active (NONBASETHRDENA), sleep on exit
// (SLEEPONEXIT), WFE woken by any exception made pending (SEVONPEND); and
// SP, whose bits 1:0 stay clear whatever writes it.

#include "CoreFixture.h"

namespace core_test {
namespace {

using namespace asm_t;
using vboard::Nvic;

constexpr uint32_t kCcr = 0xD14, kScr = 0xD10, kShcsr = 0xD24;
constexpr uint32_t kStkAlign = Nvic::kCcrStkAlign;

using SystemControl = ExceptionCoreTest;

// --- CCR.STKALIGN -------------------------------------------------------------

TEST_F(SystemControl, StkalignDecidesTheFramesAlignmentAndTheReturnUndoesIt)
{
    struct Case {
        uint32_t ccr, sp, frame_at;
        bool mark;  // xPSR bit 9 in the frame
    };
    const Case cases[] = {
        {kStkAlign, kStackTop - 4, kStackTop - 4 - 36, true},  // a word skipped to reach 8 bytes
        {kStkAlign, kStackTop - 8, kStackTop - 8 - 32, false},
        {0, kStackTop - 4, kStackTop - 4 - 32, false},  // word alignment is enough
        {0, kStackTop - 8, kStackTop - 8 - 32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("CCR " + std::to_string(c.ccr) + ", SP " + std::to_string(c.sp));
        fresh();
        nvic_write(kCcr, c.ccr);
        Asm a(kCode);
        a << nop();
        start(a);
        core.set_reg(Core::kSp, c.sp);
        handler_code(16, {bx(14)});
        enable_irq(0, 0);
        pend_irq(0);
        run_to_end();
        ASSERT_EQ(rec.entries.size(), 1u);
        EXPECT_EQ(rec.entries[0].frame_address, c.frame_at);
        EXPECT_EQ((rec.entries[0].frame[7] >> 9) & 1, c.mark ? 1u : 0u);
        EXPECT_EQ(peek32(c.frame_at + 24), kCode) << "the return address where the frame says";
        EXPECT_EQ(core.reg(Core::kSp), c.sp);
        EXPECT_EQ(spent, 12u + 1 + 10 + 1) << "entry, BX LR, return, NOP: alignment costs nothing";
    }
}

// The word skipped comes back only while STKALIGN is set: cleared by the
// handler, the return leaves SP at the frame's end.
TEST_F(SystemControl, ReturnAddsTheSkippedWordOnlyWithStkalignSet)
{
    for (const bool clear_in_handler : {false, true}) {
        SCOPED_TRACE(clear_in_handler ? "cleared in the handler" : "left set");
        fresh();
        nvic_write(kCcr, kStkAlign);
        Asm a(kCode);
        a << nop();
        start(a);
        core.set_reg(Core::kSp, kStackTop - 4);
        handler_code(16, {bx(14)});
        enable_irq(0, 0);
        pend_irq(0);
        ASSERT_EQ(run_to(handler(16)), Exit::StopAddress);
        if (clear_in_handler)
            nvic_write(kCcr, 0);
        run_to_end();
        EXPECT_EQ(core.reg(Core::kSp), clear_in_handler ? kStackTop - 4 - 36 + 32 : kStackTop - 4);
    }
}

// --- CCR.DIV_0_TRP --------------------------------------------------------------

TEST_F(SystemControl, DivideByZeroIsAUsageFaultOnlyWithDiv0TrpSet)
{
    struct Case {
        const char* name;
        Insn divide;
        uint32_t dividend, divisor;
        bool trap;
        uint32_t quotient;
        unsigned cycles;
    };
    const Case cases[] = {
        {"udiv by 0", udiv(2, 0, 1), 100, 0, false, 0, 2},
        {"sdiv by 0", sdiv(2, 0, 1), 0xFFFFFF9Cu, 0, false, 0, 2},
        {"udiv by 0, trapped", udiv(2, 0, 1), 100, 0, true, 0, 0},
        {"sdiv by 0, trapped", sdiv(2, 0, 1), 0xFFFFFF9Cu, 0, true, 0, 0},
        {"udiv by 7, trap set", udiv(2, 0, 1), 100, 7, true, 14, 4},
        {"sdiv by -7, trap set", sdiv(2, 0, 1), 100, 0xFFFFFFF9u, true, 0xFFFFFFF2u, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        nvic_write(kCcr, kStkAlign | (c.trap ? Nvic::kCcrDiv0Trp : 0));
        nvic_write(kShcsr, 1u << 18);  // UsageFault enabled: taken as itself
        Asm a(kCode);
        a << movs(2, 0x55) << c.divide;
        start(a);
        handler_code(Nvic::kUsageFault, {b(handler(Nvic::kUsageFault), handler(Nvic::kUsageFault))});
        core.set_reg(0, c.dividend);
        core.set_reg(1, c.divisor);
        const bool faults = c.trap && c.divisor == 0;
        if (!faults) {
            run_to_end();
            EXPECT_EQ(core.reg(2), c.quotient);
            EXPECT_EQ(spent, 1u + c.cycles);
            EXPECT_EQ(nvic.cfsr(), 0u);
            continue;
        }
        ASSERT_EQ(run_to(handler(Nvic::kUsageFault)), Exit::StopAddress) << last_words();
        ASSERT_EQ(rec.entries.size(), 1u);
        EXPECT_EQ(rec.entries[0].exception, Nvic::kUsageFault);
        EXPECT_EQ(rec.entries[0].return_address, kCode + 2) << "the divide itself";
        EXPECT_EQ(rec.entries[0].frame[2], 0x55u) << "its destination untouched";
        EXPECT_EQ(nvic.cfsr(), Nvic::kCfsrDivByZero);
        EXPECT_EQ(spent, 1u + 12) << "MOVS, then the entry in the divide's place";
    }
}

// --- CCR.NONBASETHRDENA -----------------------------------------------------------

// A nested handler returns straight to thread mode while the handler it
// preempted is still active.
TEST_F(SystemControl, ReturnToThreadWithAnExceptionActiveNeedsNonBaseThrdEna)
{
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "NONBASETHRDENA set" : "NONBASETHRDENA clear");
        fresh();
        nvic_write(kCcr, kStkAlign | (allowed ? Nvic::kCcrNonBaseThrdEna : 0));
        Asm a(kCode);
        a << nop();
        start(a);
        core.set_fault_handling(Core::FaultHandling::Report);
        handler_code(16, {nop(), nop(), movs(5, 5), bx(14)});
        // To thread mode on the main stack, whatever LR says.
        handler_code(17, {movw(0, 0xFFF9), movt(0, 0xFFFF), bx(0)});
        enable_irq(0, 0x80);
        enable_irq(1, 0x40);
        pend_irq(0);
        ASSERT_EQ(run_to(handler(16) + 2), Exit::StopAddress);
        pend_irq(1);
        if (!allowed) {
            EXPECT_EQ(run(), Exit::Fault);
            ASSERT_TRUE(core.last_fault());
            EXPECT_EQ(core.last_fault()->exception, Nvic::kUsageFault);
            EXPECT_EQ(core.last_fault()->cfsr_bits, Nvic::kCfsrInvalidPc);
            EXPECT_EQ(core.current_exception(), 17u);
            continue;
        }
        // Back where line 1 preempted line 0's handler, now in thread mode.
        ASSERT_EQ(run_to(handler(16) + 4), Exit::StopAddress) << last_words();
        EXPECT_FALSE(core.handler_mode());
        EXPECT_TRUE(nvic.active(0));
        EXPECT_FALSE(nvic.active(1));
        EXPECT_EQ(core.reg(Core::kSp), kStackTop - 32) << "line 1's frame popped, line 0's left";
        EXPECT_EQ(spent, 12u + 3 + 10 + 1) << "entry, MOVW MOVT BX, return, NOP";
    }
}

// --- SCR.SLEEPONEXIT ----------------------------------------------------------------

TEST_F(SystemControl, SleepOnExitSleepsInsteadOfReturningAndTailChainsFromTheSleep)
{
    nvic_write(kScr, Nvic::kScrSleepOnExit);
    Asm a(kCode);
    a << movs(0, 1) << nop();
    start(a);
    handler_code(16, {movs(0, 9), bx(14)});
    handler_code(17, {mov(4, 14), movs(0, 7), bx(14)});
    enable_irq(0, 0x80);
    enable_irq(1, 0x80);
    ASSERT_EQ(run_to(kCode + 2), Exit::StopAddress);
    pend_irq(0);
    EXPECT_EQ(run(), Exit::Sleep);
    EXPECT_EQ(spent, 12u + 1 + 1) << "entry, MOVS, BX LR; no unstacking";
    EXPECT_TRUE(core.sleeping());
    EXPECT_FALSE(core.handler_mode());
    EXPECT_FALSE(nvic.active(0));
    EXPECT_EQ(core.reg(Core::kSp), kStackTop - 32) << "the frame is still stacked";
    EXPECT_EQ(core.reg(0), 9u) << "nothing unstacked";

    const Ticks t = core.time();
    core.sleep_until(t + 100);
    EXPECT_EQ(run(), Exit::Sleep);
    pend_irq(1);
    ASSERT_EQ(run_to(handler(17)), Exit::StopAddress);
    EXPECT_EQ(spent, 6u) << "a tail-chain: no stacking";
    ASSERT_EQ(rec.entries.size(), 2u);
    EXPECT_EQ(rec.entries[1].exception, 17u);
    EXPECT_EQ(rec.entries[1].time, t + 100);
    EXPECT_EQ(rec.entries[1].frame_address, kStackTop - 32);
    EXPECT_EQ(rec.entries[1].return_address, kCode + 2);

    // Without SLEEPONEXIT the return goes on to the thread, from the first frame.
    nvic_write(kScr, 0);
    run_to_end();
    EXPECT_EQ(core.reg(4), 0xFFFFFFF9u);
    EXPECT_EQ(core.reg(0), 1u);
    EXPECT_EQ(core.reg(Core::kSp), kStackTop);
    EXPECT_EQ(spent, 1u + 1 + 1 + 10 + 1) << "MOV MOVS BX, return, NOP";
}

TEST_F(SystemControl, SleepOnExitOnlyAtTheReturnToThreadMode)
{
    nvic_write(kScr, Nvic::kScrSleepOnExit);
    Asm a(kCode);
    a << nop();
    start(a);
    handler_code(16, {nop(), nop(), bx(14)});
    handler_code(17, {bx(14)});
    enable_irq(0, 0x80);
    enable_irq(1, 0x40);
    pend_irq(0);
    ASSERT_EQ(run_to(handler(16) + 2), Exit::StopAddress);
    pend_irq(1);
    EXPECT_EQ(run(), Exit::Sleep);
    EXPECT_EQ(spent, 12u + 1 + 10 + 1 + 1) << "line 1 entered and returned to line 0's handler, which returned";
    EXPECT_FALSE(nvic.active(0));
    EXPECT_FALSE(nvic.active(1));
}

// PRIMASK keeps what wakes the core from being taken: the return put off
// by the sleep goes on, as it would have without SLEEPONEXIT.
TEST_F(SystemControl, SleepOnExitWokenUnderPrimaskCompletesTheReturn)
{
    nvic_write(kScr, Nvic::kScrSleepOnExit);
    Asm a(kCode);
    a << movs(0, 1) << nop();
    start(a);
    handler_code(16, {movs(0, 9), cpsid_i(), bx(14)});
    enable_irq(0, 0x80);
    enable_irq(1, 0x80);
    ASSERT_EQ(run_to(kCode + 2), Exit::StopAddress);
    pend_irq(0);
    ASSERT_EQ(run(), Exit::Sleep);
    const uint64_t asleep = core.cycles();
    core.sleep_until(core.time() + 50);
    pend_irq(1);
    run_to_end();
    EXPECT_EQ(core.cycles() - asleep, 50u + 10 + 1) << "asleep, the unstacking, NOP";
    EXPECT_EQ(core.reg(0), 1u);
    EXPECT_EQ(core.reg(Core::kSp), kStackTop);
    EXPECT_TRUE(nvic.pending(1));
    EXPECT_EQ(rec.entries.size(), 1u);
}

// Deep sleep is sleep: WFI with SLEEPDEEP set wakes and enters as without it.
TEST_F(SystemControl, WfiWakesTheSameWithOrWithoutSleepDeep)
{
    for (const uint32_t scr : {0u, Nvic::kScrSleepDeep}) {
        SCOPED_TRACE("SCR " + std::to_string(scr));
        fresh();
        nvic_write(kScr, scr);
        Asm a(kCode);
        a << wfi() << nop();
        start(a);
        handler_code(16, {bx(14)});
        enable_irq(0, 0);
        ASSERT_EQ(run(), Exit::Sleep);
        const Ticks t = core.time() + 40;
        core.sleep_until(t);
        pend_irq(0);
        ASSERT_EQ(run_to(handler(16)), Exit::StopAddress);
        ASSERT_EQ(rec.entries.size(), 1u);
        EXPECT_EQ(rec.entries[0].time, t);
        EXPECT_EQ(core.time(), t + 12);
    }
}

// --- SCR.SEVONPEND ------------------------------------------------------------------

TEST_F(SystemControl, SevOnPendMakesANewPendingExceptionAWakeUpEvent)
{
    struct Case {
        const char* name;
        bool sevonpend;
        bool pend_before;  // the line pended before the WFE runs
        bool pend_first;   // and before SEVONPEND is set: no new event after it
        bool wakes;
    };
    const Case cases[] = {
        {"pended while asleep", true, false, false, true},
        {"pended before the WFE", true, true, false, true},
        {"pending before SEVONPEND was set", true, true, true, false},
        {"SEVONPEND clear", false, false, false, false},
        {"SEVONPEND clear, pended before", false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        Asm a(kCode);
        a << wfe() << movs(0, 1);
        start(a);
        core.set_reg(0, 0);
        // Line 3 disabled: it can wake WFE, never be taken.
        if (c.pend_first)
            pend_irq(3);
        nvic_write(kScr, c.sevonpend ? Nvic::kScrSevOnPend : 0);
        if (c.pend_before)
            pend_irq(3);
        Exit e = run();
        if (e == Exit::Sleep) {
            core.sleep_until(core.time() + 20);
            pend_irq(3);
            e = run();
        }
        if (c.wakes) {
            EXPECT_EQ(e, Exit::StopAddress) << last_words();
            EXPECT_EQ(core.reg(0), 1u);
        } else {
            EXPECT_EQ(e, Exit::Sleep);
            EXPECT_EQ(core.reg(0), 0u);
        }
        EXPECT_TRUE(rec.entries.empty());
    }
}

// --- SP[1:0] ------------------------------------------------------------------

// Each write of SP leaves bits 1:0 clear, as the next instruction sees it.
TEST_F(SystemControl, EveryWriteOfSpClearsItsLowTwoBits)
{
    constexpr uint32_t kBase = kStackTop - 0x100;
    struct Case {
        const char* name;
        Insn write;
        uint32_t sp;  // SP after it
        unsigned cycles;
    };
    // r0 = kBase - 0x41, r2 = 5, r3 points at a word holding kBase - 0x23.
    const Case cases[] = {
        {"mov sp, r0", mov(13, 0), kBase - 0x44, 1},
        {"add sp, r2", add(13, 2), kBase + 4, 1},
        {"add.w sp, sp, #3", dp_imm(W_ADD, false, 13, 13, 3), kBase, 1},
        {"sub.w sp, sp, #6", dp_imm(W_SUB, false, 13, 13, 6), kBase - 8, 1},
        {"sub.w sp, sp, r2", dp_reg(W_SUB, false, 13, 13, 2), kBase - 8, 1},
        {"mov.w sp, r0", dp_reg(W_ORR, false, 13, 15, 0), kBase - 0x44, 1},
        {"ldr.w sp, [r3]", ls_imm12(W_LDR, 13, 3, 0), kBase - 0x24, 2},
        {"ldr r1, [sp], #7", ls_imm8(W_LDR, 1, 13, 7, false, true), kBase + 4, 2},
        {"str r1, [sp, #-3]!", ls_imm8(W_STR, 1, 13, -3, true, true), kBase - 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        Asm a(kCode);
        a << c.write << mov(4, 13);
        start(a);
        core.set_reg(Core::kSp, kBase);
        core.set_reg(0, kBase - 0x41);
        core.set_reg(2, 5);
        core.set_reg(3, kData);
        poke32(kData, kBase - 0x23);
        run_to_end();
        EXPECT_EQ(core.reg(4), c.sp) << "as the next instruction reads it";
        EXPECT_EQ(core.reg(Core::kSp), c.sp);
        EXPECT_EQ(spent, c.cycles + 1);
    }
}

TEST_F(SystemControl, SpWrittenThroughMsrOrTheDebuggerIsWordAligned)
{
    Asm a(kCode);
    a << msr(MSP, 0) << msr(PSP, 1);
    start(a);
    core.set_reg(0, kStackTop - 0x13);
    core.set_reg(1, kStackTop - 0x201);
    run_to_end();
    EXPECT_EQ(core.reg(Core::kMsp), kStackTop - 0x14);
    EXPECT_EQ(core.reg(Core::kPsp), kStackTop - 0x204);
    core.set_reg(Core::kSp, kStackTop - 0x37);
    EXPECT_EQ(core.reg(Core::kSp), kStackTop - 0x38);
}

// A loop that only works on registers runs as host code; one that moves SP
// by an odd amount must still leave SP aligned after every pass.
TEST_F(SystemControl, LoopThatAddsToSpKeepsItAlignedEachPass)
{
    for (const bool translate : {true, false}) {
        SCOPED_TRACE(translate ? "loops as host code" : "dispatch loop only");
        core.translate_loops(translate);
        Asm a(kCode);
        const uint32_t loop = a.pc();
        a << add(13, 2) << subs(1, 1) << b(a.pc(), NE, loop);
        start(a);
        core.set_reg(Core::kSp, kStackTop - 0x100);
        core.set_reg(1, 50);
        core.set_reg(2, 5);
        run_to_end();
        EXPECT_EQ(core.reg(Core::kSp), kStackTop - 0x100 + 50 * 4);
        EXPECT_EQ(spent, 50u * 4 - 1) << "add, subs, bne: 4 a pass, 3 for the last";
    }
}

}  // namespace
}  // namespace core_test
