#pragma once
// Thumb-2 encodings as small functions, so that the core's tests read like
// the code they run. Branch encoders take the branch's own address and its
// target; everything else takes registers and immediates as the assembler
// would.

#include <cstdint>
#include <string_view>
#include <vector>

namespace asm_t {

// h[0] is the halfword at the lower address and n says how many are in use; with n = 1, h[1] is
// just zero.
struct Insn {
    uint16_t h[2];
    unsigned n;
};

// Top five bits of 0x1D, 0x1E or 0x1F announce a second halfword. 0xE000 gives 0x1C and is still a
// 16-bit branch; 0xF000 gives 0x1E.
inline bool is32(uint16_t h) { return (h >> 11) >= 0x1D; }
inline Insn t16(uint32_t h) { return {{static_cast<uint16_t>(h), 0}, 1}; }
inline Insn t32(uint32_t h1, uint32_t h2) { return {{static_cast<uint16_t>(h1), static_cast<uint16_t>(h2)}, 2}; }
// An instruction's bytes as memory holds them.
inline std::vector<uint8_t> bytes_of(const Insn& i)
{
    // Each halfword is little-endian, but the first halfword stays first: F241 2034 becomes 41 F2
    // 34 20, not one little-endian word.
    std::vector<uint8_t> b;
    for (unsigned k = 0; k < i.n; ++k) {
        b.push_back(static_cast<uint8_t>(i.h[k]));
        b.push_back(static_cast<uint8_t>(i.h[k] >> 8));
    }
    return b;
}

// The order is the encoding, EQ = 0 to AL = 14. A condition and its inverse differ only in bit 0,
// which it() relies on.
enum Cond : unsigned { EQ, NE, CS, CC, MI, PL, VS, VC, HI, LS, GE, LT, GT, LE, AL };
// The values are the two-bit type field of the 32-bit shifted-register forms, so the order
// matters.
enum ShiftType : unsigned { LSL, LSR, ASR, ROR };

// Code placed at a start address; pc() is where the next instruction goes.
class Asm {
public:
    explicit Asm(uint32_t start) : start_(start) {}
    Asm& operator<<(const Insn& i)
    {
        for (unsigned k = 0; k < i.n; ++k)
            code_.push_back(i.h[k]);
        return *this;
    }
    Asm& word(uint32_t w)
    {
        code_.push_back(static_cast<uint16_t>(w));
        code_.push_back(static_cast<uint16_t>(w >> 16));
        return *this;
    }
    // Writes `i` over the placeholder at `at` (as many halfwords), for a branch forward.
    Asm& patch(uint32_t at, const Insn& i)
    {
        for (unsigned k = 0; k < i.n; ++k)
            code_.at((at - start_) / 2 + k) = i.h[k];
        return *this;
    }
    uint32_t pc() const { return start_ + 2 * static_cast<uint32_t>(code_.size()); }
    uint32_t start() const { return start_; }
    const std::vector<uint16_t>& halfwords() const { return code_; }

private:
    uint32_t start_;
    std::vector<uint16_t> code_;
};

// ---- 16-bit ---------------------------------------------------------------
inline Insn lsls(unsigned rd, unsigned rm, unsigned imm) { return t16(0x0000 | imm << 6 | rm << 3 | rd); }
// The mask lets a shift by 32 be written as 32: it is encoded as 0, which LSR and ASR take to mean
// 32.
inline Insn lsrs(unsigned rd, unsigned rm, unsigned imm) { return t16(0x0800 | (imm & 31) << 6 | rm << 3 | rd); }
inline Insn asrs(unsigned rd, unsigned rm, unsigned imm) { return t16(0x1000 | (imm & 31) << 6 | rm << 3 | rd); }
inline Insn adds(unsigned rd, unsigned rn, unsigned rm) { return t16(0x1800 | rm << 6 | rn << 3 | rd); }
inline Insn subs(unsigned rd, unsigned rn, unsigned rm) { return t16(0x1A00 | rm << 6 | rn << 3 | rd); }
// The immediate is 0 to 7. The 3 matters: adds with three arguments takes a register last, so
// adds(0, 1, 2) adds r2, while adds3(0, 1, 2) adds the number 2.
inline Insn adds3(unsigned rd, unsigned rn, unsigned imm) { return t16(0x1C00 | imm << 6 | rn << 3 | rd); }
inline Insn subs3(unsigned rd, unsigned rn, unsigned imm) { return t16(0x1E00 | imm << 6 | rn << 3 | rd); }
// The immediate must fit in 8 bits: movs(0, 256) would come out as 0x2100, which is movs r1, #0.
inline Insn movs(unsigned rd, unsigned imm) { return t16(0x2000 | rd << 8 | imm); }
inline Insn cmp(unsigned rn, unsigned imm) { return t16(0x2800 | rn << 8 | imm); }
inline Insn adds(unsigned rdn, unsigned imm) { return t16(0x3000 | rdn << 8 | imm); }
inline Insn subs(unsigned rdn, unsigned imm) { return t16(0x3800 | rdn << 8 | imm); }
// Listed in opcode order, since dp16 shifts the value straight into bits 9 to 6.
enum Dp16 : unsigned { AND, EOR, LSL_R, LSR_R, ASR_R, ADC, SBC, ROR_R, TST, RSB, CMP, CMN, ORR, MUL, BIC, MVN };
inline Insn dp16(Dp16 op, unsigned rdn, unsigned rm) { return t16(0x4000 | op << 6 | rm << 3 | rdn); }
// These forms reach r8 to r15. The top bit of the first register sits apart in bit 7, while all
// four bits of rm fit together: mov(8, 1) is 0x4688.
inline Insn add(unsigned rdn, unsigned rm) { return t16(0x4400 | (rdn & 8) << 4 | rm << 3 | (rdn & 7)); }
inline Insn cmp_hi(unsigned rn, unsigned rm) { return t16(0x4500 | (rn & 8) << 4 | rm << 3 | (rn & 7)); }
inline Insn mov(unsigned rd, unsigned rm) { return t16(0x4600 | (rd & 8) << 4 | rm << 3 | (rd & 7)); }
inline Insn bx(unsigned rm) { return t16(0x4700 | rm << 3); }
inline Insn blx(unsigned rm) { return t16(0x4780 | rm << 3); }
// The offset counts from the instruction's address plus 4, rounded down to a word, and must be a
// multiple of 4 up to 1020.
inline Insn ldr_lit(unsigned rt, unsigned imm) { return t16(0x4800 | rt << 8 | imm / 4); }
enum LsReg : unsigned { STR_R, STRH_R, STRB_R, LDRSB_R, LDR_R, LDRH_R, LDRB_R, LDRSH_R };
inline Insn ls_reg(LsReg op, unsigned rt, unsigned rn, unsigned rm) { return t16(0x5000 | op << 9 | rm << 6 | rn << 3 | rt); }
// Word offsets go up to 124, halfword offsets to 62 and byte offsets to 31. The division drops a
// remainder, so str with offset 6 stores at offset 4.
inline Insn str(unsigned rt, unsigned rn, unsigned imm = 0) { return t16(0x6000 | (imm / 4) << 6 | rn << 3 | rt); }
inline Insn ldr(unsigned rt, unsigned rn, unsigned imm = 0) { return t16(0x6800 | (imm / 4) << 6 | rn << 3 | rt); }
inline Insn strb(unsigned rt, unsigned rn, unsigned imm = 0) { return t16(0x7000 | imm << 6 | rn << 3 | rt); }
inline Insn ldrb(unsigned rt, unsigned rn, unsigned imm = 0) { return t16(0x7800 | imm << 6 | rn << 3 | rt); }
inline Insn strh(unsigned rt, unsigned rn, unsigned imm = 0) { return t16(0x8000 | (imm / 2) << 6 | rn << 3 | rt); }
inline Insn ldrh(unsigned rt, unsigned rn, unsigned imm = 0) { return t16(0x8800 | (imm / 2) << 6 | rn << 3 | rt); }
inline Insn str_sp(unsigned rt, unsigned imm) { return t16(0x9000 | rt << 8 | imm / 4); }
inline Insn ldr_sp(unsigned rt, unsigned imm) { return t16(0x9800 | rt << 8 | imm / 4); }
inline Insn adr(unsigned rd, unsigned imm) { return t16(0xA000 | rd << 8 | imm / 4); }
inline Insn add_sp(unsigned imm) { return t16(0xB000 | imm / 4); }
inline Insn sub_sp(unsigned imm) { return t16(0xB080 | imm / 4); }
inline Insn cbz(uint32_t at, unsigned rn, uint32_t to)
{
    // Only forward targets 0 to 126 bytes past at + 4 can be encoded; a backward one loses its
    // sign and lands elsewhere. From 0x100 to 0x10A the offset is 6, which for r0 gives 0xB118.
    const uint32_t off = to - (at + 4);
    return t16(0xB100 | ((off >> 6) & 1) << 9 | ((off >> 1) & 31) << 3 | rn);
}
inline Insn cbnz(uint32_t at, unsigned rn, uint32_t to) { return t16(cbz(at, rn, to).h[0] | 0x800); }
inline Insn sxth(unsigned rd, unsigned rm) { return t16(0xB200 | rm << 3 | rd); }
inline Insn sxtb(unsigned rd, unsigned rm) { return t16(0xB240 | rm << 3 | rd); }
inline Insn uxth(unsigned rd, unsigned rm) { return t16(0xB280 | rm << 3 | rd); }
inline Insn uxtb(unsigned rd, unsigned rm) { return t16(0xB2C0 | rm << 3 | rd); }
// Register lists as masks: bit 14 LR for push, bit 15 PC for pop.
inline Insn push(uint32_t list) { return t16(0xB400 | (list & 0xFF) | ((list >> 14) & 1) << 8); }
// Masks with r8 to r12 lose those registers here; pop_w takes them. The mask 0x8010, r4 and PC,
// gives 0xBD10.
inline Insn pop(uint32_t list) { return t16(0xBC00 | (list & 0xFF) | ((list >> 15) & 1) << 8); }
inline Insn cpsie_i() { return t16(0xB662); }
inline Insn cpsid_i() { return t16(0xB672); }
inline Insn cpsid_f() { return t16(0xB671); }
inline Insn cpsie_f() { return t16(0xB661); }
inline Insn rev(unsigned rd, unsigned rm) { return t16(0xBA00 | rm << 3 | rd); }
inline Insn rev16(unsigned rd, unsigned rm) { return t16(0xBA40 | rm << 3 | rd); }
inline Insn revsh(unsigned rd, unsigned rm) { return t16(0xBAC0 | rm << 3 | rd); }
inline Insn bkpt(unsigned imm = 0) { return t16(0xBE00 | imm); }
// it(EQ, "TE") is ITTE EQ.
inline Insn it(Cond cond, std::string_view more = "")
{
    // Each letter adds one bit from the top, equal to bit 0 of the condition for T and its inverse
    // for anything else; a final 1 marks the end. For EQ with TE that is 0, 1, 1, so the mask is 6
    // and the result 0xBF06. At most three letters fit, as a fourth would leave no place for the
    // end mark.
    unsigned mask = 0, bit = 3;
    for (char ch : more) {
        const unsigned b = ch == 'T' ? (cond & 1) : !(cond & 1);
        mask |= b << bit--;
    }
    mask |= 1u << bit;
    return t16(0xBF00 | cond << 4 | mask);
}
// The hints lie in the IT opcode space with a mask of zero, which it() cannot produce because of
// its end mark.
inline Insn nop() { return t16(0xBF00); }
inline Insn wfe() { return t16(0xBF20); }
inline Insn wfi() { return t16(0xBF30); }
inline Insn sev() { return t16(0xBF40); }
// This form writes the final address back to rn. The 16-bit load does so too, unless rn is itself
// in the list.
inline Insn stm(unsigned rn, uint32_t list) { return t16(0xC000 | rn << 8 | list); }
inline Insn ldm(unsigned rn, uint32_t list) { return t16(0xC800 | rn << 8 | list); }
inline Insn b(uint32_t at, Cond cond, uint32_t to)
{
    // The unsigned difference wraps, and the mask keeps its low bits as two's complement: a branch
    // to itself has offset -4, halved to -2, so the field is 0xFE. The reach is -256 to 254 bytes
    // from at + 4.
    return t16(0xD000 | cond << 8 | (((to - (at + 4)) >> 1) & 0xFF));
}
// UDF and SVC occupy condition values 14 and 15 of the conditional branch, so AL must not be
// passed to that encoder; the one without a condition serves instead.
inline Insn udf(unsigned imm = 0) { return t16(0xDE00 | imm); }
inline Insn svc(unsigned imm) { return t16(0xDF00 | imm); }
inline Insn b(uint32_t at, uint32_t to) { return t16(0xE000 | (((to - (at + 4)) >> 1) & 0x7FF)); }

// ---- 32-bit ---------------------------------------------------------------
enum DpW : unsigned { W_AND = 0, W_BIC = 1, W_ORR = 2, W_ORN = 3, W_EOR = 4, W_ADD = 8, W_ADC = 10, W_SBC = 11,
                      W_SUB = 13, W_RSB = 14 };
// Modified immediate: imm12 as encoded (i:imm3:imm8).
inline Insn dp_imm(DpW op, bool s, unsigned rd, unsigned rn, uint32_t imm12)
{
    // The argument is the encoded pattern, not the value: 0x0FF stands for 255, but 0x1AB stands
    // for 0x00AB00AB.
    return t32(0xF000 | ((imm12 >> 11) & 1) << 10 | op << 5 | s << 4 | rn,
               ((imm12 >> 8) & 7) << 12 | rd << 8 | (imm12 & 0xFF));
}
inline Insn dp_reg(DpW op, bool s, unsigned rd, unsigned rn, unsigned rm, ShiftType type = LSL, unsigned imm5 = 0)
{
    // The shift amount is split into its upper three and lower two bits. An amount of 0 means 32
    // for LSR and ASR, and RRX for ROR.
    return t32(0xEA00 | op << 5 | s << 4 | rn, (imm5 >> 2) << 12 | rd << 8 | (imm5 & 3) << 6 | type << 4 | rm);
}
inline Insn addw(unsigned rd, unsigned rn, uint32_t imm12)
{
    // Unlike dp_imm, this takes the plain number, 0 to 4095, and leaves the flags alone.
    return t32(0xF200 | ((imm12 >> 11) & 1) << 10 | rn, ((imm12 >> 8) & 7) << 12 | rd << 8 | (imm12 & 0xFF));
}
inline Insn subw(unsigned rd, unsigned rn, uint32_t imm12) { Insn i = addw(rd, rn, imm12); i.h[0] |= 0xA0; return i; }
inline Insn movw(unsigned rd, uint32_t imm16)
{
    // The value is scattered over four fields of 4, 1, 3 and 8 bits: movw(0, 0x1234) is F241 2034.
    return t32(0xF240 | ((imm16 >> 11) & 1) << 10 | (imm16 >> 12), ((imm16 >> 8) & 7) << 12 | rd << 8 | (imm16 & 0xFF));
}
// Replaces only the upper half of rd, so it comes after movw, which clears that half.
inline Insn movt(unsigned rd, uint32_t imm16) { Insn i = movw(rd, imm16); i.h[0] |= 0x80; return i; }
inline Insn ssat(unsigned rd, unsigned sat, unsigned rn, bool asr = false, unsigned imm5 = 0)
{
    // The field holds sat - 1, for 1 to 32 bits, whereas usat stores sat itself. With asr set,
    // imm5 must not be 0.
    return t32(0xF300 | asr << 5 | rn, (imm5 >> 2) << 12 | rd << 8 | (imm5 & 3) << 6 | (sat - 1));
}
inline Insn usat(unsigned rd, unsigned sat, unsigned rn, bool asr = false, unsigned imm5 = 0)
{
    return t32(0xF380 | asr << 5 | rn, (imm5 >> 2) << 12 | rd << 8 | (imm5 & 3) << 6 | sat);
}
inline Insn sbfx(unsigned rd, unsigned rn, unsigned lsb, unsigned width)
{
    return t32(0xF340 | rn, (lsb >> 2) << 12 | rd << 8 | (lsb & 3) << 6 | (width - 1));
}
inline Insn ubfx(unsigned rd, unsigned rn, unsigned lsb, unsigned width) { Insn i = sbfx(rd, rn, lsb, width); i.h[0] |= 0x80; return i; }
inline Insn bfi(unsigned rd, unsigned rn, unsigned lsb, unsigned width)
{
    // The last field is the top bit's position, not the width: lsb 8 and width 4 give 11.
    return t32(0xF360 | rn, (lsb >> 2) << 12 | rd << 8 | (lsb & 3) << 6 | (lsb + width - 1));
}
inline Insn bfc(unsigned rd, unsigned lsb, unsigned width) { return bfi(rd, 15, lsb, width); }
inline Insn shift_w(ShiftType t, bool s, unsigned rd, unsigned rn, unsigned rm)
{
    return t32(0xFA00 | t << 5 | s << 4 | rn, 0xF000 | rd << 8 | rm);
}
// Each value is a whole first halfword with 15 in the rn field, which selects the plain extension
// rather than extend-and-add.
enum Ext : unsigned { SXTH_W = 0xFA0F, UXTH_W = 0xFA1F, SXTB_W = 0xFA4F, UXTB_W = 0xFA5F };
inline Insn extend(Ext e, unsigned rd, unsigned rm, unsigned rot) { return t32(e, 0xF080 | rd << 8 | (rot / 8) << 4 | rm); }
enum Misc : unsigned { REV_W = 0xF080, REV16_W = 0xF090, RBIT_W = 0xF0A0, REVSH_W = 0xF0B0 };
// The architecture wants rm in both halfwords, here and in clz.
inline Insn misc(Misc m, unsigned rd, unsigned rm) { return t32(0xFA90 | rm, m | rd << 8 | rm); }
inline Insn clz(unsigned rd, unsigned rm) { return t32(0xFAB0 | rm, 0xF080 | rd << 8 | rm); }
// This is mla with 15 as the register to add, so mla cannot add r15.
inline Insn mul_w(unsigned rd, unsigned rn, unsigned rm) { return t32(0xFB00 | rn, 0xF000 | rd << 8 | rm); }
inline Insn mla(unsigned rd, unsigned rn, unsigned rm, unsigned ra) { return t32(0xFB00 | rn, ra << 12 | rd << 8 | rm); }
inline Insn mls(unsigned rd, unsigned rn, unsigned rm, unsigned ra) { return t32(0xFB00 | rn, ra << 12 | rd << 8 | 0x10 | rm); }
enum Long : unsigned { SMULL = 0xFB80, UMULL = 0xFBA0, SMLAL = 0xFBC0, UMLAL = 0xFBE0 };
inline Insn mull(Long op, unsigned lo, unsigned hi, unsigned rn, unsigned rm) { return t32(op | rn, lo << 12 | hi << 8 | rm); }
inline Insn sdiv(unsigned rd, unsigned rn, unsigned rm) { return t32(0xFB90 | rn, 0xF0F0 | rd << 8 | rm); }
inline Insn udiv(unsigned rd, unsigned rn, unsigned rm) { return t32(0xFBB0 | rn, 0xF0F0 | rd << 8 | rm); }
// These are the first halfwords of the register and 8-bit offset forms; setting bit 7 selects the
// 12-bit offset.
enum LsW : unsigned { W_STRB = 0xF800, W_STRH = 0xF820, W_STR = 0xF840, W_LDRB = 0xF810, W_LDRH = 0xF830,
                      W_LDR = 0xF850, W_LDRSB = 0xF910, W_LDRSH = 0xF930 };
// imm12 offset form.
inline Insn ls_imm12(LsW op, unsigned rt, unsigned rn, unsigned imm12) { return t32(op | 0x80 | rn, rt << 12 | imm12); }
// imm8 form: index (P), add (U), write back (W).
inline Insn ls_imm8(LsW op, unsigned rt, unsigned rn, int imm, bool p, bool w)
{
    // The sign goes into U and the size, up to 255, into the low byte. With p set, w clear and an
    // offset of zero or more, the bits are those of the unprivileged ldrt family, so plain
    // positive offsets belong in ls_imm12. With p clear, w must be set.
    const unsigned u = imm >= 0, mag = static_cast<unsigned>(imm >= 0 ? imm : -imm);
    return t32(op | rn, rt << 12 | 0x800 | p << 10 | u << 9 | w << 8 | mag);
}
inline Insn ls_reg_w(LsW op, unsigned rt, unsigned rn, unsigned rm, unsigned shift)
{
    return t32(op | rn, rt << 12 | shift << 4 | rm);
}
inline Insn ldrt(unsigned rt, unsigned rn, unsigned imm8) { return t32(W_LDR | rn, rt << 12 | 0xE00 | imm8); }
inline Insn strt(unsigned rt, unsigned rn, unsigned imm8) { return t32(W_STR | rn, rt << 12 | 0xE00 | imm8); }
inline Insn ldr_lit_w(unsigned rt, int imm)
{
    // The offset may be negative, down to -4095, and counts from the same word-aligned PC as the
    // short form.
    return t32(0xF85F | (imm >= 0) << 7, rt << 12 | static_cast<unsigned>(imm >= 0 ? imm : -imm));
}
inline Insn ldrd(unsigned rt, unsigned rt2, unsigned rn, int imm, bool p = true, bool w = false)
{
    const unsigned u = imm >= 0, mag = static_cast<unsigned>(imm >= 0 ? imm : -imm);
    // The offset is a multiple of 4, up to 1020 either way. At least one of p and w must be set,
    // as with both clear the bits fall among the exclusive and table-branch instructions.
    return t32(0xE850 | p << 8 | u << 7 | w << 5 | rn, rt << 12 | rt2 << 8 | mag / 4);
}
inline Insn strd(unsigned rt, unsigned rt2, unsigned rn, int imm, bool p = true, bool w = false)
{
    Insn i = ldrd(rt, rt2, rn, imm, p, w);
    // Bit 4 tells load from store; the rest of the encoding is shared.
    i.h[0] &= ~0x10;
    return i;
}
inline Insn ldrex(unsigned rt, unsigned rn, unsigned imm = 0) { return t32(0xE850 | rn, rt << 12 | 0xF00 | imm / 4); }
// rd receives the outcome, 0 when the store took place. Here it sits in bits 11 to 8, but in the
// byte and halfword forms it moves to bits 3 to 0.
inline Insn strex(unsigned rd, unsigned rt, unsigned rn, unsigned imm = 0) { return t32(0xE840 | rn, rt << 12 | rd << 8 | imm / 4); }
inline Insn ldrexb(unsigned rt, unsigned rn) { return t32(0xE8D0 | rn, rt << 12 | 0xF4F); }
inline Insn ldrexh(unsigned rt, unsigned rn) { return t32(0xE8D0 | rn, rt << 12 | 0xF5F); }
inline Insn strexb(unsigned rd, unsigned rt, unsigned rn) { return t32(0xE8C0 | rn, rt << 12 | 0xF40 | rd); }
inline Insn strexh(unsigned rd, unsigned rt, unsigned rn) { return t32(0xE8C0 | rn, rt << 12 | 0xF50 | rd); }
inline Insn clrex() { return t32(0xF3BF, 0x8F2F); }
// Table entries are unsigned counts of halfwords forward from the address after this instruction,
// so the table must follow the same layout.
inline Insn tbb(unsigned rn, unsigned rm) { return t32(0xE8D0 | rn, 0xF000 | rm); }
inline Insn tbh(unsigned rn, unsigned rm) { return t32(0xE8D0 | rn, 0xF010 | rm); }
inline Insn ldm_w(unsigned rn, uint32_t list, bool w) { return t32(0xE890 | w << 5 | rn, list); }
inline Insn stm_w(unsigned rn, uint32_t list, bool w) { return t32(0xE880 | w << 5 | rn, list); }
inline Insn ldmdb(unsigned rn, uint32_t list, bool w) { return t32(0xE910 | w << 5 | rn, list); }
inline Insn stmdb(unsigned rn, uint32_t list, bool w) { return t32(0xE900 | w << 5 | rn, list); }
// Takes the same masks as push, with r8 to r12 allowed as well, but the list needs at least two
// registers.
inline Insn push_w(uint32_t list) { return stmdb(13, list, true); }
inline Insn pop_w(uint32_t list) { return ldm_w(13, list, true); }
inline Insn b_w(uint32_t at, uint32_t to, bool link = false)
{
    const uint32_t off = to - (at + 4);
    const uint32_t s = off >> 31, imm = off >> 1;
    const uint32_t i1 = (imm >> 22) & 1, i2 = (imm >> 21) & 1;
    // The two upper offset bits are stored inverted and combined with the sign, so a short forward
    // branch has both J bits set: an offset of 0 gives F000 B800. The reach is about 16 MB either
    // way.
    const uint32_t j1 = (i1 ^ 1) ^ s, j2 = (i2 ^ 1) ^ s;
    return t32(0xF000 | s << 10 | ((imm >> 11) & 0x3FF), (link ? 0xD000 : 0x9000) | j1 << 13 | j2 << 11 | (imm & 0x7FF));
}
inline Insn bl(uint32_t at, uint32_t to) { return b_w(at, to, true); }
inline Insn b_w(uint32_t at, Cond cond, uint32_t to)
{
    const uint32_t off = to - (at + 4);
    const uint32_t s = off >> 31, imm = off >> 1;
    // Unlike the unconditional form, the J bits hold offset bits directly, and bit 17 of the
    // halved offset goes to J1, bit 18 to J2. The reach is about 1 MB, and AL is not allowed.
    return t32(0xF000 | s << 10 | cond << 6 | ((imm >> 11) & 0x3F),
               0x8000 | ((imm >> 17) & 1) << 13 | ((imm >> 18) & 1) << 11 | (imm & 0x7FF));
}
// The values are the architecture's register numbers. A write through BASEPRI_MAX takes effect
// only if it raises the masking level, while BASEPRI takes any write.
enum Sysm : unsigned { APSR = 0, IPSR = 5, EPSR = 6, XPSR = 3, MSP = 8, PSP = 9, PRIMASK = 16, BASEPRI = 17,
                       BASEPRI_MAX = 18, FAULTMASK = 19, CONTROL = 20 };
inline Insn mrs(unsigned rd, Sysm sysm) { return t32(0xF3EF, 0x8000 | rd << 8 | sysm); }
inline Insn msr(Sysm sysm, unsigned rn) { return t32(0xF380 | rn, 0x8800 | sysm); }
inline Insn isb() { return t32(0xF3BF, 0x8F6F); }
inline Insn dmb() { return t32(0xF3BF, 0x8F5F); }
inline Insn dsb() { return t32(0xF3BF, 0x8F4F); }
inline Insn nop_w() { return t32(0xF3AF, 0x8000); }
inline Insn udf_w() { return t32(0xF7F0, 0xA000); }

}  // namespace asm_t
