// Loads, stores, branches and IT blocks: registers, memory, cycles and
// instruction counts, one table row per case; then the time of each bus
// access.

#include "CoreFixture.h"

namespace core_test {
namespace {

using namespace asm_t;

constexpr uint32_t kCode = CoreTest::kCode;
// Sits 0x100 above the start of RAM, so rows can index below it and stay in RAM: the imm12 row
// uses kData - 4 as its base and 0x104 as its offset, and reads kData + 0x100.
constexpr uint32_t kData = vboard::kRamBase + 0x100;
// One past the last byte of RAM. Push decrements before it stores, so the first word lands at kTop
// - 4: in push_pop three registers go down, two come back, and SP ends at kTop - 4 with LR's 14
// still there.
constexpr uint32_t kTop = vboard::kRamBase + vboard::kRamSize;

// Rows fill this by position, so the order of the fields is the order in the table. A new field
// belongs at the end with a default, or every row shifts.
struct Case {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<Insn> code;
    std::map<unsigned, uint32_t> in;
    // Whole words by address, written after the code is in place. The literal row uses this to put
    // its constant at kCode + 12, past its single instruction.
    std::map<uint32_t, uint32_t> mem_in;
    // Only the registers listed here are compared; a row says nothing about the others.
    std::map<unsigned, uint32_t> out;
    // Compared as whole words, so a narrow store also shows the bytes it must leave alone: strh of
    // 0xA1B2C3D4 over 0xFFFFFFFF gives 0xFFFFC3D4.
    std::map<uint32_t, uint32_t> mem_out;
    uint64_t cycles;
    // Needed where a branch skips entries: row b lists three, jumps over the udf and executes two.
    uint64_t instructions = 0;  // 0: as many as the code has
    // The run ends before the instruction at this address executes, so that one adds neither a
    // cycle nor a count. Row bx stops at kCode + 4 after one instruction and 2 cycles.
    uint32_t stop = 0;          // 0: the end of the code
    uint32_t in_flags = 0;
};

// A case prints as its name, in ctest's list and in a failure, not as the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// CoreTest brings the fixture, so only the parameter interface is added here, not a second test
// base.
class Execution : public CoreTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Execution, RegistersMemoryAndCycles)
{
    const Case& c = GetParam();
    Asm a(kCode);
    size_t count = 0;
    for (const Insn& i : c.code) {
        a << i;
        ++count;
    }
    start(a);
    // The stop at the end is cleared before the row's own is set; in this order a row whose stop
    // equals the end still keeps it.
    if (c.stop) {
        core.set_stop(end_, false);
        core.set_stop(c.stop, true);
    }
    for (const auto& [addr, v] : c.mem_in)
        poke32(addr, v);
    // A default that must precede the row's registers: sp_relative and pop_pc give register 13
    // themselves and overwrite it.
    core.set_reg(Core::kSp, kTop);
    for (const auto& [r, v] : c.in)
        core.set_reg(r, v);
    set_flags(c.in_flags);
    // The count is taken as a difference, so whatever the counter held before the run does not
    // matter.
    const uint64_t i0 = core.instructions();
    // Fatal, since registers and cycles mean nothing if the run ended elsewhere, for example on a
    // udf that a branch should have skipped.
    ASSERT_EQ(run(), Exit::StopAddress) << last_words();
    // Bit 0 of a loaded target selects Thumb and is not part of the PC: pop_pc loads kCode + 3 and
    // must end at kCode + 2.
    EXPECT_EQ(core.reg(Core::kPc), c.stop ? c.stop : end_);
    for (const auto& [r, v] : c.out)
        EXPECT_EQ(core.reg(r), v) << "r" << r;
    for (const auto& [addr, v] : c.mem_out)
        EXPECT_EQ(peek32(addr), v) << "at " << std::hex << addr;
    EXPECT_EQ(spent, c.cycles);
    EXPECT_EQ(core.instructions() - i0, c.instructions ? c.instructions : count);
}

// Cycles are totals for the row, and neighbours can overlap: one load takes 2, yet the four in
// ldrb_ldrh_sign take 5. Multiple transfers cost one more than their registers, so ldm_stm_16 is 4
// + 3 = 7. Targets count from the instruction's address plus 4: in tbh, entry 1 holds 2 halfwords,
// giving kCode + 4 + 4, the end of the code. In blx, adr yields kCode + 8, adds sets the Thumb
// bit, and LR becomes kCode + 7.
const Case kCases[] = {
    // Addressing modes.
    {"ldr_imm", {ldr(0, 1, 4)}, {{1, kData}}, {{kData + 4, 0x11223344}}, {{0, 0x11223344}}, {}, 2},
    {"ldrb_ldrh_sign", {ls_reg(LDRSB_R, 0, 1, 2), ls_reg(LDRSH_R, 3, 1, 2), ls_reg(LDRB_R, 4, 1, 2),
                        ls_reg(LDRH_R, 5, 1, 2)},
     {{1, kData}, {2, 0}}, {{kData, 0x0000F080}}, {{0, 0xFFFFFF80}, {3, 0xFFFFF080}, {4, 0x80}, {5, 0xF080}}, {}, 5},
    {"str_strh_strb", {str(0, 1), strh(0, 1, 4), strb(0, 1, 8)},
     {{0, 0xA1B2C3D4}, {1, kData}}, {{kData + 4, 0xFFFFFFFF}, {kData + 8, 0xFFFFFFFF}}, {},
     {{kData, 0xA1B2C3D4}, {kData + 4, 0xFFFFC3D4}, {kData + 8, 0xFFFFFFD4}}, 6},
    {"sp_relative", {str_sp(0, 8), ldr_sp(1, 8)}, {{0, 42}, {13, kData}}, {}, {{1, 42}}, {{kData + 8, 42}}, 4},
    {"literal", {ldr_lit(0, 8)}, {}, {{kCode + 12, 0xCAFEF00D}}, {{0, 0xCAFEF00D}}, {}, 2},
    {"literal_w_negative", {nop(), nop(), ldr_lit_w(0, -8)}, {}, {}, {{0, 0xBF00BF00}}, {}, 4},
    {"imm12", {ls_imm12(W_LDR, 0, 1, 0x104)}, {{1, kData - 4}}, {{kData + 0x100, 7}}, {{0, 7}}, {}, 2},
    {"pre_index_writeback", {ls_imm8(W_LDR, 0, 1, -4, true, true)}, {{1, kData + 4}}, {{kData, 9}},
     {{0, 9}, {1, kData}}, {}, 2},
    {"post_index", {ls_imm8(W_STR, 0, 1, 8, false, true)}, {{0, 5}, {1, kData}}, {}, {{1, kData + 8}},
     {{kData, 5}}, 2},
    {"negative_offset", {ls_imm8(W_LDRSH, 0, 1, -2, true, false)}, {{1, kData + 2}}, {{kData, 0x8000}},
     {{0, 0xFFFF8000}, {1, kData + 2}}, {}, 2},
    {"register_shifted", {ls_reg_w(W_LDR, 0, 1, 2, 2)}, {{1, kData}, {2, 3}}, {{kData + 12, 77}}, {{0, 77}}, {}, 2},
    {"ldrt_strt", {strt(0, 1, 4), ldrt(2, 1, 4)}, {{0, 3}, {1, kData}}, {}, {{2, 3}}, {{kData + 4, 3}}, 4},
    {"unaligned_word", {ldr(0, 1)}, {{1, kData + 1}}, {{kData, 0x44332211}, {kData + 4, 0x88776655}},
     {{0, 0x55443322}}, {}, 2},
    {"unaligned_halfword_store", {strh(0, 1)}, {{0, 0xABCD}, {1, kData + 3}}, {},
     {}, {{kData, 0xCD000000}, {kData + 4, 0x000000AB}}, 2},
    {"ldrd_strd_writeback", {ldrd(2, 3, 1, 8, true, true), strd(2, 3, 4, -8, false, true)},
     {{1, kData}, {4, kData + 0x40}}, {{kData + 8, 1}, {kData + 12, 2}},
     {{1, kData + 8}, {2, 1}, {3, 2}, {4, kData + 0x38}}, {{kData + 0x40, 1}, {kData + 0x44, 2}}, 6},
    {"ldm_stm_16", {stm(0, 0x0E), ldm(4, 0x60)},
     {{0, kData}, {1, 1}, {2, 2}, {3, 3}, {4, kData}}, {},
     {{0, kData + 12}, {4, kData + 8}, {5, 1}, {6, 2}}, {{kData + 8, 3}}, 7},
    {"ldm_base_in_list_no_writeback", {ldm(0, 0x03)}, {{0, kData}}, {{kData, 5}, {kData + 4, 6}},
     {{0, 5}, {1, 6}}, {}, 3},
    {"stmdb_ldmdb_w", {stmdb(0, 0x0006, true), ldmdb(5, 0x0018, false)},
     {{0, kData + 8}, {1, 10}, {2, 20}, {5, kData + 8}}, {},
     {{0, kData}, {3, 10}, {4, 20}, {5, kData + 8}}, {{kData, 10}, {kData + 4, 20}}, 6},
    {"push_pop", {push(0x4030), pop(0x0003)}, {{4, 4}, {5, 5}, {14, 14}}, {},
     {{0, 4}, {1, 5}, {13, kTop - 4}}, {{kTop - 4, 14}}, 7},
    {"push_w_pop_w", {push_w(0x0F00), pop_w(0x00F0)}, {{8, 8}, {9, 9}, {10, 10}, {11, 11}}, {},
     {{4, 8}, {7, 11}, {13, kTop}}, {}, 10},
    {"ldrex_strex", {ldrex(0, 1), adds(0, 1), strex(2, 0, 1), strex(3, 0, 1)},
     {{1, kData}}, {{kData, 41}}, {{2, 0}, {3, 1}}, {{kData, 42}}, 7},
    {"strex_other_address_fails", {ldrex(0, 1), strex(2, 0, 1, 4)}, {{1, kData}}, {{kData + 4, 9}},
     {{2, 1}}, {{kData + 4, 9}}, 3},
    {"clrex", {ldrexb(0, 1), clrex(), strexb(2, 0, 1)}, {{1, kData}}, {}, {{2, 1}}, {}, 5},
    {"ldrexh_strexh", {ldrexh(0, 1), strexh(2, 3, 1)}, {{1, kData}, {3, 0x1234}}, {{kData, 0xFFFF}},
     {{0, 0xFFFF}, {2, 0}}, {{kData, 0x1234}}, 3},

    // Branches.
    {"b", {b(kCode, kCode + 4), udf(), nop()}, {}, {}, {}, {}, 3, 2},
    {"b_w", {b_w(kCode, kCode + 6), udf(), nop()}, {}, {}, {}, {}, 3, 2},
    {"bl", {bl(kCode, kCode + 6), udf(), nop()}, {}, {}, {{14, kCode + 5}}, {}, 3, 2},
    {"b_cond_taken", {cmp(0, 0), b(kCode + 2, EQ, kCode + 8), udf(), udf(), nop()}, {{0, 0}}, {}, {}, {}, 4, 3},
    {"b_cond_not_taken", {cmp(0, 1), b(kCode + 2, EQ, kCode + 8), nop()}, {{0, 0}}, {}, {}, {}, 3, 3},
    {"b_w_cond_backward",
     {b(kCode, kCode + 4), udf(), b_w(kCode + 4, NE, kCode + 2)}, {}, {}, {}, {}, 4, 2, kCode + 2},
    {"cbz_cbnz", {cbz(kCode, 0, kCode + 6), udf(), udf(), cbnz(kCode + 6, 0, kCode + 12), nop()},
     {{0, 0}}, {}, {}, {}, 4, 3},
    {"blx", {adr(0, 4), adds(0, 1), blx(0), udf(), bx(14)}, {}, {}, {{14, kCode + 7}}, {}, 4, 3, kCode + 8},
    {"bx", {bx(0), udf(), nop()}, {{0, (kCode + 4) | 1}}, {}, {}, {}, 2, 1, kCode + 4},
    {"tbb", {tbb(1, 0), udf(), nop()}, {{0, 1}, {1, kData}}, {{kData, 0x00000100}}, {}, {}, 3, 1, kCode + 6},
    {"tbh", {tbh(1, 0), nop(), nop()}, {{0, 1}, {1, kData}}, {{kData, 0x00020000}}, {}, {}, 3, 1},
    {"ldr_pc", {ls_imm12(W_LDR, 15, 1, 0), nop()}, {{1, kData}}, {{kData, (kCode + 4) | 1}}, {}, {}, 3, 1,
     kCode + 4},
    {"mov_pc", {mov(15, 0), udf(), nop()}, {{0, kCode + 4}}, {}, {}, {}, 2, 1, kCode + 4},
    {"pop_pc", {pop(0x8000)}, {{13, kData}}, {{kData, kCode + 3}}, {{13, kData + 4}}, {}, 3, 1},

    // IT blocks: failed slots cost a cycle and count.
    {"itte", {cmp(0, 0), it(EQ, "TE"), movs(1, 1), movs(2, 2), movs(3, 3)}, {{0, 0}}, {},
     {{1, 1}, {2, 2}, {3, 0}}, {}, 5, 5},
    {"it_all_fail", {cmp(0, 1), it(EQ, "TT"), movs(1, 1), movs(2, 2), movs(3, 3)}, {{0, 0}}, {},
     {{1, 0}, {2, 0}, {3, 0}}, {}, 5, 5},
    {"it_branch_last", {it(AL), b(kCode + 2, kCode + 8), udf(), udf(), nop()}, {}, {}, {}, {}, 4, 3},
    {"it_ldr_pc_last", {it(NE), ls_imm12(W_LDR, 15, 1, 0), udf(), nop()}, {{1, kData}},
     {{kData, (kCode + 8) | 1}}, {}, {}, 4, 2, kCode + 8},
};

INSTANTIATE_TEST_SUITE_P(Table, Execution, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace core_test
