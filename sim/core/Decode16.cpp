// The 16-bit Thumb encodings.

#include <bit>

#include "core/DecodeFields.h"

namespace vboard::core::decoding {

// Sorts a 16-bit encoding by its top five bits and fills the record decode() has already cleared.
// Most cases fill the record and return; the two 1011 cases break out to a chain of mask tests
// after the switch, and what matches none of them ends as undefined. Operands go in as register
// numbers and PC-relative values as absolute addresses, so the record holds for this pc alone. IT
// rules are left in the flags, since the IT state is not known here. Afterwards decode() trims the
// flags of an undefined record and adds kWritesSp, so neither is done here.
void decode16(uint32_t pc, uint16_t h, uint16_t next, Op& o)
{
    // In Thumb state the PC reads as the instruction's address plus 4, even for a 16-bit
    // instruction.
    const uint32_t pc4 = pc + 4;
    const unsigned r0 = h & 7, r3 = (h >> 3) & 7, r6 = (h >> 6) & 7, r8 = (h >> 8) & 7;
    const unsigned imm8 = h & 0xFF;

    switch (h >> 11) {
    case 0x00:
    case 0x01:
    case 0x02: {  // LSL, LSR, ASR by an immediate
        const unsigned type = (h >> 11) & 3;
        unsigned n = (h >> 6) & 31;
        if (type == kLsl && n == 0) {
            dp(o, MOV, kFormR, true, r0, 0, r3);  // MOVS Rd, Rm: not inside an IT block
            o.flags |= kNoIt;
            return;
        }
        // A right shift by 0 has no encoding of its own: the field value 0 means 32, so 0x0808 is
        // LSRS r0, r1, #32.
        if (n == 0)
            n = 32;
        dp(o, MOV, kFormS, true, r0, 0, r3);
        o.sh_t = static_cast<uint8_t>(type);
        o.sh_n = static_cast<uint8_t>(n);
        o.flags |= kItNoS;
        return;
    }
    case 0x03: {
        const bool sub = (h >> 9) & 1;
        if ((h >> 10) & 1) {  // ADD/SUB imm3
            dp(o, sub ? SUB : ADD, kFormI, true, r0, r3);
            o.imm = r6;
        } else {
            dp(o, sub ? SUB : ADD, kFormR, true, r0, r3, r6);
        }
        o.flags |= kItNoS;
        return;
    }
    case 0x04: dp(o, MOV, kFormI, true, r8, 0); o.imm = imm8; o.flags |= kItNoS; return;
    // No kItNoS here, nor on TST and CMN below: a comparison sets the flags inside an IT block
    // too.
    case 0x05: dp(o, CMP, kFormI, true, 0, r8); o.imm = imm8; return;
    case 0x06: dp(o, ADD, kFormI, true, r8, r8); o.imm = imm8; o.flags |= kItNoS; return;
    case 0x07:
        dp(o, SUB, kFormI, true, r8, r8);
        o.imm = imm8;
        o.flags |= kItNoS;
        // 0xD1FD branches by -3 halfwords from its own address plus 4, which is 2 bytes before it:
        // this SUBS. The pair becomes one kind, with the operands of the SUB kept. The record
        // therefore rests on the following halfword too, and is stale once either of the two is
        // written.
        if (imm8 == 1 && next == 0xD1FD)  // BNE to this SUBS
            o.kind = K::SUBS_BNE;
        return;
    case 0x08:
        if (((h >> 10) & 1) == 0) {  // data processing on low registers
            const unsigned rdn = r0, rm = r3;
            switch ((h >> 6) & 15) {
            case 0: dp(o, AND, kFormR, true, rdn, rdn, rm); break;
            case 1: dp(o, EOR, kFormR, true, rdn, rdn, rm); break;
            // The four shifts by register set just the kind here; their operands are filled in
            // together after the switch.
            case 2: o.kind = K::LSLR_1; break;
            case 3: o.kind = K::LSRR_1; break;
            case 4: o.kind = K::ASRR_1; break;
            case 5: dp(o, ADC, kFormR, true, rdn, rdn, rm); break;
            case 6: dp(o, SBC, kFormR, true, rdn, rdn, rm); break;
            case 7: o.kind = K::RORR_1; break;
            case 8: dp(o, TST, kFormR, true, 0, rdn, rm); return;
            // NEGS: Rd = 0 - Rm, so the operand is the first source and the immediate is 0.
            case 9: dp(o, RSB, kFormI, true, rdn, rm); o.imm = 0; break;
            case 10: dp(o, CMP, kFormR, true, 0, rdn, rm); return;
            case 11: dp(o, CMN, kFormR, true, 0, rdn, rm); return;
            case 12: dp(o, ORR, kFormR, true, rdn, rdn, rm); break;
            case 13: o.kind = K::MUL_1; o.rd = static_cast<uint8_t>(rdn); o.rn = static_cast<uint8_t>(rm);
                     o.rm = static_cast<uint8_t>(rdn); break;
            case 14: dp(o, BIC, kFormR, true, rdn, rdn, rm); break;
            case 15: dp(o, MVN, kFormR, true, rdn, 0, rm); break;
            }
            if (o.kind == K::LSLR_1 || o.kind == K::LSRR_1 || o.kind == K::ASRR_1 || o.kind == K::RORR_1) {
                o.rd = o.rn = static_cast<uint8_t>(rdn);
                o.rm = static_cast<uint8_t>(rm);
            }
            o.flags |= kItNoS;
            return;
        }
        {  // special data processing and branch-exchange
            // Bit 7 is the top bit of Rdn, away from the other three: 0x4685 gives 8 | 5 = 13 and
            // Rm = 0, MOV SP, r0. Bits 7 and 6 belong to the register numbers, which is why each
            // operation below takes up several case values.
            const unsigned rdn = ((h >> 4) & 8) | r0, rm = (h >> 3) & 15;
            switch ((h >> 6) & 15) {
            case 0: case 1: case 2: case 3:
                // A write to the PC is a branch, so it gets a kind of its own and may stand in an
                // IT block only as the last instruction.
                if (rdn == 15) {
                    if (rm == 15)
                        return undef(o);
                    o.kind = K::ADD_PC;
                    o.rn = 15;
                    o.rm = static_cast<uint8_t>(rm);
                    o.flags |= kLastIt | kReadsPc;
                    return;
                }
                dp(o, ADD, kFormR, false, rdn, rdn, rm);
                if (rm == 15)
                    o.flags |= kReadsPc;
                return;
            // Bits 7 and 6 clear mean two low registers, a comparison that belongs to the CMP
            // encoding above.
            case 4: return undef(o);
            case 5: case 6: case 7:
                if ((rdn < 8 && rm < 8) || rdn == 15 || rm == 15)
                    return undef(o);
                dp(o, CMP, kFormR, true, 0, rdn, rm);
                return;
            case 8: case 9: case 10: case 11:
                if (rdn == 15) {
                    o.kind = K::MOV_PC;
                    o.rm = static_cast<uint8_t>(rm);
                    o.flags |= kLastIt | (rm == 15 ? kReadsPc : 0);
                    return;
                }
                dp(o, MOV, kFormR, false, rdn, 0, rm);
                if (rm == 15)
                    o.flags |= kReadsPc;
                return;
            case 12: case 13:
                if (r0 != 0)
                    return undef(o);
                o.kind = K::BX;
                o.rm = static_cast<uint8_t>(rm);
                o.flags |= kLastIt | (rm == 15 ? kReadsPc : 0);
                return;
            default:
                if (r0 != 0 || rm == 15)
                    return undef(o);
                o.kind = K::BLX;
                o.rm = static_cast<uint8_t>(rm);
                o.flags |= kLastIt;
                return;
            }
        }
    case 0x09:
        // The base is rounded down to a word first: at pc 0x102 with imm8 = 1, 0x106 becomes 0x104
        // and the literal is at 0x108.
        ls(o, LDR, kLit, r8, 15, align4(pc4) + (imm8 << 2));
        return;
    case 0x0A:
    case 0x0B: {
        // Indexed by bits 11:9, so case 0x0A uses the first four entries and case 0x0B the last
        // four.
        static constexpr LsOp kOps[] = {STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH};
        ls(o, kOps[(h >> 9) & 7], kReg, r0, r3, 0, r6, 0);
        return;
    }
    // Immediate offsets count in units of the access size, hence shifts of 2 for words, 1 for
    // halfwords and none for bytes.
    case 0x0C: ls(o, STR, kOff, r0, r3, ((h >> 6) & 31) << 2); return;
    case 0x0D: ls(o, LDR, kOff, r0, r3, ((h >> 6) & 31) << 2); return;
    case 0x0E: ls(o, STRB, kOff, r0, r3, (h >> 6) & 31); return;
    case 0x0F: ls(o, LDRB, kOff, r0, r3, (h >> 6) & 31); return;
    case 0x10: ls(o, STRH, kOff, r0, r3, ((h >> 6) & 31) << 1); return;
    case 0x11: ls(o, LDRH, kOff, r0, r3, ((h >> 6) & 31) << 1); return;
    case 0x12: ls(o, STR, kOff, r8, 13, imm8 << 2); return;
    case 0x13: ls(o, LDR, kOff, r8, 13, imm8 << 2); return;
    case 0x14:  // ADR
        dp(o, MOV, kFormI, false, r8, 0);
        o.imm = align4(pc4) + (imm8 << 2);
        return;
    case 0x15: dp(o, ADD, kFormI, false, r8, 13); o.imm = imm8 << 2; return;
    case 0x16:
    case 0x17:
        break;  // miscellaneous, below
    case 0x18:
    case 0x19: {
        const bool load = (h >> 11) & 1;
        const uint32_t list = imm8;
        if (list == 0)
            return undef(o);
        // With base r2, the list {r1, r2} is refused because 0b0110 & 0b0011 is not zero; {r2, r3}
        // passes.
        if (!load && (list & (1u << r8)) && (list & ((1u << r8) - 1)))
            return undef(o);  // the base stored, but not as the lowest register
        // A store always writes the base back; a load does so unless the base is in the list,
        // where the loaded value stands.
        multiple(o, load, r8, list, false, load ? !(list & (1u << r8)) : true);
        return;
    }
    case 0x1A:
    case 0x1B: {
        const unsigned cond = (h >> 8) & 15;
        if (cond == 14)
            return undef(o);  // UDF
        if (cond == 15) {
            o.kind = K::SVC;
            o.imm = imm8;
            return;
        }
        // Relies on K listing the conditional branches from BEQ on in the order of the condition
        // codes: condition 1 must land on BNE.
        branch(o, static_cast<K>(static_cast<unsigned>(K::BEQ) + cond), pc4 + (sext(imm8, 8) << 1));
        o.rd = static_cast<uint8_t>(cond);
        o.flags |= kNoIt;
        return;
    }
    case 0x1C: {
        // 0xE7FE holds -2 halfwords, so the target is pc + 4 - 4 = pc, the branch to itself that
        // run() reports as Spin.
        const uint32_t target = pc4 + (sext(h & 0x7FF, 11) << 1);
        branch(o, target == pc ? K::B_SELF : K::B, target);
        o.flags |= kLastIt;
        return;
    }
    default:
        return undef(o);
    }

    // 1011 xxxx: miscellaneous 16-bit instructions.
    if ((h & 0xFF00) == 0xB000) {
        // The step is a multiple of 4, up to 508, so SP stays aligned and decode() leaves
        // kWritesSp off.
        dp(o, (h & 0x80) ? SUB : ADD, kFormI, false, 13, 13);
        o.imm = (h & 0x7F) << 2;
        return;
    }
    // The mask leaves bits 11 and 9 free: bit 11 selects CBNZ, bit 9 is the top bit of the offset.
    // The offset is not sign-extended, so these branch forward only, by 0 to 126 bytes from pc +
    // 4.
    if ((h & 0xF500) == 0xB100) {
        const uint32_t offset = (((h >> 9) & 1) << 6) | (((h >> 3) & 31) << 1);
        branch(o, (h & 0x800) ? K::CBNZ : K::CBZ, pc4 + offset);
        o.rn = static_cast<uint8_t>(r0);
        o.flags |= kNoIt;
        return;
    }
    if ((h & 0xFF00) == 0xB200) {
        static constexpr K kExt[] = {K::SXTH, K::SXTB, K::UXTH, K::UXTB};
        o.kind = kExt[(h >> 6) & 3];
        o.rd = static_cast<uint8_t>(r0);
        o.rm = static_cast<uint8_t>(r3);
        return;
    }
    if ((h & 0xFE00) == 0xB400) {
        // Bit 8 stands for LR and moves to bit 14: 0xB510 gives 0x4010, r4 and LR. In POP below
        // the same bit stands for the PC and moves to bit 15.
        const uint32_t list = imm8 | ((h & 0x100u) << 6);
        if (list == 0)
            return undef(o);
        multiple(o, false, 13, list, true, true);
        return;
    }
    if ((h & 0xFFEC) == 0xB660) {
        o.kind = K::CPS;
        // Keeps bit 4 (set to disable, clear to enable) and bits 1 and 0 (PRIMASK, FAULTMASK):
        // CPSID i, 0xB672, leaves 0x12. Naming neither mask is undefined.
        o.imm = h & 0x13;
        o.flags |= kNoIt;
        if ((h & 3) == 0)
            return undef(o);
        return;
    }
    if ((h & 0xFF00) == 0xBA00) {
        static constexpr K kRev[] = {K::REV, K::REV16, K::Undefined, K::REVSH};
        const K k = kRev[(h >> 6) & 3];
        if (k == K::Undefined)
            return undef(o);
        o.kind = k;
        o.rd = static_cast<uint8_t>(r0);
        o.rm = static_cast<uint8_t>(r3);
        return;
    }
    if ((h & 0xFE00) == 0xBC00) {
        const uint32_t list = imm8 | ((h & 0x100u) << 7);
        if (list == 0)
            return undef(o);
        multiple(o, true, 13, list, false, true);
        return;
    }
    if ((h & 0xFF00) == 0xBE00) {
        o.kind = K::BKPT;
        o.imm = imm8;
        return;
    }
    if ((h & 0xFF00) == 0xBF00) {
        if (h & 15) {
            const unsigned firstcond = (h >> 4) & 15, mask = h & 15;
            // Condition 15 does not exist, and under AL (14) an "else" slot would need it. An AL
            // block without "else" has just the terminating bit set in its mask, so mask 0b1000
            // passes and 0b1100 is refused.
            if (firstcond == 15 || (firstcond == 14 && std::popcount(mask) != 1))
                return undef(o);
            o.kind = K::IT;
            // Condition and mask stay together in one byte, the form in which the architecture
            // starts the IT state.
            o.imm = h & 0xFF;
            o.flags |= kNoIt;
            return;
        }
        // With a zero mask, the field that held the condition is the hint's number.
        switch ((h >> 4) & 15) {
        case 2: o.kind = K::WFE; return;
        case 3: o.kind = K::WFI; return;
        case 4: o.kind = K::SEV; return;
        default: o.kind = K::NOP; return;  // NOP, YIELD and the unallocated hints
        }
    }
    // Reached by the 1011 encodings that no test above claimed.
    undef(o);
}

// ThumbExpandImm_C: the value, and in `carry` 0 or 1 when the encoding sets
// the carry flag, 2 when it leaves it alone. False for the reserved forms.

}  // namespace vboard::core::decoding
