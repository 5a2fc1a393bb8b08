// Thumb-2 decoding for ARMv7-M without the DSP and floating-point
// extensions. Encodings the architecture calls UNPREDICTABLE decode as
// undefined instructions, so they fault instead of doing something the chip
// may not do; coprocessor encodings fault as "no coprocessor".

#include "core/Decode.h"

#include "core/DecodeFields.h"

namespace vboard::core {

namespace {

// SP is always word aligned: an instruction that writes it a value that may
// have bits 1:0 set. SP plus or minus a multiple of 4 (ADD and SUB SP with
// an immediate, the stack's own writebacks) keeps them clear.
bool may_misalign_sp(const Op& o)
{
    if (const auto dp = dp_of(o.kind)) {
        if (!writes_rd(dp->op) || o.rd != 13)
            return false;
        const bool sp_step = (dp->op == DpOp::ADD || dp->op == DpOp::SUB) && dp->form == kFormI && o.rn == 13;
        return !(sp_step && (o.imm & 3) == 0);
    }
    const unsigned k = static_cast<unsigned>(o.kind);
    if (k >= static_cast<unsigned>(K::LDR_OFF) && k <= static_cast<unsigned>(K::STRB_LIT)) {
        const bool writeback = o.sh_t == kPre || o.sh_t == kPost;
        return (o.kind >= K::LDR_OFF && o.kind <= K::LDR_LIT && o.rd == 13) ||
               (writeback && o.rn == 13 && (o.imm & 3) != 0);
    }
    return false;
}

}  // namespace

void decode(uint32_t pc, uint16_t hw1, uint16_t hw2, Op& o)
{
    using namespace decoding;
    clear(o);
    if (is_32bit(hw1)) {
        o.flags |= k32;
        decode32(pc, hw1, hw2, o);
    } else {
        decode16(pc, hw1, hw2, o);
    }
    // A fault must not leave flags of a half-made decoding behind.
    if (o.kind == K::Undefined)
        o.flags &= kStop | k32;
    else if (may_misalign_sp(o))
        o.flags |= kWritesSp;
}

}  // namespace vboard::core
