#pragma once
// The predecoded instruction kinds, each listed once with what the rest of
// the core needs to know of it: VBOARD_KINDS makes the K enum, the
// executor's handler table (Execute.cpp: a kind listed without its handler
// label, or a handler left out of the list, does not compile), what an
// instruction leaves for the next one's pipelining, and how the loop
// translator and the linking of direct branches see it.
//
// A row is X(KIND, HANDLERS, WRITES, LOOP):
//   HANDLERS  One: one handler, L_<KIND>, for both widths; Wide: L_<KIND> for
//             the 16-bit encodings and L32_<KIND> for the 32-bit ones, each
//             stepping to the next record by a constant
//   WRITES    what the next instruction's pipelining sees (KindWrites)
//   LOOP      how loops and direct branches see it (KindLoop)
// The order is part of the encoding: see the comments at the rows.

#include <cstdint>
#include <iterator>
#include <optional>

namespace vboard::core {

// Data-processing operations, X(A, OP, CLASS, WRITES) with A passed through:
// CLASS Logic (the carry comes from the shifter or the immediate) or Arith
// (C and V from the adder); WRITES Rd, or None for the tests and compares.
#define VBOARD_DP_OPS(X, A) \
    X(A, AND, Logic, Rd) X(A, BIC, Logic, Rd) X(A, ORR, Logic, Rd) X(A, ORN, Logic, Rd) \
    X(A, EOR, Logic, Rd) X(A, MOV, Logic, Rd) X(A, MVN, Logic, Rd) X(A, TST, Logic, None) \
    X(A, TEQ, Logic, None) X(A, ADD, Arith, Rd) X(A, ADC, Arith, Rd) X(A, SUB, Arith, Rd) \
    X(A, SBC, Arith, Rd) X(A, RSB, Arith, Rd) X(A, CMP, Arith, None) X(A, CMN, Arith, None)

// Load and store singles, X(A, OP, WRITES): the access (WRITES Load for the
// loads, which the next load or store can overlap); and their addressing,
// in the order of Mode (Decode.h).
#define VBOARD_LS_OPS(X, A) \
    X(A, LDR, Load) X(A, LDRH, Load) X(A, LDRSH, Load) X(A, LDRB, Load) X(A, LDRSB, Load) \
    X(A, STR, None) X(A, STRH, None) X(A, STRB, None)

// Data processing: <op>_<form>_<S>, forms I (immediate), R (register), S
// (register shifted by an immediate). The flag-setting kind directly follows
// the plain one, so that inside an IT block a 16-bit instruction that sets
// flags only outside one runs as kind - 1.
#define VBOARD_DP_KIND_ROWS(X, OP, CLASS, WRITES) \
    X(OP##_I_0, Wide, WRITES, Body) X(OP##_I_1, Wide, WRITES, Body) \
    X(OP##_R_0, Wide, WRITES, Body) X(OP##_R_1, Wide, WRITES, Body) \
    X(OP##_S_0, Wide, WRITES, Body) X(OP##_S_1, Wide, WRITES, Body)
// Load/store singles: <op>_<mode>.
#define VBOARD_LS_KIND_ROWS(X, OP, WRITES) \
    X(OP##_OFF, Wide, WRITES, Body) X(OP##_REG, Wide, WRITES, Body) X(OP##_PRE, Wide, WRITES, Body) \
    X(OP##_POST, Wide, WRITES, Body) X(OP##_LIT, Wide, WRITES, Body)

#define VBOARD_KINDS(X) \
    VBOARD_DP_OPS(VBOARD_DP_KIND_ROWS, X) \
    /* Shifts by a register: LSL, LSR, ASR, ROR (rd, rn = value, rm = amount); */ \
    /* the flag-setting kind follows the plain one, as above. */ \
    X(LSLR_0, Wide, Rd, Body) X(LSLR_1, Wide, Rd, Body) X(LSRR_0, Wide, Rd, Body) \
    X(LSRR_1, Wide, Rd, Body) X(ASRR_0, Wide, Rd, Body) X(ASRR_1, Wide, Rd, Body) \
    X(RORR_0, Wide, Rd, Body) X(RORR_1, Wide, Rd, Body) \
    X(MUL_0, One, Rd, Body) X(MUL_1, One, Rd, Body) \
    /* SUBS Rn, #1 directly followed by BNE back to it: a delay loop, run as */ \
    /* many whole passes at once as the deadline and budget allow (fields as */ \
    /* SUB_I_1's, which it runs as whenever it cannot). */ \
    X(SUBS_BNE, One, Rd, Other) \
    /* A 16-bit CMP directly followed by B<cond> with its target in the same */ \
    /* memory, as the executor joins them: fields as CMP_I_1's or CMP_R_1's, */ \
    /* and the branch's condition in sh_t, its target as for the direct */ \
    /* branches below. The two run one at a time wherever a boundary between */ \
    /* them must be looked at, or the branch is a stop. */ \
    X(CMPI_B, One, None, Joined) X(CMPR_B, One, None, Joined) \
    X(ADD_PC, One, None, Other) /* ADD PC, Rm (16-bit): a branch */ \
    X(MOV_PC, One, None, Other) /* MOV PC, Rm */ \
    X(MOVT, One, Rd, Body) \
    X(BFI, One, Rd, Body) X(BFC, One, Rd, Body) X(UBFX, One, Rd, Body) X(SBFX, One, Rd, Body) \
    X(SSAT, One, Rd, Other) X(USAT, One, Rd, Other) \
    X(CLZ, One, Rd, Other) X(RBIT, One, Rd, Other) X(REV, One, Rd, Other) X(REV16, One, Rd, Other) \
    X(REVSH, One, Rd, Other) \
    /* sh_n: rotation */ \
    X(SXTB, One, Rd, Body) X(SXTH, One, Rd, Body) X(UXTB, One, Rd, Body) X(UXTH, One, Rd, Body) \
    X(MLA, One, Rd, Body) X(MLS, One, Rd, Body) \
    X(UMULL, One, RdRa, Other) X(SMULL, One, RdRa, Other) X(UMLAL, One, RdRa, Other) \
    X(SMLAL, One, RdRa, Other) \
    X(UDIV, One, Rd, Body) X(SDIV, One, Rd, Body) \
    /* Branches: imm is the absolute target. For the direct ones whose */ \
    /* target is in the same memory, the executor adds the distance to the */ \
    /* target's record in imm2 (in bytes of records) and sets sh_n (bit 0, */ \
    /* with bit 1 of the target address). */ \
    X(B, One, None, Back) X(B_SELF, One, None, Other) X(BL, One, None, Direct) X(BX, One, None, Other) \
    X(BLX, One, None, Other) X(CBZ, One, None, Direct) X(CBNZ, One, None, Direct) \
    X(TBB, One, None, Other) X(TBH, One, None, Other) \
    /* B<cond>, one kind per condition (in their encoding order). */ \
    X(BEQ, One, None, Back) X(BNE, One, None, Back) X(BCS, One, None, Back) X(BCC, One, None, Back) \
    X(BMI, One, None, Back) X(BPL, One, None, Back) X(BVS, One, None, Back) X(BVC, One, None, Back) \
    X(BHI, One, None, Back) X(BLS, One, None, Back) X(BGE, One, None, Back) X(BLT, One, None, Back) \
    X(BGT, One, None, Back) X(BLE, One, None, Back) \
    VBOARD_LS_OPS(VBOARD_LS_KIND_ROWS, X) \
    X(LDR_PC, One, None, Other) /* a load into the PC, any addressing (sh_t: mode) */ \
    /* LDRT and STRT of each width, the access unprivileged whatever the mode: */ \
    /* fields as <op>_OFF's, with the LsOp in ra */ \
    X(LDRT, One, Load, Other) X(STRT, One, None, Other) \
    X(PLD, One, None, Other)    /* memory hints: nothing happens */ \
    X(LDRD, One, None, Body) X(STRD, One, None, Body) /* sh_t: mode (OFF, PRE, POST, LIT) */ \
    X(LDREX, One, Load, Other) X(LDREXB, One, Load, Other) X(LDREXH, One, Load, Other) \
    X(STREX, One, None, Other) X(STREXB, One, None, Other) X(STREXH, One, None, Other) \
    X(CLREX, One, None, Other) \
    /* imm: register list; sh_t: 1 decrement before; sh_n: write back */ \
    X(LDM, One, None, Body) X(STM, One, None, Body) \
    X(IT, One, None, Other) /* imm: the new ITSTATE */ \
    /* MRS/MSR: imm SYSm, sh_n mask; CPS: imm bits */ \
    X(NOP, One, None, Other) X(WFI, One, None, Other) X(WFE, One, None, Other) X(SEV, One, None, Other) \
    X(ISB, One, None, Other) X(MRS, One, None, Other) X(MSR, One, None, Other) X(CPS, One, None, Other) \
    X(SVC, One, None, Other) X(BKPT, One, None, Other) \
    X(Undefined, One, None, Other) /* imm: the fault status bit it raises */

enum class K : uint8_t {
    Undecoded = 0,
#define VBOARD_KIND_ENUM(KIND, HANDLERS, WRITES, LOOP) KIND,
    VBOARD_KINDS(VBOARD_KIND_ENUM)
#undef VBOARD_KIND_ENUM
    Count
};

// What an instruction leaves for the next one's pipelining (Op::writes).
enum class KindWrites : uint8_t {
    None,  // nothing
    Rd,    // a data-processing result in rd: an address formed from it stalls
    RdRa,  // the same in rd and ra (the long multiplies)
    Load,  // a load single into rd, which the next load or store can overlap
};

// How the loop translator and the linking of direct branches see a kind.
enum class KindLoop : uint8_t {
    Other,   // neither
    Body,    // taken into the body of a loop run as host code (Translator.cpp emits it)
    Direct,  // a direct branch, linked to its target's record when that is in the same memory
    Back,    // such a branch that closes a loop when its target comes before it
    Joined,  // a compare joined with such a branch after it, which closes a loop likewise
};

struct KindInfo {
    bool wide;  // a handler for each width
    KindWrites writes;
    KindLoop loop;
};

namespace kinds_detail {
enum Handlers : bool { One = false, Wide = true };
inline constexpr KindInfo kInfo[] = {
    {false, KindWrites::None, KindLoop::Other},  // Undecoded
#define VBOARD_KIND_INFO(KIND, HANDLERS, WRITES, LOOP) {static_cast<bool>(HANDLERS), KindWrites::WRITES, KindLoop::LOOP},
    VBOARD_KINDS(VBOARD_KIND_INFO)
#undef VBOARD_KIND_INFO
};
static_assert(std::size(kInfo) == static_cast<unsigned>(K::Count));
}  // namespace kinds_detail

constexpr const KindInfo& kind_info(K kind)
{
    return kinds_detail::kInfo[static_cast<unsigned>(kind)];
}

// The data-processing operations, their forms, and their kinds.
enum class DpOp : uint8_t {
#define VBOARD_DP_ENUM(A, OP, CLASS, WRITES) OP,
    VBOARD_DP_OPS(VBOARD_DP_ENUM, )
#undef VBOARD_DP_ENUM
};
enum Form : uint8_t { kFormI = 0, kFormR = 1, kFormS = 2 };

struct Dp {
    DpOp op;
    Form form;
    bool s;
};

namespace kinds_detail {
enum DpClass : bool { Arith = false, Logic = true };
struct DpInfo {
    bool logical;
    bool writes_rd;
};
inline constexpr DpInfo kDpInfo[] = {
#define VBOARD_DP_INFO(A, OP, CLASS, WRITES) {static_cast<bool>(CLASS), KindWrites::WRITES == KindWrites::Rd},
    VBOARD_DP_OPS(VBOARD_DP_INFO, )
#undef VBOARD_DP_INFO
};
}  // namespace kinds_detail

// The carry of a logical operation comes from the shifter or the immediate.
constexpr bool logical(DpOp op)
{
    return kinds_detail::kDpInfo[static_cast<unsigned>(op)].logical;
}
// False for the tests and compares, which set only the flags.
constexpr bool writes_rd(DpOp op)
{
    return kinds_detail::kDpInfo[static_cast<unsigned>(op)].writes_rd;
}

constexpr K dp_kind(DpOp op, Form form, bool s)
{
    return static_cast<K>(static_cast<unsigned>(K::AND_I_0) + static_cast<unsigned>(op) * 6u + form * 2u +
                          (s ? 1u : 0u));
}

constexpr std::optional<Dp> dp_of(K kind)
{
    const unsigned k = static_cast<unsigned>(kind), first = static_cast<unsigned>(K::AND_I_0);
    if (k < first || k > static_cast<unsigned>(K::CMN_S_1))
        return std::nullopt;
    const unsigned i = k - first;
    return Dp{static_cast<DpOp>(i / 6), static_cast<Form>(i % 6 / 2), (i & 1) != 0};
}

// The load/store single operations and their kinds, by Mode (Decode.h).
enum class LsOp : uint8_t {
#define VBOARD_LS_ENUM(A, OP, WRITES) OP,
    VBOARD_LS_OPS(VBOARD_LS_ENUM, )
#undef VBOARD_LS_ENUM
};

constexpr K ls_kind(LsOp op, unsigned mode)
{
    return static_cast<K>(static_cast<unsigned>(K::LDR_OFF) + static_cast<unsigned>(op) * 5u + mode);
}

// The operation of a load/store single kind (LDR_OFF to STRB_LIT).
constexpr LsOp ls_op(K kind)
{
    return static_cast<LsOp>((static_cast<unsigned>(kind) - static_cast<unsigned>(K::LDR_OFF)) / 5u);
}
constexpr unsigned ls_width(LsOp op)
{
    switch (op) {
    case LsOp::LDR:
    case LsOp::STR: return 4;
    case LsOp::LDRH:
    case LsOp::LDRSH:
    case LsOp::STRH: return 2;
    default: return 1;
    }
}
// The kinds whose word and halfword accesses CCR.UNALIGN_TRP makes fault
// when unaligned (the multiples, doublewords and exclusives always do).
constexpr bool traps_unaligned(K kind)
{
    if (kind >= K::LDR_OFF && kind <= K::STRB_LIT)
        return ls_width(ls_op(kind)) > 1;
    return kind == K::LDR_PC || kind == K::LDRT || kind == K::STRT || kind == K::TBH;
}

static_assert(dp_kind(DpOp::CMN, kFormS, true) == K::CMN_S_1 && dp_of(K::TEQ_R_1)->op == DpOp::TEQ);
static_assert(ls_kind(LsOp::STRB, 4) == K::STRB_LIT && ls_op(K::LDRSH_POST) == LsOp::LDRSH);

}  // namespace vboard::core
