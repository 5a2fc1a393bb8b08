// The random streams' encoding patterns (ThumbStreams.cpp) against the
// decoder: every instruction a pattern can give decodes to the kind its
// name and fields say, and the patterns of encodings this core lacks decode
// as undefined. The lockstep runs compare what instructions do; this says
// that each pattern reaches the handler meant for it, the one whose cycles
// and pipelining the cycle tables check.

#include <gtest/gtest.h>

#include <bit>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "core/Decode.h"
#include "core/ThumbStreams.h"

namespace vboard::test {
namespace {

using core::K;
using namespace thumb;

std::string kind_name(K kind)
{
    static constexpr const char* kNames[] = {
        "Undecoded",
#define KIND_NAME(KIND, HANDLERS, WRITES, LOOP) #KIND,
        VBOARD_KINDS(KIND_NAME)
#undef KIND_NAME
    };
    return kNames[static_cast<unsigned>(kind)];
}

// The mnemonic the row's name gives for these fields: "LDRB" of "LDRB (imm8)".
std::string op(const Insn& insn)
{
    const std::string name = insn.name();
    return name.substr(0, name.find(' '));
}

// The word of a list of names that field `letter` picks: the loads and
// stores name their size by z.
std::string pick(const Fields& f, char letter, std::initializer_list<const char*> names)
{
    return names.begin()[f[letter]];
}

const char* const kConds[] = {"EQ", "NE", "CS", "CC", "MI", "PL", "VS", "VC",
                              "HI", "LS", "GE", "LT", "GT", "LE"};

std::string mode_imm8(const Fields& f)
{
    return f['P'] ? (f['W'] ? "_PRE" : "_OFF") : "_POST";
}

// P U W = 1 1 0 of the imm8 forms is LDRT or STRT, the access unprivileged;
// with Rt SP or PC UNPREDICTABLE, which the core takes as undefined.
bool unprivileged_form(const Fields& f)
{
    return f['P'] && f['U'] && !f['W'];
}
std::string unprivileged_kind(const Fields& f, const char* kind)
{
    return f.reg('t') == 13 || f.reg('t') == 15 ? "Undefined" : kind;
}

// The 32-bit data-processing encodings: Rd PC with S makes the tests and
// compares of AND, EOR, ADD and SUB; Rn PC the moves of ORR and ORN.
std::string dp32(const Insn& insn, const std::string& form)
{
    const Fields f = insn.fields();
    std::string name = op(insn);
    if (f.reg('d') == 15) {
        static const std::map<std::string, std::string> kTests = {
            {"AND", "TST"}, {"EOR", "TEQ"}, {"ADD", "CMN"}, {"SUB", "CMP"}};
        name = kTests.at(name);
    } else if (f.reg('n') == 15 && (name == "ORR" || name == "ORN")) {
        name = name == "ORR" ? "MOV" : "MVN";
    }
    return name + form + (f['S'] ? "_1" : "_0");
}

// The hints by their number: YIELD and the unallocated ones run as NOP.
std::string hint(unsigned number)
{
    return number == 2 ? "WFE" : number == 3 ? "WFI" : number == 4 ? "SEV" : "NOP";
}

using Expect = std::string (*)(const Insn&);

// The kind each pattern decodes to, by the pattern's name. Those of
// encodings the core lacks (kUndefined) decode as Undefined and are not here.
const std::map<std::string_view, Expect> kExpected = {
    // 16-bit
    {"LSL|LSR|ASR (imm)", [](const Insn&) -> std::string { return "MOV_S_1"; }},
    {"MOVS (reg, T2)", [](const Insn&) -> std::string { return "MOV_R_1"; }},
    {"ADD|SUB (reg, T1)", [](const Insn& i) { return op(i) + "_R_1"; }},
    {"ADD|SUB (imm3)", [](const Insn& i) { return op(i) + "_I_1"; }},
    {"MOV|CMP|ADD|SUB (imm8)", [](const Insn& i) { return op(i) + "_I_1"; }},
    {"AND|EOR|LSL|LSR|ASR|ADC|SBC|ROR|TST|RSB|CMP|CMN|ORR|MUL|BIC|MVN (reg)",
     [](const Insn& i) {
         const std::string name = op(i);
         if (name == "LSL" || name == "LSR" || name == "ASR" || name == "ROR")
             return name + "R_1";
         if (name == "MUL")
             return name + "_1";
         return name + (name == "RSB" ? "_I_1" : "_R_1");  // RSB Rd, Rn, #0
     }},
    {"ADD (reg, T2)", [](const Insn& i) -> std::string { return i.fields().reg('d') == 15 ? "ADD_PC" : "ADD_R_0"; }},
    {"CMP (reg, T2)", [](const Insn&) -> std::string { return "CMP_R_1"; }},
    {"MOV (reg, T1)", [](const Insn& i) -> std::string { return i.fields().reg('d') == 15 ? "MOV_PC" : "MOV_R_0"; }},
    {"BX|BLX", [](const Insn& i) { return op(i); }},
    {"LDR (literal)", [](const Insn&) -> std::string { return "LDR_LIT"; }},
    {"STR|STRH|STRB|LDRSB|LDR|LDRH|LDRB|LDRSH (reg)", [](const Insn& i) { return op(i) + "_REG"; }},
    {"STR|LDR (imm5)", [](const Insn& i) { return op(i) + "_OFF"; }},
    {"STRB|LDRB (imm5)", [](const Insn& i) { return op(i) + "_OFF"; }},
    {"STRH|LDRH (imm5)", [](const Insn& i) { return op(i) + "_OFF"; }},
    {"STR|LDR (SP)", [](const Insn& i) { return op(i) + "_OFF"; }},
    {"ADR", [](const Insn&) -> std::string { return "MOV_I_0"; }},
    {"ADD (SP, imm8)", [](const Insn&) -> std::string { return "ADD_I_0"; }},
    {"ADD|SUB (SP, imm7)", [](const Insn& i) { return op(i) + "_I_0"; }},
    {"CBZ|CBNZ", [](const Insn& i) { return op(i); }},
    {"SXTH|SXTB|UXTH|UXTB", [](const Insn& i) { return op(i); }},
    {"PUSH", [](const Insn&) -> std::string { return "STM"; }},
    {"POP", [](const Insn&) -> std::string { return "LDM"; }},
    {"CPSIE|CPSID", [](const Insn&) -> std::string { return "CPS"; }},
    {"REV|REV16", [](const Insn& i) { return op(i); }},
    {"REVSH", [](const Insn&) -> std::string { return "REVSH"; }},
    // The streams make their IT blocks themselves: the pattern's fields are
    // any, so a mask of 0 is a hint, and a first condition of 1111, or AL
    // with an Else, is UNPREDICTABLE.
    {"IT",
     [](const Insn& i) -> std::string {
         const Fields f = i.fields();
         const unsigned cond = f['c'], mask = f['k'];
         if (mask == 0)
             return hint(cond);
         if (cond == 15 || (cond == 14 && std::popcount(mask) != 1))
             return "Undefined";
         return "IT";
     }},
    {"NOP|YIELD|WFE|WFI|SEV (hint)", [](const Insn& i) { return hint(i.fields()['o']); }},
    {"STM (T1)", [](const Insn&) -> std::string { return "STM"; }},
    {"LDM (T1)", [](const Insn&) -> std::string { return "LDM"; }},
    {"B<c> (T1)", [](const Insn& i) { return std::string("B") + kConds[i.fields()['c']]; }},
    // A branch to itself is a spin.
    {"B (T2)", [](const Insn& i) -> std::string { return i.fields()['i'] == 0x7FE ? "B_SELF" : "B"; }},
    // 32-bit
    {"AND|BIC|ORR|ORN|EOR (mod imm)", [](const Insn& i) { return dp32(i, "_I"); }},
    {"ADD|-|ADC|SBC|-|SUB|RSB (mod imm)", [](const Insn& i) { return dp32(i, "_I"); }},
    {"ADDW", [](const Insn& i) -> std::string { return i.fields().reg('n') == 15 ? "MOV_I_0" : "ADD_I_0"; }},
    {"SUBW", [](const Insn& i) -> std::string { return i.fields().reg('n') == 15 ? "MOV_I_0" : "SUB_I_0"; }},
    {"MOVW|MOVT", [](const Insn& i) -> std::string { return i.fields()['o'] ? "MOVT" : "MOV_I_0"; }},
    {"SSAT|USAT", [](const Insn& i) { return op(i); }},
    {"SBFX|UBFX", [](const Insn& i) { return op(i); }},
    {"BFI (BFC with Rn PC)", [](const Insn& i) -> std::string { return i.fields().reg('n') == 15 ? "BFC" : "BFI"; }},
    // LSL #0 is the register form; any other shift the shifted one.
    {"AND|BIC|ORR|ORN|EOR (shifted reg)",
     [](const Insn& i) { return dp32(i, i.fields()['i'] == 0 && i.fields()['y'] == 0 ? "_R" : "_S"); }},
    {"ADD|-|ADC|SBC|-|SUB|RSB (shifted reg)",
     [](const Insn& i) { return dp32(i, i.fields()['i'] == 0 && i.fields()['y'] == 0 ? "_R" : "_S"); }},
    {"LSL|LSR|ASR|ROR (reg)", [](const Insn& i) { return op(i) + (i.fields()['S'] ? "R_1" : "R_0"); }},
    {"SXTH|UXTH|-|-|SXTB|UXTB (T2)", [](const Insn& i) { return op(i); }},
    {"REV|REV16|RBIT|REVSH (T2)", [](const Insn& i) { return op(i); }},
    {"CLZ", [](const Insn&) -> std::string { return "CLZ"; }},
    {"MUL (T2)", [](const Insn&) -> std::string { return "MUL_0"; }},
    {"MLA|MLS", [](const Insn& i) { return op(i); }},
    {"SMULL|UMULL|SMLAL|UMLAL", [](const Insn& i) { return op(i); }},
    {"SDIV|UDIV", [](const Insn& i) { return op(i); }},
    {"STRB|STRH|STR (imm12)", [](const Insn& i) { return pick(i.fields(), 'z', {"STRB", "STRH", "STR"}) + "_OFF"; }},
    // STR Rt, [SP, #-4]! is PUSH {Rt}.
    {"STRB|STRH|STR (imm8)",
     [](const Insn& i) -> std::string {
         const Fields f = i.fields();
         if (unprivileged_form(f))
             return unprivileged_kind(f, "STRT");
         if (f['z'] == 2 && f.reg('n') == 13 && f['P'] && !f['U'] && f['W'] && f['i'] == 4)
             return "STM";
         return pick(f, 'z', {"STRB", "STRH", "STR"}) + mode_imm8(f);
     }},
    {"STRB|STRH|STR (reg)", [](const Insn& i) { return pick(i.fields(), 'z', {"STRB", "STRH", "STR"}) + "_REG"; }},
    // A word loaded into the PC branches; a byte or halfword one is a hint.
    {"LDRB|LDRH|LDR (imm12)",
     [](const Insn& i) -> std::string {
         const Fields f = i.fields();
         if (f.reg('t') == 15)
             return f['z'] == 2 ? "LDR_PC" : "PLD";
         return pick(f, 'z', {"LDRB", "LDRH", "LDR"}) + "_OFF";
     }},
    {"LDRSB|LDRSH (imm12)",
     [](const Insn& i) -> std::string {
         const Fields f = i.fields();
         return f.reg('t') == 15 ? "PLD" : pick(f, 'z', {"LDRSB", "LDRSH"}) + "_OFF";
     }},
    // LDR Rt, [SP], #4 is POP {Rt}.
    {"LDRB|LDRH|LDR (imm8)",
     [](const Insn& i) -> std::string {
         const Fields f = i.fields();
         if (unprivileged_form(f))
             return unprivileged_kind(f, "LDRT");
         if (f.reg('t') == 15)
             return f['z'] == 2 ? "LDR_PC" : "PLD";
         if (f['z'] == 2 && f.reg('n') == 13 && !f['P'] && f['U'] && f['W'] && f['i'] == 4)
             return "LDM";
         return pick(f, 'z', {"LDRB", "LDRH", "LDR"}) + mode_imm8(f);
     }},
    {"LDRSB|LDRSH (imm8)",
     [](const Insn& i) -> std::string {
         const Fields f = i.fields();
         if (unprivileged_form(f))
             return unprivileged_kind(f, "LDRT");
         return f.reg('t') == 15 ? "PLD" : pick(f, 'z', {"LDRSB", "LDRSH"}) + mode_imm8(f);
     }},
    {"LDRB|LDRH|LDR (reg)",
     [](const Insn& i) -> std::string {
         const Fields f = i.fields();
         if (f.reg('t') == 15)
             return f['z'] == 2 ? "LDR_PC" : "PLD";
         return pick(f, 'z', {"LDRB", "LDRH", "LDR"}) + "_REG";
     }},
    {"LDRSB|LDRSH (reg)",
     [](const Insn& i) -> std::string {
         const Fields f = i.fields();
         return f.reg('t') == 15 ? "PLD" : pick(f, 'z', {"LDRSB", "LDRSH"}) + "_REG";
     }},
    {"LDRB|LDRH|LDR (literal)",
     [](const Insn& i) -> std::string {
         const Fields f = i.fields();
         return f.reg('t') == 15 ? "PLD" : pick(f, 'z', {"LDRB", "LDRH", "LDR"}) + "_LIT";
     }},
    {"LDRSB|LDRSH (literal)",
     [](const Insn& i) -> std::string {
         const Fields f = i.fields();
         return f.reg('t') == 15 ? "PLD" : pick(f, 'z', {"LDRSB", "LDRSH"}) + "_LIT";
     }},
    {"STRD|LDRD (imm)", [](const Insn& i) { return op(i); }},
    {"LDRD (literal)", [](const Insn&) -> std::string { return "LDRD"; }},
    {"STREX", [](const Insn&) -> std::string { return "STREX"; }},
    {"LDREX", [](const Insn&) -> std::string { return "LDREX"; }},
    {"STREXB", [](const Insn&) -> std::string { return "STREXB"; }},
    {"STREXH", [](const Insn&) -> std::string { return "STREXH"; }},
    {"LDREXB", [](const Insn&) -> std::string { return "LDREXB"; }},
    {"LDREXH", [](const Insn&) -> std::string { return "LDREXH"; }},
    {"TBB|TBH", [](const Insn& i) { return op(i); }},
    {"CLREX", [](const Insn&) -> std::string { return "CLREX"; }},
    {"STM (T2)", [](const Insn&) -> std::string { return "STM"; }},
    {"LDM (T2)", [](const Insn&) -> std::string { return "LDM"; }},
    {"STMDB", [](const Insn&) -> std::string { return "STM"; }},
    {"LDMDB", [](const Insn&) -> std::string { return "LDM"; }},
    {"B<c> (T3)", [](const Insn& i) { return std::string("B") + kConds[i.fields()['c']]; }},
    // S:imm10:J1:J2:imm11 of an offset of -4, to the branch itself.
    {"B (T4)", [](const Insn& i) -> std::string { return i.fields()['i'] == 0xFFFFFE ? "B_SELF" : "B"; }},
    {"BL", [](const Insn&) -> std::string { return "BL"; }},
    {"MSR", [](const Insn&) -> std::string { return "MSR"; }},
    {"MRS", [](const Insn&) -> std::string { return "MRS"; }},
    {"NOP|YIELD|WFE|WFI|SEV (hint.W)", [](const Insn& i) { return hint(i.fields()['o']); }},
    // DSB and DMB order nothing on this core.
    {"-|-|CLREX|-|DSB|DMB|ISB", [](const Insn& i) -> std::string { return op(i) == "CLREX" || op(i) == "ISB" ? op(i) : "NOP"; }},
};

TEST(PatternKind, EveryPatternDecodesToItsKind)
{
    constexpr uint32_t kAt = 0x00008000;
    constexpr int kDraws = 64;
    Rng rng(0x5EED);
    for (const Class& c : classes()) {
        for (const Row& row : c.rows) {
            SCOPED_TRACE(std::string(c.id) + ": " + row.name);
            const auto expected = kExpected.find(row.name);
            const bool undefined = row.flags & kUndefined;
            if (!undefined && expected == kExpected.end()) {
                ADD_FAILURE() << "no kind is expected of this pattern";
                continue;
            }
            for (int n = 0; n < kDraws; ++n) {
                const Insn insn = draw(row, rng);
                core::Op o{};
                if (insn.size() == 4)
                    core::decode(kAt, static_cast<uint16_t>(insn.bits >> 16), static_cast<uint16_t>(insn.bits), o);
                else
                    core::decode(kAt, static_cast<uint16_t>(insn.bits), 0, o);
                const std::string want = undefined ? "Undefined" : expected->second(insn);
                if (kind_name(o.kind) != want) {
                    ADD_FAILURE() << insn.text() << " decodes to " << kind_name(o.kind) << ", not " << want;
                    break;  // one instruction says enough of a pattern
                }
            }
        }
    }
}

}  // namespace
}  // namespace vboard::test
