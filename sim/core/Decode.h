#pragma once
// The predecoded form of one Thumb instruction: what the executor's dispatch
// loop switches on, with the operands pulled out of the encoding and every
// PC-relative value (branch targets, literal addresses, ADR) already made
// absolute, since a record belongs to one halfword address.

#include <cstdint>

#include "core/Kinds.h"

namespace vboard::core {

enum Flags : uint8_t {
    kStop = 1,       // run() stops before this address
    k32 = 2,         // a 32-bit instruction (so size = 2 + (flags & k32))
    kReadsPc = 4,    // reads the PC as an operand register
    kItNoS = 8,      // sets flags only outside an IT block
    kNoIt = 16,      // UNPREDICTABLE inside an IT block
    kLastIt = 32,    // inside an IT block only as its last instruction
    kWritesSp = 64,  // may write SP with bits 1:0 set, which the core clears after it
};

struct Op {
    K kind;
    uint8_t flags;
    uint8_t rd, rn, rm, ra;
    uint8_t sh_t, sh_n;
    uint32_t imm;
    uint32_t imm2;  // loads/stores: mask of the registers forming the address; direct branches: see K
    // The executor's, set when it takes the record in (decode() clears them):
    // its handler as a distance from the executor's base (0: the slow side),
    // what it leaves for the next instruction's pipelining, and the bytes
    // from this record to the next instruction's; the first record of a
    // loop run as host code has the loop's index.
    int32_t handler;
    uint32_t writes;
    uint8_t step;
    uint8_t spare[3];
    uint32_t loop;
};
static_assert(sizeof(Op) == 32);

// Pipelining state (Op::writes): what the instruction executed just before
// left behind. Low 16 bits: registers a data-processing instruction wrote
// (an address formed from them stalls); kPrevLoad with the loaded register
// at bits 16+: a load single that the next load or store can overlap.
inline constexpr uint32_t kPrevLoad = 1u << 31;

// Drops a record's decoding: it is decoded again before it next runs.
inline void undecode(Op& o)
{
    o.kind = K::Undecoded;
    o.handler = 0;
}

// Op::imm2 of a direct branch: the distance from the record of `from` to
// that of `to`, in bytes of records; and back to the target's address.
inline uint32_t record_distance(uint32_t from, uint32_t to)
{
    return static_cast<uint32_t>(static_cast<int32_t>(to - from) / 2 * static_cast<int32_t>(sizeof(Op)));
}
inline uint32_t distance_target(uint32_t from, uint32_t distance)
{
    return from + static_cast<uint32_t>(static_cast<int32_t>(distance) / static_cast<int32_t>(sizeof(Op) / 2));
}

// Shift types, as the encodings number them, plus RRX.
enum Shift : uint8_t { kLsl = 0, kLsr = 1, kAsr = 2, kRor = 3, kRrx = 4 };

// Addressing of loads and stores.
enum Mode : uint8_t { kOff = 0, kReg = 1, kPre = 2, kPost = 3, kLit = 4 };

// Fault status bits a decoding can raise.
inline constexpr uint32_t kUndefInstr = 1u << 16, kNoCoprocessor = 1u << 19;

// Whether a halfword opens a 32-bit instruction.
inline bool is_32bit(uint16_t hw)
{
    return (hw >> 11) >= 0x1D;
}

// Decodes the instruction at `pc` whose first halfword is hw1 and whose next
// halfword is hw2 (0 when there is none). Keeps o.flags & kStop.
void decode(uint32_t pc, uint16_t hw1, uint16_t hw2, Op& o);

}  // namespace vboard::core
