// The dispatch loop. Each predecoded kind has a handler (Handlers.inc, which
// run() includes), whose distance from the loop's base each record carries;
// a handler ends by dispatching the next record itself (its own indirect
// jump, which the host predicts per handler) for as long as the cycle
// allowance worked out at the last close look lasts and nothing asks for
// attention. The slow side at the top of the loop takes
// everything else: the boundary's exits and exceptions, decoding, stops, IT
// blocks and profiling; records it must see (not decoded, a stop, a read of
// the PC, a write that may leave SP unaligned) carry the distance 0, which
// is the slow side itself.

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "core/State.h"

namespace vboard::core {

namespace {

// Takes the carry by reference: the caller puts the current C flag in it and gets back the
// shifter's carry out. The callers below pass a copy, so the flag itself changes only where an
// instruction sets flags. The amount may be as high as 255, when it is the low byte of a register,
// and C++ leaves a shift of a 32-bit value by 32 or more undefined; hence the separate arms for
// long shifts.
[[gnu::always_inline]] inline uint32_t shift_c(uint32_t x, unsigned type, unsigned amount, uint32_t& carry)
{
    // A zero amount must leave the carry as it came in, and the arms below would otherwise shift
    // by 32 or look for bit -1. RRX is let through because it moves by one bit whatever the amount
    // says.
    if (amount == 0 && type != kRrx)
        return x;
    switch (type) {
    case kLsl:
        if (amount < 32) {
            // The last bit to leave on the left is bit 32 - amount: 0x80000001 shifted by 1 gives
            // carry 1 and result 2.
            carry = (x >> (32 - amount)) & 1;
            return x << amount;
        }
        // At exactly 32 the last bit out is bit 0; beyond that only zeros have been moved out.
        carry = amount == 32 ? x & 1 : 0;
        return 0;
    case kLsr:
        if (amount < 32) {
            // The last bit to leave on the right is bit amount - 1: 6 shifted by 2 gives carry 1
            // (bit 1) and result 1.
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
        // From 32 on the result is 32 copies of the sign bit, and the last bit out is one more
        // copy of it.
        carry = x >> 31;
        return static_cast<uint32_t>(static_cast<int32_t>(x) >> 31);
    case kRor: {
        // A nonzero multiple of 32 leaves the value as it is but still sets the carry from bit 31,
        // unlike an amount of zero, which returned above.
        const unsigned k = amount & 31;
        const uint32_t res = k == 0 ? x : std::rotr(x, static_cast<int>(k));
        carry = res >> 31;
        return res;
    }
    default: {  // RRX
        // The old carry goes in at bit 31, so it must be read before the bit shifted out replaces
        // it.
        const uint32_t res = (carry << 31) | (x >> 1);
        carry = x & 1;
        return res;
    }
    }
}

// Division time grows with the length of the quotient: two cycles and one more for each three bits
// begun, twelve at most. A quotient of 0 takes 2, 100 (7 bits) takes 2 + 3 = 5, and one of 32 bits
// would take 13 and is held to 12.
unsigned divide_cycles(uint32_t quotient)
{
    const unsigned b = static_cast<unsigned>(std::bit_width(quotient));
    const unsigned c = 2 + (b + 2) / 3;
    return c < 12 ? c : 12;
}

bool loads_or_stores(K kind)
{
    const auto k = static_cast<unsigned>(kind);
    if (k >= static_cast<unsigned>(K::LDR_OFF) && k <= static_cast<unsigned>(K::STRB_LIT))
        return true;
    switch (kind) {
    case K::LDR_PC:
    case K::LDRD:
    case K::STRD:
    case K::LDREX:
    case K::LDREXB:
    case K::LDREXH:
    case K::STREX:
    case K::STREXB:
    case K::STREXH:
    case K::LDM:
    case K::STM: return true;
    default: return false;
    }
}

}  // namespace

void Core::State::attribute()
{
    attribution_pending = false;
    const Attributed& a = attributed;
    // An instruction that faulted did not complete; only loads and stores
    // have cycles of the load/store unit.
    if (instr == a.instr || !loads_or_stores(a.kind))
        return;
    uint64_t spent = cycles - a.cycles - (exception_cycles - a.exception_cycles);
    // A load into the PC refills the pipeline as a branch does; an exception
    // return has no refill of its own.
    if (pc != a.next_pc && exception_cycles == a.exception_cycles)
        spent -= refill(pc);
    if (spent > 1)
        load_store_cycles += spent - 1;
}

void Core::State::note_flow(uint32_t at, const Op& o, K k)
{
    const auto n = static_cast<unsigned>(k);
    bool taken;
    if (n >= static_cast<unsigned>(K::BEQ) && n <= static_cast<unsigned>(K::BLE))
        taken = cond_pass(n - static_cast<unsigned>(K::BEQ));
    else if (k == K::CBZ || k == K::CBNZ)
        taken = (r[o.rn] == 0) == (k == K::CBZ);
    else if (k == K::BL) {
        note_entry(o.imm);
        return;
    } else if (k == K::BLX) {
        note_entry(r[o.rm]);
        return;
    } else {
        return;
    }
    if (taken)
        if (uint64_t* t = prof_slot(taken_flash, taken_ram, at))
            ++*t;
}

std::optional<Core::Exit> Core::State::boundary(const Ticks& deadline, bool& again)
{
    again = false;
    // SP[1:0] read as zero and ignore writes: what an instruction flagged
    // kWritesSp (Decode.h) put there goes before anything reads SP.
    r[13] &= ~3u;
    if (locked)
        return Exit::Lockup;
    if (controls_stale) {
        controls_stale = false;
        sync_controls();
    }
    if (imprecise_pending) {
        imprecise_pending = false;
        if (auto e = raise_imprecise())
            return e;
    }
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
        if (const auto deferred = std::exchange(sleep_return, std::nullopt)) {
            // Asleep on exit: the exception that woke the core tail-chains
            // from the frame still stacked; PRIMASK holding it back, the
            // return goes on as it would have.
            const auto next = nvic.next_exception(execution_priority());
            if (next ? !tail_chain(*next, deferred->exc_return) : !unstack(deferred->exc_return, deferred->exception))
                return Exit::Lockup;
            again = true;
            return std::nullopt;
        }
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
        set_fault(ExceptionController::kUsageFault, ExceptionController::kCfsrInvalidState, std::nullopt,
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
    if (o.kind == K::Undecoded || (o.flags & (kStop | kReadsPc | kWritesSp)))
        o.handler = 0;
    else if (o.kind == K::CMPI_B || o.kind == K::CMPR_B)
        o.handler = cmp_branch_of[o.kind == K::CMPR_B][o.sh_t];
    else
        o.handler = handler_of[(o.flags & k32) >> 1][static_cast<unsigned>(o.kind)];
}

void Core::State::sync_controls()
{
    const bool trap = (nvic.ccr() & ExceptionController::kCcrUnalignTrp) != 0;
    if (trap == unalign_trp)
        return;
    unalign_trp = trap;
    if (!dispatch_ready)
        return;  // the tables are filled with it
    apply_unalign_trp();
    // Records carry the handler they were threaded with.
    invalidate_all();
}

void Core::State::apply_unalign_trp()
{
    for (unsigned k = 0; k < static_cast<unsigned>(K::Count); ++k)
        if (traps_unaligned(static_cast<K>(k)))
            for (unsigned w = 0; w < 2; ++w)
                handler_of[w][k] = unalign_trp ? align_check_handler : own_handler_of[w][k];
}

bool Core::State::fetch_halfwords(uint32_t off, uint16_t& hw1, uint16_t& hw2) const
{
    hw1 = static_cast<uint16_t>(code_mem[off] | code_mem[off + 1] << 8);
    hw2 = 0;
    if (off + 2 < code_size)
        hw2 = static_cast<uint16_t>(code_mem[off + 2] | code_mem[off + 3] << 8);
    else if (is_32bit(hw1))
        return false;
    return true;
}

bool Core::State::decode_record(uint32_t cur, Op& rec, uint16_t hw1, uint16_t hw2)
{
    decode(cur, hw1, hw2, rec);
    bool closes_loop = false;  // a branch that may close a loop
    switch (rec.kind) {
    case K::CMP_I_1:
    case K::CMP_R_1:
        if (!(rec.flags & k32) && (hw2 >> 12) == 0xD && ((hw2 >> 8) & 0xF) < 14) {
            const uint32_t target = cur + 6 + static_cast<uint32_t>(static_cast<int8_t>(hw2 & 0xFF) * 2);
            if (target - code_lo < code_size) {
                rec.kind = rec.kind == K::CMP_I_1 ? K::CMPI_B : K::CMPR_B;
                rec.sh_t = static_cast<uint8_t>((hw2 >> 8) & 0xF);
                rec.imm2 = record_distance(cur, target);
                rec.sh_n = static_cast<uint8_t>(1 | (target & 2));
                closes_loop = true;
            }
        }
        break;
    default: {
        const KindLoop role = kind_info(rec.kind).loop;
        if ((role == KindLoop::Direct || role == KindLoop::Back) && rec.imm - code_lo < code_size) {
            rec.imm2 = record_distance(cur, rec.imm);
            rec.sh_n = static_cast<uint8_t>(1 | (rec.imm & 2));
            closes_loop = role == KindLoop::Back;
        }
        break;
    }
    }
    thread(rec);
    return closes_loop;
}

Op* Core::State::loop_record(uint32_t at)
{
    const uint32_t off = at - code_lo;
    if (off >= code_size)
        return nullptr;
    Op& o = code_ops[off >> 1];
    if (o.kind != K::Undecoded)
        return &o;
    uint16_t hw1, hw2;
    if (!fetch_halfwords(off, hw1, hw2))
        return nullptr;
    // A branch that closes a loop of its own is tried once this one is done.
    if (decode_record(at, o, hw1, hw2))
        loops_found.push_back({&o, at});
    return &o;
}

void Core::State::translate_loop(Op& branch, uint32_t at)
{
    loops_found.assign(1, {&branch, at});
    while (!loops_found.empty()) {
        const auto [b, b_at] = loops_found.back();
        loops_found.pop_back();
        translate_one(*b, b_at);
    }
}

void Core::State::translate_one(Op& branch, uint32_t at)
{
    // Loops whose first instruction comes before the branch, or is it.
    if (!(branch.sh_n & 1) || static_cast<int32_t>(branch.imm2) > 0)
        return;
    Op* const head = reinterpret_cast<Op*>(reinterpret_cast<char*>(&branch) + static_cast<int32_t>(branch.imm2));
    if (head->kind == K::Undecoded || head->handler == loop_handler)
        return;
    const uint32_t head_pc = distance_target(at, branch.imm2);
    const Translator::Memory memory{ram,       ram_size, flash,    flash_size, ram_ops,
                                    unalign_trp, code_lo, code_size, code_mem,
                                    [this](uint32_t a) { return loop_record(a); }};
    if (const auto i = translator.translate(head, head_pc, &branch, memory)) {
        head->loop = *i;
        head->handler = loop_handler;
    }
}

// Makes the memory that pc points into the current region. The four fields change together,
// because an address is worked out from code_lo and code_ops and bytes are fetched through
// code_mem. When pc is in neither memory, they are left as they were and the result is false.
bool Core::State::select_region()
{
    if (pc < flash_size) {
        code_lo = 0;
        code_size = flash_size;
        code_mem = flash;
        code_ops = flash_ops.get();
        return true;
    }
    // One unsigned comparison tests both ends: an address below the RAM wraps round to a huge
    // offset and fails as well.
    if (pc - kRamBase < ram_size) {
        code_lo = kRamBase;
        code_size = ram_size;
        code_mem = ram;
        code_ops = ram_ops;
        return true;
    }
    return false;
}

// Reads a special register by its SYSm number. The execution state bits read as zero, so the
// combined forms give only the flags and the exception number; numbers not listed read as zero.
uint32_t Core::State::read_special(unsigned sysm) const
{
    switch (sysm) {
    case 0: case 2: return apsr();
    case 1: case 3: return apsr() | ipsr;
    case 5: case 7: return ipsr;
    case 6: return 0;
    // Unprivileged code sees zero in place of either stack pointer.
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
    // The flags may be written without privilege, so this comes before that check. Bit 1 of the
    // mask selects N, Z, C, V and Q (bits 31 to 27); without it nothing changes.
    if (sysm <= 3) {
        if (mask & 2)
            set_apsr((value & 0xF8000000u) | (apsr() & 0x07FFFFFFu));
        return;
    }
    // An unprivileged write to the rest is dropped without a fault.
    if (!privileged())
        return;
    switch (sysm) {
    case 8: set_msp(value & ~3u); return;
    case 9: set_psp(value & ~3u); return;
    case 16: primask = value & 1; return;
    case 17: basepri = value & 0xFF; return;
    case 18:
        // This form may only tighten the mask, a lower number being the stronger and 0 meaning
        // none. With basepri at 0x40, writing 0x20 is taken, while 0x80 and 0 are ignored; with
        // basepri at 0, any nonzero value is taken.
        if ((value & 0xFF) != 0 && ((value & 0xFF) < basepri || basepri == 0))
            basepri = value & 0xFF;
        return;
    case 19:
        // FAULTMASK cannot be set from NMI or HardFault.
        if (!(value & 1) || execution_priority() > -1)
            faultmask = value & 1;
        return;
    case 20: {
        // Bit 0, the privilege level, can be written in either mode, but bit 1, the choice of
        // stack, only in thread mode (ipsr 0); a handler's write leaves it as it was. The result
        // goes through set_mode() instead of being assigned.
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
    // CCR may have been written from outside (a debugger, a test) since.
    sync_controls();
    run_start_instr = instr;
    run_start_entries = entries;
    budget_end = budget > ~instr ? ~uint64_t{0} : instr + budget;
    hit.reset();
    // A comparator's hit not yet taken is not lost between runs.
    hit_pending = comparator_hits != 0;
    // An instruction noted by the last run that never ran there (a spin
    // left to skip_spin(), a breakpoint) is not looked at.
    attribution_pending = false;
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
        if (attribution_pending) [[unlikely]]
            attribute();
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
                    set_fault(ExceptionController::kMemManage, kIaccViol, std::nullopt,
                              "instruction fetch from " + hex32(pc) + " (execute never)");
                else
                    set_fault(ExceptionController::kBusFault, kIbusErr, std::nullopt,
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

        if (op->flags & (kStop | kReadsPc | kWritesSp)) [[unlikely]] {
            if ((op->flags & kStop) && !first_of_run())
                return Exit::StopAddress;
            r[15] = cur + 4;
            // The next boundary clears SP[1:0] after this instruction.
            if (op->flags & kWritesSp)
                attention = true;
        }

        kind = op->kind;
        if (kind == K::Undecoded) [[unlikely]] {
            uint16_t hw1, hw2;
            if (!fetch_halfwords(off, hw1, hw2)) {
                set_fault(ExceptionController::kBusFault, kIbusErr, std::nullopt,
                          "instruction fetch from " + hex32(pc + 2) + " failed");
                if (auto e = raise(pc))
                    return *e;
                goto slow;
            }
            if (decode_record(cur, *rec, hw1, hw2))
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
                if (it) {
                    // Inside an IT block every instruction is conditional:
                    // taken when it runs, not taken when its slot is spent.
                    if (cond_pass(it >> 4)) {
                        ++(code_lo == 0 ? taken_flash : taken_ram)[off >> 1];
                        if (kind == K::BL || kind == K::BLX)
                            note_flow(cur, *op, kind);
                    }
                } else {
                    note_flow(cur, *op, kind);
                }
            }
            if (stepper) {
                const bool call = kind == K::BL || kind == K::BLX;
                stepper->instruction({cur, cycles, now(), 1, static_cast<uint8_t>(call ? 2 + (op->flags & k32) : 0)});
            }
            if (it) {
                if (kind == K::BKPT) {
                    if (stepper)
                        stepper->withdrawn();
                    return Exit::Breakpoint;
                }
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
            if (attributing)
                note_attributed(cur, *op, kind);
        }

        cyc = cycles;
        dlt = instr - cycles;
        prv = prev;
        // Cycles the handlers may spend before a boundary must be looked at
        // closely again: none inside an IT block, while profiling, or for
        // an instruction that may leave SP unaligned. An
        // instruction takes a cycle at least, so the budget bounds them too.
        lim = cyc + ((it | extra) != 0 || (op->flags & kWritesSp)
                         ? 0
                         : std::min<uint64_t>(std::min(cdl - cyc, budget_end - instr), uint64_t{1} << 40));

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
            // The handlers, after the dispatch macros above.
#include "core/Handlers.inc"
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
    align_check_handler = HANDLER(L_ALIGN_CHECK);
    std::memcpy(own_handler_of, handler_of, sizeof handler_of);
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
    apply_unalign_trp();
    goto top;
}

}  // namespace vboard::core
