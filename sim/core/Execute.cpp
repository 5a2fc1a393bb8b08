// The dispatch loop. Each predecoded kind has a handler, whose distance from
// the loop's base each record carries; a handler ends by dispatching the next
// record itself (its own indirect jump, which the host predicts per handler)
// for as long as the cycle allowance worked out at the last close look lasts
// and nothing asks for attention. The slow side at the top of the loop takes
// everything else: the boundary's exits and exceptions, decoding, stops, IT
// blocks and profiling; records it must see (not decoded, a stop, a read of
// the PC) carry the distance 0, which is the slow side itself.

#include <algorithm>
#include <bit>
#include <cstring>

#include "State.h"

namespace vboard::core {

namespace {

[[gnu::always_inline]] inline uint32_t shift_c(uint32_t x, unsigned type, unsigned amount, uint32_t& carry)
{
    if (amount == 0 && type != kRrx)
        return x;
    switch (type) {
    case kLsl:
        if (amount < 32) {
            carry = (x >> (32 - amount)) & 1;
            return x << amount;
        }
        carry = amount == 32 ? x & 1 : 0;
        return 0;
    case kLsr:
        if (amount < 32) {
            carry = (x >> (amount - 1)) & 1;
            return x >> amount;
        }
        carry = amount == 32 ? x >> 31 : 0;
        return 0;
    case kAsr:
        if (amount < 32) {
            carry = (x >> (amount - 1)) & 1;
            return static_cast<uint32_t>(static_cast<int32_t>(x) >> amount);
        }
        carry = x >> 31;
        return static_cast<uint32_t>(static_cast<int32_t>(x) >> 31);
    case kRor: {
        const unsigned k = amount & 31;
        const uint32_t res = k == 0 ? x : std::rotr(x, static_cast<int>(k));
        carry = res >> 31;
        return res;
    }
    default: {  // RRX
        const uint32_t res = (carry << 31) | (x >> 1);
        carry = x & 1;
        return res;
    }
    }
}

uint32_t it_advance(uint32_t it)
{
    return (it & 7) == 0 ? 0 : (it & 0xE0) | ((it << 1) & 0x1F);
}

unsigned divide_cycles(uint32_t quotient)
{
    const unsigned b = static_cast<unsigned>(std::bit_width(quotient));
    const unsigned c = 2 + (b + 2) / 3;
    return c < 12 ? c : 12;
}

}  // namespace

std::optional<Core::Exit> Core::State::boundary(const Ticks& deadline, bool& again)
{
    again = false;
    if (locked)
        return Exit::Lockup;
    if (exit_requested) {
        exit_requested = false;
        return Exit::Requested;  // attention stays: the next run looks at the NVIC
    }
    if (hit_pending) {
        hit_pending = false;
        return Exit::Watchpoint;
    }
    if (next_div != div) {
        rebase();
        div = next_div;
    }
    if (now() >= deadline)
        return Exit::Deadline;
    if (instr >= budget_end)
        return Exit::Budget;
    if (sleeping) {
        if (!wakes())
            return Exit::Sleep;
        sleeping = false;
        if (sleep_wfe)
            event_reg = false;
    }
    attention = !tbit;
    if (nvic.any_pending()) {
        if (const auto next = nvic.next_exception(execution_priority())) {
            if (!enter(*next, pc))
                return Exit::Lockup;
            again = true;
            return std::nullopt;
        }
    }
    if (!tbit) {
        set_fault(Nvic::kUsageFault, Nvic::kCfsrInvalidState, std::nullopt,
                  "execution with the Thumb bit clear (EPSR.T = 0)");
        if (auto e = raise(pc))
            return e;
        again = true;
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// What an instruction leaves for the next one's pipelining: the registers a
// data-processing instruction writes, or a load single and its register.
uint32_t pipeline_writes(const Op& o)
{
    switch (kind_info(o.kind).writes) {
    case KindWrites::None: return 0;
    case KindWrites::Rd: return 1u << o.rd;
    case KindWrites::RdRa: return 1u << o.ra | 1u << o.rd;
    case KindWrites::Load: return kPrevLoad | 1u << (o.rd + 16);
    }
    return 0;
}

}  // namespace

void Core::State::thread(Op& o) const
{
    o.step = static_cast<uint8_t>((o.flags & k32) ? 2 * sizeof(Op) : sizeof(Op));
    o.writes = pipeline_writes(o);
    if (o.kind == K::Undecoded || (o.flags & (kStop | kReadsPc)))
        o.handler = 0;
    else if (o.kind == K::CMPI_B || o.kind == K::CMPR_B)
        o.handler = cmp_branch_of[o.kind == K::CMPR_B][o.sh_t];
    else
        o.handler = handler_of[(o.flags & k32) >> 1][static_cast<unsigned>(o.kind)];
}

void Core::State::translate_loop(Op& branch, uint32_t at)
{
    // Loops in flash whose first instruction comes before the branch, or is it.
    if (code_lo != 0 || !(branch.sh_n & 1) || static_cast<int32_t>(branch.imm2) > 0)
        return;
    Op* const head = reinterpret_cast<Op*>(reinterpret_cast<char*>(&branch) + static_cast<int32_t>(branch.imm2));
    if (head->kind == K::Undecoded || head->handler == loop_handler)
        return;
    const uint32_t head_pc = distance_target(at, branch.imm2);
    if (const auto i = translator.translate(head, head_pc, &branch)) {
        head->loop = *i;
        head->handler = loop_handler;
    }
}

bool Core::State::select_region()
{
    if (pc < flash_size) {
        code_lo = 0;
        code_size = flash_size;
        code_mem = flash;
        code_ops = flash_ops.get();
        return true;
    }
    if (pc - kRamBase < ram_size) {
        code_lo = kRamBase;
        code_size = ram_size;
        code_mem = ram;
        code_ops = ram_ops;
        return true;
    }
    return false;
}

uint32_t Core::State::read_special(unsigned sysm) const
{
    switch (sysm) {
    case 0: case 2: return apsr();
    case 1: case 3: return apsr() | ipsr;
    case 5: case 7: return ipsr;
    case 6: return 0;
    case 8: return privileged() ? msp() : 0;
    case 9: return privileged() ? psp() : 0;
    case 16: return primask;
    case 17: case 18: return basepri;
    case 19: return faultmask;
    case 20: return control;
    }
    return 0;
}

void Core::State::write_special(unsigned sysm, unsigned mask, uint32_t value)
{
    if (sysm <= 3) {
        if (mask & 2)
            set_apsr((value & 0xF8000000u) | (apsr() & 0x07FFFFFFu));
        return;
    }
    if (!privileged())
        return;
    switch (sysm) {
    case 8: set_msp(value & ~3u); return;
    case 9: set_psp(value & ~3u); return;
    case 16: primask = value & 1; return;
    case 17: basepri = value & 0xFF; return;
    case 18:
        if ((value & 0xFF) != 0 && ((value & 0xFF) < basepri || basepri == 0))
            basepri = value & 0xFF;
        return;
    case 19:
        // FAULTMASK cannot be set from NMI or HardFault.
        if (!(value & 1) || execution_priority() > -1)
            faultmask = value & 1;
        return;
    case 20: {
        uint32_t c2 = (control & ~1u) | (value & 1);
        if (ipsr == 0)
            c2 = (c2 & ~2u) | (value & 2);
        set_mode(ipsr, c2);
        return;
    }
    }
}

Core::Exit Core::State::run(const Ticks& deadline, uint64_t budget)
{
    run_start_instr = instr;
    run_start_entries = entries;
    budget_end = budget > ~instr ? ~uint64_t{0} : instr + budget;
    hit.reset();
    hit_pending = false;
    attention = true;
    if (!select_region()) {
        code_lo = 0;
        code_size = 0;
    }
    // The deadline as a cycle count, worked out again wherever it may move.
    uint64_t cdl = cycles_at(deadline);
    lim_deadline = deadline;
    // The handlers keep the counts and the pipelining state in locals, and
    // the PC as the record they run (CUR): written back to the members (OUT)
    // wherever something else reads them, the slow side, the bus and the
    // exception model. The slow side works on the members and takes the
    // locals from them before it runs a handler.
    uint32_t cur = pc;
    // The instruction count is cyc + dlt: an instruction of one cycle, the
    // commonest, then only counts its cycle.
    uint64_t cyc = cycles, dlt = instr - cycles;
    uint32_t prv = prev;
#define OUT (pc = cur, cycles = cyc, instr = cyc + dlt, prev = prv)
#define CUR (code_lo + static_cast<uint32_t>((reinterpret_cast<const char*>(rec) - \
                                              reinterpret_cast<const char*>(code_ops)) / (sizeof(Op) / 2)))
// The address of the instruction after this one.
#define NPC (CUR + 2 + (op->flags & k32))
    uint32_t off = 0, npc = 0, ret_value = 0, start_it = 0;
    unsigned cost = 1;
    Op* rec = nullptr;
    // The cycle count at which the handlers hand over to the slow side.
    uint64_t lim = 0;
    const Op* op = nullptr;
    K kind = K::Undecoded;
    if (!dispatch_ready)
        goto fill_table;
    goto top;

    for (;;) {
    // The handlers' base: a record whose handler is 0 (not decoded, a stop,
    // or an instruction that reads the PC) comes here.
    top_rec:
        cur = CUR;
    top:
        OUT;
    slow:
        cur = pc;
        if (cycles >= cdl || instr >= budget_end || attention) [[unlikely]] {
            bool again;
            const auto e = boundary(deadline, again);
            cur = pc;
            if (e)
                return *e;
            cdl = cycles_at(deadline);
            lim_deadline = deadline;
            if (again)
                goto slow;
        }

        off = cur - code_lo;
        if (off >= code_size) [[unlikely]] {
            if (!select_region()) {
                if (stops.contains(pc) && !first_of_run())
                    return Exit::StopAddress;
                const bool xn = (pc >= 0x40000000u && pc < 0x60000000u) || pc >= 0xA0000000u;
                if (xn)
                    set_fault(Nvic::kMemManage, kIaccViol, std::nullopt,
                              "instruction fetch from " + hex32(pc) + " (execute never)");
                else
                    set_fault(Nvic::kBusFault, kIbusErr, std::nullopt,
                              "instruction fetch from " + hex32(pc) + " failed");
                if (auto e = raise(pc))
                    return *e;
                goto slow;
            }
            off = cur - code_lo;
        }
        rec = code_ops + (off >> 1);
        // Stores into decoded code clear only a record's kind and handler, so the fields stay valid here.
        op = rec;

        if (op->flags & (kStop | kReadsPc)) [[unlikely]] {
            if ((op->flags & kStop) && !first_of_run())
                return Exit::StopAddress;
            r[15] = cur + 4;
        }

        kind = op->kind;
        if (kind == K::Undecoded) [[unlikely]] {
            const uint16_t hw1 = static_cast<uint16_t>(code_mem[off] | code_mem[off + 1] << 8);
            uint16_t hw2 = 0;
            if (off + 2 < code_size)
                hw2 = static_cast<uint16_t>(code_mem[off + 2] | code_mem[off + 3] << 8);
            else if (is_32bit(hw1)) {
                set_fault(Nvic::kBusFault, kIbusErr, std::nullopt,
                          "instruction fetch from " + hex32(pc + 2) + " failed");
                if (auto e = raise(pc))
                    return *e;
                goto slow;
            }
            decode(cur, hw1, hw2, *rec);
            bool closes_loop = false;  // a branch that may close a loop
            switch (rec->kind) {
            case K::CMP_I_1:
            case K::CMP_R_1:
                if (!(rec->flags & k32) && (hw2 >> 12) == 0xD && ((hw2 >> 8) & 0xF) < 14) {
                    const uint32_t target = cur + 6 + static_cast<uint32_t>(static_cast<int8_t>(hw2 & 0xFF) * 2);
                    if (target - code_lo < code_size) {
                        rec->kind = rec->kind == K::CMP_I_1 ? K::CMPI_B : K::CMPR_B;
                        rec->sh_t = static_cast<uint8_t>((hw2 >> 8) & 0xF);
                        rec->imm2 = record_distance(cur, target);
                        rec->sh_n = static_cast<uint8_t>(1 | (target & 2));
                        closes_loop = true;
                    }
                }
                break;
            default: {
                const KindLoop role = kind_info(rec->kind).loop;
                if ((role == KindLoop::Direct || role == KindLoop::Back) && rec->imm - code_lo < code_size) {
                    rec->imm2 = record_distance(cur, rec->imm);
                    rec->sh_n = static_cast<uint8_t>(1 | (rec->imm & 2));
                    closes_loop = role == KindLoop::Back;
                }
                break;
            }
            }
            thread(*rec);
            if (closes_loop)
                translate_loop(*rec, cur);
            goto slow;
        }

        start_it = it;
        if ((it | extra) != 0) [[unlikely]] {
            if (kind == K::SUBS_BNE)
                kind = K::SUB_I_1;  // one instruction at a time
            if (profiling) {
                std::vector<uint64_t>& counts = code_lo == 0 ? prof_flash : prof_ram;
                ++counts[off >> 1];
            }
            if (it) {
                if (kind == K::BKPT)
                    return Exit::Breakpoint;
                if ((op->flags & kNoIt) || ((op->flags & kLastIt) && (it & 0xF) != 8)) {
                    kind = K::Undefined;
                } else if (!cond_pass(it >> 4)) {
                    // The slot is spent: one cycle, and it counts.
                    pc = cur + 2 + (op->flags & k32);
                    ++cycles;
                    ++instr;
                    prev = 0;
                    it = it_advance(it);
                    goto slow;
                } else if (op->flags & kItNoS) {
                    kind = static_cast<K>(static_cast<unsigned>(kind) - 1);
                }
            }
            // The handler runs with the state after it; a fault puts start_it back.
            it = it_advance(it);
        }

        cyc = cycles;
        dlt = instr - cycles;
        prv = prev;
        // Cycles the handlers may spend before a boundary must be looked at
        // closely again: none inside an IT block or while profiling. An
        // instruction takes a cycle at least, so the budget bounds them too.
        lim = cyc + ((it | extra) != 0 ? 0 : std::min<uint64_t>(std::min(cdl - cyc, budget_end - instr),
                                                                 uint64_t{1} << 40));

// A handler's entry from the slow side and from the previous handler. The
// commonest kinds have a handler for each width (L_ and L32_), which steps
// to the next record by a constant: the next dispatch need not wait for a
// load from this record.
#define CASE(X) L_##X:
// A handler's end: its time, then, while nothing needs the slow side, the
// next instruction's dispatch straight from here. The record tells what the
// instruction leaves for the next one's pipelining (Op::writes).
#define COUNT(COST) \
    do { \
        const uint64_t spent = (COST); \
        cyc += spent; \
        dlt -= spent - 1; \
    } while (0)
#define ADVANCE(COST) \
    COUNT(COST); \
    prv = op->writes; \
    rec = reinterpret_cast<Op*>(reinterpret_cast<char*>(rec) + op->step)
#define NEXT_COST(COST) \
    do { \
        ADVANCE(COST); \
        if (cyc >= lim || attention) \
            goto top_rec; \
        DISPATCH; \
    } while (0)
#define NEXT NEXT_COST(1)
#define NEXT_COST_N(COST, N) \
    do { \
        COUNT(COST); \
        prv = op->writes; \
        rec += (N); \
        if (cyc >= lim || attention) \
            goto top_rec; \
        DISPATCH; \
    } while (0)
// The same after an instruction that only works on registers: it cannot
// have called for attention, and falling off the end of its region meets
// the guard record there.
#define NEXT_FAST_COST(COST) \
    do { \
        ADVANCE(COST); \
        if (cyc >= lim) \
            goto top_rec; \
        DISPATCH; \
    } while (0)
#define NEXT_FAST NEXT_FAST_COST(1)
#define NEXT_FAST_N(N) \
    do { \
        ++cyc; \
        prv = op->writes; \
        rec += (N); \
        if (cyc >= lim) \
            goto top_rec; \
        DISPATCH; \
    } while (0)
// A taken direct branch: the target's record is a fixed distance away when
// it is in the same region (op->sh_n set at decoding, with bit 1 of the
// target address), and a decoded target tells its width for the refill.
#define JUMP \
    do { \
        if (op->sh_n) { \
            Op* const target = reinterpret_cast<Op*>(reinterpret_cast<char*>(rec) + static_cast<int32_t>(op->imm2)); \
            COUNT(2 + (!(op->sh_n & 2)                ? 0u \
                       : target->kind != K::Undecoded ? (target->flags & k32) >> 1 \
                                                      : refill(op->imm) - 1)); \
            prv = 0; \
            rec = target; \
            if (cyc >= lim) \
                goto top_rec; \
            DISPATCH; \
        } \
        npc = op->imm; \
        cost = 1 + refill(npc); \
        goto jump; \
    } while (0)
// A branch to npc, taking `cost` cycles.
#define GOTO_NPC goto jump
#define DISPATCH \
    op = rec; \
    goto *static_cast<const void*>(static_cast<const char*>(&&top_rec) + op->handler)

// When the instruction's single data transfer happens. The bus and the
// models read the core's time and PC while they serve it: those go out first.
#define T1 ((pc = CUR), (cycles = cyc), (instr = cyc + dlt), now() + div)

#define LS_COST(mask) \
    cost = (prv & kPrevLoad) ? (((prv >> 16) & (mask)) ? 2 : 1) : ((prv & (mask)) ? 3 : 2)
#define STALL(mask) ((prv & (mask)) ? 1u : 0u)

        {
            goto *static_cast<const void*>(static_cast<const char*>(&&top_rec) +
                                           handler_of[(op->flags & k32) >> 1][static_cast<unsigned>(kind)]);
            // --- data processing ---------------------------------------------
#define OPND_I b = op->imm; if (op->ra != 2) cr = op->ra;
#define OPND_R b = r[op->rm];
#define OPND_S b = shift_c(r[op->rm], op->sh_t, op->sh_n, cr);
#define LOGIC(expr, S, WRITE) \
    { const uint32_t res = (expr); \
      if (WRITE) r[op->rd] = res; \
      if (S) { nf = zf = res; c = cr; } }
#define ARITH(x, y, cin, S, WRITE) \
    { const uint32_t xx = (x), yy = (y), ci = (cin); uint32_t res; \
      if (S) { const uint64_t u = uint64_t{xx} + yy + ci; res = static_cast<uint32_t>(u); \
               nf = zf = res; c = static_cast<uint32_t>(u >> 32); \
               vf = (xx ^ res) & (yy ^ res); } \
      else { res = xx + yy + ci; } \
      if (WRITE) r[op->rd] = res; }
#define DO_AND(S) LOGIC(a & b, S, 1)
#define DO_BIC(S) LOGIC(a & ~b, S, 1)
#define DO_ORR(S) LOGIC(a | b, S, 1)
#define DO_ORN(S) LOGIC(a | ~b, S, 1)
#define DO_EOR(S) LOGIC(a ^ b, S, 1)
#define DO_MOV(S) LOGIC(b, S, 1)
#define DO_MVN(S) LOGIC(~b, S, 1)
#define DO_TST(S) LOGIC(a & b, S, 0)
#define DO_TEQ(S) LOGIC(a ^ b, S, 0)
#define DO_ADD(S) ARITH(a, b, 0u, S, 1)
#define DO_ADC(S) ARITH(a, b, c, S, 1)
#define DO_SUB(S) ARITH(a, ~b, 1u, S, 1)
#define DO_SBC(S) ARITH(a, ~b, c, S, 1)
#define DO_RSB(S) ARITH(~a, b, 1u, S, 1)
#define DO_CMP(S) ARITH(a, ~b, 1u, S, 0)
#define DO_CMN(S) ARITH(a, b, 0u, S, 0)
#define DP_CASE_N(OP, FORM, S, L, N) \
    L##OP##_##FORM##_##S: { \
        const uint32_t a = r[op->rn]; uint32_t b; uint32_t cr = c; (void)a; (void)cr; \
        OPND_##FORM DO_##OP(S) NEXT_FAST_N(N); }
#define DP_CASE(OP, FORM, S) DP_CASE_N(OP, FORM, S, L_, 1) DP_CASE_N(OP, FORM, S, L32_, 2)
#define DP_CASES(A, OP, CLASS, WRITES) DP_CASE(OP, I, 0) DP_CASE(OP, I, 1) DP_CASE(OP, R, 0) DP_CASE(OP, R, 1) \
                                     DP_CASE(OP, S, 0) DP_CASE(OP, S, 1)
            VBOARD_DP_OPS(DP_CASES, )
#undef DP_CASES
#undef DP_CASE
#undef DP_CASE_N

#define SHIFT_REG_N(KIND, TYPE, S, L, N) \
    L##KIND: { \
        uint32_t cr = c; \
        const uint32_t res = shift_c(r[op->rn], TYPE, r[op->rm] & 0xFF, cr); \
        r[op->rd] = res; \
        if (S) { nf = zf = res; c = cr; } \
        NEXT_FAST_N(N); }
#define SHIFT_REG(KIND, TYPE, S) SHIFT_REG_N(KIND, TYPE, S, L_, 1) SHIFT_REG_N(KIND, TYPE, S, L32_, 2)
            SHIFT_REG(LSLR_0, kLsl, 0) SHIFT_REG(LSLR_1, kLsl, 1)
            SHIFT_REG(LSRR_0, kLsr, 0) SHIFT_REG(LSRR_1, kLsr, 1)
            SHIFT_REG(ASRR_0, kAsr, 0) SHIFT_REG(ASRR_1, kAsr, 1)
            SHIFT_REG(RORR_0, kRor, 0) SHIFT_REG(RORR_1, kRor, 1)
#undef SHIFT_REG
#undef SHIFT_REG_N

// CMP and B<cond> as one: each condition tested on the operands themselves.
#define VBOARD_CMP_CONDS(X) \
    X(EQ, a == b) X(NE, a != b) X(CS, a >= b) X(CC, a < b) \
    X(MI, static_cast<int32_t>(res) < 0) X(PL, static_cast<int32_t>(res) >= 0) \
    X(VS, static_cast<int32_t>((a ^ b) & (a ^ res)) < 0) X(VC, static_cast<int32_t>((a ^ b) & (a ^ res)) >= 0) \
    X(HI, a > b) X(LS, a <= b) \
    X(GE, static_cast<int32_t>(a) >= static_cast<int32_t>(b)) X(LT, static_cast<int32_t>(a) < static_cast<int32_t>(b)) \
    X(GT, static_cast<int32_t>(a) > static_cast<int32_t>(b)) X(LE, static_cast<int32_t>(a) <= static_cast<int32_t>(b))
#define CMP_BRANCH(FORM, OPERAND, COND, TEST) \
    L_CMP##FORM##_##COND: { \
        const uint32_t a = r[op->rn], b = (OPERAND), res = a - b; \
        nf = zf = res; \
        c = a >= b; \
        vf = (a ^ b) & (a ^ res); \
        if (cyc + 1 >= lim || (rec[1].flags & kStop)) \
            NEXT_FAST_N(1); \
        prv = 0; \
        if (TEST) { \
            Op* const target = reinterpret_cast<Op*>(reinterpret_cast<char*>(rec) + static_cast<int32_t>(op->imm2)); \
            /* The compare's cycle and the branch's, for two instructions. */ \
            const unsigned spent = 3 + (!(op->sh_n & 2) ? 0u \
                                        : target->kind != K::Undecoded \
                                            ? (target->flags & k32) >> 1 \
                                            : refill(distance_target(CUR, op->imm2)) - 1); \
            cyc += spent; \
            dlt -= spent - 2; \
            rec = target; \
        } else { \
            cyc += 2; \
            rec += 2; \
        } \
        if (cyc >= lim) \
            goto top_rec; \
        DISPATCH; }
#define CMPI_CASE(COND, TEST) CMP_BRANCH(I, op->imm, COND, TEST)
#define CMPR_CASE(COND, TEST) CMP_BRANCH(R, r[op->rm], COND, TEST)
        VBOARD_CMP_CONDS(CMPI_CASE)
        VBOARD_CMP_CONDS(CMPR_CASE)
#undef CMPR_CASE
#undef CMPI_CASE
#undef CMP_BRANCH
        // From the slow side, which knows the kind only.
        CASE(CMPI_B)
            goto *static_cast<const void*>(static_cast<const char*>(&&top_rec) + cmp_branch_of[0][op->sh_t]);
        CASE(CMPR_B)
            goto *static_cast<const void*>(static_cast<const char*>(&&top_rec) + cmp_branch_of[1][op->sh_t]);

        // The first record of a loop run as host code: as many whole passes
        // as fit before the allowance ends, or else the instruction itself.
        L_LOOP: {
            const Translator::Loop& lp = translator[op->loop];
            const uint64_t passes = (lim - cyc) / lp.taken;
            if (passes == 0)
                goto *static_cast<const void*>(static_cast<const char*>(&&top_rec) + lp.handler);
            const uint64_t got = lp.code(this, passes);
            const uint64_t back = got >> 1;
            cyc += back * lp.taken;
            dlt -= back * (lp.taken - lp.count);
            if (got & 1) {
                cyc += lp.fall;
                dlt -= lp.fall - lp.count;
                rec = reinterpret_cast<Op*>(reinterpret_cast<char*>(rec) + lp.exit);
            }
            prv = 0;
            if (cyc >= lim)
                goto top_rec;
            DISPATCH;
        }

        CASE(SUBS_BNE) {
            const uint32_t x = r[op->rd];
            // Whole passes that branch back, leaving the last to run plainly.
            // Pass j has its boundaries j * 3 and j * 3 + 1 cycles on: both
            // must come before the deadline, and within the budget.
            uint64_t m = x ? x - 1 : 0;
            const uint64_t last = cdl > cyc ? cdl - cyc - 1 : 0;  // the last cycle offset before it
            m = std::min<uint64_t>(m, last >= 1 ? (last - 1) / 3 + 1 : 0);
            m = std::min<uint64_t>(m, (budget_end - (cyc + dlt)) / 2);
            if (rec[1].flags & kStop)
                m = 0;
            if (m == 0) {
                const uint32_t a = x, b = op->imm;
                DO_SUB(1)
                NEXT_FAST;
            }
            const uint32_t res = x - static_cast<uint32_t>(m);
            r[op->rd] = res;
            nf = res;
            zf = 1;
            c = 1;
            vf = res + 1 == 0x80000000u ? 0x80000000u : 0;
            cyc += 3 * m;
            dlt -= m;  // 2 m instructions
            prv = 0;
            goto top_rec;
        }
        CASE(MUL_0)
            r[op->rd] = r[op->rn] * r[op->rm];
            NEXT_FAST;
        CASE(MUL_1) {
            const uint32_t res = r[op->rn] * r[op->rm];
            r[op->rd] = res;
            nf = zf = res;
            NEXT_FAST;
        }
        CASE(ADD_PC)
            npc = (r[15] + r[op->rm]) & ~1u;
            cost = 1 + refill(npc);
            GOTO_NPC;
        CASE(MOV_PC)
            npc = r[op->rm] & ~1u;
            cost = 1 + refill(npc);
            GOTO_NPC;
        CASE(MOVT)
            r[op->rd] = (r[op->rd] & 0xFFFF) | (op->imm << 16);
            NEXT_FAST;
        CASE(BFI)
        CASE(BFC) {
            const unsigned lsb = op->sh_n, msb = op->ra;
            const uint32_t mask = (0xFFFFFFFFu >> (31 - msb)) & ~((1u << lsb) - 1);
            const uint32_t src = op->kind == K::BFI ? r[op->rn] << lsb : 0;
            r[op->rd] = (r[op->rd] & ~mask) | (src & mask);
            NEXT_FAST;
        }
        CASE(UBFX)
        CASE(SBFX) {
            const unsigned lsb = op->sh_n, width = op->ra;
            uint32_t x = r[op->rn] >> lsb;
            if (width < 32) {
                x &= (1u << width) - 1;
                if (op->kind == K::SBFX && (x >> (width - 1)) & 1)
                    x |= ~((1u << width) - 1);
            }
            r[op->rd] = x;
            NEXT_FAST;
        }
        CASE(SSAT)
        CASE(USAT) {
            uint32_t dummy = 0;
            const int64_t x = static_cast<int32_t>(shift_c(r[op->rn], op->sh_t, op->sh_n, dummy));
            int64_t lo, hi;
            if (op->kind == K::SSAT) {
                hi = (int64_t{1} << (op->ra - 1)) - 1;
                lo = -(int64_t{1} << (op->ra - 1));
            } else {
                hi = (int64_t{1} << op->ra) - 1;
                lo = 0;
            }
            int64_t res = x;
            if (x > hi) res = hi;
            if (x < lo) res = lo;
            if (res != x)
                q = 1;
            r[op->rd] = static_cast<uint32_t>(res);
            NEXT_FAST;
        }
        CASE(CLZ) r[op->rd] = static_cast<uint32_t>(std::countl_zero(r[op->rm])); NEXT_FAST;
        CASE(RBIT) {
            uint32_t x = r[op->rm];
            x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
            x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
            x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
            r[op->rd] = __builtin_bswap32(x);
            NEXT_FAST;
        }
        CASE(REV) r[op->rd] = __builtin_bswap32(r[op->rm]); NEXT_FAST;
        CASE(REV16) {
            const uint32_t x = r[op->rm];
            r[op->rd] = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
            NEXT_FAST;
        }
        CASE(REVSH) {
            const uint32_t x = r[op->rm];
            r[op->rd] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(((x & 0xFF) << 8) | ((x >> 8) & 0xFF))));
            NEXT_FAST;
        }
        CASE(SXTB)
            r[op->rd] = static_cast<uint32_t>(static_cast<int8_t>(std::rotr(r[op->rm], op->sh_n)));
            NEXT_FAST;
        CASE(SXTH)
            r[op->rd] = static_cast<uint32_t>(static_cast<int16_t>(std::rotr(r[op->rm], op->sh_n)));
            NEXT_FAST;
        CASE(UXTB) r[op->rd] = std::rotr(r[op->rm], op->sh_n) & 0xFF; NEXT_FAST;
        CASE(UXTH) r[op->rd] = std::rotr(r[op->rm], op->sh_n) & 0xFFFF; NEXT_FAST;
        CASE(MLA) r[op->rd] = r[op->rn] * r[op->rm] + r[op->ra]; NEXT_FAST_COST(2);
        CASE(MLS) r[op->rd] = r[op->ra] - r[op->rn] * r[op->rm]; NEXT_FAST_COST(2);
        CASE(UMULL)
        CASE(SMULL)
        CASE(UMLAL)
        CASE(SMLAL) {
            uint64_t res;
            if (op->kind == K::UMULL || op->kind == K::UMLAL)
                res = uint64_t{r[op->rn]} * r[op->rm];
            else
                res = static_cast<uint64_t>(int64_t{static_cast<int32_t>(r[op->rn])} *
                                            static_cast<int32_t>(r[op->rm]));
            if (op->kind == K::UMLAL || op->kind == K::SMLAL) {
                res += (uint64_t{r[op->rd]} << 32) | r[op->ra];
                cost = 4;
            } else {
                cost = 3;
            }
            r[op->ra] = static_cast<uint32_t>(res);
            r[op->rd] = static_cast<uint32_t>(res >> 32);
            NEXT_FAST_COST(cost);
        }
        CASE(UDIV) {
            const uint32_t d = r[op->rm];
            const uint32_t res = d == 0 ? 0 : r[op->rn] / d;
            r[op->rd] = res;
            NEXT_FAST_COST(divide_cycles(res));
        }
        CASE(SDIV) {
            const int32_t a = static_cast<int32_t>(r[op->rn]), d = static_cast<int32_t>(r[op->rm]);
            int32_t res;
            if (d == 0)
                res = 0;
            else if (a == INT32_MIN && d == -1)
                res = INT32_MIN;
            else
                res = a / d;
            r[op->rd] = static_cast<uint32_t>(res);
            const uint32_t mag = res < 0 ? 0u - static_cast<uint32_t>(res) : static_cast<uint32_t>(res);
            NEXT_FAST_COST(divide_cycles(mag));
        }

            // --- branches ------------------------------------------------------
        CASE(B_SELF)
            if (cyc + dlt != run_start_instr || entries != run_start_entries) {
                if (profiling)  // counted above, but it does not run
                    --(code_lo == 0 ? prof_flash : prof_ram)[off >> 1];
                it = start_it;
                cur = CUR;
                OUT;
                return Exit::Spin;
            }
            // else runs as a plain branch
        CASE(B)
            JUMP;
#define BCOND_CASE(NAME, TEST) \
    CASE(NAME) \
        if (TEST) \
            JUMP; \
        NEXT_FAST;
            BCOND_CASE(BEQ, zf == 0) BCOND_CASE(BNE, zf != 0) BCOND_CASE(BCS, c) BCOND_CASE(BCC, !c)
            BCOND_CASE(BMI, flag_n()) BCOND_CASE(BPL, !flag_n()) BCOND_CASE(BVS, flag_v())
            BCOND_CASE(BVC, !flag_v()) BCOND_CASE(BHI, c && zf != 0) BCOND_CASE(BLS, !c || zf == 0)
            BCOND_CASE(BGE, ge()) BCOND_CASE(BLT, !ge()) BCOND_CASE(BGT, zf != 0 && ge())
            BCOND_CASE(BLE, zf == 0 || !ge())
#undef BCOND_CASE
        CASE(BL)
            r[14] = NPC | 1;
            JUMP;
        CASE(BX) {
            const uint32_t target = r[op->rm];
            if (ipsr != 0 && (target >> 28) == 0xF) {
                ret_value = target;
                cost = 1;
                goto exception_return;
            }
            tbit = target & 1;
            if (!tbit)
                attention = true;
            npc = target & ~1u;
            cost = 1 + refill(npc);
            GOTO_NPC;
        }
        CASE(BLX) {
            const uint32_t target = r[op->rm];
            r[14] = NPC | 1;
            tbit = target & 1;
            if (!tbit)
                attention = true;
            npc = target & ~1u;
            cost = 1 + refill(npc);
            GOTO_NPC;
        }
        CASE(CBZ)
        CASE(CBNZ)
            if ((r[op->rn] == 0) == (op->kind == K::CBZ))
                JUMP;
            NEXT_FAST;
        CASE(TBB)
        CASE(TBH) {
            uint32_t entry;
            const uint32_t base = r[op->rn];
            if (op->kind == K::TBB) {
                if (!load<1>(base + r[op->rm], entry, T1))
                    goto fault;
            } else {
                if (!load<2>(base + (r[op->rm] << 1), entry, T1))
                    goto fault;
            }
            npc = CUR + 4 + 2 * entry;
            cost = 2 + refill(npc);
            GOTO_NPC;
        }

            // --- loads and stores ----------------------------------------------
#define ADDR_OFF const uint32_t addr = r[op->rn] + op->imm;
#define ADDR_REG const uint32_t addr = r[op->rn] + (r[op->rm] << op->sh_n);
#define ADDR_PRE const uint32_t addr = r[op->rn] + op->imm;
#define ADDR_POST const uint32_t addr = r[op->rn];
#define ADDR_LIT const uint32_t addr = op->imm;
#define WB_OFF
#define WB_REG
#define WB_PRE r[op->rn] = addr;
#define WB_POST r[op->rn] = addr + op->imm;
#define WB_LIT
#define EXT_LDR(x) (x)
#define EXT_LDRH(x) (x)
#define EXT_LDRB(x) (x)
#define EXT_LDRSH(x) static_cast<uint32_t>(static_cast<int16_t>(x))
#define EXT_LDRSB(x) static_cast<uint32_t>(static_cast<int8_t>(x))
#define LOAD_CASE_N(OP, W, MODE, L, N) \
    L##OP##_##MODE: { \
        LS_COST(op->imm2); \
        ADDR_##MODE uint32_t val; \
        if (!load<W>(addr, val, T1)) goto fault; \
        WB_##MODE r[op->rd] = EXT_##OP(val); \
        NEXT_COST_N(cost, N); }
#define STORE_CASE_N(OP, W, MODE, L, N) \
    L##OP##_##MODE: { \
        LS_COST(op->imm2); \
        ADDR_##MODE \
        if (!store<W>(addr, r[op->rd], T1)) goto fault; \
        WB_##MODE \
        NEXT_COST_N(cost, N); }
#define LOAD_CASE(OP, W, MODE) LOAD_CASE_N(OP, W, MODE, L_, 1) LOAD_CASE_N(OP, W, MODE, L32_, 2)
#define STORE_CASE(OP, W, MODE) STORE_CASE_N(OP, W, MODE, L_, 1) STORE_CASE_N(OP, W, MODE, L32_, 2)
#define LOAD_CASES(OP, W) LOAD_CASE(OP, W, OFF) LOAD_CASE(OP, W, REG) LOAD_CASE(OP, W, PRE) \
                          LOAD_CASE(OP, W, POST) LOAD_CASE(OP, W, LIT)
#define STORE_CASES(OP, W) STORE_CASE(OP, W, OFF) STORE_CASE(OP, W, REG) STORE_CASE(OP, W, PRE) \
                           STORE_CASE(OP, W, POST) STORE_CASE(OP, W, LIT)
            LOAD_CASES(LDR, 4) LOAD_CASES(LDRH, 2) LOAD_CASES(LDRSH, 2) LOAD_CASES(LDRB, 1)
            LOAD_CASES(LDRSB, 1)
            STORE_CASES(STR, 4) STORE_CASES(STRH, 2) STORE_CASES(STRB, 1)

        CASE(LDR_PC) {
            cost = 2 + STALL(op->imm2);
            uint32_t addr, wb = r[op->rn];
            if (op->sh_t == kOff) addr = r[op->rn] + op->imm;
            else if (op->sh_t == kReg) addr = r[op->rn] + (r[op->rm] << op->sh_n);
            else if (op->sh_t == kPre) addr = wb = r[op->rn] + op->imm;
            else if (op->sh_t == kPost) { addr = r[op->rn]; wb = addr + op->imm; }
            else addr = op->imm;
            uint32_t target;
            if (!load<4>(addr, target, T1))
                goto fault;
            if (op->sh_t == kPre || op->sh_t == kPost)
                r[op->rn] = wb;
            if (ipsr != 0 && (target >> 28) == 0xF) {
                ret_value = target;
                goto exception_return;
            }
            tbit = target & 1;
            if (!tbit)
                attention = true;
            npc = target & ~1u;
            cost += refill(npc);
            GOTO_NPC;
        }
        CASE(PLD)
            NEXT;
        CASE(LDRD)
        CASE(STRD) {
            cost = 3 + STALL(op->imm2);
            uint32_t addr, wb = r[op->rn];
            if (op->sh_t == kOff) addr = r[op->rn] + op->imm;
            else if (op->sh_t == kPre) addr = wb = r[op->rn] + op->imm;
            else if (op->sh_t == kPost) { addr = r[op->rn]; wb = addr + op->imm; }
            else addr = op->imm;
            if (addr & 3) {
                set_fault(Nvic::kUsageFault, kUnaligned, addr, "unaligned doubleword access at " + hex32(addr));
                goto fault;
            }
            if (op->kind == K::LDRD) {
                uint32_t lo, hi;
                if (!load<4>(addr, lo, T1) || !load<4>(addr + 4, hi, T1 + div))
                    goto fault;
                if (op->sh_t == kPre || op->sh_t == kPost)
                    r[op->rn] = wb;
                r[op->rd] = lo;
                r[op->ra] = hi;
            } else {
                if (!store<4>(addr, r[op->rd], T1) || !store<4>(addr + 4, r[op->ra], T1 + div))
                    goto fault;
                if (op->sh_t == kPre || op->sh_t == kPost)
                    r[op->rn] = wb;
            }
            NEXT_COST(cost);
        }
        CASE(LDREX)
        CASE(LDREXB)
        CASE(LDREXH) {
            LS_COST(op->imm2);
            const uint32_t addr = r[op->rn] + op->imm;
            const unsigned w = op->kind == K::LDREX ? 4 : op->kind == K::LDREXH ? 2 : 1;
            if (addr & (w - 1)) {
                set_fault(Nvic::kUsageFault, kUnaligned, addr, "unaligned exclusive access at " + hex32(addr));
                goto fault;
            }
            uint32_t val;
            const bool ok = w == 4 ? load<4>(addr, val, T1) : w == 2 ? load<2>(addr, val, T1) : load<1>(addr, val, T1);
            if (!ok)
                goto fault;
            excl_valid = true;
            excl_addr = addr;
            r[op->rd] = val;
            NEXT_COST(cost);
        }
        CASE(STREX)
        CASE(STREXB)
        CASE(STREXH) {
            LS_COST(op->imm2);
            const uint32_t addr = r[op->rn] + op->imm;
            const unsigned w = op->kind == K::STREX ? 4 : op->kind == K::STREXH ? 2 : 1;
            if (addr & (w - 1)) {
                set_fault(Nvic::kUsageFault, kUnaligned, addr, "unaligned exclusive access at " + hex32(addr));
                goto fault;
            }
            if (excl_valid && excl_addr == addr) {
                const uint32_t val = r[op->rd];
                const bool ok = w == 4 ? store<4>(addr, val, T1) : w == 2 ? store<2>(addr, val, T1) : store<1>(addr, val, T1);
                if (!ok)
                    goto fault;
                r[op->ra] = 0;
            } else {
                r[op->ra] = 1;
            }
            excl_valid = false;
            NEXT_COST(cost);
        }
        CASE(CLREX)
            excl_valid = false;
            NEXT;
        CASE(LDM)
        CASE(STM) {
            const uint32_t list = op->imm;
            const unsigned count = static_cast<unsigned>(std::popcount(list));
            const uint32_t base = r[op->rn];
            const uint32_t start = op->sh_t ? base - 4 * count : base;
            const uint32_t end_base = op->sh_t ? base - 4 * count : base + 4 * count;
            cost = 1 + count + STALL(op->imm2);
            if (start & 3) {
                set_fault(Nvic::kUsageFault, kUnaligned, start, "unaligned multiple access at " + hex32(start));
                goto fault;
            }
            uint32_t addr = start;
            Ticks at = T1;
            if (op->kind == K::STM) {
                for (uint32_t l = list; l; l &= l - 1) {
                    const unsigned i = static_cast<unsigned>(std::countr_zero(l));
                    if (!store<4>(addr, r[i], at))
                        goto fault;
                    addr += 4;
                    at += div;
                }
                if (op->sh_n)
                    r[op->rn] = end_base;
                NEXT_COST(cost);
            }
            uint32_t vals[16];
            for (uint32_t l = list; l; l &= l - 1) {
                const unsigned i = static_cast<unsigned>(std::countr_zero(l));
                if (!load<4>(addr, vals[i], at))
                    goto fault;
                addr += 4;
                at += div;
            }
            if (op->sh_n)
                r[op->rn] = end_base;
            for (uint32_t l = list & 0x7FFF; l; l &= l - 1) {
                const unsigned i = static_cast<unsigned>(std::countr_zero(l));
                r[i] = vals[i];
            }
            if (list & 0x8000) {
                const uint32_t target = vals[15];
                if (ipsr != 0 && (target >> 28) == 0xF) {
                    ret_value = target;
                    goto exception_return;
                }
                tbit = target & 1;
                if (!tbit)
                    attention = true;
                npc = target & ~1u;
                cost += refill(npc);
                GOTO_NPC;
            }
            NEXT_COST(cost);
        }

            // --- system ------------------------------------------------------
        CASE(IT)
            it = op->imm;
            ADVANCE(1);
            goto top_rec;
        CASE(NOP)
            NEXT_FAST;
        CASE(WFI)
            sleeping = true;
            sleep_wfe = false;
            attention = true;
            NEXT;
        CASE(WFE)
            if (event_reg) {
                event_reg = false;
            } else {
                sleeping = true;
                sleep_wfe = true;
                attention = true;
            }
            NEXT;
        CASE(SEV)
            event_reg = true;
            NEXT_FAST;
        CASE(ISB)
            npc = NPC;
            cost = 1 + refill(npc);
            GOTO_NPC;
        CASE(MRS)
            r[op->rd] = read_special(op->imm);
            NEXT_FAST;
        CASE(MSR)
            write_special(op->imm, op->sh_n, r[op->rn]);
            attention = true;
            NEXT_COST(2);
        CASE(CPS)
            if (privileged()) {
                const bool disable = op->imm & 0x10;
                if (op->imm & 2)
                    primask = disable;
                if ((op->imm & 1) && (!disable || execution_priority() > -1))
                    faultmask = disable;
            }
            attention = true;
            NEXT;
        CASE(SVC) {
            // The call executes, and its exception entry takes its place in time.
            ++dlt;
            // `it` is already the state after the call.
            prv = 0;
            npc = NPC;
            cur = CUR;
            OUT;
            if (auto e = synchronous(Nvic::kSvcall, npc, "supervisor call"))
                return *e;
            goto slow;
        }
        CASE(BKPT)
            cur = CUR;
            OUT;
            return Exit::Breakpoint;
        CASE(Undefined) {
            // Also an encoding that is UNPREDICTABLE where the IT block puts it.
            const uint32_t bits = op->kind == K::Undefined ? op->imm : kUndefInstr;
            set_fault(Nvic::kUsageFault, bits, std::nullopt,
                      bits == kNoCoprocessor ? "coprocessor instruction (no coprocessor)" : "undefined instruction");
            goto fault;
        }
        }
        // Every handler leaves by NEXT, NEXT_FAST, JUMP, GOTO_NPC, return or goto.

    jump:
        // To npc, out of `cost` cycles: the next record when npc is in the
        // region, the slow side otherwise.
        COUNT(cost);
        prv = 0;
        off = npc - code_lo;
        if (off >= code_size || cyc >= lim || attention) {
            cur = npc;
            goto top;
        }
        rec = code_ops + (off >> 1);
        DISPATCH;

    fault:
        it = start_it;
        cur = CUR;
        OUT;
        if (auto e = raise(pc))
            return *e;
        goto slow;

    exception_return:
        // The returning instruction counts its own cycles, without the refill.
        COUNT(cost);
        prv = 0;
        it = 0;
        cur = CUR;
        OUT;
        if (auto e = exception_return(ret_value))
            return *e;
        goto slow;
    }

fill_table:
    // Each kind's handler, as its distance from the handlers' base: every
    // handler ends by dispatching the next instruction itself, so each has
    // its own indirect jump.
#define HANDLER(LABEL) \
    static_cast<int32_t>(static_cast<const char*>(&&LABEL) - static_cast<const char*>(&&top_rec))
    handler_of[0][static_cast<unsigned>(K::Undecoded)] = handler_of[1][static_cast<unsigned>(K::Undecoded)] = 0;
#define FILL_One(X) handler_of[0][static_cast<unsigned>(K::X)] = handler_of[1][static_cast<unsigned>(K::X)] = HANDLER(L_##X);
#define FILL_Wide(X) handler_of[0][static_cast<unsigned>(K::X)] = HANDLER(L_##X); \
                     handler_of[1][static_cast<unsigned>(K::X)] = HANDLER(L32_##X);
#define FILL(KIND, HANDLERS, WRITES, LOOP) FILL_##HANDLERS(KIND)
    VBOARD_KINDS(FILL)
#undef FILL
#undef FILL_Wide
#undef FILL_One
    loop_handler = HANDLER(L_LOOP);
    {
        unsigned cond = 0;
#define FILL_CMP(COND, TEST) \
        cmp_branch_of[0][cond] = HANDLER(L_CMPI_##COND); \
        cmp_branch_of[1][cond] = HANDLER(L_CMPR_##COND); \
        ++cond;
        VBOARD_CMP_CONDS(FILL_CMP)
#undef FILL_CMP
    }
#undef HANDLER
    dispatch_ready = true;
    goto top;
}

}  // namespace vboard::core
