// Thumb-2 decoding for ARMv7-M without the DSP and floating-point
// extensions. Encodings the architecture calls UNPREDICTABLE decode as
// undefined instructions, so they fault instead of doing something the chip
// may not do; coprocessor encodings fault as "no coprocessor".

#include "core/Decode.h"

#include "core/DecodeFields.h"

namespace vboard::core {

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
}

}  // namespace vboard::core
