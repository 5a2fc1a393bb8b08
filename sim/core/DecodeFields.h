#pragma once
// What the 16-bit and the 32-bit Thumb decoders share: the field builders
// of a record and the checks both make. Only the decoder includes it.

#include <cstdint>

#include "core/Decode.h"

namespace vboard::core::decoding {

using enum DpOp;
using enum LsOp;

inline bool bad(unsigned r)
{
    return r == 13 || r == 15;
}

inline uint32_t sext(uint32_t value, unsigned bits)
{
    const uint32_t m = 1u << (bits - 1);
    return (value ^ m) - m;
}

inline uint32_t align4(uint32_t a)
{
    return a & ~3u;
}

inline void undef(Op& o, uint32_t bit = kUndefInstr)
{
    o.kind = K::Undefined;
    o.imm = bit;
}

// Sets everything but the stop flag back to nothing.
inline void clear(Op& o)
{
    const uint8_t stop = o.flags & kStop;
    o = Op{};
    o.flags = stop;
}

inline void dp(Op& o, DpOp op, Form form, bool s, unsigned rd, unsigned rn, unsigned rm = 0)
{
    o.kind = dp_kind(op, form, s);
    o.rd = static_cast<uint8_t>(rd);
    o.rn = static_cast<uint8_t>(rn);
    o.rm = static_cast<uint8_t>(rm);
    o.ra = 2;  // immediates: carry unchanged
}

inline void ls(Op& o, LsOp op, Mode mode, unsigned rt, unsigned rn, uint32_t imm, unsigned rm = 0,
        unsigned shift = 0)
{
    o.kind = ls_kind(op, mode);
    o.rd = static_cast<uint8_t>(rt);
    o.rn = static_cast<uint8_t>(rn);
    o.rm = static_cast<uint8_t>(rm);
    o.sh_n = static_cast<uint8_t>(shift);
    o.sh_t = mode;
    o.imm = imm;
    o.imm2 = mode == kLit ? 0 : (1u << rn) | (mode == kReg ? 1u << rm : 0);
}

inline void multiple(Op& o, bool load, unsigned rn, uint32_t list, bool decrement, bool wback)
{
    o.kind = load ? K::LDM : K::STM;
    o.rn = static_cast<uint8_t>(rn);
    o.imm = list;
    o.sh_t = decrement;
    o.sh_n = wback;
    o.imm2 = 1u << rn;
    if (load && (list & 0x8000))
        o.flags |= kLastIt;
}

inline void branch(Op& o, K kind, uint32_t target)
{
    o.kind = kind;
    o.imm = target;
}

// The special registers MRS and MSR name.
inline bool valid_sysm(unsigned sysm)
{
    return sysm <= 3 || (sysm >= 5 && sysm <= 9) || (sysm >= 16 && sysm <= 20);
}

// The two halves of decode(), a record cleared already.
void decode16(uint32_t pc, uint16_t h, uint16_t next, Op& o);
void decode32(uint32_t pc, uint16_t h1, uint16_t h2, Op& o);

}  // namespace vboard::core::decoding
