// The timing model: the worked examples, the pipelining and stall rules,
// refills, and when each bus access happens.

#include "CoreFixture.h"

namespace core_test {
namespace {

using namespace asm_t;

// Repeated at namespace scope because the timing table is built outside the fixture, where its
// members can't be named bare. Inside a test body the inherited member hides this one.
constexpr uint32_t kCode = CoreTest::kCode;
// Must stay equal to the fixture's kData: the table's rows point registers here, while the test
// bodies poke memory through the member of the same name.
constexpr uint32_t kData = vboard::kRamBase + 0x100;

// One row of the table: the code, the registers it starts with (number to value), and the total
// cycles from its first instruction to the stop, refills included. Totals are often written as
// sums, so that each instruction's share can be read off.
struct Timing {
    const char* name;
    std::vector<Insn> code;
    std::map<unsigned, uint32_t> in;
    uint64_t cycles;
};

// A case prints as its name, in ctest's list and in a failure, not as the
// bytes of the struct.
void PrintTo(const Timing& c, std::ostream* os) { *os << c.name; }

class Cycles : public CoreTest, public ::testing::WithParamInterface<Timing> {};

TEST_P(Cycles, FromTheFirstInstructionToTheEnd)
{
    // The row's registers are set last, because start() writes pc and sp itself. The stop lies
    // right behind the row's code, so a branch row that should skip its udf slots fails in
    // run_to_end() if it lands on one.
    const Timing& t = GetParam();
    Asm a(kCode);
    for (const Insn& i : t.code)
        a << i;
    start(a);
    poke32(kData, kData);  // a pointer to itself, for loads that chain
    for (const auto& [r, v] : t.in)
        core.set_reg(r, v);
    run_to_end();
    EXPECT_EQ(spent, t.cycles);
}

// A lone load costs 2 cycles, one pipelined behind another costs 1, and an address register
// written by the instruction just before adds a stall of 1. So address_stall is 1 + 1 + 2 = 4, and
// it_breaks_the_pair is 2 + 1 + 2 = 5. A taken branch costs 1 plus a refill, which is 1 cycle, or
// 2 when the target is a 32-bit instruction at an address ending in 2. In loop_3_passes the branch
// is taken twice: 3 for subs, 3 for b, 2 for refills. A multiple costs 1 + N, so push of r4, r5
// and lr takes 4.
const Timing kTimings[] = {
    // The worked examples.
    {"loop_3_passes", {subs(0, 1), b(kCode + 2, NE, kCode)}, {{0, 3}}, 3 + 3 + 2},
    {"independent_loads_pipeline", {ldr(0, 1), ldr(1, 2)}, {{1, kData}, {2, kData}}, 3},
    {"dependent_load_does_not", {ldr(0, 1), ldr(2, 0)}, {{1, kData}}, 4},
    {"address_stall", {adds(1, 4), ldr(0, 1)}, {{1, kData - 4}}, 4},
    {"push_three", {push(0x4030)}, {}, 4},
    // Pipelining and its limits.
    {"load_chain", {ldr(0, 1), ldr(2, 1), ldr(3, 1)}, {{1, kData}}, 4},
    {"store_after_load_pipelines", {ldr(0, 1), str(2, 1)}, {{1, kData}}, 3},
    {"load_after_store_does_not", {str(2, 1), ldr(0, 1)}, {{1, kData}}, 4},
    {"ldrd_never_pipelined", {ldr(0, 1), ldrd(2, 3, 1, 0)}, {{1, kData}}, 5},
    {"after_ldm_no_pipelining", {ldm(1, 0x01), ldr(2, 3)}, {{1, kData}, {3, kData}}, 4},
    {"it_breaks_the_pair", {ldr(0, 1), it(AL), ldr(2, 1)}, {{1, kData}}, 5},
    {"failed_slot_breaks_the_pair", {cmp(0, 0), it(NE, "E"), ldr(2, 1), ldr(3, 1)}, {{0, 0}, {1, kData}}, 1 + 1 + 1 + 2},
    {"writeback_base_is_no_dependency", {ls_imm8(W_LDR, 0, 1, 4, false, true), ldr(2, 1)}, {{1, kData}}, 3},
    // Stalls: data processing, multiply and divide before an address.
    {"stall_on_offset", {movs(2, 0), ls_reg(LDR_R, 0, 1, 2)}, {{1, kData}}, 4},
    {"stall_on_store_base", {adds(1, 0), str(0, 1)}, {{1, kData}}, 4},
    {"stall_after_mul", {dp16(MUL, 2, 3), ls_reg(LDR_R, 0, 1, 2)}, {{1, kData}, {2, 0}, {3, 0}}, 4},
    {"stall_after_udiv", {udiv(2, 2, 3), ls_reg(LDR_R, 0, 1, 2)}, {{1, kData}, {2, 0}, {3, 1}}, 2 + 3},
    {"stall_on_push_after_sub_sp", {sub_sp(8), push(0x10)}, {}, 1 + 3},
    {"stall_on_ldm", {movs(4, 0), adds(1, 0), ldm(1, 0x03)}, {{1, kData}}, 1 + 1 + 4},
    {"no_stall_after_mrs", {mrs(1, IPSR), adds(1, 1, 2), mrs(3, APSR), ldr(0, 1)}, {{2, kData}}, 1 + 1 + 1 + 2},
    {"no_stall_through_it", {adds(1, 0), it(AL), ldr(0, 1)}, {{1, kData}}, 1 + 1 + 2},
    {"cmp_writes_no_register", {cmp(1, 0), ldr(0, 1)}, {{1, kData}}, 3},
    // Refills.
    {"taken_b_to_32bit_at_2", {b(kCode, kCode + 6), udf(), udf(), nop_w()}, {}, 3 + 1},
    {"taken_b_to_32bit_at_4", {b(kCode, kCode + 4), udf(), nop_w()}, {}, 2 + 1},
    // A loop whose head is 32 bits wide at an address ending in 2: every
    // taken pass refills twice, decoded target or not.
    {"loop_to_32bit_head_at_2", {nop(), dp_imm(W_ADD, false, 1, 1, 1), subs(0, 1), b(kCode + 8, NE, kCode + 2)},
     {{0, 3}}, 1 + 3 * 2 + 2 * 3 + 1},
    {"isb", {isb()}, {}, 2},
    {"isb_before_32bit_at_2", {nop(), isb(), nop_w()}, {}, 1 + 3 + 1},
    {"msr_two_cycles", {msr(PRIMASK, 0)}, {{0, 0}}, 2},
    {"cps_mrs_one_cycle", {cpsid_i(), cpsie_i(), mrs(0, PRIMASK)}, {}, 3},
    {"barriers_and_hints", {dmb(), dsb(), nop(), sev(), clrex()}, {}, 5},
};

// The row's name becomes part of the test's name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Cycles, ::testing::ValuesIn(kTimings),
                         [](const auto& info) { return std::string(info.param.name); });

// IT blocks on records already decoded, as a loop runs them, take the same
// cycles and leave the same registers and flags as on the first run, which
// decodes them: failed slots, flags set or not inside the block, a branch
// as the last slot.
TEST_F(CoreTest, ItBlocksRunAlikeOnceDecoded)
{
    const Timing kBlocks[] = {
        {"failed_slot_then_pipelined_load", {cmp(0, 0), it(NE, "E"), ldr(2, 1), ldr(3, 1), ldr(4, 1)},
         {{0, 0}, {1, kData}}, 1 + 1 + 1 + 2 + 1},
        {"flags_only_from_the_32bit_slot",
         {cmp(0, 0), it(EQ, "TT"), movs(1, 1), dp_imm(W_ADD, true, 2, 0, 1), movs(3, 3)}, {{0, 0}}, 5},
        {"32bit_slots", {cmp(0, 0), it(EQ, "ET"), dp_imm(W_ADD, false, 1, 1, 1), dp_imm(W_ADD, false, 2, 2, 1),
                         ldr(3, 4)}, {{0, 0}, {4, kData}}, 1 + 1 + 1 + 1 + 2},
        {"branch_last_taken", {cmp(0, 0), it(EQ), b(kCode + 4, kCode + 8), udf(), nop()}, {{0, 0}}, 1 + 1 + 2 + 1},
        {"branch_last_failed", {cmp(0, 1), it(EQ), b(kCode + 4, kCode + 8), movs(5, 5), nop()}, {{0, 0}}, 5},
    };
    for (const Timing& t : kBlocks) {
        SCOPED_TRACE(t.name);
        Asm a(kCode);
        for (const Insn& i : t.code)
            a << i;
        start(a);
        poke32(kData, kData);
        std::vector<uint32_t> runs[2];
        for (auto& out : runs) {
            for (unsigned r = 0; r < 8; ++r)
                core.set_reg(r, t.in.contains(r) ? t.in.at(r) : 0);
            set_flags(0);
            core.set_reg(Core::kPc, kCode | 1);
            run_to_end();
            EXPECT_EQ(spent, t.cycles);
            for (unsigned r = 0; r < 8; ++r)
                out.push_back(core.reg(r));
            out.push_back(flags());
        }
        EXPECT_EQ(runs[1], runs[0]);
        core.set_stop(end_, false);  // the next case's code runs on past it
    }
}

TEST_F(CoreTest, PopIntoPcToA16BitTargetTakesFiveCycles)
{
    Asm a(kCode);
    // The masks are register lists: 0x4030 is r4, r5 and lr, 0x8030 is r4, r5 and pc. The word
    // pushed from lr is therefore the one popped into pc.
    a << push(0x4030) << pop(0x8030);
    start(a);
    // Has to follow start(), which sets end_. Bit 0 marks Thumb state in a popped pc, and the jump
    // goes to the stop itself.
    core.set_reg(Core::kLr, end_ | 1);
    const uint64_t c0 = core.cycles();
    run_to_end();
    // Push is 1 + 3 cycles; pop is 1 + 3 plus a refill of 1, as start() puts a 16-bit nop at the
    // stop.
    EXPECT_EQ(core.cycles() - c0, 4u + 5u);
}

TEST_F(CoreTest, LdmWithPcTakesOnePlusNPlusRefill)
{
    Asm a(kCode);
    // The list 0x8003 is r0, r1 and pc. The base r1 is itself in the list, so the address has to
    // be taken before the loads overwrite it.
    a << ldm_w(1, 0x8003, false);
    start(a);
    poke32(kData, 1);
    poke32(kData + 4, 2);
    // The third word goes to pc, the highest register of the list, and sends the core to the stop.
    poke32(kData + 8, end_ | 1);
    core.set_reg(1, kData);
    run_to_end();
    EXPECT_EQ(spent, 1u + 3u + 1u);
    EXPECT_EQ(core.reg(0), 1u);
}

// The loop's passes and cycles over many iterations, with a clock divisor.
TEST_F(CoreTest, DelayLoopTimeIsCyclesTimesTheDivisor)
{
    Asm a(kCode);
    a << subs(0, 1) << b(kCode + 2, NE, kCode);
    start(a);
    core.set_reg(0, 1000);
    core.set_clock_divisor(4);
    const Ticks t0 = core.time();
    // The loop's 2000 instructions fit in run()'s default budget of 10'000; a count in r0 above
    // 5000 would need a larger one.
    run_to_end();
    // Each pass is 1 for subs and 2 for the taken branch. The last branch falls through and saves
    // its refill, hence the minus 1.
    EXPECT_EQ(spent, 3u * 1000 - 1);
    EXPECT_EQ(core.time() - t0, 4u * (3 * 1000 - 1));
    EXPECT_EQ(core.instructions(), 2000u);
}

TEST_F(CoreTest, DivideCyclesFollowTheQuotientsBitLength)
{
    // The divisor is 1, so the quotient equals the dividend. The cost is 2 plus one cycle for
    // every three bits of quotient, rounded up: 0x1FF has 9 bits and takes 2 + 3 = 5, 0x200 has 10
    // and takes 2 + 4 = 6. The pairs sit on both sides of such steps.
    for (const auto& [dividend, cycles] : std::vector<std::pair<uint32_t, unsigned>>{
             {0, 2}, {1, 3}, {7, 3}, {8, 4}, {63, 4}, {64, 5}, {0x1FF, 5}, {0x200, 6}, {0xFFFFF, 9},
             {0x7FFFFFF, 11}, {0x8000000, 12}}) {
        Asm a(kCode);
        a << udiv(0, 1, 2);
        // The same core serves every pass: start() puts pc back to the code, and run() counts
        // cycles from its own beginning, so earlier divides don't add up.
        start(a);
        core.set_reg(1, dividend);
        core.set_reg(2, 1);
        run_to_end();
        EXPECT_EQ(spent, cycles) << dividend;
    }
}

// A single access one cycle after the instruction starts; the k-th
// transfer of a multiple one k cycles later; in ticks of the divided clock.
TEST_F(CoreTest, BusAccessesHappenAtTheirDataPhases)
{
    Asm a(kCode);
    // The stm list 0x0B is r0, r1 and r3, stored in that order. The str fills the second word that
    // ldrd reads later, which is why both its words are 0x55.
    a << ldr(0, 1) << str(0, 1, 4) << stm(2, 0x0B) << ldrd(4, 5, 1, 0) << nop();
    start(a);
    core.set_clock_divisor(2);
    core.set_reg(1, kPeriph);
    core.set_reg(2, kPeriph + 0x10);
    core.set_reg(3, 3);
    bus.words[kPeriph] = 0x55;
    const Ticks t = core.time();
    run_to_end();
    // With a divisor of 2 every cycle is 2 ticks. The ldr takes 2 cycles, so str starts at t + 4;
    // str takes 1, so stm starts at t + 6; stm takes 4, so ldrd starts at t + 14. The second term
    // is the data phase within the instruction.
    const std::vector<Access> want = {
        {false, kPeriph, 4, 0x55, kCode, t + 2},
        {true, kPeriph + 4, 4, 0x55, kCode + 2, t + 4 + 2},
        {true, kPeriph + 0x10, 4, 0x55, kCode + 4, t + 6 + 2},
        {true, kPeriph + 0x14, 4, kPeriph, kCode + 4, t + 6 + 4},
        {true, kPeriph + 0x18, 4, 3, kCode + 4, t + 6 + 6},
        {false, kPeriph, 4, 0x55, kCode + 6, t + 14 + 2},
        {false, kPeriph + 4, 4, 0x55, kCode + 6, t + 14 + 4},
    };
    EXPECT_EQ(bus.log, want);
    // ldr 2, str 1 (it follows a load), stm 1 + 3, ldrd 3, nop 1
    EXPECT_EQ(spent, 2u + 1 + 4 + 3 + 1);
}

TEST_F(CoreTest, UnalignedPeripheralAccessesSplitIntoAlignedTransfers)
{
    Asm a(kCode);
    a << ldr(0, 1) << strh(0, 2);
    start(a);
    core.set_reg(1, kPeriph + 1);
    // The last byte of a word, so the halfword straddles two words and must become two byte
    // writes.
    core.set_reg(2, kPeriph + 0x23);
    bus.words[kPeriph] = 0x44332211;
    bus.words[kPeriph + 4] = 0x88776655;
    const Ticks t = core.time();
    run_to_end();
    EXPECT_EQ(core.reg(0), 0x55443322u);
    // The load from offset 1 becomes a byte, a halfword at 2 and a byte at 4, lowest address
    // first. The parts of one access all carry the tick of its single data phase.
    const std::vector<Access> want = {
        {false, kPeriph + 1, 1, 0x22, kCode, t + 1},
        {false, kPeriph + 2, 2, 0x4433, kCode, t + 1},
        {false, kPeriph + 4, 1, 0x55, kCode, t + 1},
        {true, kPeriph + 0x23, 1, 0x22, kCode + 2, t + 2 + 1},
        {true, kPeriph + 0x24, 1, 0x33, kCode + 2, t + 2 + 1},
    };
    EXPECT_EQ(bus.log, want);
}

}  // namespace
}  // namespace core_test

namespace core_test {
namespace {

// The delay loop runs many passes at once; it must leave at the very
// boundary, with the very state, that one instruction at a time reaches.
TEST(DelayLoop, WholesalePassesEndWhereSingleStepsDo)
{
    // At divisor 1 the 40 passes take 119 ticks, so the small limits cut into the first passes,
    // 100 falls late in the loop and 3001 lies beyond it.
    for (const Ticks limit : {Ticks{0}, Ticks{1}, Ticks{2}, Ticks{3}, Ticks{7}, Ticks{100}, Ticks{3001}}) {
        // A pass is two instructions, so odd budgets end between subs and its branch, and even
        // ones at the loop's head.
        for (const uint64_t budget : {uint64_t{1}, uint64_t{2}, uint64_t{5}, uint64_t{50}, ~uint64_t{0}}) {
            for (const uint32_t divisor : {1u, 3u}) {
                std::array<uint32_t, 4> seen[2];
                for (int profiled = 0; profiled < 2; ++profiled) {
                    // Everything is built anew for each run, so the two differ in profiling alone.
                    // The memories, NVIC and bus are declared before the core and so outlive it.
                    std::vector<uint8_t> flash(vboard::kFlashSize, 0xFF), ram(vboard::kRamSize, 0);
                    vboard::Nvic nvic;
                    FakeBus bus(nvic);
                    Core core(nvic, bus, flash, ram);
                    asm_t::Asm a(0x1000);
                    a << asm_t::subs(0, 1) << asm_t::b(0x1002, asm_t::NE, 0x1000) << asm_t::nop();
                    std::vector<uint8_t> bytes;
                    for (uint16_t h : a.halfwords()) {
                        bytes.push_back(uint8_t(h));
                        bytes.push_back(uint8_t(h >> 8));
                    }
                    core.write_memory(0x1000, bytes);
                    core.set_reg(Core::kPc, 0x1001);
                    core.set_reg(0, 40);
                    core.set_clock_divisor(divisor);
                    core.set_profiling(profiled == 1);  // one instruction at a time
                    const Ticks deadline = limit;
                    core.run(deadline, budget);
                    // xPSR is compared too, because the flags of the last subs must match even
                    // when its pass was not stepped singly.
                    seen[profiled] = {core.reg(0), core.reg(Core::kPc), core.reg(Core::kXpsr),
                                      static_cast<uint32_t>(core.time())};
                    // Equal states alone would not show a budget overrun by both runs.
                    EXPECT_LE(core.instructions(), budget);
                }
                EXPECT_EQ(seen[0], seen[1]) << "deadline " << limit << " budget " << budget << " divisor " << divisor;
            }
        }
    }
}

}  // namespace
}  // namespace core_test

namespace core_test {
namespace {

// A store that changes the core clock (the clock control block does this
// from inside the bus write) finishes at the old pace.
TEST_F(CoreTest, ClockDivisorChangedByAStoreAppliesFromTheNextInstruction)
{
    asm_t::Asm a(kCode);
    a << asm_t::strh(1, 0) << asm_t::nop() << asm_t::nop();
    start(a);
    core.set_reg(0, kPeriph);
    // The bus calls this at the end of its write, while the store is still executing. The nops
    // touch no peripheral, so it runs once.
    bus.on_access = [&] { core.set_clock_divisor(8); };
    const Ticks t = core.time();
    run_to_end();
    // The strh keeps its 2 cycles at 1 tick each; the two nops take 1 cycle each at 8 ticks. The
    // cycle count, 4, is the same at any divisor.
    EXPECT_EQ(core.time() - t, 2u + 8 + 8);
    EXPECT_EQ(spent, 4u);
}

}  // namespace
}  // namespace core_test
