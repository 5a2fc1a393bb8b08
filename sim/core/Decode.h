#pragma once
// The predecoded form of one Thumb instruction: what the executor's dispatch
// loop switches on, with the operands pulled out of the encoding and every
// PC-relative value (branch targets, literal addresses, ADR) already made
// absolute, since a record belongs to one halfword address.

#include <cstdint>

namespace vboard::core {

// Data-processing operations, in the order their kinds are laid out below.
#define VBOARD_DP_OPS(X) \
    X(AND) X(BIC) X(ORR) X(ORN) X(EOR) X(MOV) X(MVN) X(TST) X(TEQ) \
    X(ADD) X(ADC) X(SUB) X(SBC) X(RSB) X(CMP) X(CMN)

// Load and store singles: the access and its addressing.
#define VBOARD_LS_OPS(X) X(LDR) X(LDRH) X(LDRSH) X(LDRB) X(LDRSB) X(STR) X(STRH) X(STRB)
#define VBOARD_LS_MODES(X) X(OFF) X(REG) X(PRE) X(POST) X(LIT)

enum class K : uint8_t {
    Undecoded = 0,
    // Data processing: <op>_<form>_<S>, forms I (immediate), R (register),
    // S (register shifted by an immediate). The flag-setting kind directly
    // follows the plain one, so that inside an IT block a 16-bit
    // instruction that sets flags only outside one runs as kind - 1.
#define VBOARD_DP_KINDS(OP) OP##_I_0, OP##_I_1, OP##_R_0, OP##_R_1, OP##_S_0, OP##_S_1,
    VBOARD_DP_OPS(VBOARD_DP_KINDS)
#undef VBOARD_DP_KINDS
    // Shifts by a register: LSL, LSR, ASR, ROR (rd, rn = value, rm = amount).
    LSLR_0, LSLR_1, LSRR_0, LSRR_1, ASRR_0, ASRR_1, RORR_0, RORR_1,
    MUL_0, MUL_1,
    // SUBS Rn, #1 directly followed by BNE back to it: a delay loop, run as
    // many whole passes at once as the deadline and budget allow (fields as
    // SUB_I_1's, which it runs as whenever it cannot).
    SUBS_BNE,
    // A 16-bit CMP directly followed by B<cond> with its target in the same
    // memory, as the executor joins them: fields as CMP_I_1's or CMP_R_1's,
    // and the branch's condition in sh_t, its target as for the direct
    // branches below. The two run one at a time wherever a boundary between
    // them must be looked at, or the branch is a stop.
    CMPI_B, CMPR_B,
    ADD_PC,   // ADD PC, Rm (16-bit): a branch
    MOV_PC,   // MOV PC, Rm
    MOVT,
    BFI, BFC, UBFX, SBFX, SSAT, USAT,
    CLZ, RBIT, REV, REV16, REVSH,
    SXTB, SXTH, UXTB, UXTH,  // sh_n: rotation
    MLA, MLS, UMULL, SMULL, UMLAL, SMLAL, UDIV, SDIV,
    // Branches: imm is the absolute target. For the direct ones whose
    // target is in the same memory, the executor adds the distance to the
    // target's record in imm2 (in bytes of records) and sets sh_n (bit 0,
    // with bit 1 of the target address).
    B, B_SELF, BL, BX, BLX, CBZ, CBNZ, TBB, TBH,
    // B<cond>, one kind per condition (in their encoding order).
    BEQ, BNE, BCS, BCC, BMI, BPL, BVS, BVC, BHI, BLS, BGE, BLT, BGT, BLE,
    // Load/store singles: <op>_<mode>.
#define VBOARD_LS_KIND_MODE(OP, MODE) OP##_##MODE,
#define VBOARD_LS_KINDS(OP) \
    VBOARD_LS_KIND_MODE(OP, OFF) VBOARD_LS_KIND_MODE(OP, REG) VBOARD_LS_KIND_MODE(OP, PRE) \
    VBOARD_LS_KIND_MODE(OP, POST) VBOARD_LS_KIND_MODE(OP, LIT)
    VBOARD_LS_OPS(VBOARD_LS_KINDS)
#undef VBOARD_LS_KINDS
#undef VBOARD_LS_KIND_MODE
    LDR_PC,      // a load into the PC, any addressing (sh_t: mode)
    PLD,         // memory hints: nothing happens
    LDRD, STRD,  // sh_t: mode (OFF, PRE, POST, LIT)
    LDREX, LDREXB, LDREXH, STREX, STREXB, STREXH, CLREX,
    LDM, STM,    // imm: register list; sh_t: 1 decrement before; sh_n: write back
    IT,          // imm: the new ITSTATE
    NOP, WFI, WFE, SEV, ISB, MRS, MSR, CPS,  // MRS/MSR: imm SYSm, sh_n mask; CPS: imm bits
    SVC, BKPT,
    Undefined,   // imm: the fault status bit it raises
    Count
};

enum Flags : uint8_t {
    kStop = 1,       // run() stops before this address
    k32 = 2,         // a 32-bit instruction (so size = 2 + (flags & k32))
    kReadsPc = 4,    // reads the PC as an operand register
    kItNoS = 8,      // sets flags only outside an IT block
    kNoIt = 16,      // UNPREDICTABLE inside an IT block
    kLastIt = 32,    // inside an IT block only as its last instruction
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
