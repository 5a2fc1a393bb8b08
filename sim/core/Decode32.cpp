// The 32-bit Thumb-2 encodings, by the groups of the first halfword.

#include <bit>

#include "core/DecodeFields.h"

namespace vboard::core::decoding {

namespace {

// Turns the two halfwords of a 32-bit Thumb-2 instruction into one Op record. decode32() at the
// end picks an encoding group, mostly from the first halfword, and that group's function checks
// the remaining fields and fills the record, largely through the builders in DecodeFields.h. The
// record must arrive cleared, because a group sets just the fields its kinds use. A refused
// encoding ends in undef(), which replaces kind and imm alone, so other fields may already hold
// values by then. PC-relative addresses and branch targets are worked out here from pc + 4 and
// stored as absolute values, table branches excepted.
bool expand_imm(uint32_t imm12, uint32_t& value, uint8_t& carry)
{
    const uint32_t imm8 = imm12 & 0xFF;
    // 2 stands for "carry unchanged", the same value dp() puts in ra; the rotated form below
    // replaces it with 0 or 1.
    carry = 2;
    // With the top two bits clear, the byte is used as it is or repeated: 0x1AB gives 0x00AB00AB,
    // 0x2AB gives 0xAB00AB00 and 0x3AB gives 0xABABABAB. Zero has one encoding here, case 0; a
    // repeated zero byte is refused.
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
        case 0: value = imm8; return true;
        case 1: value = imm8 * 0x00010001u; return imm8 != 0;
        case 2: value = imm8 * 0x01000100u; return imm8 != 0;
        default: value = imm8 * 0x01010101u; return imm8 != 0;
        }
    }
    // The byte's top bit is implied, and the rotation is at least 8 because imm12 is 0x400 or more
    // here. 0x4FF gives 0xFF rotated right by 9, which is 0x7F800000 with carry 0; 0x400 gives
    // 0x80000000 with carry 1.
    value = std::rotr(0x80u | (imm12 & 0x7F), static_cast<int>(imm12 >> 7));
    carry = static_cast<uint8_t>(value >> 31);
    return true;
}

// The data-processing operations shared by the modified-immediate and the
// shifted-register encodings. False: undefined.
bool dp32(Op& o, unsigned opc, bool s, unsigned rd, unsigned rn, Form form, unsigned rm, bool sp_shift_ok)
{
    // Destination 15 with S set turns AND, EOR, ADD and SUB into TST, TEQ, CMN and CMP, which keep
    // just the flags. Without S the same destination fails the register checks below.
    const bool to_flags = rd == 15 && s;
    const bool reg = form != kFormI;
    auto bad_m = [&] { return reg && bad(rm); };
    switch (opc) {
    case 0:
        if (to_flags) {
            if (bad(rn) || bad_m()) return false;
            dp(o, TST, form, true, 0, rn, rm);
            return true;
        }
        if (bad(rd) || bad(rn) || bad_m()) return false;
        dp(o, AND, form, s, rd, rn, rm);
        return true;
    case 1:
        if (bad(rd) || bad(rn) || bad_m()) return false;
        dp(o, BIC, form, s, rd, rn, rm);
        return true;
    case 2:
        // First operand 15 means there is none: ORR becomes MOV here, and ORN becomes MVN in the
        // next case.
        if (rn == 15) {
            if (reg) {
                // A shifted or flag-setting MOV takes neither SP nor PC. The plain register MOV is
                // looser: SP may be the source or the destination, but not both.
                if (form == kFormS || s) {
                    if (bad(rd) || bad(rm)) return false;
                } else if (rd == 15 || rm == 15 || (rd == 13 && rm == 13)) {
                    return false;
                }
            } else if (bad(rd)) {
                return false;
            }
            dp(o, MOV, form, s, rd, 0, rm);
            return true;
        }
        // Register 15 has left by the branch above, so SP is the one first operand still to
        // refuse.
        if (bad(rd) || rn == 13 || bad_m()) return false;
        dp(o, ORR, form, s, rd, rn, rm);
        return true;
    case 3:
        if (rn == 15) {
            if (bad(rd) || bad_m()) return false;
            dp(o, MVN, form, s, rd, 0, rm);
            return true;
        }
        if (bad(rd) || rn == 13 || bad_m()) return false;
        dp(o, ORN, form, s, rd, rn, rm);
        return true;
    case 4:
        if (to_flags) {
            if (bad(rn) || bad_m()) return false;
            dp(o, TEQ, form, true, 0, rn, rm);
            return true;
        }
        if (bad(rd) || bad(rn) || bad_m()) return false;
        dp(o, EOR, form, s, rd, rn, rm);
        return true;
    case 8:
    case 13: {
        const bool add = opc == 8;
        if (to_flags) {
            // Comparisons accept SP as the first operand, so bad(rn) would be too strict here.
            if (rn == 15 || bad_m()) return false;
            dp(o, add ? CMN : CMP, form, true, 0, rn, rm);
            return true;
        }
        // With SP as first operand the result may go to SP too, but a register operand may then be
        // shifted left by at most 3. ADD SP, SP, R1 LSL #4 is refused, while the same sum into R3
        // passes. Any other first operand rules SP out as destination.
        if (rn == 13) {
            if (rd == 15 || bad_m() || (rd == 13 && reg && !sp_shift_ok)) return false;
        } else if (bad(rd) || rn == 15 || bad_m()) {
            return false;
        }
        dp(o, add ? ADD : SUB, form, s, rd, rn, rm);
        return true;
    }
    case 10:
    case 11:
    case 14:
        if (bad(rd) || bad(rn) || bad_m()) return false;
        dp(o, opc == 10 ? ADC : opc == 11 ? SBC : RSB, form, s, rd, rn, rm);
        return true;
    default:
        return false;
    }
}

void load_store_multiple(uint16_t h1, uint16_t h2, Op& o)
{
    // Value 1 counts addresses up from the base and 2 counts them down; 0 and 3 are not load or
    // store multiple.
    const unsigned opc = (h1 >> 7) & 3, rn = h1 & 15;
    const bool load = (h1 >> 4) & 1, wback = (h1 >> 5) & 1;
    const uint32_t list = h2;
    // A list needs two registers or more. Single-register PUSH and POP come from store_single()
    // and load_single(), which call multiple() themselves and so bypass this test.
    if ((opc != 1 && opc != 2) || rn == 15 || std::popcount(list) < 2)
        return undef(o);
    // With write-back the base may not be in the list, for loads and stores alike.
    if (wback && (list & (1u << rn)))
        return undef(o);
    // A load may not list SP, nor LR and PC together, though either of those two alone is fine. A
    // store may list neither SP nor PC.
    if (load) {
        if ((list & 0x2000) || (list & 0xC000) == 0xC000)
            return undef(o);
    } else if (list & 0xA000) {
        return undef(o);
    }
    multiple(o, load, rn, list, opc == 2, wback);
}

void dual_exclusive_table(uint32_t pc, uint16_t h1, uint16_t h2, Op& o)
{
    const unsigned op1 = (h1 >> 7) & 3, op2 = (h1 >> 4) & 3, op3 = (h2 >> 4) & 15;
    const unsigned rn = h1 & 15, rt = h2 >> 12, rt2 = (h2 >> 8) & 15;
    const uint32_t imm8 = h2 & 0xFF;
    o.rn = static_cast<uint8_t>(rn);
    // The base as a register mask, the form ls() and multiple() also leave in imm2.
    o.imm2 = 1u << rn;
    if (op1 == 0 && op2 == 0) {  // STREX
        const unsigned rd = rt2;
        // rd receives the success or failure of the store, so it must differ from both the address
        // and the value register. The record keeps it in ra, with the stored register in rd.
        if (bad(rd) || bad(rt) || rn == 15 || rd == rn || rd == rt)
            return undef(o);
        o.kind = K::STREX;
        o.ra = static_cast<uint8_t>(rd);
        o.rd = static_cast<uint8_t>(rt);
        // Word offsets are encoded divided by four: 0x10 means 64 bytes. The byte and halfword
        // exclusives below have no offset, and imm stays 0 from the cleared record.
        o.imm = imm8 << 2;
        return;
    }
    if (op1 == 0 && op2 == 1) {  // LDREX
        if (bad(rt) || rn == 15 || (h2 & 0x0F00) != 0x0F00)
            return undef(o);
        o.kind = K::LDREX;
        o.rd = static_cast<uint8_t>(rt);
        o.imm = imm8 << 2;
        return;
    }
    // These tests amount to P or W being set. So P clear implies W set, and the post-indexed mode
    // chosen below is one that writes the base back.
    if (op1 >= 2 || op2 >= 2) {  // LDRD, STRD
        const bool p = (h1 >> 8) & 1, u = (h1 >> 7) & 1, w = (h1 >> 5) & 1, l = (h1 >> 4) & 1;
        // A subtracted offset is stored as its two's complement, so that adding it works for both
        // directions: 2 with U clear becomes 0xFFFFFFF8.
        const uint32_t offset = u ? imm8 << 2 : 0u - (imm8 << 2);
        o.kind = l ? K::LDRD : K::STRD;
        o.rd = static_cast<uint8_t>(rt);
        o.ra = static_cast<uint8_t>(rt2);
        o.imm = offset;
        o.sh_t = p ? (w ? kPre : kOff) : kPost;
        if (bad(rt) || bad(rt2) || (w && (rn == rt || rn == rt2)))
            return undef(o);
        // With PC as base, just the load without write-back exists. Its address is final here, and
        // imm2 is cleared because no base register is read. At pc 0x102, pc + 4 is 0x106, which
        // aligns down to 0x104 before the offset is added.
        if (rn == 15) {
            if (!l || w)
                return undef(o);
            o.sh_t = kLit;
            o.imm = align4(pc + 4) + offset;
            o.imm2 = 0;
        }
        // Loading both words into one register is refused; storing one register twice is allowed.
        if (l && rt == rt2)
            return undef(o);
        return;
    }
    if (op1 == 1 && op2 == 0) {  // STREXB, STREXH
        // The status register sits in the low four bits here, not in bits 11 to 8 as for STREX;
        // those must be all ones.
        const unsigned rd = h2 & 15;
        if ((op3 != 4 && op3 != 5) || bad(rd) || bad(rt) || rn == 15 || rd == rn || rd == rt ||
            (h2 & 0x0F00) != 0x0F00)
            return undef(o);
        o.kind = op3 == 4 ? K::STREXB : K::STREXH;
        o.ra = static_cast<uint8_t>(rd);
        o.rd = static_cast<uint8_t>(rt);
        return;
    }
    // op1 == 1, op2 == 1: TBB, TBH, LDREXB, LDREXH
    if (op3 == 0 || op3 == 1) {
        const unsigned rm = h2 & 15;
        if (rn == 13 || bad(rm) || (h2 & 0xFF00) != 0xF000)
            return undef(o);
        o.kind = op3 == 0 ? K::TBB : K::TBH;
        o.rm = static_cast<uint8_t>(rm);
        // A table branch changes the flow, so it may only end an IT block. With PC as table base
        // it also needs kReadsPc, which sends the record through the slow side of run(), where
        // r[15] is set.
        o.flags |= kLastIt | (rn == 15 ? kReadsPc : 0);
        return;
    }
    if ((op3 != 4 && op3 != 5) || bad(rt) || rn == 15 || (h2 & 0x0F0F) != 0x0F0F)
        return undef(o);
    o.kind = op3 == 4 ? K::LDREXB : K::LDREXH;
    o.rd = static_cast<uint8_t>(rt);
}

void shifted_register(uint16_t h1, uint16_t h2, Op& o)
{
    if (h2 & 0x8000)
        return undef(o);
    const unsigned opc = (h1 >> 5) & 15, rn = h1 & 15, rd = (h2 >> 8) & 15, rm = h2 & 15;
    const bool s = (h1 >> 4) & 1;
    // The shift amount is split over two fields: 2 in bits 14 to 12 and 1 in bits 7 to 6 give 9.
    const unsigned imm5 = (((h2 >> 12) & 7) << 2) | ((h2 >> 6) & 3);
    unsigned type = (h2 >> 4) & 3, n = imm5;
    // An amount of 0 is reused: LSR and ASR then mean 32, and ROR means RRX by one bit. The record
    // gets the effective type and amount, so later code need not know the encoding.
    if (type == kLsr || type == kAsr) {
        if (n == 0) n = 32;
    } else if (type == kRor && n == 0) {
        type = kRrx;
        n = 1;
    }
    // LSL by 0 is no shift at all and takes the plain register form.
    const Form form = (type == kLsl && n == 0) ? kFormR : kFormS;
    const bool sp_shift_ok = type == kLsl && n <= 3;
    if (!dp32(o, opc, s, rd, rn, form, rm, sp_shift_ok))
        return undef(o);
    o.sh_t = static_cast<uint8_t>(type);
    o.sh_n = static_cast<uint8_t>(n);
}

void modified_immediate(uint16_t h1, uint16_t h2, Op& o)
{
    const unsigned opc = (h1 >> 5) & 15, rn = h1 & 15, rd = (h2 >> 8) & 15;
    const bool s = (h1 >> 4) & 1;
    // The 12 bits come from three places: bit 10 of h1, bits 14 to 12 of h2 and its low byte. 1, 4
    // and 0xAB make 0xCAB.
    const uint32_t imm12 = (((h1 >> 10) & 1u) << 11) | (((h2 >> 12) & 7u) << 8) | (h2 & 0xFFu);
    uint32_t value;
    uint8_t carry;
    if (!expand_imm(imm12, value, carry) || !dp32(o, opc, s, rd, rn, kFormI, 0, true))
        return undef(o);
    o.imm = value;
    // Written after dp32(), whose dp() call has put 2 there: 0 or 1 is the carry out of the
    // rotated constant, 2 leaves the carry as it was.
    o.ra = carry;
}

void plain_immediate(uint32_t pc, uint16_t h1, uint16_t h2, Op& o)
{
    const unsigned opc = (h1 >> 4) & 31, rn = h1 & 15, rd = (h2 >> 8) & 15;
    const uint32_t imm12 = (((h1 >> 10) & 1u) << 11) | (((h2 >> 12) & 7u) << 8) | (h2 & 0xFFu);
    // The low four bits of h1, the first operand elsewhere, are the top of the 16-bit constant: 2
    // and 0x345 make 0x2345.
    const uint32_t imm16 = ((h1 & 15u) << 12) | imm12;
    const unsigned imm5 = (((h2 >> 12) & 7) << 2) | ((h2 >> 6) & 3);
    const unsigned low5 = h2 & 31;
    o.rd = static_cast<uint8_t>(rd);
    o.rn = static_cast<uint8_t>(rn);
    // From 16 up come the saturating and bit-field operations, which need both of these bits
    // clear.
    if (opc >= 16 && ((h1 & 0x400) || (h2 & 0x20)))
        return undef(o);
    switch (opc) {
    case 0:
    case 10: {
        const bool sub = opc == 10;
        // The address is known at decoding, so this becomes a MOV of a constant and needs no PC
        // read when it runs. At pc 0x102 with imm12 8, adding gives 0x10C and subtracting 0xFC.
        if (rn == 15) {  // ADR
            if (bad(rd)) return undef(o);
            dp(o, MOV, kFormI, false, rd, 0);
            o.imm = sub ? align4(pc + 4) - imm12 : align4(pc + 4) + imm12;
            return;
        }
        // SP plus or minus a constant may go back to SP; from another base, SP is refused as
        // destination.
        if (rn == 13 ? rd == 15 : bad(rd))
            return undef(o);
        dp(o, sub ? SUB : ADD, kFormI, false, rd, rn);
        o.imm = imm12;
        return;
    }
    case 4:
        if (bad(rd)) return undef(o);
        dp(o, MOV, kFormI, false, rd, 0);
        o.imm = imm16;
        return;
    case 12:
        if (bad(rd)) return undef(o);
        o.kind = K::MOVT;
        o.imm = imm16;
        return;
    case 16:
    case 18:
    case 24:
    case 26: {
        const bool asr = (h1 >> 5) & 1;
        if ((asr && imm5 == 0) || bad(rd) || bad(rn))
            return undef(o);  // the halfword forms belong to the DSP extension
        const bool sign = opc < 24;
        o.kind = sign ? K::SSAT : K::USAT;
        o.sh_t = asr ? kAsr : kLsl;
        o.sh_n = static_cast<uint8_t>(imm5);
        // SSAT encodes its width less one and USAT the width itself, so ra holds the number of
        // bits in both: a field of 7 means 8 bits signed, 7 unsigned.
        o.ra = static_cast<uint8_t>(sign ? low5 + 1 : low5);
        return;
    }
    case 20:
    case 28:
        // low5 is the width less one, so the sum is the highest bit extracted. Start 24 with low5
        // 7 ends at bit 31 and passes; start 25 would run past the word.
        if (bad(rd) || bad(rn) || imm5 + low5 > 31)
            return undef(o);
        o.kind = opc == 20 ? K::SBFX : K::UBFX;
        o.sh_n = static_cast<uint8_t>(imm5);
        o.ra = static_cast<uint8_t>(low5 + 1);
        return;
    case 22:
        // Here low5 is the top bit's position, not a width, and may not lie below the start. ra
        // keeps that position, unlike the width SBFX and UBFX store. Source 15 means clear the
        // field instead of inserting.
        if (bad(rd) || rn == 13 || low5 < imm5)
            return undef(o);
        o.kind = rn == 15 ? K::BFC : K::BFI;
        o.sh_n = static_cast<uint8_t>(imm5);
        o.ra = static_cast<uint8_t>(low5);
        return;
    default:
        return undef(o);
    }
}

void branch_misc(uint32_t pc, uint16_t h1, uint16_t h2, Op& o)
{
    const unsigned op1 = (h2 >> 12) & 7, op = (h1 >> 4) & 0x7F;
    const uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
    // Bits 14 and 12 of h2 sort this space: both clear is a conditional branch or a system
    // instruction, 12 alone is B, 14 alone is refused, both set is BL.
    if ((op1 & 5) == 0) {
        // Conditions 14 and 15 do not exist for this branch; their encodings hold the system
        // instructions below.
        if ((op & 0x38) != 0x38) {  // B<cond>.W
            // j2 stands above j1 and both are used as they are, unlike in the long branches below.
            // The signed 21-bit offset reaches about 1 MB either way.
            const uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | ((h1 & 63u) << 12) |
                                 ((h2 & 0x7FFu) << 1);
            // Adding the condition number to BEQ relies on K listing the conditional branches in
            // condition order, as note_flow() does too.
            branch(o, static_cast<K>(static_cast<unsigned>(K::BEQ) + ((h1 >> 6) & 15)), pc + 4 + sext(imm, 21));
            o.rd = static_cast<uint8_t>((h1 >> 6) & 15);
            // The branch has a condition of its own; inside an IT block run() turns a kNoIt record
            // into Undefined.
            o.flags |= kNoIt;
            return;
        }
        if ((op & 0x7E) == 0x38 && op1 == 0) {  // MSR
            const unsigned rn = h1 & 15, mask = (h2 >> 10) & 3, sysm = h2 & 0xFF;
            // Mask 2 is the one accepted, the bit write_special() tests before it changes the
            // flags.
            if (bad(rn) || !valid_sysm(sysm) || mask != 2 || (h1 & 0x10) || (h2 & 0x2300))
                return undef(o);
            o.kind = K::MSR;
            o.rn = static_cast<uint8_t>(rn);
            o.imm = sysm;
            o.sh_n = static_cast<uint8_t>(mask);
            return;
        }
        if (op == 0x3A && op1 == 0) {  // hints
            if (((h2 >> 8) & 7) || (h1 & 0xF) != 0xF || (h2 & 0x2800))
                return undef(o);
            // Hint numbers without a kind here execute as NOP and are not undefined.
            switch (h2 & 0xFF) {
            case 2: o.kind = K::WFE; return;
            case 3: o.kind = K::WFI; return;
            case 4: o.kind = K::SEV; return;
            default: o.kind = K::NOP; return;
            }
        }
        if (op == 0x3B && op1 == 0) {  // barriers, CLREX
            if ((h1 & 0xF) != 0xF || (h2 & 0x2F00) != 0x0F00)
                return undef(o);
            switch ((h2 >> 4) & 15) {
            case 2: o.kind = K::CLREX; return;
            case 4:
            // 4 and 5 are DSB and DMB, which do nothing in this model; ISB keeps a kind of its
            // own.
            case 5: o.kind = K::NOP; return;
            case 6: o.kind = K::ISB; return;
            default: return undef(o);
            }
        }
        if ((op & 0x7E) == 0x3E && op1 == 0) {  // MRS
            const unsigned rd = (h2 >> 8) & 15, sysm = h2 & 0xFF;
            if (bad(rd) || !valid_sysm(sysm) || (h1 & 0x1F) != 0xF || (h2 & 0x2000))
                return undef(o);
            o.kind = K::MRS;
            o.rd = static_cast<uint8_t>(rd);
            o.imm = sysm;
            return;
        }
        return undef(o);  // UDF.W and the rest
    }
    // The two bits are stored inverted against the sign: with s 0, j1 and j2 both 1 give zeros, as
    // a short forward branch needs. The signed 25-bit offset reaches about 16 MB either way.
    const uint32_t i1 = (~(j1 ^ s)) & 1, i2 = (~(j2 ^ s)) & 1;
    const uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
    const uint32_t target = pc + 4 + sext(imm, 25);
    if ((op1 & 5) == 1) {
        // An offset of -4 makes the target the branch itself, an endless loop that gets its own
        // kind.
        branch(o, target == pc ? K::B_SELF : K::B, target);
        o.flags |= kLastIt;
        return;
    }
    if ((op1 & 5) == 4)
        return undef(o);  // BLX to the other instruction set: this core has Thumb only
    branch(o, K::BL, target);
    o.flags |= kLastIt;
}

void store_single(uint16_t h1, uint16_t h2, Op& o)
{
    const unsigned op1 = (h1 >> 5) & 7, rn = h1 & 15, rt = h2 >> 12;
    static constexpr LsOp kBySize[] = {STRB, STRH, STR};
    // Size 3 must go before the lookup, as the table has three entries.
    if ((op1 & 3) == 3 || rn == 15)
        return undef(o);
    const LsOp op = kBySize[op1 & 3];
    // A word store may store SP, a byte or halfword store may not; none stores PC.
    if (op == STR ? rt == 15 : bad(rt))
        return undef(o);
    if (op1 & 4)
        return ls(o, op, kOff, rt, rn, h2 & 0xFFF);
    if (h2 & 0x800) {
        const bool p = (h2 >> 10) & 1, u = (h2 >> 9) & 1, w = (h2 >> 8) & 1;
        const uint32_t imm8 = h2 & 0xFF;
        // An offset that is neither applied before the access nor written back has no meaning.
        // Past this test, P clear implies W set.
        if (!p && !w)
            return undef(o);
        if (p && u && !w) {  // STRT, STRHT, STRBT
            if (rt == 13 || rt == 15)
                return undef(o);
            // ls() fills in the fields, then the kind is replaced and the access size moves to ra,
            // since STRT serves all three sizes.
            ls(o, op, kOff, rt, rn, imm8);
            o.kind = K::STRT;
            o.ra = static_cast<uint8_t>(op);
            return;
        }
        // STR Rt, [SP, #-4]! is recorded as a store multiple of one register: Rt 4 gives the list
        // 0x10.
        if (op == STR && rn == 13 && p && !u && w && imm8 == 4) {  // PUSH {Rt}
            if (rt == 13)
                return undef(o);
            return multiple(o, false, 13, 1u << rt, true, true);
        }
        if (w && rn == rt)
            return undef(o);
        return ls(o, op, p ? (w ? kPre : kOff) : kPost, rt, rn, u ? imm8 : 0u - imm8);
    }
    // Bits 11 to 6 must be clear for the register offset; the two bits below them shift it left by
    // 0 to 3.
    if ((h2 & 0xFC0) == 0) {
        const unsigned rm = h2 & 15;
        if (bad(rm))
            return undef(o);
        return ls(o, op, kReg, rt, rn, 0, rm, (h2 >> 4) & 3);
    }
    undef(o);
}

void load_single(uint32_t pc, uint16_t h1, uint16_t h2, Op& o)
{
    const bool sign = (h1 >> 8) & 1, big = (h1 >> 7) & 1;
    const unsigned size = (h1 >> 5) & 3, rn = h1 & 15, rt = h2 >> 12;
    if (size == 2 && sign)
        return undef(o);
    const LsOp op = size == 0 ? (sign ? LDRSB : LDRB) : size == 1 ? (sign ? LDRSH : LDRH) : LDR;
    // Loads into the PC branch; byte and halfword ones with Rt = PC are hints.
    auto to_pc = [&](Mode mode, uint32_t imm, unsigned rm = 0, unsigned shift = 0) {
        ls(o, LDR, mode, 15, rn, imm, rm, shift);
        o.kind = K::LDR_PC;
        o.flags |= kLastIt;
    };
    auto hint = [&] { o.kind = K::PLD; };
    // A PC base is handled before the other forms, because the bit that elsewhere selects the
    // 12-bit offset form is here the sign of the offset.
    if (rn == 15) {
        const uint32_t imm12 = h2 & 0xFFF;
        const uint32_t address = big ? align4(pc + 4) + imm12 : align4(pc + 4) - imm12;
        if (rt == 15)
            return size == 2 ? to_pc(kLit, address) : hint();
        // SP may be loaded with a whole word, not with a byte or halfword; the same test returns
        // in the forms below.
        if (rt == 13 && size != 2)
            return undef(o);
        return ls(o, op, kLit, rt, 15, address);
    }
    if (big) {
        if (rt == 15)
            return size == 2 ? to_pc(kOff, h2 & 0xFFF) : hint();
        if (rt == 13 && size != 2)
            return undef(o);
        return ls(o, op, kOff, rt, rn, h2 & 0xFFF);
    }
    if (h2 & 0x800) {
        const bool p = (h2 >> 10) & 1, u = (h2 >> 9) & 1, w = (h2 >> 8) & 1;
        const uint32_t imm8 = h2 & 0xFF;
        const uint32_t offset = u ? imm8 : 0u - imm8;
        if (!p && !w)
            return undef(o);
        if (p && u && !w) {  // LDRT, LDRHT, LDRSHT, LDRBT, LDRSBT
            if (rt == 13 || rt == 15)
                return undef(o);
            ls(o, op, kOff, rt, rn, imm8);
            o.kind = K::LDRT;
            o.ra = static_cast<uint8_t>(op);
            return;
        }
        const Mode mode = p ? (w ? kPre : kOff) : kPost;
        // This stands before the test for Rt 15, so a one-register POP of PC becomes a load
        // multiple with list 0x8000, for which multiple() sets kLastIt.
        if (size == 2 && rn == 13 && !p && u && w && imm8 == 4) {  // POP {Rt}
            if (rt == 13)
                return undef(o);
            return multiple(o, true, 13, 1u << rt, false, true);
        }
        if (rt == 15) {
            if (size == 2) {
                if (w && rn == 15)
                    return undef(o);
                return to_pc(mode, offset);
            }
            // For bytes and halfwords into PC, the plain negative offset is a hint, while the
            // indexed forms are undefined.
            if (p && !u && !w)
                return hint();
            return undef(o);
        }
        if ((w && rn == rt) || (rt == 13 && size != 2))
            return undef(o);
        return ls(o, op, mode, rt, rn, offset);
    }
    if ((h2 & 0xFC0) == 0) {
        const unsigned rm = h2 & 15, shift = (h2 >> 4) & 3;
        if (bad(rm))
            return undef(o);
        if (rt == 15)
            return size == 2 ? to_pc(kReg, 0, rm, shift) : hint();
        if (rt == 13 && size != 2)
            return undef(o);
        return ls(o, op, kReg, rt, rn, 0, rm, shift);
    }
    undef(o);
}

void data_register(uint16_t h1, uint16_t h2, Op& o)
{
    const unsigned op1 = (h1 >> 4) & 15, op2 = (h2 >> 4) & 15;
    const unsigned rn = h1 & 15, rd = (h2 >> 8) & 15, rm = h2 & 15;
    if ((h2 >> 12) != 15)
        return undef(o);
    o.rd = static_cast<uint8_t>(rd);
    o.rn = static_cast<uint8_t>(rn);
    o.rm = static_cast<uint8_t>(rm);
    if ((op1 & 8) == 0 && op2 == 0) {
        if (bad(rd) || bad(rn) || bad(rm))
            return undef(o);
        static constexpr K kShift[] = {K::LSLR_0, K::LSRR_0, K::ASRR_0, K::RORR_0};
        // The low bit of op1 is S, and adding it relies on each flag-setting kind following its
        // plain one in K. op1 3 gives LSRR_0 plus 1.
        o.kind = static_cast<K>(static_cast<unsigned>(kShift[(op1 >> 1) & 3]) + (op1 & 1));
        return;
    }
    if ((op1 & 8) == 0 && (op2 & 8)) {
        // First operand 15 marks a plain extension; any other register here would be the
        // extend-and-add form, which is refused.
        if (rn != 15 || bad(rd) || bad(rm) || (op2 & 4))
            return undef(o);
        switch (op1) {
        case 0: o.kind = K::SXTH; break;
        case 1: o.kind = K::UXTH; break;
        case 4: o.kind = K::SXTB; break;
        case 5: o.kind = K::UXTB; break;
        default: return undef(o);
        }
        // The rotation is stored in bits: a field of 2 becomes 16.
        o.sh_n = static_cast<uint8_t>(((h2 >> 4) & 3) * 8);
        return;
    }
    if ((op1 & 0xC) == 8 && (op2 & 0xC) == 8) {
        // The source register is encoded twice, and both copies must agree.
        if (rn != rm || bad(rd) || bad(rm))
            return undef(o);
        if ((op1 & 3) == 1) {
            static constexpr K kMisc[] = {K::REV, K::REV16, K::RBIT, K::REVSH};
            o.kind = kMisc[op2 & 3];
            return;
        }
        if ((op1 & 3) == 3 && (op2 & 3) == 0) {
            o.kind = K::CLZ;
            return;
        }
    }
    undef(o);
}

void multiply(uint16_t h1, uint16_t h2, Op& o)
{
    const unsigned op1 = (h1 >> 4) & 7, op2 = (h2 >> 4) & 3;
    const unsigned rn = h1 & 15, ra = h2 >> 12, rd = (h2 >> 8) & 15, rm = h2 & 15;
    if (op1 != 0 || op2 > 1 || ((h2 >> 6) & 3) || bad(rd) || bad(rn) || bad(rm))
        return undef(o);
    o.rd = static_cast<uint8_t>(rd);
    o.rn = static_cast<uint8_t>(rn);
    o.rm = static_cast<uint8_t>(rm);
    o.ra = static_cast<uint8_t>(ra);
    // Accumulator 15 means there is none, which makes this MUL. That applies to op2 0 alone; MLS
    // with 15 is refused below.
    if (op2 == 0 && ra == 15) {
        o.kind = K::MUL_0;
        return;
    }
    if (ra == 13 || ra == 15)
        return undef(o);
    o.kind = op2 == 0 ? K::MLA : K::MLS;
}

void long_multiply(uint16_t h1, uint16_t h2, Op& o)
{
    const unsigned op1 = (h1 >> 4) & 7, op2 = (h2 >> 4) & 15;
    const unsigned rn = h1 & 15, lo = h2 >> 12, hi = (h2 >> 8) & 15, rm = h2 & 15;
    o.rn = static_cast<uint8_t>(rn);
    o.rm = static_cast<uint8_t>(rm);
    // rd holds the high half of the product and ra the low half. A division puts its quotient in
    // rd and has no second result, so the low field must be all ones.
    o.rd = static_cast<uint8_t>(hi);
    o.ra = static_cast<uint8_t>(lo);
    if (bad(rn) || bad(rm) || bad(hi))
        return undef(o);
    if (op2 == 15 && (op1 == 1 || op1 == 3)) {
        if (lo != 15)
            return undef(o);
        o.kind = op1 == 1 ? K::SDIV : K::UDIV;
        return;
    }
    // The two halves of the result need different registers, or one would overwrite the other.
    if (op2 != 0 || bad(lo) || lo == hi)
        return undef(o);
    switch (op1) {
    case 0: o.kind = K::SMULL; return;
    case 2: o.kind = K::UMULL; return;
    case 4: o.kind = K::SMLAL; return;
    case 6: o.kind = K::UMLAL; return;
    default: return undef(o);
    }
}

// The coprocessor space: its instructions (LDC, STC, MCRR, MRRC, CDP, MCR,
// MRC) find no coprocessor; the rest of the space is undefined outright.
void coprocessor(uint16_t h1, Op& o)
{
    const unsigned op1 = (h1 >> 4) & 0x3F;
    // These patterns are no coprocessor instruction and report a plain undefined instruction; the
    // rest leave kNoCoprocessor in imm as the fault bit.
    if ((op1 & 0x30) == 0x30 || (op1 & 0x3E) == 0)
        return undef(o);
    undef(o, kNoCoprocessor);
}

}  // namespace

void decode32(uint32_t pc, uint16_t h1, uint16_t h2, Op& o)
{
    // op1 is expected to be 1 to 3. Value 0 has no test of its own and would be decoded as the
    // last group, so the caller must pass a 32-bit first halfword.
    const unsigned op1 = (h1 >> 11) & 3, op2 = (h1 >> 4) & 0x7F;
    if (op1 == 1) {
        // Bit 2 of op2 separates load and store multiple from the dual, exclusive and table-branch
        // group.
        if ((op2 & 0x64) == 0x00) return load_store_multiple(h1, h2, o);
        if ((op2 & 0x64) == 0x04) return dual_exclusive_table(pc, h1, h2, o);
        if ((op2 & 0x60) == 0x20) return shifted_register(h1, h2, o);
        return coprocessor(h1, o);
    }
    if (op1 == 2) {
        if (h2 & 0x8000) return branch_misc(pc, h1, h2, o);
        if (op2 & 0x20) return plain_immediate(pc, h1, h2, o);
        return modified_immediate(h1, h2, o);
    }
    if ((op2 & 0x71) == 0x00) return store_single(h1, h2, o);
    // The low three bits 1, 3 and 5 are byte, halfword and word loads. 7 matches none of the tests
    // and falls to undef() at the end.
    if ((op2 & 0x67) == 0x01 || (op2 & 0x67) == 0x03 || (op2 & 0x67) == 0x05)
        return load_single(pc, h1, h2, o);
    if ((op2 & 0x70) == 0x20) return data_register(h1, h2, o);
    if ((op2 & 0x78) == 0x30) return multiply(h1, h2, o);
    if ((op2 & 0x78) == 0x38) return long_multiply(h1, h2, o);
    if (op2 & 0x40) return coprocessor(h1, o);
    undef(o);
}

}  // namespace vboard::core::decoding
