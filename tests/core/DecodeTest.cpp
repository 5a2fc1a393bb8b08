// Encodings the core must refuse: UNPREDICTABLE ones fault as undefined
// instructions, the DSP, floating-point and v8 ones this core lacks too,
// and coprocessor ones fault as "no coprocessor".

#include "CoreFixture.h"

namespace core_test {
namespace {

// Feeds single Thumb encodings to the core and checks that each is refused with the expected fault
// and no register change. One parameterized test takes its cases from a table, assembles the
// encoding alone at kCode and runs it in fault-report mode. It then compares the status bits, the
// PC and r0 to r12 with their values from before the run.
struct Refused {
    const char* name;
    uint16_t h1, h2;  // h2 unused for 16-bit ones
    // Compared for equality with the whole reported value, so an extra status bit fails the case
    // too.
    uint32_t cfsr;
};

constexpr uint32_t kUndef = vboard::Nvic::kCfsrUndefinedInstruction, kNoCp = 1u << 19;

// A case prints as its name and encoding, in ctest's list and in a failure,
// not as the bytes of the struct.
void PrintTo(const Refused& r, std::ostream* os)
{
    *os << r.name << " (" << std::hex << std::uppercase << r.h1;
    if (asm_t::is32(r.h1))
        *os << ' ' << r.h2;
    *os << ')';
}

class Refusal : public CoreTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(Refusal, FaultsWithoutEffect)
{
    const Refused& r = GetParam();
    asm_t::Asm a(kCode);
    // The first halfword alone decides the width.
    a << (asm_t::is32(r.h1) ? asm_t::t32(r.h1, r.h2) : asm_t::t16(r.h1));
    start(a);
    // Makes the fault end run() with Exit::Fault and the state left in place, instead of entering
    // a handler.
    core.set_fault_handling(Core::FaultHandling::Report);
    // Each register gets its own aligned RAM address (r0 base + 0x100, r1 base + 0x110, r12 base +
    // 0x1C0), so a stray register write or base writeback shows up. SP, LR and PC are left as
    // start() set them.
    for (unsigned i = 0; i < 13; ++i)
        core.set_reg(i, vboard::kRamBase + 0x100 + 16 * i);
    EXPECT_EQ(run(), Exit::Fault);
    // ASSERT, since the next line dereferences the fault.
    ASSERT_TRUE(core.last_fault());
    EXPECT_EQ(core.last_fault()->cfsr_bits, r.cfsr);
    EXPECT_EQ(core.reg(Core::kPc), kCode);
    for (unsigned i = 0; i < 13; ++i)
        EXPECT_EQ(core.reg(i), vboard::kRamBase + 0x100 + 16 * i);
}

// Operand fields matter as much as opcodes: in ubfx_past_bit_31, 0x7010 gives lsb 28 and width
// minus one 16, so the field would end at bit 44.
const Refused kRefused[] = {
    {"udf", 0xDE00, 0, kUndef},
    {"udf_w", 0xF7F0, 0xA000, kUndef},
    {"blx_immediate", 0xF000, 0xE800, kUndef},
    {"bx_low_bits_set", 0x4701, 0, kUndef},
    {"cmp_two_low_registers_high_form", 0x4500, 0, kUndef},
    {"add_pc_pc", 0x44FF, 0, kUndef},
    {"cps_without_flags", 0xB660, 0, kUndef},
    {"push_empty", 0xB400, 0, kUndef},
    {"stm_base_not_lowest", 0xC103, 0, kUndef},
    {"it_al_with_else", 0xBFE6, 0, kUndef},
    {"ldm_w_single_register", 0xE890, 0x0001, kUndef},
    {"ldm_w_pc_and_lr", 0xE890, 0xC003, kUndef},
    {"stm_w_sp_in_list", 0xE880, 0x2003, kUndef},
    {"ldrd_same_registers", 0xE9D0, 0x2200, kUndef},
    {"ldrex_should_be_one", 0xE851, 0x0000, kUndef},
    {"tbb_rn_sp", 0xE8DD, 0xF000, kUndef},
    {"shifted_register_bit_15", 0xEA41, 0x8002, kUndef},
    {"and_rn_sp", 0xEA0D, 0x0001, kUndef},
    {"add_w_to_sp_from_other", 0xEB01, 0x0D02, kUndef},
    {"modified_immediate_zero_pattern", 0xF090, 0x3200, kUndef},
    {"ssat_with_i_bit", 0xF701, 0x0007, kUndef},
    {"ubfx_past_bit_31", 0xF3C1, 0x7010, kUndef},
    {"bfi_msb_below_lsb", 0xF361, 0x1100, kUndef},
    {"clz_registers_differ", 0xFAB1, 0xF082, kUndef},
    {"umull_same_halves", 0xFBA1, 0x0002, kUndef},
    {"ldr_register_bits_set", 0xF851, 0x0042, kUndef},
    {"str_to_pc_base", 0xF8CF, 0x0000, kUndef},
    {"msr_psp_bad_mask", 0xF381, 0x8409, kUndef},
    {"mrs_unknown_register", 0xF3EF, 0x800A, kUndef},
    {"dsp_qadd", 0xFA81, 0xF082, kUndef},
    {"dsp_sxtab", 0xFA41, 0xF082, kUndef},
    {"dsp_smlabb", 0xFB11, 0x0002, kUndef},
    {"ldrexd", 0xE8D1, 0x007F, kUndef},
    {"coprocessor_mcr", 0xEE01, 0x0F10, kNoCp},
    {"coprocessor_space_simd", 0xEF00, 0x0000, kUndef},
    {"coprocessor_space_simd_high", 0xFF00, 0x0000, kUndef},
    {"stc_without_p_u_d_w", 0xEC00, 0x0B00, kUndef},
    {"mcrr", 0xEC41, 0x0B10, kNoCp},
    {"floating_point_vadd", 0xEE30, 0x0A01, kNoCp},
};

// GoogleTest needs these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Refusal, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace core_test
