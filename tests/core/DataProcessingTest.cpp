// Data processing, multiply and divide: registers, flags and cycles, one
// table row per case, each run from a known register file.

#include <initializer_list>

#include "CoreFixture.h"

namespace core_test {
namespace {

using namespace asm_t;

// The fields are filled by position, so the order here is the order in which the rows of the table
// are written; moving one field means rewriting every row.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::vector<Insn> code;
    // Register number to starting value. A register not listed keeps what start() or the newly
    // built core left in it.
    std::map<unsigned, uint32_t> in;
    // The five flags N, Z, C, V and Q before the run; 0 clears them all. A flag set here shows
    // whether the instruction keeps or overwrites it: movs_zero starts with N and C and ends with
    // Z and C, so N was cleared and C left alone.
    uint32_t in_flags;
    // Only the registers listed are compared. Rows such as cmn leave this empty and are judged by
    // flags and cycles alone, while cmp_equal lists its operand to show that the compare did not
    // change it.
    std::map<unsigned, uint32_t> out;
    // Compared exactly, all five flags at once, so a flag the instruction must leave alone is
    // repeated from in_flags: addw starts with Z, gives 0x1000 and still expects Z.
    uint32_t out_flags;
    // The cost of the whole sequence, not of its last instruction: adr expects 2 because a nop
    // runs before it.
    uint64_t cycles;
};

// A case prints as its name, in ctest's list and in a failure, not as the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a new fixture for each row, so every case has its own core, NVIC, flash and
// RAM, and no register, flag or cycle count carries over from the row before.
class DataProcessing : public CoreTest, public ::testing::WithParamInterface<Case> {};

// Assembles the row's code, loads it, sets registers and then flags, runs to the end of the code,
// and compares what is left with the row.
TEST_P(DataProcessing, RegistersFlagsAndCycles)
{
    const Case& c = GetParam();
    // The address matters to rows that read the PC. In adr the instruction sits at kCode + 2,
    // where the PC reads as kCode + 6; that is aligned down to kCode + 4, and the offset of 8
    // gives kCode + 12.
    Asm a(kCode);
    for (const Insn& i : c.code)
        a << i;
    // Comes before the row's inputs because it sets PC and SP itself and would overwrite a row's
    // value for either.
    start(a);
    for (const auto& [r, v] : c.in)
        core.set_reg(r, v);
    // Replaces only the top five bits of xPSR; the other 27, the Thumb state bit among them, are
    // written back as they were read.
    set_flags(c.in_flags);
    // A fatal failure in here returns from run_to_end() only, so the comparisons below still run
    // and report as well.
    run_to_end();
    for (const auto& [r, v] : c.out)
        EXPECT_EQ(core.reg(r), v) << "r" << r;
    EXPECT_EQ(flags(), c.out_flags);
    // Counted by run() from its own start, so loading and setup add nothing. The divide rows
    // depend on the quotient's bit length: 2 cycles for a zero quotient, else 3 plus one for each
    // further three bits begun, up to 12. A quotient of 8 has 4 bits and takes 4; 0x07FFFFFF has
    // 27 and takes 11.
    EXPECT_EQ(spent, c.cycles);
}

// Expected values are worked out by hand from the encoding. In ands_w_rotated_carry the immediate
// 0x47F means 0xFF rotated right by 8, which is 0xFF000000; its top bit becomes the carry, and the
// AND with all ones sets N, hence N and C. In sbc_uses_borrow a clear carry takes one more away: 5
// - 2 - 1 = 2. In lsr_reg_uses_low_byte the amount 0x107 counts as 7, so 0x80 becomes 1.
const Case kCases[] = {
    // Immediate moves and adds, with the flags they set.
    {"movs_zero", {movs(0, 0)}, {{0, 7}}, N | C, {{0, 0}}, Z | C, 1},
    {"adds_carry_out", {adds(0, 1)}, {{0, 0xFFFFFFFF}}, 0, {{0, 0}}, Z | C, 1},
    {"adds_overflow", {adds(0, 1)}, {{0, 0x7FFFFFFF}}, 0, {{0, 0x80000000}}, N | V, 1},
    {"subs_borrow", {subs(0, 1)}, {{0, 0}}, 0, {{0, 0xFFFFFFFF}}, N, 1},
    {"subs_no_borrow", {subs(0, 1)}, {{0, 1}}, 0, {{0, 0}}, Z | C, 1},
    {"cmp_equal", {cmp(2, 5)}, {{2, 5}}, 0, {{2, 5}}, Z | C, 1},
    {"cmp_signed_overflow", {cmp(2, 1)}, {{2, 0x80000000}}, 0, {}, C | V, 1},
    {"adds3_reg", {adds(0, 1, 2)}, {{1, 2}, {2, 3}}, 0, {{0, 5}}, 0, 1},
    {"subs3_imm", {subs3(0, 1, 7)}, {{1, 7}}, N, {{0, 0}}, Z | C, 1},
    {"adc_uses_carry", {dp16(ADC, 0, 1)}, {{0, 1}, {1, 1}}, C, {{0, 3}}, 0, 1},
    {"sbc_uses_borrow", {dp16(SBC, 0, 1)}, {{0, 5}, {1, 2}}, 0, {{0, 2}}, C, 1},
    {"neg", {dp16(RSB, 0, 1)}, {{1, 1}}, 0, {{0, 0xFFFFFFFF}}, N, 1},
    {"neg_of_zero_sets_carry", {dp16(RSB, 0, 1)}, {{1, 0}}, 0, {{0, 0}}, Z | C, 1},
    {"cmn", {dp16(CMN, 0, 1)}, {{0, 1}, {1, 0xFFFFFFFF}}, 0, {}, Z | C, 1},
    {"tst_keeps_carry", {dp16(TST, 0, 1)}, {{0, 0xF0}, {1, 0x0F}}, C | V, {}, Z | C | V, 1},
    {"ands", {dp16(AND, 0, 1)}, {{0, 0xFF00FF00}, {1, 0xF0F0F0F0}}, 0, {{0, 0xF000F000}}, N, 1},
    {"eors", {dp16(EOR, 0, 1)}, {{0, 0xFF}, {1, 0xFF}}, 0, {{0, 0}}, Z, 1},
    {"orrs", {dp16(ORR, 0, 1)}, {{0, 0x1}, {1, 0x2}}, 0, {{0, 0x3}}, 0, 1},
    {"bics", {dp16(BIC, 0, 1)}, {{0, 0xFF}, {1, 0x0F}}, 0, {{0, 0xF0}}, 0, 1},
    {"mvns", {dp16(MVN, 0, 1)}, {{1, 0}}, 0, {{0, 0xFFFFFFFF}}, N, 1},
    {"muls", {dp16(MUL, 0, 1)}, {{0, 0x10000}, {1, 0x10000}}, C | V, {{0, 0}}, Z | C | V, 1},
    // Shifts by immediate and their carry out.
    {"lsls_carry", {lsls(0, 1, 1)}, {{1, 0x80000001}}, 0, {{0, 2}}, C, 1},
    {"lsrs_32", {lsrs(0, 1, 32)}, {{1, 0x80000000}}, 0, {{0, 0}}, Z | C, 1},
    {"asrs_32", {asrs(0, 1, 32)}, {{1, 0x80000000}}, 0, {{0, 0xFFFFFFFF}}, N | C, 1},
    {"movs_reg_keeps_carry", {lsls(0, 1, 0)}, {{1, 5}}, C, {{0, 5}}, C, 1},
    // Shifts by register: amounts 0, 32, beyond 32, and rotations.
    {"lsl_reg_0_keeps_carry", {dp16(LSL_R, 0, 1)}, {{0, 3}, {1, 0}}, C, {{0, 3}}, C, 1},
    {"lsl_reg_32", {dp16(LSL_R, 0, 1)}, {{0, 1}, {1, 32}}, 0, {{0, 0}}, Z | C, 1},
    {"lsl_reg_33", {dp16(LSL_R, 0, 1)}, {{0, 1}, {1, 33}}, C, {{0, 0}}, Z, 1},
    {"lsr_reg_uses_low_byte", {dp16(LSR_R, 0, 1)}, {{0, 0x80}, {1, 0x107}}, 0, {{0, 1}}, 0, 1},
    {"asr_reg_40", {dp16(ASR_R, 0, 1)}, {{0, 0x80000000}, {1, 40}}, 0, {{0, 0xFFFFFFFF}}, N | C, 1},
    {"ror_reg_32", {dp16(ROR_R, 0, 1)}, {{0, 0x80000001}, {1, 32}}, 0, {{0, 0x80000001}}, N | C, 1},
    {"ror_reg_4", {dp16(ROR_R, 0, 1)}, {{0, 0x1234567F}, {1, 4}}, 0, {{0, 0xF1234567}}, N | C, 1},
    {"ror_w_s", {shift_w(ROR, true, 0, 1, 2)}, {{1, 0x10}, {2, 4}}, 0, {{0, 1}}, 0, 1},
    // High registers.
    {"add_hi", {add(8, 1)}, {{8, 10}, {1, 5}}, N, {{8, 15}}, N, 1},
    {"mov_hi", {mov(9, 0)}, {{0, 0x1234}}, 0, {{9, 0x1234}}, 0, 1},
    {"cmp_hi", {cmp_hi(8, 9)}, {{8, 1}, {9, 2}}, 0, {}, N, 1},
    {"add_pc_reads_pc_plus_4", {add(0, 15)}, {{0, 0}}, 0, {{0, CoreTest::kCode + 4}}, 0, 1},
    {"adr", {nop(), adr(0, 8)}, {}, 0, {{0, CoreTest::kCode + 12}}, 0, 2},
    // Modified immediates, with the rotated carry.
    {"orr_w_replicated", {dp_imm(W_ORR, false, 0, 1, 0x1AB)}, {{1, 0}}, 0, {{0, 0x00AB00AB}}, 0, 1},
    {"and_w_bytes", {dp_imm(W_AND, true, 0, 1, 0x3FF)}, {{1, 0x12345678}}, 0, {{0, 0x12345678}}, 0, 1},
    {"ands_w_rotated_carry", {dp_imm(W_AND, true, 0, 1, 0x47F)}, {{1, 0xFFFFFFFF}}, 0, {{0, 0xFF000000}}, N | C, 1},
    {"add_w_rotated", {dp_imm(W_ADD, false, 0, 1, 0x47F)}, {{1, 1}}, 0, {{0, 0xFF000001}}, 0, 1},
    {"rsb_w", {dp_imm(W_RSB, true, 0, 1, 10)}, {{1, 3}}, 0, {{0, 7}}, C, 1},
    {"sbc_w", {dp_imm(W_SBC, true, 0, 1, 1)}, {{1, 0}}, C, {{0, 0xFFFFFFFF}}, N, 1},
    // Plain immediates.
    {"movw_movt", {movw(0, 0x5678), movt(0, 0x1234)}, {}, 0, {{0, 0x12345678}}, 0, 2},
    {"addw", {addw(0, 1, 0xFFF)}, {{1, 1}}, Z, {{0, 0x1000}}, Z, 1},
    {"subw", {subw(0, 1, 0x800)}, {{1, 0x800}}, 0, {{0, 0}}, 0, 1},
    // Shifted registers, RRX.
    {"add_w_lsl", {dp_reg(W_ADD, false, 0, 1, 2, LSL, 4)}, {{1, 1}, {2, 1}}, 0, {{0, 17}}, 0, 1},
    {"orr_w_asr_carry", {dp_reg(W_ORR, true, 0, 1, 2, ASR, 1)}, {{1, 0}, {2, 0x80000001}}, 0, {{0, 0xC0000000}}, N | C, 1},
    {"rrx", {dp_reg(W_ORR, true, 0, 15, 2, ROR, 0)}, {{2, 3}}, C, {{0, 0x80000001}}, N | C, 1},
    {"sub_w_reg_carry", {dp_reg(W_SUB, true, 0, 1, 2)}, {{1, 5}, {2, 5}}, 0, {{0, 0}}, Z | C, 1},
    // Bit fields, saturation, counting, reversing, extending.
    {"bfi", {bfi(0, 1, 8, 8)}, {{0, 0xFFFFFFFF}, {1, 0x12}}, 0, {{0, 0xFFFF12FF}}, 0, 1},
    {"bfc", {bfc(0, 4, 24)}, {{0, 0xFFFFFFFF}}, 0, {{0, 0xF000000F}}, 0, 1},
    {"bfi_whole_word", {bfi(0, 1, 0, 32)}, {{0, 1}, {1, 0xCAFEF00D}}, 0, {{0, 0xCAFEF00D}}, 0, 1},
    {"ubfx", {ubfx(0, 1, 4, 8)}, {{1, 0x12345678}}, 0, {{0, 0x67}}, 0, 1},
    {"sbfx", {sbfx(0, 1, 4, 4)}, {{1, 0x80}}, 0, {{0, 0xFFFFFFF8}}, 0, 1},
    {"sbfx_32", {sbfx(0, 1, 0, 32)}, {{1, 0x80000000}}, 0, {{0, 0x80000000}}, 0, 1},
    {"ssat_clamps_and_sets_q", {ssat(0, 8, 1)}, {{1, 200}}, 0, {{0, 127}}, Q, 1},
    {"ssat_negative", {ssat(0, 8, 1)}, {{1, 0xFFFFFF00}}, 0, {{0, 0xFFFFFF80}}, Q, 1},
    {"ssat_in_range_keeps_q", {ssat(0, 8, 1)}, {{1, 5}}, Q, {{0, 5}}, Q, 1},
    {"ssat_asr", {ssat(0, 16, 1, true, 4)}, {{1, 0x100}}, 0, {{0, 0x10}}, 0, 1},
    {"usat_negative_to_zero", {usat(0, 8, 1)}, {{1, 0xFFFFFFFF}}, 0, {{0, 0}}, Q, 1},
    {"usat_clamps", {usat(0, 8, 1)}, {{1, 300}}, 0, {{0, 255}}, Q, 1},
    {"usat_31", {usat(0, 31, 1)}, {{1, 0x7FFFFFFF}}, 0, {{0, 0x7FFFFFFF}}, 0, 1},
    {"clz", {clz(0, 1)}, {{1, 0x00010000}}, 0, {{0, 15}}, 0, 1},
    {"clz_zero", {clz(0, 1)}, {{1, 0}}, 0, {{0, 32}}, 0, 1},
    {"rbit", {misc(RBIT_W, 0, 1)}, {{1, 0x00000001}}, 0, {{0, 0x80000000}}, 0, 1},
    {"rev", {rev(0, 1)}, {{1, 0x11223344}}, 0, {{0, 0x44332211}}, 0, 1},
    {"rev16", {rev16(0, 1)}, {{1, 0x11223344}}, 0, {{0, 0x22114433}}, 0, 1},
    {"revsh", {revsh(0, 1)}, {{1, 0x000080FF}}, 0, {{0, 0xFFFFFF80}}, 0, 1},
    {"revsh_w", {misc(REVSH_W, 0, 1)}, {{1, 0x00000180}}, 0, {{0, 0xFFFF8001}}, 0, 1},
    {"sxtb", {sxtb(0, 1)}, {{1, 0x180}}, 0, {{0, 0xFFFFFF80}}, 0, 1},
    {"uxth", {uxth(0, 1)}, {{1, 0xFFFF8000}}, 0, {{0, 0x8000}}, 0, 1},
    {"sxth_w_rotated", {extend(SXTH_W, 0, 1, 16)}, {{1, 0x80000000}}, 0, {{0, 0xFFFF8000}}, 0, 1},
    {"uxtb_w_rotated", {extend(UXTB_W, 0, 1, 24)}, {{1, 0xAB000000}}, 0, {{0, 0xAB}}, 0, 1},
    // Multiplies and divides: their cycles.
    {"mul_w_no_flags", {mul_w(0, 1, 2)}, {{1, 0}, {2, 5}}, N, {{0, 0}}, N, 1},
    {"mla", {mla(0, 1, 2, 3)}, {{1, 3}, {2, 4}, {3, 5}}, 0, {{0, 17}}, 0, 2},
    {"mls", {mls(0, 1, 2, 3)}, {{1, 3}, {2, 4}, {3, 5}}, 0, {{0, 0xFFFFFFF9}}, 0, 2},
    {"umull", {mull(UMULL, 0, 1, 2, 3)}, {{2, 0xFFFFFFFF}, {3, 0xFFFFFFFF}}, 0, {{0, 1}, {1, 0xFFFFFFFE}}, 0, 3},
    {"smull", {mull(SMULL, 0, 1, 2, 3)}, {{2, 0xFFFFFFFF}, {3, 2}}, 0, {{0, 0xFFFFFFFE}, {1, 0xFFFFFFFF}}, 0, 3},
    {"umlal", {mull(UMLAL, 0, 1, 2, 3)}, {{0, 0xFFFFFFFF}, {1, 0}, {2, 1}, {3, 1}}, 0, {{0, 0}, {1, 1}}, 0, 4},
    {"smlal", {mull(SMLAL, 0, 1, 2, 3)}, {{0, 0}, {1, 0}, {2, 0xFFFFFFFF}, {3, 1}}, 0, {{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}}, 0, 4},
    {"udiv_by_zero", {udiv(0, 1, 2)}, {{1, 5}, {2, 0}}, 0, {{0, 0}}, 0, 2},
    {"udiv_quotient_1", {udiv(0, 1, 2)}, {{1, 7}, {2, 7}}, 0, {{0, 1}}, 0, 3},
    {"udiv_quotient_8", {udiv(0, 1, 2)}, {{1, 64}, {2, 8}}, 0, {{0, 8}}, 0, 4},
    {"udiv_max", {udiv(0, 1, 2)}, {{1, 0xFFFFFFFF}, {2, 1}}, 0, {{0, 0xFFFFFFFF}}, 0, 12},
    {"udiv_30_bits", {udiv(0, 1, 2)}, {{1, 0x3FFFFFFF}, {2, 1}}, 0, {{0, 0x3FFFFFFF}}, 0, 12},
    {"udiv_27_bits", {udiv(0, 1, 2)}, {{1, 0x07FFFFFF}, {2, 1}}, 0, {{0, 0x07FFFFFF}}, 0, 11},
    {"sdiv_truncates", {sdiv(0, 1, 2)}, {{1, 0xFFFFFFF9}, {2, 2}}, 0, {{0, 0xFFFFFFFD}}, 0, 3},
    {"sdiv_overflow", {sdiv(0, 1, 2)}, {{1, 0x80000000}, {2, 0xFFFFFFFF}}, 0, {{0, 0x80000000}}, 0, 12},
    {"sdiv_by_zero", {sdiv(0, 1, 2)}, {{1, 0x80000000}, {2, 0}}, 0, {{0, 0}}, 0, 2},
    // Special registers.
    {"mrs_apsr", {mrs(0, APSR)}, {}, N | C | Q, {{0, N | C | Q}}, N | C | Q, 1},
    {"msr_apsr", {msr(APSR, 0)}, {{0, Z | V}}, N, {}, Z | V, 2},
    {"mrs_ipsr_thread", {mrs(0, IPSR)}, {{0, 5}}, 0, {{0, 0}}, 0, 1},
};

// The lambda names each case after its row rather than its index, so a row can be inserted without
// renaming the others.
INSTANTIATE_TEST_SUITE_P(Table, DataProcessing, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Inside an IT block a 16-bit flag-setting encoding sets no flags.
TEST_F(CoreTest, SixteenBitArithmeticInsideAnItBlockLeavesTheFlags)
{
    // The same addition as the adds_carry_out row, which outside a block ends with Z and C.
    Asm a(kCode);
    a << it(EQ) << adds(0, 1);
    start(a);
    core.set_reg(0, 0xFFFFFFFF);
    // Z makes EQ hold, so the slot executes; with Z clear it would be skipped and r0 would stay
    // 0xFFFFFFFF.
    set_flags(Z);
    run_to_end();
    // The wrap to 0 proves that the addition ran, without which unchanged flags would show
    // nothing.
    EXPECT_EQ(core.reg(0), 0u);
    // C is the telling flag: the addition carries out, so a flag-setting run would leave Z and C
    // here.
    EXPECT_EQ(flags(), Z);
}

// LSLS by zero is the encoding of MOVS between low registers. The movs_reg_keeps_carry row runs
// the same one outside a block, where it is valid.
TEST_F(CoreTest, MovsLowRegistersIsUndefinedInsideAnItBlock)
{
    Asm a(kCode);
    // With AL the slot's condition always passes, so the instruction cannot be skipped as a failed
    // slot.
    a << it(AL) << lsls(0, 1, 0);
    start(a);
    // Lets run() return with Exit::Fault, which the next check relies on.
    core.set_fault_handling(Core::FaultHandling::Report);
    // Calls run() directly because run_to_end() accepts nothing but arrival at the stop address.
    EXPECT_EQ(run(), Exit::Fault);
    // Fatal, since the lines below dereference the fault.
    ASSERT_TRUE(core.last_fault());
    // An exact match, so another status bit set along with this one fails the test too.
    EXPECT_EQ(core.last_fault()->cfsr_bits, vboard::Nvic::kCfsrUndefinedInstruction);
    // The fault names the offending instruction itself: the IT takes the two bytes at kCode, and
    // the LSLS follows it.
    EXPECT_EQ(core.last_fault()->pc, kCode + 2);
}

}  // namespace
}  // namespace core_test
