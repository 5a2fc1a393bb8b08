/*
 * Makes reproducible random Thumb code, and the register and memory values that keep it inside a
 * RAM window and its own targets. Tables of rows give encodings as bit patterns with lettered
 * fields; layout() turns a pattern into masks, Fields reads the letters, and fill() draws bits
 * that the row's check then accepts or refuses. generate() strings such draws into a stream, lays
 * out addresses and then aims the branches, while generate_loop() builds a counted loop in the
 * same order. steer() works on one instruction with the registers as they stand before it runs.
 * The randomness comes from Rng, so adding, dropping or reordering a draw changes what a seed
 * yields.
 */
#include "core/ThumbStreams.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace vboard::test::thumb {

// Both halves of the seed go into the sequence, so two seeds that differ just above bit 31 still
// seed the engine with different input.
Rng::Rng(uint64_t seed)
{
    std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
    engine_.seed(seq);
}

// Half the draws are plain random words, a quarter come from the edge list, and a quarter are
// small numbers around zero, where carries, borrows and shift amounts change behaviour.
uint32_t Rng::value()
{
    static constexpr uint32_t kEdges[] = {
        0,          1,          2,          31,         32,         0x7F,       0x80,
        0xFF,       0x7FFF,     0x8000,     0xFFFF,     0x7FFFFFFF, 0x80000000, 0x80000001,
        0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFF80, 0xFFFF8000, 0x00010000, 0x40000000,
    };
    switch (below(4)) {
    case 0: return kEdges[below(std::size(kEdges))];
    // The subtraction wraps in unsigned arithmetic: the results run from 0xFFFFFFE0 (-32) up to
    // 31.
    case 1: return below(64) - 32;
    default: return next();
    }
}

namespace {

// True for SP and PC, which most 32-bit encodings refuse as a plain operand. The -1 that
// Fields::reg gives for an absent register counts as fine.
bool bad(int r) { return r == 13 || r == 15; }

// i:imm3:imm8 of a modified immediate; the patterns that need a non-zero
// byte are UNPREDICTABLE with a zero one.
bool mod_imm_ok(uint32_t imm12)
{
    // With the top two bits non-zero the immediate is a rotated byte whose bit 7 is implied, so it
    // can't be zero. Pattern 0 is the byte alone, where zero is a valid value.
    return (imm12 >> 10) != 0 || ((imm12 >> 8) & 3) == 0 || (imm12 & 0xFF) != 0;
}

// Works out the 32-bit constant that a modified immediate stands for. arith_imm_ok needs it to
// tell whether SP stays word aligned.
uint32_t expand_imm(uint32_t imm12)
{
    const uint32_t b = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
        case 0: return b;
        case 1: return b << 16 | b;
        case 2: return b << 24 | b << 8;
        default: return b * 0x01010101u;
        }
    }
    // Bit 7 of the byte is implied and the rotation is the top five bits. For 0x4FF the rotation
    // is 9 and the byte 0xFF, which gives 0x7F800000. Values below 0x400 returned earlier, so the
    // rotation is at least 8.
    return std::rotr((0x80 | (imm12 & 0x7F)), static_cast<int>(imm12 >> 7));
}

// AND, BIC, ORR, ORN, EOR with an immediate or a shifted register: TST and
// TEQ when Rd is PC with S, MOV and MVN when Rn is PC.
bool logical_ok(const Fields& f)
{
    const unsigned op = f['o'];
    const int d = f.reg('d'), n = f.reg('n');
    if (op > 4 || n == 13)
        return false;
    // AND and EOR with Rd PC are TST and TEQ, which exist just with S set. Any other Rd falls
    // through to the common test at the end.
    if ((op == 0 || op == 4) && d == 15)
        return f['S'] && n != 15;
    // ORR and ORN accept Rn PC, because that encodes MOV and MVN; the other operations refuse it
    // below.
    if (op == 2 || op == 3)
        return !bad(d);
    return !bad(d) && n != 15;
}

// The immediate is tested apart from the registers so that the shifted-register row can share
// logical_ok.
bool logical_imm_ok(const Fields& f) { return mod_imm_ok(f['i']) && logical_ok(f); }

// ADD, ADC, SBC, SUB, RSB: CMN and CMP when Rd is PC with S, the SP forms
// with Rn SP. Rd is SP only for SP plus an immediate that keeps it aligned.
bool arith_ok(const Fields& f, bool sp_result_aligned)
{
    const unsigned op = f['o'];
    const int d = f.reg('d'), n = f.reg('n');
    // Operations 1, 4 and 7 have no instruction here. They are the dashes in the row names, and
    // the unallocated rows draw them instead.
    if (op != 0 && op != 2 && op != 3 && op != 5 && op != 6)
        return false;
    // ADD and SUB are the two with extra forms: a compare when Rd is PC, and SP arithmetic. ADC,
    // SBC and RSB go to the plain test at the end, which refuses SP and PC for both registers.
    if (op == 0 || op == 5) {
        if (n == 15)
            return false;
        if (d == 15)
            return f['S'];
        if (d == 13)
            return n == 13 && sp_result_aligned;
        return true;
    }
    return !bad(d) && !bad(n);
}

bool arith_imm_ok(const Fields& f)
{
    // SP is word aligned beforehand, so adding or subtracting a multiple of 4 keeps it so: an
    // immediate of 0x104 may have Rd SP, 0x102 may not.
    return mod_imm_ok(f['i']) && arith_ok(f, expand_imm(f['i']) % 4 == 0);
}
// A register operand can hold any value, so no result in SP can be promised aligned and Rd SP is
// refused outright.
bool arith_reg_ok(const Fields& f) { return arith_ok(f, false); }

// ADDW, SUBW: ADR with Rn PC, SP plus an immediate with Rn SP.
bool addw_ok(const Fields& f)
{
    // The immediate is used as it stands here, with no expansion, so its own low two bits decide
    // whether SP may be the destination.
    const int d = f.reg('d'), n = f.reg('n');
    if (n == 13)
        return d != 15 && (d != 13 || f['i'] % 4 == 0);
    return !bad(d);
}

// The system register numbers that MRS and MSR rows may draw. Number 4 and the gap from 10 to 15
// are refused, as is everything above 20.
bool sysm_ok(const Fields& f)
{
    const unsigned k = f['k'];
    return k <= 3 || (k >= 5 && k <= 9) || (k >= 16 && k <= 20);
}

// Rt of a store: SP and PC are UNPREDICTABLE for bytes and halfwords, PC for words.
bool store_t_ok(const Fields& f)
{
    return f['z'] == 2 ? f.reg('t') != 15 : !bad(f.reg('t'));
}

// True when the access writes back to its base and the base is also `reg`, which would leave the
// result undefined. A pattern without W reads as zero, so such a row never reports a clash.
bool wback_hits(const Fields& f, int reg)
{
    return f['W'] && f.reg('n') == reg;
}

// Rt of a load: PC loads the PC for a word, and is a preload hint (a NOP on
// this core) for bytes and halfwords. SP is left out: a random word would
// misalign it.
bool load_t_ok(const Fields& f, bool is_signed)
{
    const int t = f.reg('t');
    if (t == 13)
        return false;
    return t != 15 || f['z'] != 2 || !is_signed;
}

// Check shared by the 8-bit offset loads, signed and unsigned, for their indexed, post-indexed and
// unprivileged forms. P=0 with W=0 is refused since it encodes no load and has an unallocated row
// of its own.
bool imm8_load_ok(const Fields& f, bool is_signed)
{
    const int t = f.reg('t');
    const bool unprivileged = f['P'] && f['U'] && !f['W'];
    if (f.reg('n') == 15 || (!f['P'] && !f['W']) || wback_hits(f, t) || t == 13)
        return false;
    if (unprivileged && bad(t))
        return false;
    // With Rt PC, a byte, halfword or signed load is a hint just in the negative-offset form
    // without writeback. An unsigned word load goes on to the final return and loads the PC.
    if (t == 15 && (f['z'] != 2 || is_signed))
        return f['P'] && !f['U'] && !f['W'];  // the preload hints
    return true;
}

// Takes a list of at least `min` registers, and refuses one that holds the base when the base is
// also written back. The test for a base of at least zero keeps the shift valid for a pattern that
// has no n.
bool list_ok(const Fields& f, unsigned min)
{
    const uint32_t list = f.list();
    return static_cast<unsigned>(std::popcount(list)) >= min &&
           !(f['W'] && f.reg('n') >= 0 && ((list >> f.reg('n')) & 1));
}

// ---- 16-bit encodings -----------------------------------------------------

const Row kShiftAddSubMovCmp[] = {
    {"LSL|LSR|ASR (imm)", "000 oo iiiii mmm ddd", Mem::None, 1, Flow::None,
     [](const Fields& f) { return f['o'] != 3 && (f['o'] != 0 || f['i'] != 0); }},
    {"MOVS (reg, T2)", "00000 00000 mmm ddd", Mem::None, 1, Flow::None, nullptr, kNotInIt},
    {"ADD|SUB (reg, T1)", "000110 o mmm nnn ddd"},
    {"ADD|SUB (imm3)", "000111 o iii nnn ddd"},
    {"MOV|CMP|ADD|SUB (imm8)", "001 oo ddd iiiiiiii"},
};

// Sixteen operations share one row, with o picking the name. Every value of o is a real
// instruction on low registers, so no check is needed.
const Row kDataProcessing[] = {
    {"AND|EOR|LSL|LSR|ASR|ADC|SBC|ROR|TST|RSB|CMP|CMN|ORR|MUL|BIC|MVN (reg)", "010000 oooo mmm ddd"},
};

// These registers are four bits in two pieces: D is the top bit and DDD the low three, read as one
// number. Capital letters mark fields in which fill() leaves SP and PC alone, so the checks here
// must refuse the pairs that are not allowed.
const Row kSpecialBranchExchange[] = {
    {"ADD (reg, T2)", "01000100 D MMMM DDD", Mem::None, 1, Flow::AddAlu,
     [](const Fields& f) {
         // Refuses PC as destination with SP or PC as source, and SP with PC as source. steer()
         // needs a source it can set freely to aim the result.
         const int d = f.reg('d'), m = f.reg('m');
         return !(d == 15 && (m == 15 || m == 13)) && !(d == 13 && m == 15);
     }},
    {"CMP (reg, T2)", "01000101 N MMMM NNN", Mem::None, 1, Flow::None,
     [](const Fields& f) {
         // Two low registers belong to the 16-bit compare of the data-processing table, so at
         // least one must be r8 or above. PC is refused on either side.
         const int n = f.reg('n'), m = f.reg('m');
         return !(n < 8 && m < 8) && n != 15 && m != 15;
     }},
    {"MOV (reg, T1)", "01000110 D MMMM DDD", Mem::None, 1, Flow::MovAlu,
     [](const Fields& f) {
         const int d = f.reg('d'), m = f.reg('m');
         return !(d == 15 && (m == 15 || m == 13)) && !(d == 13 && m == 15);
     }},
    {"BX|BLX", "01000111 o MMMM 000", Mem::None, 1, Flow::Bx,
     [](const Fields& f) { return !bad(f.reg('m')); }},
};

// The address comes from PC, so steer() has no register to aim with and leaves these loads alone.
const Row kLiteral[] = {
    {"LDR (literal)", "01001 ttt iiiiiiii", Mem::Literal, 4},
};

// The number after the Mem kind is the scale that steer() multiplies the immediate by. A word
// access with imm5 of 31 reaches 124 bytes, a byte access 31.
const Row kLoadStore[] = {
    {"STR|STRH|STRB|LDRSB|LDR|LDRH|LDRB|LDRSH (reg)", "0101 ooo mmm nnn ttt", Mem::Reg},
    {"STR|LDR (imm5)", "0110 o iiiii nnn ttt", Mem::Imm, 4},
    {"STRB|LDRB (imm5)", "0111 o iiiii nnn ttt", Mem::Imm, 1},
    {"STRH|LDRH (imm5)", "1000 o iiiii nnn ttt", Mem::Imm, 2},
};

// The pattern has no n field, so the SpImm kind is what tells steer() that the base is SP.
const Row kSpRelative[] = {
    {"STR|LDR (SP)", "1001 o ttt iiiiiiii", Mem::SpImm, 4},
};

// The SP forms count their immediate in words, so they leave SP aligned whatever is drawn and need
// no check.
const Row kAdrAddSp[] = {
    {"ADR", "10100 ddd iiiiiiii"},
    {"ADD (SP, imm8)", "10101 ddd iiiiiiii"},
    {"ADD|SUB (SP, imm7)", "10110000 o iiiiiii"},
};

// One row per group of encodings under the 1011 prefix. PUSH and POP demand a non-empty list. The
// IT row serves as a marker: Generator::draw returns it with no bits, and generate() then builds
// the block. Hints above 4 pass the check and are named by number, such as "op 5 (hint)".
const Row kMisc[] = {
    {"CBZ|CBNZ", "1011 o 0 i 1 iiiii nnn", Mem::None, 1, Flow::Cbz, nullptr, kNotInIt},
    {"SXTH|SXTB|UXTH|UXTB", "10110010 oo mmm ddd"},
    {"PUSH", "1011010 K RRRRRRRR", Mem::Push, 1, Flow::None,
     [](const Fields& f) { return f.list() != 0; }},
    {"POP", "1011110 Q RRRRRRRR", Mem::Pop, 1, Flow::LoadPc,
     [](const Fields& f) { return f.list() != 0; }},
    {"CPSIE|CPSID", "10110110011 o 00 ii", Mem::None, 1, Flow::None,
     [](const Fields& f) { return f['i'] != 0; }, kNotInIt},
    {"REV|REV16", "10111010 0o mmm ddd"},
    {"REVSH", "10111010 11 mmm ddd"},
    {"IT", "10111111 cccc kkkk", Mem::None, 1, Flow::None, nullptr, kIt | kNotInIt},
    {"NOP|YIELD|WFE|WFI|SEV (hint)", "10111111 oooo 0000", Mem::None, 1, Flow::None,
     [](const Fields& f) { return f['o'] != 2 && f['o'] != 3; }},  // WFE and WFI sleep
    {"unallocated (misc 1011 0111, 1011 1000)", "1011 oooo xxxxxxxx", Mem::None, 1, Flow::None,
     [](const Fields& f) { return f['o'] == 7 || f['o'] == 8; }, kUndefined},
    {"unallocated (misc 1011 1010 10)", "10111010 10 xxxxxx", Mem::None, 1, Flow::None, nullptr,
     kUndefined},
};

const Row kMultiple16[] = {
    {"STM (T1)", "11000 nnn RRRRRRRR", Mem::Multiple, 1, Flow::None,
     [](const Fields& f) {
         // The base in the list stores a known value only as the lowest register.
         const uint32_t list = f.list();
         // With base r2, the list 0x0C passes since r2 is its lowest register, while 0x06 is
         // refused since r1 comes first.
         const int n = f.reg('n');
         return list != 0 && (!((list >> n) & 1) || std::countr_zero(list) == n);
     }},
    {"LDM (T1)", "11001 nnn RRRRRRRR", Mem::Multiple, 1, Flow::None,
     [](const Fields& f) { return f.list() != 0; }},
};

// Conditions 14 and 15 are not branches: 14 is UDF, which has its own row, and 15 is SVC, which
// this table doesn't draw. Branches may not stand in an IT block in this form, hence the flag.
const Row kBranchCond16[] = {
    {"B<c> (T1)", "1101 cccc iiiiiiii", Mem::None, 1, Flow::BranchT1,
     [](const Fields& f) { return f['c'] < 14; }, kNotInIt},
    {"UDF (T1)", "11011110 iiiiiiii", Mem::None, 1, Flow::None, nullptr, kUndefined},
};

// This form carries no condition, so unlike B<c> it may stand in an IT block. Generator::draw
// still keeps it to the last slot because it writes the PC.
const Row kBranch16[] = {
    {"B (T2)", "11100 iiiiiiiiiii", Mem::None, 1, Flow::BranchT2},
};

// ---- 32-bit encodings -----------------------------------------------------

const Row kModifiedImm[] = {
    {"AND|BIC|ORR|ORN|EOR (mod imm)", "11110 i 0 0ooo S NNNN 0 iii DDDD iiiiiiii", Mem::None, 1,
     Flow::None, logical_imm_ok},
    {"ADD|-|ADC|SBC|-|SUB|RSB (mod imm)", "11110 i 0 1ooo S NNNN 0 iii DDDD iiiiiiii", Mem::None,
     1, Flow::None, arith_imm_ok},
    {"unallocated (mod imm)", "11110 x 0 oooo x xxxx 0 xxx xxxx xxxxxxxx", Mem::None, 1,
     Flow::None,
     [](const Fields& f) {
         // Here o is four bits, its top one the digit that separates the logical row from the
         // arithmetic one. Arithmetic operations 1, 4 and 7 thus appear as 9, 12 and 15, and 5 to
         // 7 are the logical values that logical_ok refuses.
         const unsigned o = f['o'];
         return o == 5 || o == 6 || o == 7 || o == 9 || o == 12 || o == 15;
     },
     kUndefined},
};

// MOVW and MOVT spell part of their immediate jjjj rather than nnnn, because fill() would
// otherwise keep 13 and 15 out of it. In the bit-field rows i is the lowest bit and k the width
// less one (SBFX, UBFX) or the highest bit (BFI). A lowest bit of 8 with k of 23 is the widest
// extract from there, as 8 + 23 = 31.
const Row kPlainImm[] = {
    {"ADDW", "11110 i 1 00000 NNNN 0 iii DDDD iiiiiiii", Mem::None, 1, Flow::None, addw_ok},
    {"SUBW", "11110 i 1 01010 NNNN 0 iii DDDD iiiiiiii", Mem::None, 1, Flow::None, addw_ok},
    {"MOVW|MOVT", "11110 i 1 0o100 jjjj 0 iii dddd iiiiiiii"},
    {"SSAT|USAT", "11110 0 1 1o0s0 nnnn 0 iii dddd ii 0 kkkkk", Mem::None, 1, Flow::None,
     [](const Fields& f) { return !f['s'] || f['i'] != 0; }},
    {"SSAT16|USAT16 (DSP, not on this core)", "11110 0 1 1o010 nnnn 0 000 dddd 00 0 0kkkk",
     Mem::None, 1, Flow::None, nullptr, kUndefined},
    {"SBFX|UBFX", "11110 0 1 1o100 nnnn 0 iii dddd ii 0 kkkkk", Mem::None, 1, Flow::None,
     [](const Fields& f) { return f['i'] + f['k'] <= 31; }},
    {"BFI (BFC with Rn PC)", "11110 0 1 10110 NNNN 0 iii dddd ii 0 kkkkk", Mem::None, 1,
     Flow::None, [](const Fields& f) { return f.reg('n') != 13 && f['k'] >= f['i']; }},
    {"unallocated (plain imm)", "11110 x 1 ooooo xxxx 0 xxx xxxx xxxxxxxx", Mem::None, 1,
     Flow::None,
     [](const Fields& f) {
         // The even values left out are taken by the rows above: 0 and 10 for ADDW and SUBW, 4 and
         // 12 for the moves, 16, 18, 24 and 26 for the saturations, 20, 22 and 28 for the bit
         // fields.
         const unsigned o = f['o'];
         return (o & 1) || o == 2 || o == 6 || o == 8 || o == 14 || o == 30;
     },
     kUndefined},
};

// Rn and Rd are capitals, so the compare and move forms with PC can be drawn and the checks sort
// them out. Rm is lowercase and never becomes SP or PC.
const Row kShiftedReg[] = {
    {"AND|BIC|ORR|ORN|EOR (shifted reg)", "11101 01 0ooo S NNNN 0 iii DDDD ii yy mmmm", Mem::None,
     1, Flow::None, logical_ok},
    {"ADD|-|ADC|SBC|-|SUB|RSB (shifted reg)", "11101 01 1ooo S NNNN 0 iii DDDD ii yy mmmm",
     Mem::None, 1, Flow::None, arith_reg_ok},
    {"unallocated or DSP (shifted reg: PKHBT, PKHTB)", "11101 01 oooo x xxxx 0 xxx xxxx xxxx xxxx",
     Mem::None, 1, Flow::None,
     [](const Fields& f) {
         // The same gaps as in the modified immediates: together with the two rows above, each
         // value of o is covered once.
         const unsigned o = f['o'];
         return o == 5 || o == 6 || o == 7 || o == 9 || o == 12 || o == 15;
     },
     kUndefined},
};

// The dashes in a name hold the places of values that another row draws, so that o still indexes
// the right name. The letter r is the rotation of the extended operand, not a register.
const Row kRegShiftExtend[] = {
    {"LSL|LSR|ASR|ROR (reg)", "11111010 0 oo S nnnn 1111 dddd 0000 mmmm"},
    {"SXTH|UXTH|-|-|SXTB|UXTB (T2)", "11111010 0 ooo 1111 1111 dddd 10 rr mmmm", Mem::None, 1,
     Flow::None, [](const Fields& f) { const unsigned o = f['o']; return o == 0 || o == 1 || o == 4 || o == 5; }},
    {"SXTAH|UXTAH|SXTAB16|UXTAB16|SXTAB|UXTAB (DSP, not on this core; Rn PC: the B16 forms)",
     "11111010 0 ooo NNNN 1111 dddd 10 rr mmmm", Mem::None, 1, Flow::None,
     [](const Fields& f) {
         // With Rn PC, values 0, 1, 4 and 5 are the plain extends of the row above, which do exist
         // on this core. They must not be counted as undefined here; with any other Rn they are
         // the accumulate forms.
         const unsigned o = f['o'];
         return o >= 6 || o == 2 || o == 3 || f.reg('n') != 15;
     },
     kUndefined},
    {"parallel add and subtract (DSP, not on this core)", "11111010 1 ooo nnnn 1111 dddd 0 ppp mmmm",
     Mem::None, 1, Flow::None, nullptr, kUndefined},
};

// REV and CLZ hold Rm twice, and the two copies must agree. The second one is spelled q, and
// fill() copies m into it.
const Row kMisc32[] = {
    {"REV|REV16|RBIT|REVSH (T2)", "11111010 1001 mmmm 1111 dddd 10 oo qqqq"},
    {"CLZ", "11111010 1011 mmmm 1111 dddd 1000 qqqq"},
    {"QADD|QDADD|QSUB|QDSUB|SEL (DSP, not on this core) and unallocated",
     "11111010 10 oo nnnn 1111 dddd 10 pp mmmm", Mem::None, 1, Flow::None,
     [](const Fields& f) { return f['o'] == 0 || f['o'] == 2 || (f['o'] == 3 && f['p'] != 0); },
     kUndefined},
};

// The accumulator of MLA and MLS is lowercase, so it is never PC; that value would make the
// encoding a MUL. The DSP row uses capitals and may draw it.
const Row kMultiply[] = {
    {"MUL (T2)", "11111011 0000 nnnn 1111 dddd 0000 mmmm"},
    {"MLA|MLS", "11111011 0000 nnnn aaaa dddd 000o mmmm"},
    {"SMULxy, SMLAD and the others (DSP, not on this core)",
     "11111011 0 ooo nnnn AAAA dddd 00 pp mmmm", Mem::None, 1, Flow::None,
     [](const Fields& f) { return f['o'] != 0 || f['p'] >= 2; }, kUndefined},
};

const Row kLongMultiplyDivide[] = {
    {"SMULL|UMULL|SMLAL|UMLAL", "11111011 1 oo0 nnnn llll uuuu 0000 mmmm", Mem::None, 1,
     Flow::None, [](const Fields& f) { return f.reg('l') != f.reg('u'); }},
    {"SDIV|UDIV", "11111011 1 0o1 nnnn 1111 dddd 1111 mmmm", Mem::None, 1, Flow::Divide},
    {"long multiply (DSP forms, not on this core) and unallocated",
     "11111011 1 ooo nnnn llll uuuu pppp mmmm", Mem::None, 1, Flow::None,
     [](const Fields& f) {
         // Everything the two rows above don't have: even o with p of 0 is a long multiply, and o
         // of 1 or 3 with p of 15 is a divide.
         const unsigned o = f['o'], p = f['p'];
         return !(o % 2 == 0 && p == 0) && !((o == 1 || o == 3) && p == 15);
     },
     kUndefined},
};

// z is the size: 0 byte, 1 halfword, 2 word, while 3 has no instruction. Offsets are in bytes
// whatever the size, hence the scale of 1. Rn PC is refused in the register and immediate forms
// since it means a literal. A literal word load into PC is refused too, because steer() cannot
// place its target.
const Row kLoadStoreSingle[] = {
    {"STRB|STRH|STR (imm12)", "1111100 0 1 zz 0 NNNN TTTT iiiiiiiiiiii", Mem::Imm, 1, Flow::None,
     [](const Fields& f) { return f['z'] < 3 && f.reg('n') != 15 && store_t_ok(f); }},
    {"STRB|STRH|STR (imm8)", "1111100 0 0 zz 0 NNNN TTTT 1 PUW iiiiiiii", Mem::Imm, 1, Flow::None,
     [](const Fields& f) {
         // P and U without W is the unprivileged store, which refuses SP as well as PC even for a
         // word.
         const bool unprivileged = f['P'] && f['U'] && !f['W'];
         return f['z'] < 3 && f.reg('n') != 15 && (f['P'] || f['W']) && store_t_ok(f) &&
                !wback_hits(f, f.reg('t')) && !(unprivileged && bad(f.reg('t')));
     }},
    {"STRB|STRH|STR (reg)", "1111100 0 0 zz 0 NNNN TTTT 000000 hh mmmm", Mem::Reg, 1, Flow::None,
     [](const Fields& f) { return f['z'] < 3 && f.reg('n') != 15 && store_t_ok(f); }},
    {"LDRB|LDRH|LDR (imm12)", "1111100 0 1 zz 1 NNNN TTTT iiiiiiiiiiii", Mem::Imm, 1,
     Flow::LoadPc,
     [](const Fields& f) { return f['z'] < 3 && f.reg('n') != 15 && load_t_ok(f, false); }},
    {"LDRSB|LDRSH (imm12)", "1111100 1 1 zz 1 NNNN TTTT iiiiiiiiiiii", Mem::Imm, 1, Flow::None,
     [](const Fields& f) { return f['z'] < 2 && f.reg('n') != 15 && load_t_ok(f, true); }},
    {"LDRB|LDRH|LDR (imm8)", "1111100 0 0 zz 1 NNNN TTTT 1 PUW iiiiiiii", Mem::Imm, 1,
     Flow::LoadPc, [](const Fields& f) { return f['z'] < 3 && imm8_load_ok(f, false); }},
    {"LDRSB|LDRSH (imm8)", "1111100 1 0 zz 1 NNNN TTTT 1 PUW iiiiiiii", Mem::Imm, 1, Flow::None,
     [](const Fields& f) { return f['z'] < 2 && imm8_load_ok(f, true); }},
    {"LDRB|LDRH|LDR (reg)", "1111100 0 0 zz 1 NNNN TTTT 000000 hh mmmm", Mem::Reg, 1,
     Flow::LoadPc,
     [](const Fields& f) { return f['z'] < 3 && f.reg('n') != 15 && load_t_ok(f, false); }},
    {"LDRSB|LDRSH (reg)", "1111100 1 0 zz 1 NNNN TTTT 000000 hh mmmm", Mem::Reg, 1, Flow::None,
     [](const Fields& f) { return f['z'] < 2 && f.reg('n') != 15 && load_t_ok(f, true); }},
    {"LDRB|LDRH|LDR (literal)", "1111100 0 U zz 1 1111 TTTT iiiiiiiiiiii", Mem::Literal, 1,
     Flow::None,
     [](const Fields& f) { return f['z'] < 3 && f.reg('t') != 13 && (f['z'] < 2 || f.reg('t') != 15); }},
    {"LDRSB|LDRSH (literal)", "1111100 1 U zz 1 1111 TTTT iiiiiiiiiiii", Mem::Literal, 1,
     Flow::None, [](const Fields& f) { return f['z'] < 2 && f.reg('t') != 13; }},
    {"unallocated (load/store single: size 3, signed stores, signed words)",
     "1111100 s x zz L NNNN xxxx xxxxxxxxxxxx", Mem::None, 1, Flow::None,
     [](const Fields& f) { return f['z'] == 3 || (f['s'] && (!f['L'] || f['z'] == 2)); },
     kUndefined},
    {"unallocated (load/store single: P=0 W=0)", "1111100 s 0 zz L NNNN TTTT 1 0 x 0 iiiiiiii",
     Mem::None, 1, Flow::None,
     [](const Fields& f) {
         // Leaves out what the first unallocated row already covers (size 3, signed stores, signed
         // words) so that the same encodings aren't drawn from both rows.
         return f.reg('n') != 15 && f['z'] < 3 && !(f['s'] && (!f['L'] || f['z'] == 2));
     },
     kUndefined},
    {"unallocated (load/store single: op2 0xxxxx)", "1111100 s 0 zz L NNNN TTTT 0 ooooo xxxxxx",
     Mem::None, 1, Flow::None,
     [](const Fields& f) {
         // A zero o is the register-offset form, which is a real load or store; the other 31
         // values have no instruction.
         return f['o'] != 0 && f.reg('n') != 15 && f['z'] < 3 && !(f['s'] && (!f['L'] || f['z'] == 2));
     },
     kUndefined},
};

// The status register may be neither the base nor the register stored, since the status is written
// by the same instruction that reads them.
bool strex_ok(const Fields& f)
{
    const int d = f.reg('d');
    return d != f.reg('n') && d != f.reg('t');
}

// STREX and LDREX scale their immediate by 4, and the scale is also the access size that
// Generator::draw compares with the stream's. TBB and TBH need two different registers because
// steer() sets the index and the table base separately, and one would overwrite the other.
const Row kDualExclusiveTable[] = {
    {"STRD|LDRD (imm)", "1110100 P U 1 W o NNNN tttt uuuu iiiiiiii", Mem::Dual, 4, Flow::None,
     [](const Fields& f) {
         // P=0 with W=0 is the space of the exclusives and table branches. Neither data register
         // may be a base that is written back, and a load needs two different destinations; a
         // store may name the same one twice.
         const int t = f.reg('t'), u = f.reg('u');
         return (f['P'] || f['W']) && f.reg('n') != 15 && !wback_hits(f, t) && !wback_hits(f, u) &&
                (!f['o'] || t != u);
     }},
    {"LDRD (literal)", "1110100 1 U 1 0 1 1111 tttt uuuu iiiiiiii", Mem::Literal, 4, Flow::None,
     [](const Fields& f) { return f.reg('t') != f.reg('u'); }},
    {"STREX", "11101000 0100 nnnn tttt dddd iiiiiiii", Mem::Exclusive, 4, Flow::None, strex_ok},
    {"LDREX", "11101000 0101 nnnn tttt 1111 iiiiiiii", Mem::Exclusive, 4},
    {"STREXB", "11101000 1100 nnnn tttt 1111 0100 dddd", Mem::Exclusive, 1, Flow::None, strex_ok},
    {"STREXH", "11101000 1100 nnnn tttt 1111 0101 dddd", Mem::Exclusive, 2, Flow::None, strex_ok},
    {"LDREXB", "11101000 1101 nnnn tttt 1111 0100 1111", Mem::Exclusive, 1},
    {"LDREXH", "11101000 1101 nnnn tttt 1111 0101 1111", Mem::Exclusive, 2},
    {"TBB|TBH", "11101000 1101 nnnn 1111 0000 000o mmmm", Mem::Table, 1, Flow::None,
     [](const Fields& f) { return f.reg('n') != f.reg('m'); }},
    {"CLREX", "11110011 1011 1111 1000 1111 0010 1111"},
    {"unallocated (exclusive space: LDREXD, STREXD and others not on this core)",
     "11101000 110o nnnn tttt uuuu kkkk dddd", Mem::None, 1, Flow::None,
     [](const Fields& f) {
         // For loads (o of 1) k values 0 and 1 are the table branches and 4 and 5 the byte and
         // halfword exclusives. For stores just 4 and 5 exist.
         const unsigned k = f['k'];
         return f['o'] ? (k != 0 && k != 1 && k != 4 && k != 5) : (k != 4 && k != 5);
     },
     kUndefined},
};

// R covers r0 to r12, K is LR and Q is PC, so SP can't be named at all. These encodings need two
// registers or more, and a load may not take both LR and PC.
const Row kMultiple32[] = {
    {"STM (T2)", "11101000 10 W 0 NNNN 0 K 0 RRRRRRRRRRRRR", Mem::Multiple, 1, Flow::None,
     [](const Fields& f) { return f.reg('n') != 15 && list_ok(f, 2); }},
    {"LDM (T2)", "11101000 10 W 1 NNNN Q K 0 RRRRRRRRRRRRR", Mem::Multiple, 1, Flow::LoadPc,
     [](const Fields& f) { return f.reg('n') != 15 && list_ok(f, 2) && !(f['Q'] && f['K']); }},
    {"STMDB", "11101001 00 W 0 NNNN 0 K 0 RRRRRRRRRRRRR", Mem::MultipleDb, 1, Flow::None,
     [](const Fields& f) { return f.reg('n') != 15 && list_ok(f, 2); }},
    {"LDMDB", "11101001 00 W 1 NNNN Q K 0 RRRRRRRRRRRRR", Mem::MultipleDb, 1, Flow::LoadPc,
     [](const Fields& f) { return f.reg('n') != 15 && list_ok(f, 2) && !(f['Q'] && f['K']); }},
    {"SRS, RFE (not in M profile)", "1110100 oo 0 xx xxxx xxxxxxxxxxxxxxxx", Mem::None, 1,
     Flow::None, [](const Fields& f) { return f['o'] == 0 || f['o'] == 3; }, kUndefined},
};

// The i bits of the branches are filler: generate() overwrites them through encode_branch once
// addresses are known. BL shares the flow of B (T4) as its offset is encoded alike.
const Row kBranchMiscControl[] = {
    {"B<c> (T3)", "11110 i cccc iiiiii 10 i 0 i iiiiiiiiiii", Mem::None, 1, Flow::BranchT3,
     [](const Fields& f) { return f['c'] < 14; }, kNotInIt},
    {"B (T4)", "11110 i iiiiiiiiii 10 i 1 i iiiiiiiiiii", Mem::None, 1, Flow::BranchT4},
    {"BL", "11110 i iiiiiiiiii 11 i 1 i iiiiiiiiiii", Mem::None, 1, Flow::BranchT4},
    {"MSR", "11110 0 1110 0 0 nnnn 10 0 0 10 00 kkkkkkkk", Mem::None, 1, Flow::SysReg, sysm_ok},
    {"MRS", "11110 0 1111 1 0 1111 10 0 0 dddd kkkkkkkk", Mem::None, 1, Flow::None, sysm_ok},
    {"NOP|YIELD|WFE|WFI|SEV (hint.W)", "11110 0 1110 1 0 1111 10 0 0 0 000 oooooooo", Mem::None,
     1, Flow::None, [](const Fields& f) { return f['o'] != 2 && f['o'] != 3; }},
    {"-|-|CLREX|-|DSB|DMB|ISB", "11110 0 1110 1 1 1111 10 0 0 1111 oooo kkkk", Mem::None, 1,
     Flow::None,
     [](const Fields& f) {
         // CLREX is accepted just with k of 15, while the three barriers take any option. The name
         // list has dashes at 0, 1 and 3 so that o lands on the right word.
         const unsigned o = f['o'];
         return (o == 2 && f['k'] == 15) || o == 4 || o == 5 || o == 6;
     }},
    {"UDF (T2)", "11110 111 1111 iiii 1010 iiiiiiiiiiii", Mem::None, 1, Flow::None, nullptr,
     kUndefined},
    {"BXJ|SUBS PC, LR (not in M profile)", "11110 0 1111 0o xxxx 10 0 0 xxxxxxxxxxxx", Mem::None,
     1, Flow::None, nullptr, kUndefined},
    {"CPS.W (not in M profile)", "11110 0 1110 1 0 1111 10 0 0 0 ooo xxxxxxxx", Mem::None, 1,
     Flow::None, [](const Fields& f) { return f['o'] != 0; }, kUndefined},
    {"HVC|SMC (not in M profile)", "11110 111111 o iiii 1000 iiiiiiiiiiii", Mem::None, 1,
     Flow::None, nullptr, kUndefined},
};

// op1 is bits 9:4 of the first halfword: 00000x and 11xxxx are UNDEFINED,
// the rest are the coprocessor instructions, which fault for want of one.
const Row kCoprocessor[] = {
    {"STC, LDC, MCRR, MRRC, CDP, MCR, MRC (the core has no coprocessor)",
     "111 x 11 oo oooo xxxx xxxx xxxx xxxx xxxx", Mem::None, 1, Flow::None,
     [](const Fields& f) { return (f['o'] >> 1) != 0 && (f['o'] >> 4) != 3; }, kUndefined},
    {"undefined (coprocessor space, op1 00000x and 11xxxx)",
     "111 x 11 oo oooo xxxx xxxx xxxx xxxx xxxx", Mem::None, 1, Flow::None,
     [](const Fields& f) { return (f['o'] >> 1) == 0 || (f['o'] >> 4) == 3; }, kUndefined},
};

// The row that generate() attaches to each IT block it builds, so that listings can read the
// condition and mask fields back.
const Row kItRow = {"IT", "10111111 cccc kkkk", Mem::None, 1, Flow::None, nullptr, kIt | kNotInIt};
// These patterns have no letters, so layout().fixed_bits is the whole instruction. Each NOP
// replaces a branch of its own size that has no target in reach.
const Row kNop16 = {"NOP", "1011111100000000"};
const Row kNop32 = {"NOP.W", "11110011101011111000000000000000"};
const Row kClrex = {"CLREX", "11110011 1011 1111 1000 1111 0010 1111"};

// Streams and their lengths: some 20 000 instructions a class, fewer for the
// simplest, in well under a minute for the whole suite under the sanitizers.
const Class kClasses[] = {
    {"ShiftAddSubMovCmp", "16-bit shift, add, subtract, move, compare (immediate)",
     kShiftAddSubMovCmp, 800, 24, true},
    {"DataProcessing", "16-bit data processing (register)", kDataProcessing, 800, 24, true},
    {"SpecialBranchExchange", "16-bit special data processing, branch and exchange",
     kSpecialBranchExchange, 1000, 24, true},
    {"LiteralLoad", "16-bit load from literal pool", kLiteral, 600, 24, true},
    {"LoadStore", "16-bit load/store (register, immediate)", kLoadStore, 1000, 24, true},
    {"SpRelative", "16-bit load/store SP-relative", kSpRelative, 600, 24, true},
    {"AdrAddSp", "16-bit ADR, ADD and SUB with SP", kAdrAddSp, 600, 24, true},
    {"Misc16", "16-bit misc: push/pop, CBZ, extends, REV, IT, hints", kMisc, 1000, 24, true},
    {"Multiple16", "16-bit LDM/STM", kMultiple16, 1000, 24, true},
    {"BranchCond16", "16-bit conditional branch", kBranchCond16, 800, 24, false},
    {"Branch16", "16-bit branch", kBranch16, 400, 24, true},
    {"ModifiedImm", "32-bit data processing (modified immediate)", kModifiedImm, 1000, 24, true},
    {"PlainImm", "32-bit data processing (plain binary immediate)", kPlainImm, 1000, 24, true},
    {"ShiftedReg", "32-bit data processing (shifted register)", kShiftedReg, 1000, 24, true},
    {"RegShiftExtend", "32-bit register-controlled shifts and extends", kRegShiftExtend, 1000, 24,
     true},
    {"Misc32", "32-bit misc: CLZ, RBIT, REV", kMisc32, 800, 24, true},
    {"Multiply", "32-bit multiply and accumulate", kMultiply, 800, 24, true},
    {"LongMultiplyDivide", "32-bit long multiply and divide", kLongMultiplyDivide, 1000, 24, true},
    {"LoadStoreSingle", "32-bit load/store single, all modes", kLoadStoreSingle, 1400, 24, true},
    {"DualExclusiveTable", "32-bit load/store dual and exclusive, table branch",
     kDualExclusiveTable, 1200, 24, true},
    {"Multiple32", "32-bit load/store multiple", kMultiple32, 1200, 24, true},
    {"BranchMiscControl", "32-bit branches and misc control, MRS and MSR", kBranchMiscControl, 1000,
     24, true},
    {"Coprocessor", "32-bit coprocessor space", kCoprocessor, 300, 1, false},
};

// The name of the instruction: "A|B|C rest" names by field o.
std::string name_of(const Fields& f)
{
    const std::string all = f.row().name;
    const size_t space = all.find(' ');
    const std::string head = all.substr(0, space);
    // Names without a bar in their first word belong to a row that isn't split by o, and are
    // returned whole.
    if (head.find('|') == std::string::npos)
        return all;
    const std::string rest = space == std::string::npos ? "" : all.substr(space);
    std::vector<std::string> names;
    for (size_t at = 0;;) {
        const size_t bar = head.find('|', at);
        names.push_back(head.substr(at, bar - at));
        if (bar == std::string::npos)
            break;
        at = bar + 1;
    }
    // For "AND|BIC|ORR|ORN|EOR (mod imm)" an o of 2 gives "ORR (mod imm)". A value past the end of
    // the list is shown as a number instead.
    const unsigned o = f['o'];
    return (o < names.size() ? names[o] : "op " + std::to_string(o)) + rest;
}

// The letters printed as register names. Others, such as i, k or q, are printed as numbers by
// Insn::text.
bool is_register_letter(char c)
{
    return std::string_view("dnmtaulDNMTA").find(c) != std::string_view::npos;
}

std::string reg_name(uint32_t r)
{
    static const char* kNames[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                   "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    return kNames[r & 15];
}

}  // namespace

// Parses a pattern once and keeps the result under the address of its row. A row must therefore
// stay in place for the whole run, as the static tables do. References stay valid because
// inserting into a std::map moves no element.
const Layout& layout(const Row& row)
{
    static std::map<const Row*, Layout> cache;
    auto it = cache.find(&row);
    if (it != cache.end())
        return it->second;
    Layout l;
    std::string bits;
    for (const char* p = row.pattern; *p; ++p)
        if (*p != ' ')
            bits += *p;
    // A pattern with a digit or letter too many would shift every field after it, so a miscounted
    // row stops the run the first time it is used.
    if (bits.size() != 16 && bits.size() != 32)
        throw std::logic_error(std::string("pattern of ") + row.name + " has " +
                               std::to_string(bits.size()) + " bits");
    l.width = static_cast<unsigned>(bits.size());
    for (unsigned i = 0; i < l.width; ++i) {
        // The first character of the pattern is the highest bit: character 0 of a 16-bit pattern
        // is bit 15.
        const uint32_t bit = 1u << (l.width - 1 - i);
        const char c = bits[i];
        if (c == '0' || c == '1') {
            l.fixed_mask |= bit;
            if (c == '1')
                l.fixed_bits |= bit;
            continue;
        }
        // Each letter is listed once, in order of first appearance, which is the order Insn::text
        // prints the fields in. Its mask may collect bits from several places.
        if (!l.masks[static_cast<unsigned char>(c)])
            l.letters += c;
        l.masks[static_cast<unsigned char>(c)] |= bit;
    }
    return cache.emplace(&row, l).first->second;
}

// Gathers the bits of a field from the highest down and packs them together, wherever they lie. In
// CBZ the letter i sits at bit 9 and bits 7:3, and reads as one six-bit number with bit 9 on top.
// A letter the pattern lacks gives 0, which callers rely on.
uint32_t Fields::operator[](char letter) const
{
    uint32_t mask = layout_->masks[static_cast<unsigned char>(letter)];
    uint32_t v = 0;
    for (int bit = 31; bit >= 0; --bit)
        if ((mask >> bit) & 1)
            v = v << 1 | ((bits_ >> bit) & 1);
    return v;
}

// Looks for a register by role, lowercase first and then the capital that may name SP or PC. The
// answer is -1 when the pattern has neither, and callers must test for that before shifting or
// indexing by it.
int Fields::reg(char role) const
{
    if (has(role))
        return static_cast<int>((*this)[role]);
    const char upper = static_cast<char>(role - 'a' + 'A');
    if (has(upper))
        return static_cast<int>((*this)[upper]);
    return -1;
}

// Builds the usual 16-bit list with one bit per register. PUSH {r4, lr} has R of 0x10 and K of 1,
// which gives 0x4010. Absent letters add nothing, so this works for the short and long forms
// alike.
uint32_t Fields::list() const
{
    return (*this)['R'] | (*this)['K'] << 14 | (*this)['Q'] << 15;
}

std::string Insn::text() const
{
    char buf[32];
    if (size() == 4)
        std::snprintf(buf, sizeof buf, "%04X %04X", bits >> 16, bits & 0xFFFF);
    else
        std::snprintf(buf, sizeof buf, "%04X     ", bits);
    const Fields f = fields();
    std::string s = std::string(buf) + "  " + name_of(f);
    // Don't-care bits are left out, and so is o when it has already chosen the name. The list
    // field prints the whole register list, with LR and PC included.
    for (char c : layout(*row).letters) {
        if (c == 'x' || (c == 'o' && std::string_view(row->name).find('|') != std::string_view::npos))
            continue;
        s += ' ';
        s += c;
        s += '=';
        if (is_register_letter(c)) {
            s += reg_name(f[c]);
        } else if (c == 'R') {
            char list[16];
            std::snprintf(list, sizeof list, "{%04X}", f.list());
            s += list;
        } else {
            char v[16];
            std::snprintf(v, sizeof v, f[c] < 10 ? "%u" : "0x%X", f[c]);
            s += v;
        }
    }
    return s;
}

std::string Insn::name() const
{
    return name_of(fields());
}

// Tells whether the instruction can change the PC, which decides where it may stand in an IT block
// and whether steer() has to supply a target.
bool Insn::writes_pc() const
{
    const Fields f = fields();
    switch (row->flow) {
    case Flow::BranchT1:
    case Flow::BranchT2:
    case Flow::Cbz:
    case Flow::BranchT3:
    case Flow::BranchT4:
    case Flow::Bx:
        return true;
    case Flow::AddAlu:
    case Flow::MovAlu:
        return f.reg('d') == 15;
    case Flow::LoadPc:
        // A load of several registers writes the PC when bit 15 is in its list. A single load does
        // so when Rt is PC and the size is a word; a pattern without z counts as a word. Byte and
        // halfword loads with Rt PC are hints and don't branch.
        return f.has('R') || f.has('Q') ? (f.list() >> 15) & 1
                                        : f.reg('t') == 15 && (!f.has('z') || f['z'] == 2);
    default:
        // TBB and TBH have no flow of their own, so they are recognised by their memory kind.
        return row->mem == Mem::Table;
    }
}

std::span<const Class> classes() { return kClasses; }

// Binary search, so the slots must be in ascending address order, as generate() lays them out. An
// address in the middle of a 32-bit instruction gives null.
const Slot* Stream::at(uint32_t address) const
{
    const auto it = std::lower_bound(slots.begin(), slots.end(), address,
                                     [](const Slot& s, uint32_t a) { return s.address < a; });
    return it != slots.end() && it->address == address ? &*it : nullptr;
}

std::vector<uint8_t> Stream::bytes() const
{
    std::vector<uint8_t> out;
    for (const Slot& s : slots) {
        const uint32_t b = s.insn.bits;
        // Thumb stores the first halfword of a 32-bit instruction first, each halfword
        // little-endian: 0xF3AF8000 becomes AF F3 00 80.
        if (s.insn.size() == 4) {
            out.push_back(static_cast<uint8_t>(b >> 16));
            out.push_back(static_cast<uint8_t>(b >> 24));
        }
        out.push_back(static_cast<uint8_t>(b));
        out.push_back(static_cast<uint8_t>(b >> 8));
    }
    return out;
}

namespace {

// Random bits for the lettered fields of a row, with the fixed ones kept. The row's own check is
// not run here; both draw functions do that and try again on refusal.
uint32_t fill(const Row& row, Rng& rng)
{
    const Layout& l = layout(row);
    uint32_t bits = (rng.next() & ~l.fixed_mask) | l.fixed_bits;
    if (l.width == 16)
        bits &= 0xFFFF;
    // A 4-bit register field of a lowercase letter never names SP or PC.
    for (char c : std::string_view("dnmtaul")) {
        const uint32_t mask = l.masks[static_cast<unsigned char>(c)];
        // Three-bit fields can't reach 13 or 15, so just full register fields need another draw.
        if (std::popcount(mask) != 4)
            continue;
        Fields f(row, bits);
        // Redraws the bits of this one field until it names neither SP nor PC; the rest of the
        // instruction stays as it was.
        while (f[c] == 13 || f[c] == 15) {
            bits = (bits & ~mask) | (rng.next() & mask);
            f = Fields(row, bits);
        }
    }
    // 'q' repeats m.
    if (const uint32_t qmask = l.masks['q']) {
        // Must come after the loop above, which may still change m. Both fields are moved through
        // bit 0, so they may lie anywhere in the word.
        const uint32_t mmask = l.masks['m'];
        bits = (bits & ~qmask) | (((bits & mmask) >> std::countr_zero(mmask)) << std::countr_zero(qmask));
    }
    return bits;
}

// A fault ends a stream, so encodings the core does not have are drawn
// seldom: often enough that each is met hundreds of times a run.
unsigned weight(const Row& r)
{
    // In the plain-immediate table six usable rows weigh 192 and two undefined ones 2, so about
    // one pick in a hundred is undefined. Where all rows are undefined, as for the coprocessor,
    // they are equally likely.
    return r.flags & kUndefined ? 1 : 32;
}

// Draws instructions of one class for one stream. It shares the caller's Rng by reference, so its
// draws and those of generate() form one sequence.
struct Generator {
    const Class& c;
    Rng& rng;
    uint8_t exclusive_size;

    const Row& pick_row()
    {
        unsigned total = 0;
        for (const Row& r : c.rows)
            total += weight(r);
        // Walks the rows and subtracts their weights until the number falls inside one, so a row
        // is picked in proportion to its weight.
        unsigned at = rng.below(total);
        for (const Row& r : c.rows) {
            const unsigned w = weight(r);
            if (at < w)
                return r;
            at -= w;
        }
        return c.rows.front();
    }

    // One instruction of the class; inside an IT block only what may be there.
    std::optional<Insn> draw(bool in_it, bool last_in_it)
    {
        // Refusals are common inside IT blocks, where a class of branches may have nothing to
        // offer. After 400 tries the answer is empty, and generate() either puts in a NOP or
        // throws.
        for (int tries = 0; tries < 400; ++tries) {
            const Row& row = pick_row();
            if ((row.flags & kIt) && !in_it)
                return Insn{&row, 0};  // the caller makes the block
            if (in_it && (row.flags & kNotInIt))
                continue;
            // One access size per stream, so that a load-exclusive and a later store-exclusive
            // have a chance to match.
            if (row.mem == Mem::Exclusive && row.scale != exclusive_size)
                continue;
            const Insn insn{&row, fill(row, rng)};
            if (row.ok && !row.ok(insn.fields()))
                continue;
            // A write to the PC in the middle of an IT block is UNPREDICTABLE; in the last slot it
            // is allowed.
            if (in_it && !last_in_it && insn.writes_pc())
                continue;
            return insn;
        }
        return std::nullopt;
    }
};

// Encodes a branch offset into the instruction, if it fits.
bool encode_branch(Insn& insn, int32_t off)
{
    // The offset counts from the instruction's address plus 4. When it doesn't fit, the
    // instruction is left unchanged, so callers can probe targets on a copy. The limits differ by
    // form: B<c> (T1) spans -256 to 254, CBZ just 0 to 126.
    uint32_t& b = insn.bits;
    switch (insn.row->flow) {
    case Flow::BranchT1:
        if (off < -256 || off > 254)
            return false;
        b = (b & 0xFF00) | ((static_cast<uint32_t>(off) >> 1) & 0xFF);
        return true;
    case Flow::BranchT2:
        if (off < -2048 || off > 2046)
            return false;
        b = (b & 0xF800) | ((static_cast<uint32_t>(off) >> 1) & 0x7FF);
        return true;
    case Flow::Cbz:
        if (off < 0 || off > 126)
            return false;
        // Bit 6 of the offset goes to bit 9 and bits 5:1 to bits 7:3. An offset of 70 sets bit 9
        // and puts 3 in the lower field.
        b = (b & ~0x02F8u) | (static_cast<uint32_t>(off) >> 6 & 1) << 9 |
            ((static_cast<uint32_t>(off) >> 1) & 31) << 3;
        return true;
    case Flow::BranchT3: {
        if (off < -(1 << 20) || off >= (1 << 20))
            return false;
        const uint32_t imm = static_cast<uint32_t>(off) >> 1;
        // In this form the two J bits hold offset bits 19 and 18 directly, with J2 the higher one.
        // The mask below keeps the condition.
        const uint32_t s = (imm >> 19) & 1, j2 = (imm >> 18) & 1, j1 = (imm >> 17) & 1;
        b = (b & 0xFBC0D000) | s << 26 | ((imm >> 11) & 0x3F) << 16 | j1 << 13 | j2 << 11 |
            (imm & 0x7FF);
        return true;
    }
    case Flow::BranchT4: {
        if (off < -(1 << 24) || off >= (1 << 24))
            return false;
        const uint32_t imm = static_cast<uint32_t>(off) >> 1;
        const uint32_t s = (imm >> 23) & 1, i1 = (imm >> 22) & 1, i2 = (imm >> 21) & 1;
        // Here the J bits are inverted against the sign: an offset of 100 has sign and both upper
        // bits 0 and so stores J1 and J2 as 1, and so does -4. The mask below keeps bit 14, which
        // separates BL from B, so both use this case.
        const uint32_t j1 = (~(i1 ^ s)) & 1, j2 = (~(i2 ^ s)) & 1;
        b = (b & 0xF800D000) | s << 26 | ((imm >> 11) & 0x3FF) << 16 | j1 << 13 | j2 << 11 |
            (imm & 0x7FF);
        return true;
    }
    default:
        // Instructions without an offset field fit any target unchanged. generate_loop() counts on
        // this, since its list of branches also takes in divides and loads.
        return true;
    }
}

}  // namespace

// One valid instruction of a given row, used for loop bodies. A check that refuses 1000 fills in a
// row most likely contradicts its pattern, so that throws rather than returning something invalid.
Insn draw(const Row& row, Rng& rng)
{
    for (int tries = 0; tries < 1000; ++tries) {
        const Insn insn{&row, fill(row, rng)};
        if (!row.ok || row.ok(insn.fields()))
            return insn;
    }
    throw std::logic_error(std::string("no field values of ") + row.name + " pass its check");
}

Stream generate(const Class& c, uint64_t seed, uint32_t base)
{
    Rng rng(seed);
    Stream s;
    s.seed = seed;
    s.base = base;
    static constexpr uint8_t kSizes[] = {1, 2, 4};
    s.exclusive_size = kSizes[rng.below(3)];
    // A word-aligned address from 0x20000040 to 0x200000BC, shared by the exclusives of the stream
    // and valid for each of the three sizes.
    s.exclusive_address = 0x20000000 + 0x40 + rng.below(0x80) / 4 * 4;
    Generator g{c, rng, s.exclusive_size};

    std::vector<Slot> slots;
    // Addresses stay 0 until the whole list is known; the layout pass below fills them in.
    const auto push = [&](const Insn& insn, bool in_it) { slots.push_back(Slot{0, insn, in_it}); };
    // A reservation left open by an earlier stream must not decide a STREX.
    if (std::any_of(c.rows.begin(), c.rows.end(), [](const Row& r) { return r.mem == Mem::Exclusive; }))
        push(Insn{&kClrex, layout(kClrex).fixed_bits}, false);

    // An IT block is added whole, so the list may pass the class length by up to four slots before
    // the closing NOP.
    while (slots.size() < c.length) {
        std::optional<Insn> insn;
        const bool block = c.it_blocks && rng.chance(1, 10);
        if (!block) {
            insn = g.draw(false, false);
            if (!insn)
                throw std::logic_error(std::string("no instruction of ") + c.name + " fits");
            // An IT row carries no usable bits, so it isn't stored; control drops through to build
            // a real block, as it does for the one in ten chosen above.
            if (!(insn->row->flags & kIt)) {
                push(*insn, false);
                continue;
            }
        }
        // An IT block: the first condition, AL only with every slot Then.
        const uint32_t firstcond = rng.chance(1, 15) ? 14 : rng.below(14);
        const unsigned count = 1 + rng.below(4);
        // The lowest set bit of the mask marks the length: 8 for one instruction, 1 for four. The
        // bits above it choose Then or Else freely: with three instructions the marker is 2 and
        // the free bits are 0xC. For AL they stay clear, which means Then throughout.
        uint32_t mask = 1u << (4 - count);
        if (firstcond != 14)
            mask |= rng.next() & (0xFu << (5 - count)) & 0xF;
        push(Insn{&kItRow, 0xBF00 | firstcond << 4 | mask}, false);
        for (unsigned k = 0; k < count; ++k) {
            // A class of branches has nothing for the slots before the last: NOPs there.
            insn = g.draw(true, k + 1 == count);
            push(insn ? *insn : Insn{&kNop16, layout(kNop16).fixed_bits}, true);
        }
    }
    // A plain last instruction outside any IT block, so falling off the final drawn instruction
    // still meets valid code before s.end.
    push(Insn{&kNop16, layout(kNop16).fixed_bits}, false);

    uint32_t at = base;
    for (Slot& slot : slots) {
        slot.address = at;
        at += slot.insn.size();
    }
    s.end = at;
    // Slots inside an IT block are no targets, because jumping into one is UNPREDICTABLE. The IT
    // instruction itself is, and s.end is added so that a branch can leave the stream.
    for (const Slot& slot : slots)
        if (!slot.in_it)
            s.targets.push_back(slot.address);
    s.targets.push_back(s.end);

    // Branches with their target in the instruction: one of the stream's
    // targets in reach, never the branch itself; a NOP of the same size
    // where none is.
    for (Slot& slot : slots) {
        const Flow flow = slot.insn.row->flow;
        if (flow != Flow::BranchT1 && flow != Flow::BranchT2 && flow != Flow::Cbz &&
            flow != Flow::BranchT3 && flow != Flow::BranchT4)
            continue;
        std::vector<uint32_t> reach;
        for (uint32_t t : s.targets) {
            // Encodes into a copy just to learn whether the target is in reach. Targets before the
            // branch count too, so a stream may loop and need not arrive at its end.
            Insn probe = slot.insn;
            if (t != slot.address && encode_branch(probe, static_cast<int32_t>(t - (slot.address + 4))))
                reach.push_back(t);
        }
        if (reach.empty()) {
            // The replacement has the same size, so the addresses and targets already worked out
            // stay right.
            const Row& nop = slot.insn.size() == 4 ? kNop32 : kNop16;
            slot.insn = Insn{&nop, layout(nop).fixed_bits};
            continue;
        }
        encode_branch(slot.insn, static_cast<int32_t>(reach[rng.below(static_cast<uint32_t>(reach.size()))] -
                                                      (slot.address + 4)));
    }
    s.slots = std::move(slots);
    return s;
}

std::vector<uint8_t> LoopStream::bytes() const
{
    // Borrows Stream::bytes, which looks at nothing but the slots.
    Stream code;
    code.slots = slots;
    return code.bytes();
}

std::string LoopStream::listing() const
{
    std::string out;
    for (const Slot& slot : slots) {
        char at[16];
        std::snprintf(at, sizeof at, "%08X  ", slot.address);
        out += at + slot.insn.text() + "\n";
    }
    return out;
}

namespace {

// The name must match a row's full text, so rewording a name in the tables also means changing the
// callers below; otherwise they throw at run time.
const Row& row_named(std::span<const Row> rows, std::string_view name)
{
    for (const Row& r : rows)
        if (name == r.name)
            return r;
    throw std::logic_error("no row named " + std::string(name));
}

// The bits with a field set to `value`, its leftmost bit first.
uint32_t with_field(const Row& row, uint32_t bits, char letter, uint32_t value)
{
    // The reverse of Fields::operator[]. Register 13 in the split D field of ADD (reg, T2) puts 1
    // in bit 7 and 101 in bits 2:0. Bits of the value above the field's width are dropped, and a
    // letter the pattern lacks changes nothing.
    const uint32_t mask = layout(row).masks[static_cast<unsigned char>(letter)];
    int left = std::popcount(mask);
    for (int bit = 31; bit >= 0; --bit)
        if ((mask >> bit) & 1) {
            --left;
            bits = (bits & ~(1u << bit)) | (((value >> left) & 1) << bit);
        }
    return bits;
}

// A register by its role, in the case the pattern has it.
uint32_t with_reg(const Row& row, uint32_t bits, char role, unsigned reg)
{
    const bool lower = layout(row).masks[static_cast<unsigned char>(role)] != 0;
    return with_field(row, bits, lower ? role : static_cast<char>(role - 'a' + 'A'), reg);
}

// An instruction of the row with these fields, every other field zero.
Insn make(const Row& row, std::initializer_list<std::pair<char, uint32_t>> fields)
{
    // Neither the row's check nor the copy of m into q is done here, so callers must pass field
    // values that are valid as they stand.
    uint32_t bits = layout(row).fixed_bits;
    for (const auto& [letter, value] : fields)
        bits = std::string_view("dnmtaul").find(letter) != std::string_view::npos ? with_reg(row, bits, letter, value)
                                                                                : with_field(row, bits, letter, value);
    return Insn{&row, bits};
}

// Names only registers of `allowed` (never SP or PC), and writes neither
// the buffer's base nor the count.
bool fits_loop(const Insn& insn, bool loads, uint32_t allowed = 0x5FFF)
{
    // The default mask 0x5FFF allows r0 to r12 and LR. The compare forms with Rd PC fall out too,
    // since bit 15 is clear.
    const Fields f = insn.fields();
    for (char role : std::string_view("dnmtaul")) {
        const int r = f.reg(role);
        if (r >= 0 && !((allowed >> r) & 1))
            return false;
        // Rt is a destination just for loads; a store may read the base or the count. Changing
        // either register would move the accesses out of the buffer or break the number of passes.
        const bool written = role == 'd' || role == 'u' || role == 'l' || (role == 't' && loads);
        if (written && (r == static_cast<int>(kLoopBaseReg) || r == static_cast<int>(kLoopCountReg)))
            return false;
    }
    return !insn.row->ok || insn.row->ok(f);
}

// The data processing a loop body draws from: every encoding that works on
// registers alone, divides among them.
const std::vector<const Row*>& loop_alu_rows()
{
    // Built on first use and kept; the pointers stay good because the tables are static.
    static const std::vector<const Row*> rows = [] {
        std::vector<const Row*> out;
        using Table = std::span<const Row>;
        for (Table table : {Table(kShiftAddSubMovCmp), Table(kDataProcessing), Table(kModifiedImm), Table(kPlainImm),
                            Table(kShiftedReg), Table(kRegShiftExtend), Table(kMisc32), Table(kMultiply),
                            Table(kLongMultiplyDivide)})
            for (const Row& r : table)
                if (!(r.flags & (kUndefined | kIt)) && r.mem == Mem::None &&
                    (r.flow == Flow::None || r.flow == Flow::Divide))
                    out.push_back(&r);
        // Picked by name because the rest of that table touches SP, memory, the interrupt masks or
        // the flow of control.
        for (const char* name : {"SXTH|SXTB|UXTH|UXTB", "REV|REV16", "REVSH"})
            out.push_back(&row_named(kMisc, name));
        return out;
    }();
    return rows;
}

// The single loads and stores with an immediate or a register offset.
const std::vector<const Row*>& loop_access_rows()
{
    // Literal loads, pairs, multiples and exclusives are left out, as a loop body bounds its
    // address by masking one register.
    static const std::vector<const Row*> rows = [] {
        std::vector<const Row*> out;
        using Table = std::span<const Row>;
        for (Table table : {Table(kLoadStore), Table(kLoadStoreSingle)})
            for (const Row& r : table)
                if (!(r.flags & kUndefined) && (r.mem == Mem::Imm || r.mem == Mem::Reg))
                    out.push_back(&r);
        return out;
    }();
    return rows;
}

}  // namespace

LoopStream generate_loop(uint64_t seed, uint32_t base, uint32_t buffer)
{
    Rng rng(seed);
    LoopStream s;
    s.seed = seed;
    s.base = base;
    const Row& add_reg = row_named(kShiftAddSubMovCmp, "ADD|SUB (reg, T1)");
    const Row& imm8 = row_named(kShiftAddSubMovCmp, "MOV|CMP|ADD|SUB (imm8)");
    const Row& logical_imm = row_named(kModifiedImm, "AND|BIC|ORR|ORN|EOR (mod imm)");
    const Row& arith_imm = row_named(kModifiedImm, "ADD|-|ADC|SBC|-|SUB|RSB (mod imm)");
    const Row& bcond = row_named(kBranchCond16, "B<c> (T1)");
    const Row& bcond_w = row_named(kBranchMiscControl, "B<c> (T3)");
    const Row* const kForward[] = {&bcond, &row_named(kBranch16, "B (T2)"), &row_named(kMisc, "CBZ|CBNZ"), &bcond_w};
    const auto data_reg = [&] {
        // r0 to r12 or LR, with SP swapped out. The result is only read, so it may also be the
        // count or the base register.
        const unsigned r = rng.below(14);
        return r == 13 ? 14u : r;
    };

    // The body as units: a branch may land at the start of one, never
    // between an address and the access that uses it.
    // One loop in four works on registers alone, and on few of them, in a
    // short body: one the translator may take as it is today.
    std::vector<std::vector<Insn>> units;
    const bool registers_only = rng.chance(1, 4);
    // One to four units for a registers-only loop, one to fourteen otherwise. Of ten units about
    // five are data processing, three memory accesses and two forward branches.
    const unsigned count = 1 + rng.below(registers_only ? 4 : 14);
    for (unsigned u = 0; u < count; ++u) {
        std::vector<Insn> unit;
        const unsigned kind = registers_only ? 0 : rng.below(10);
        if (kind < 5) {
            const auto& alu = loop_alu_rows();
            for (;;) {
                const Insn insn = draw(*alu[rng.below(static_cast<uint32_t>(alu.size()))], rng);
                // The narrow mask 0xFF keeps registers-only loops to r0 to r7.
                if (fits_loop(insn, false, registers_only ? 0xFFu : 0x5FFFu)) {
                    unit.push_back(insn);
                    break;
                }
            }
        } else if (kind < 8) {
            // The access with the register its address is in, then the
            // mask and the base that put that register inside the buffer.
            const auto& access = loop_access_rows();
            const unsigned a = rng.below(6);  // r0-r5
            for (;;) {
                const Row& row = *access[rng.below(static_cast<uint32_t>(access.size()))];
                Insn insn = draw(row, rng);
                const bool by_reg = row.mem == Mem::Reg;
                // The register form uses the fixed buffer base and takes `a` as its index; the
                // immediate form uses `a` as the whole base. Both overwrite what was drawn, so
                // fits_loop has to run afterwards.
                insn.bits = with_reg(row, insn.bits, 'n', by_reg ? kLoopBaseReg : a);
                if (by_reg)
                    insn.bits = with_reg(row, insn.bits, 'm', a);
                else if (!Fields(row, insn.bits).has('P') && layout(row).width == 32)
                    insn.bits = with_field(row, insn.bits, 'i', rng.below(256));  // imm12: the buffer's reach
                if (!fits_loop(insn, insn.name().starts_with("LDR")))
                    continue;
                // The offset: a byte, fewer bits for a scaled index, now and
                // then left unaligned (single loads and stores may be).
                const unsigned shift = Fields(row, insn.bits)['h'];
                // The index is masked before it is scaled: with a shift of 2 the mask is 0x3F, and
                // the largest scaled offset is 0x3F * 4 = 252.
                uint32_t mask = 0xFFu >> shift;
                if (rng.chance(3, 4))
                    mask &= ~3u;
                // AND with the mask recomputes `a` on each pass, so writeback or a load into `a`
                // can't add up from pass to pass. The mask fits in a byte, so it is its own
                // modified immediate.
                unit.push_back(make(logical_imm, {{'o', 0}, {'n', data_reg()}, {'d', a}, {'i', mask}}));
                if (!by_reg)
                    unit.push_back(make(add_reg, {{'o', 0}, {'m', kLoopBaseReg}, {'n', a}, {'d', a}}));
                unit.push_back(insn);
                break;
            }
        } else {
            const Row& row = *kForward[rng.below(std::size(kForward))];
            unit.push_back(draw(row, rng));  // its target once the layout is known
        }
        units.push_back(std::move(unit));
    }

    // The count: down to zero, or up to the passes with a compare.
    s.passes = 1 + rng.below(40);
    std::vector<Insn> close;
    const unsigned form = rng.below(3);
    // Counting up starts from 0, the two other forms from the number of passes.
    s.regs[kLoopCountReg] = form == 1 ? 0 : s.passes;
    if (form == 0) {
        // SUBS then BNE: a count of 3 goes 2, 1, 0 and the branch fails after three passes. The
        // row has a three-bit d field, so the count register must be below r8.
        close = {make(imm8, {{'o', 3}, {'d', kLoopCountReg}, {'i', 1}}), make(bcond, {{'c', 1}})};
    } else if (form == 1) {
        static constexpr uint32_t kWhileBelow[] = {1, 3, 11};  // NE, CC, LT
        // With 3 passes the count reads 1, 2, 3 at the compare. NE, CC and LT all hold for the
        // first two and fail at 3, so any of them gives the same number of passes.
        close = {make(imm8, {{'o', 2}, {'d', kLoopCountReg}, {'i', 1}}),
                 make(imm8, {{'o', 1}, {'d', kLoopCountReg}, {'i', s.passes}}),
                 make(bcond, {{'c', kWhileBelow[rng.below(3)]}})};
    } else {
        // The same countdown in 32-bit encodings. S must be set, or the branch would test flags
        // left by the body.
        close = {make(arith_imm, {{'o', 5}, {'S', 1}, {'n', kLoopCountReg}, {'d', kLoopCountReg}, {'i', 1}}),
                 make(bcond_w, {{'c', 1}})};
    }

    // The layout: the first instruction now and then at an address with
    // bit 1 set, where the branch back refills a cycle more.
    uint32_t at = base;
    // The extra NOP lies before s.head, so it runs once and is not part of the loop.
    if (rng.chance(1, 2)) {
        s.slots.push_back(Slot{at, Insn{&kNop16, layout(kNop16).fixed_bits}, false});
        at += 2;
    }
    s.head = at;
    std::vector<uint32_t> starts;
    std::vector<size_t> branches;
    for (const auto& unit : units) {
        starts.push_back(at);
        for (const Insn& insn : unit) {
            // Takes in divides and PC-capable loads as well as branches. That does no harm,
            // because encode_branch accepts any target for them and changes nothing.
            if (insn.row->flow != Flow::None)
                branches.push_back(s.slots.size());
            s.slots.push_back(Slot{at, insn, false});
            at += insn.size();
        }
    }
    // With this entry each unit has at least one later place to go, and a forward branch can skip
    // units but not the update of the count.
    starts.push_back(at);  // the closing instructions
    for (const Insn& insn : close) {
        s.slots.push_back(Slot{at, insn, false});
        at += insn.size();
    }
    s.end = at;
    Slot& back = s.slots.back();
    // The result needs no test: fourteen units of at most 10 bytes and a close of at most 8 put
    // the head within 148 bytes, and the shortest form reaches back 256.
    encode_branch(back.insn, static_cast<int32_t>(s.head - (back.address + 4)));

    // Forward branches: to the start of a later unit or the closing
    // instructions, in reach; a NOP where none is.
    for (size_t i : branches) {
        Slot& slot = s.slots[i];
        std::vector<uint32_t> reach;
        for (uint32_t t : starts) {
            Insn probe = slot.insn;
            if (t > slot.address && encode_branch(probe, static_cast<int32_t>(t - (slot.address + 4))))
                reach.push_back(t);
        }
        // Happens to a CBZ in the last unit: the close lies 2 bytes on, an offset of -2, which CBZ
        // can't encode.
        if (reach.empty()) {
            const Row& nop = slot.insn.size() == 4 ? kNop32 : kNop16;
            slot.insn = Insn{&nop, layout(nop).fixed_bits};
            continue;
        }
        encode_branch(slot.insn,
                      static_cast<int32_t>(reach[rng.below(static_cast<uint32_t>(reach.size()))] - (slot.address + 4)));
    }

    for (unsigned r = 0; r < s.regs.size(); ++r)
        if (r != kLoopCountReg)
            s.regs[r] = rng.value();
    // Set after the loop above, which gives this register a random value like the rest.
    s.regs[kLoopBaseReg] = buffer + kLoopBaseOffset;
    s.regs[13] = 0;  // the stack stays the caller's
    // N, Z, C and V start at random, so a body that reads flags before setting them is tried with
    // different ones.
    s.flags = rng.next() & 0xF0000000u;
    return s;
}

namespace {

// A random target other than the instruction itself, at `low` or above. The list is never empty
// for a slot of the stream, as s.end lies beyond each of them.
uint32_t pick_target(const Stream& s, const Slot& slot, Rng& rng, uint32_t low = 0)
{
    std::vector<uint32_t> ok;
    for (uint32_t t : s.targets)
        if (t != slot.address && t >= low)
            ok.push_back(t);
    return ok[rng.below(static_cast<uint32_t>(ok.size()))];
}

// An address in the window for `bytes` from it; aligned to `align` but for
// one time in `misalign` (0: always aligned).
uint32_t pick_address(Rng& rng, uint32_t bytes, uint32_t align, uint32_t misalign, bool& misaligned)
{
    uint32_t a = kWindowLow + rng.below(kWindowHigh - kWindowLow - bytes);
    // The chance is drawn just when misalignment is asked for, so an `align` of 1 or a `misalign`
    // of 0 takes no number from the sequence.
    misaligned = misalign && align > 1 && rng.chance(1, misalign);
    if (!misaligned)
        a &= ~(align - 1);
    else if (a % align == 0)
        a += 1 + rng.below(align - 1);
    // An address that was meant to be misaligned but came out aligned has been moved by 1 to align
    // - 1 bytes.
    return a;
}

}  // namespace

Steering steer(const Stream& s, const Slot& slot, const std::array<uint32_t, 16>& regs, Rng& rng)
{
    Steering out;
    // A working copy that follows each change, so later steps see the values already chosen. The
    // caller gets just the changes, in order, and a later entry for a register replaces an earlier
    // one.
    std::array<uint32_t, 16> r = regs;
    const auto set = [&](int reg, uint32_t v) {
        r[static_cast<unsigned>(reg)] = v;
        out.regs.emplace_back(static_cast<unsigned>(reg), v);
    };
    const Insn& insn = slot.insn;
    const Row& row = *insn.row;
    const Fields f = insn.fields();
    const uint32_t pc = slot.address;
    const bool loads_pc = row.flow == Flow::LoadPc && insn.writes_pc();
    // The word a PC load takes: a target, now and then without the Thumb bit.
    const auto poke_target = [&](uint32_t at) {
        // Bit 0 is normally set because a load into PC takes the Thumb state from it.
        const uint32_t t = pick_target(s, slot, rng);
        out.memory.push_back(Poke{at, 4, rng.chance(1, 32) ? t : t | 1});
    };

    int base = f.reg('n');
    switch (row.mem) {
    case Mem::None:
    case Mem::Literal:
        break;
    case Mem::SpImm:
        base = 13;
        [[fallthrough]];
    case Mem::Imm: {
        // P U W where the pattern has them, else an offset added.
        const bool p = !f.has('P') || f['P'], u = !f.has('U') || f['U'];
        const uint32_t off = f['i'] * row.scale;
        bool unused = false;
        uint32_t t = pick_address(rng, 4, loads_pc ? 4 : (rng.chance(1, 2) ? 4 : 1), 0, unused);
        // Works back from the wanted address: with offset 8 added before the access, the base
        // becomes t - 8. Post-indexed forms use the base as it is, so the offset plays no part.
        uint32_t value = p ? (u ? t - off : t + off) : t;
        if (base == 13)
            value &= ~3u;
        set(base, value);
        // Recomputed from the base rather than taken from t, since clearing the low bits of SP may
        // have moved it by up to 3 bytes.
        out.address = p ? (u ? value + off : value - off) : value;
        if (loads_pc)
            poke_target(*out.address);
        break;
    }
    case Mem::Reg: {
        const int m = f.reg('m');
        const uint32_t shift = f['h'];
        bool unused = false;
        const uint32_t t = pick_address(rng, 4, loads_pc ? 4 : (rng.chance(1, 2) ? 4 : 1), 0, unused);
        // One register is both base and index, so the address is the register times 1 + 2^shift.
        // Dividing by that lands at t or just below it: with a shift of 2, at most 4 bytes below.
        if (m == base) {
            set(base, t / (1 + (1u << shift)));
        } else {
            // A quarter of the indexes are zero or negative, down to -63, so that the sum wraps in
            // 32 bits; the base makes up for it.
            const uint32_t index = rng.chance(1, 4) ? 0u - rng.below(64) : rng.below(64);
            set(m, index);
            uint32_t value = t - (index << shift);
            if (base == 13)
                value &= ~3u;
            set(base, value);
        }
        out.address = r[static_cast<unsigned>(base)] + (r[static_cast<unsigned>(m)] << shift);
        if (loads_pc) {
            // With SP as base the misalignment comes from the scaled index alone. With a shift of
            // 1 and an address ending in 2, the index drops by 1 and the sum is aligned again.
            if (*out.address % 4) {  // a PC load from a misaligned word is UNPREDICTABLE
                // SP stays word aligned: the index moves instead.
                if (base == 13)
                    set(m, r[static_cast<unsigned>(m)] - (*out.address % 4 >> shift));
                else
                    set(base, r[static_cast<unsigned>(base)] - *out.address % 4);
                out.address = r[static_cast<unsigned>(base)] + (r[static_cast<unsigned>(m)] << shift);
            }
            poke_target(*out.address);
        }
        break;
    }
    case Mem::Multiple:
    case Mem::MultipleDb:
    case Mem::Push:
    case Mem::Pop: {
        const uint32_t list = f.list();
        const uint32_t count = static_cast<uint32_t>(std::popcount(list));
        if (row.mem == Mem::Push || row.mem == Mem::Pop)
            base = 13;
        // STMDB, LDMDB and PUSH work down from the base, so the base is put just above the block;
        // the block itself starts at `low` either way.
        const bool down = row.mem == Mem::MultipleDb || row.mem == Mem::Push;
        uint32_t low = pick_address(rng, 4 * count, 4, base == 13 ? 0 : 16, out.misaligned);
        set(base, down ? low + 4 * count : low);
        out.address = low;
        // PC is the highest register of a list, so its word is the last: with three registers it
        // is at low + 8.
        if (loads_pc)
            poke_target(low + 4 * (count - 1));
        break;
    }
    case Mem::Dual: {
        const bool p = f['P'], u = f['U'];
        const uint32_t off = f['i'] * 4;
        // A base other than SP is misaligned one time in sixteen. With SP the address is aligned
        // and the offset a multiple of 4, so SP stays aligned.
        const uint32_t t = pick_address(rng, 8, 4, base == 13 ? 0 : 16, out.misaligned);
        set(base, p ? (u ? t - off : t + off) : t);
        out.address = t;
        break;
    }
    case Mem::Exclusive: {
        // Uses the stream's one address so that exclusives meet on the same location. The byte and
        // halfword forms have no i field, which reads as 0, so their base is the address itself.
        uint32_t t = s.exclusive_address;
        out.misaligned = row.scale > 1 && rng.chance(1, 16);
        if (out.misaligned)
            t += 1 + rng.below(row.scale - 1);
        set(base, t - f['i'] * 4);
        out.address = t;
        break;
    }
    case Mem::Table: {
        const int m = f.reg('m');
        const uint32_t scale = f['o'] ? 2 : 1;
        bool unused = false;
        const uint32_t t = pick_address(rng, 2, scale, 0, unused);
        // The index is set first and the base worked out from it, so that entry number `index` of
        // the table falls on t.
        const uint32_t index = rng.below(32);
        set(m, index);
        set(base, t - index * scale);
        out.address = t;
        // A forward target in reach of the table's entry.
        uint32_t target = pick_target(s, slot, rng, pc + 4);
        // The largest entry is 255 for TBB and 65535 for TBH, counted in halfwords: 510 or 0x1FFFE
        // bytes past pc + 4.
        const uint32_t limit = pc + 4 + (scale == 1 ? 510 : 0x1FFFE);
        if (target > limit)
            target = pc + 4;
        // The entry is half the distance from pc + 4: a target 20 bytes beyond it is stored as 10.
        out.memory.push_back(Poke{t, static_cast<uint8_t>(scale), (target - (pc + 4)) / 2});
        break;
    }
    }

    // A word-aligned place in the window, fit to become a stack pointer.
    const auto ram_word = [&](Rng& g) {
        bool unused = false;
        return pick_address(g, 4, 4, 0, unused);
    };
    switch (row.flow) {
    case Flow::Bx: {
        // Now and then a target without the Thumb bit, which faults.
        const uint32_t t = pick_target(s, slot, rng);
        set(f.reg('m'), rng.chance(1, 32) ? t : t | 1);
        break;
    }
    case Flow::AddAlu:
    case Flow::MovAlu: {
        // Just writes to PC or SP need steering. For ADD the source gets the difference, so that
        // the sum is the target or the RAM word. Bit 0 is random for PC because these writes
        // ignore it.
        const int d = f.reg('d'), m = f.reg('m');
        const bool add = row.flow == Flow::AddAlu;
        if (d == 15)
            set(m, (add ? pick_target(s, slot, rng) - (pc + 4) : pick_target(s, slot, rng)) |
                       rng.below(2));
        else if (d == 13 && m != 13)
            set(m, add ? ram_word(rng) - r[13] : ram_word(rng));
        break;
    }
    case Flow::SysReg: {
        // Numbers 8 and 9 are the two stack pointers, which need an address in RAM. Other
        // registers get a fresh value half the time and otherwise whatever the source already
        // holds.
        const unsigned sysm = f['k'];
        const int n = f.reg('n');
        if (sysm == 8 || sysm == 9)
            set(n, ram_word(rng));
        else if (sysm == 20)  // SPSEL, and seldom nPRIV: unprivileged to the stream's end
            set(n, rng.below(8) & (rng.chance(1, 8) ? 7u : 6u));
        else if (rng.chance(1, 2))
            set(n, rng.value());
        break;
    }
    case Flow::Divide: {
        // A quarter of the divides have a zero divisor, and a quarter take 0x80000000 by -1, whose
        // signed quotient doesn't fit in 32 bits. The rest keep their registers.
        const unsigned pick = rng.below(4);
        if (pick == 0)
            set(f.reg('m'), 0);
        else if (pick == 1) {
            set(f.reg('n'), 0x80000000);
            set(f.reg('m'), 0xFFFFFFFF);
        }
        break;
    }
    default:
        break;
    }

    // CBZ and CBNZ: both ways.
    if (row.flow == Flow::Cbz && rng.chance(1, 2))
        set(f.reg('n'), 0);
    // Data processing: now and then an operand at an edge of the arithmetic.
    if (row.mem == Mem::None && row.flow == Flow::None && rng.chance(1, 3)) {
        // SP, LR and PC are left alone. The step is limited to instructions with no memory access
        // and no flow, so it can't undo an address or target set above.
        std::vector<int> sources;
        for (char c : std::string_view("nmaNMA"))
            if (f.has(c) && f.reg(c) < 13)
                sources.push_back(f.reg(c));
        if (!sources.empty())
            set(sources[rng.below(static_cast<uint32_t>(sources.size()))], rng.value());
    }
    // Conditions: fresh flags now and then, so that both ways are taken.
    if (((row.flags & kIt) || row.flow == Flow::BranchT1 || row.flow == Flow::BranchT3) &&
        rng.chance(1, 2))
        out.flags = rng.next() & 0xF0000000;
    return out;
}

}  // namespace vboard::test::thumb
