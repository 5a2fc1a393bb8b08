// How a loop becomes host code. The pass is walked backwards once for the
// flags each instruction must store (those a later instruction of the pass
// reads, or the pass's end leaves); the guest registers the loop names get
// host registers for the whole run, loaded on entry and stored on the way
// out. Each taken branch back counts the passes left down, so the dispatch
// loop's allowance is kept to the pass.

#include "core/Translator.h"

#include <sys/mman.h>

#include <cstring>

#include "core/X86.h"

namespace vboard::core {

namespace {

using namespace x86;

constexpr size_t kBufferSize = 1u << 20;
constexpr unsigned kMaxBody = 64;

// Flags as the liveness walk counts them.
constexpr unsigned fN = 1, fZ = 2, fC = 4, fV = 8, fAll = 15;

using enum DpOp;

// What an instruction of the pass does to the flags.
struct Effect {
    unsigned reads = 0, writes = 0;
};

// x86 condition codes that test what an ARM condition tests after the same
// subtraction (ARM's C is x86's carry inverted).
constexpr uint8_t kX86Cond[14] = {0x4, 0x5, 0x3, 0x2, 0x8, 0x9, 0x0, 0x1, 0x7, 0x6, 0xD, 0xC, 0xF, 0xE};

constexpr bool is_bcond(K k) { return k >= K::BEQ && k <= K::BLE; }

// The kinds besides data processing that the code below emits: the body
// instructions and the branches that close a loop. They must be what
// Kinds.h takes into loops.
constexpr bool emitted(K k)
{
    switch (k) {
    case K::MUL_0: case K::MUL_1: case K::MOVT: case K::SXTB: case K::SXTH: case K::UXTB: case K::UXTH:
    case K::B: case K::CMPI_B: case K::CMPR_B:
        return true;
    default:
        return is_bcond(k);
    }
}
constexpr bool emitted_as_listed()
{
    for (unsigned i = 0; i < static_cast<unsigned>(K::Count); ++i) {
        const K k = static_cast<K>(i);
        const KindLoop role = kind_info(k).loop;
        const bool listed = role == KindLoop::Body || role == KindLoop::Back || role == KindLoop::Joined;
        if (listed != (dp_of(k).has_value() || emitted(k)))
            return false;
    }
    return true;
}
static_assert(emitted_as_listed(), "Kinds.h takes a kind into loops that has no code here, or the other way");

uint32_t regs_of(const Op& o);

// A body instruction the translation takes, and its flags.
std::optional<Effect> body_effect(const Op& o)
{
    if (o.flags & (kStop | kReadsPc | kWritesSp) || kind_info(o.kind).loop != KindLoop::Body)
        return std::nullopt;
    if (regs_of(o) & 1u << 15)
        return std::nullopt;
    if (const auto dp = dp_of(o.kind)) {
        if (dp->form == kFormS && (o.sh_t > kRor || o.sh_n == 0 || o.sh_n > 31))
            return std::nullopt;  // RRX and shifts by 32 run in the dispatch loop
        Effect e;
        if (dp->op == ADC || dp->op == SBC)
            e.reads = fC;
        if (dp->s) {
            e.writes = fN | fZ;
            if (!logical(dp->op))
                e.writes |= fC | fV;
            else if ((dp->form == kFormI && o.ra != 2) || dp->form == kFormS)
                e.writes |= fC;
        }
        return e;
    }
    return o.kind == K::MUL_1 ? Effect{0, fN | fZ} : Effect{};
}

// The guest registers an instruction reads or writes.
uint32_t regs_of(const Op& o)
{
    if (const auto dp = dp_of(o.kind)) {
        uint32_t m = 0;
        if (dp->op != MOV && dp->op != MVN)
            m |= 1u << o.rn;
        if (dp->form != kFormI)
            m |= 1u << o.rm;
        if (writes_rd(dp->op))
            m |= 1u << o.rd;
        return m;
    }
    switch (o.kind) {
    case K::MUL_0: case K::MUL_1: return 1u << o.rd | 1u << o.rn | 1u << o.rm;
    case K::MOVT: return 1u << o.rd;
    case K::SXTB: case K::SXTH: case K::UXTB: case K::UXTH: return 1u << o.rd | 1u << o.rm;
    case K::CMPI_B: return 1u << o.rn;
    case K::CMPR_B: return 1u << o.rn | 1u << o.rm;
    default: return 0;
    }
}

uint32_t written_regs(const Op& o)
{
    if (const auto dp = dp_of(o.kind))
        return writes_rd(dp->op) ? 1u << o.rd : 0;
    switch (o.kind) {
    case K::MUL_0: case K::MUL_1: case K::MOVT: case K::SXTB: case K::SXTH: case K::UXTB: case K::UXTH:
        return 1u << o.rd;
    default:
        return 0;
    }
}

// Where guest registers go: RDI holds the state, RSI counts passes down,
// R11 keeps the passes asked for, RAX, RCX and RDX are scratch.
constexpr Reg kGuestHosts[] = {R8, R9, R10, RBX, RBP, R12, R13, R14, R15};
bool callee_saved(Reg r) { return r == RBX || r == RBP || r >= R12; }


}  // namespace

Translator::Translator(Layout layout) : layout_(layout) {}

Translator::~Translator()
{
    if (code_)
        munmap(code_, kBufferSize);
}

void Translator::set_enabled(bool on)
{
    enabled_ = on;
}

bool Translator::map()
{
#if defined(__x86_64__)
    if (code_)
        return true;
    void* p = mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        enabled_ = false;
        return false;
    }
    code_ = static_cast<uint8_t*>(p);
    return true;
#else
    enabled_ = false;
    return false;
#endif
}

void Translator::drop(bool restore, int32_t loop_handler)
{
    if (restore)
        for (const Loop& l : loops_) {
            if (l.head->handler == loop_handler)
                l.head->handler = l.handler;
            undecode(*l.branch);  // decoded again, the branch translates the loop again
        }
    if (restore)
        for (Op* b : stopped_)
            undecode(*b);
    stopped_.clear();
    loops_.clear();
    used_ = 0;
}

std::optional<uint32_t> Translator::translate(Op* head, uint32_t head_pc, Op* branch)
{
    if (!enabled_ || !map())
        return std::nullopt;

    // The pass: the body from head up to the branch, each body instruction one cycle.
    std::vector<const Op*> body;
    std::vector<Effect> effects;
    const Op* o = head;
    const auto stopped = [&] {
        stopped_.push_back(branch);
        return std::nullopt;
    };
    while (o != branch) {
        if (o > branch || body.size() == kMaxBody || o->kind == K::Undecoded)
            return std::nullopt;
        if (o->flags & kStop)
            return stopped();
        const auto effect = body_effect(*o);
        if (!effect)
            return std::nullopt;
        body.push_back(o);
        effects.push_back(*effect);
        o += (o->flags & k32) ? 2 : 1;
    }
    const K bk = branch->kind;
    const bool joined = kind_info(bk).loop == KindLoop::Joined;
    if (!joined && kind_info(bk).loop != KindLoop::Back)
        return std::nullopt;
    if ((branch->flags & kStop) || (joined && (branch[1].flags & kStop)))
        return stopped();
    if ((branch->flags & kReadsPc) || (regs_of(*branch) & 1u << 15))
        return std::nullopt;

    uint32_t regs = regs_of(*branch), written = 0;
    for (const Op* b : body) {
        regs |= regs_of(*b);
        written |= written_regs(*b);
    }
    Reg host[16] = {};
    std::vector<Reg> saved;
    unsigned n = 0;
    for (unsigned g = 0; g < 16; ++g) {
        if (!(regs & 1u << g))
            continue;
        if (n == std::size(kGuestHosts))
            return std::nullopt;
        host[g] = kGuestHosts[n++];
        if (callee_saved(host[g]))
            saved.push_back(host[g]);
    }

    // Flags a body instruction must store: those the rest of the pass, or
    // its end, can see before another instruction sets them. All four are
    // seen at the end, where the loop may be left, but a joined compare
    // sets them all itself. Walked back to the first instruction, `live`
    // is then what the pass reads before it sets it.
    std::vector<unsigned> store(body.size());
    unsigned live = joined ? 0 : fAll;
    for (size_t i = body.size(); i-- > 0;) {
        store[i] = effects[i].writes & live;
        live = (live & ~effects[i].writes) | effects[i].reads;
    }

    const Layout& L = layout_;
    auto reg_at = [&](unsigned g) { return L.r + static_cast<int32_t>(4 * g); };
    Assembler x;
    Assembler::Label top, fall;
    for (Reg r : saved)
        x.push(r);
    x.rr64(0x89, R11, RSI);  // mov r11, rsi
    for (unsigned g = 0; g < 16; ++g)
        if (regs & 1u << g)
            x.load(host[g], reg_at(g));
    x.bind(top);

    for (size_t i = 0; i < body.size(); ++i) {
        const Op& b = *body[i];
        const unsigned st = store[i];
        if (const auto dp = dp_of(b.kind)) {
            const DpOp op = dp->op;
            if (!writes_rd(op) && st == 0)
                continue;  // a test whose flags nothing sees
            // The second operand: the immediate, rm, or rm shifted in ecx.
            const bool imm = dp->form == kFormI;
            Reg breg = imm ? RCX : host[b.rm];
            const bool shift_carry = dp->form == kFormS && logical(op) && (st & fC);
            if (dp->form == kFormS) {
                static constexpr unsigned kExt[4] = {4, 5, 7, 1};  // SHL, SHR, SAR, ROR
                x.mov(RCX, breg);
                x.shift(kExt[b.sh_t], RCX, b.sh_n);
                if (shift_carry)
                    x.setcc(kSetC, RDX);
                breg = RCX;
            }
            const bool inverted = op == BIC || op == ORN;
            const uint32_t value = inverted ? ~b.imm : b.imm;
            if (inverted && !imm) {
                x.mov(RCX, breg);
                x.not_(RCX);
                breg = RCX;
            }
            // The result goes to rd's register itself, unless writing it
            // there first would lose the second operand.
            const Reg rd = host[b.rd];
            const bool moves = op == MOV || op == MVN;
            const Reg d = writes_rd(op) && op != RSB && (imm || breg != rd || b.rd == b.rn || moves) ? rd : RAX;
            const auto apply = [&](unsigned reg_opcode, unsigned imm_ext) {
                if (!moves)
                    x.mov(d, host[b.rn]);
                if (op == ADC || op == SBC) {
                    x.bt0(L.c);
                    if (op == SBC)
                        x.cmc();  // the borrow is C inverted
                }
                if (imm)
                    x.alu_imm(imm_ext, d, value);
                else
                    x.alu(reg_opcode, d, breg);
            };
            switch (op) {
            case AND: case TST: case BIC: apply(0x21, 4); break;
            case ORR: case ORN: apply(0x09, 1); break;
            case EOR: case TEQ: apply(0x31, 6); break;
            case ADD: case CMN: apply(0x01, 0); break;
            case ADC: apply(0x11, 2); break;
            case SUB: case CMP: apply(0x29, 5); break;
            case SBC: apply(0x19, 3); break;
            case MOV: case MVN:
                if (imm)
                    x.mov_imm(d, op == MVN ? ~b.imm : b.imm);
                else {
                    x.mov(d, breg);
                    if (op == MVN)
                        x.not_(d);
                }
                break;
            case RSB:
                if (imm)
                    x.mov_imm(RAX, b.imm);
                else
                    x.mov(RAX, breg);
                x.alu(0x29, RAX, host[b.rn]);
                break;
            }
            if (!logical(op)) {
                const bool adds = op == ADD || op == ADC || op == CMN;
                if (st & fC)
                    x.setcc(adds ? kSetC : kSetNC, RDX);
                if (st & fV)
                    x.setcc(kSetO, RCX);
            }
            if (st & fN)
                x.store(L.nf, d);
            if (st & fZ)
                x.store(L.zf, d);
            if (st & fC) {
                if (logical(op) && imm) {
                    x.store_imm(L.c, b.ra);
                } else {
                    x.extend(0xB6, RDX, RDX);
                    x.store(L.c, RDX);
                }
            }
            if (st & fV) {
                x.extend(0xB6, RCX, RCX);
                x.shift(4, RCX, 31);
                x.store(L.vf, RCX);
            }
            if (writes_rd(op))
                x.mov(rd, d);
            continue;
        }
        switch (b.kind) {
        case K::MUL_0:
        case K::MUL_1:
            x.mov(RAX, host[b.rn]);
            x.imul(RAX, host[b.rm]);
            if (st & fN)
                x.store(L.nf, RAX);
            if (st & fZ)
                x.store(L.zf, RAX);
            x.mov(host[b.rd], RAX);
            break;
        case K::MOVT:
            x.alu_imm(4, host[b.rd], 0xFFFF);
            x.alu_imm(1, host[b.rd], b.imm << 16);
            break;
        case K::SXTB: case K::SXTH: case K::UXTB: case K::UXTH: {
            x.mov(RAX, host[b.rm]);
            if (b.sh_n)
                x.shift(1, RAX, b.sh_n);
            const unsigned op2 = b.kind == K::UXTB ? 0xB6 : b.kind == K::UXTH ? 0xB7 : b.kind == K::SXTB ? 0xBE : 0xBF;
            x.extend(op2, RAX, RAX);  // from al or ax
            x.mov(host[b.rd], RAX);
            break;
        }
        default:
            return std::nullopt;
        }
    }

    // The branch back: taken passes count RSI down. The joined compare's
    // flags are stored where the loop is left; on the way back only when
    // the pass reads one before it sets it.
    Assembler::Label taken;
    const bool stored_back = live != 0;
    const auto compare_flags = [&] {
        x.mov(RAX, host[branch->rn]);
        if (bk == K::CMPI_B)
            x.alu_imm(5, RAX, branch->imm);
        else
            x.alu(0x29, RAX, host[branch->rm]);
        x.setcc(kSetNC, RDX);
        x.setcc(kSetO, RCX);
    };
    const auto store_compare = [&] {
        x.store(L.nf, RAX);
        x.store(L.zf, RAX);
        x.extend(0xB6, RDX, RDX);
        x.store(L.c, RDX);
        x.extend(0xB6, RCX, RCX);
        x.shift(4, RCX, 31);
        x.store(L.vf, RCX);
    };
    if (joined) {
        if (stored_back) {
            compare_flags();
        } else if (bk == K::CMPI_B) {
            x.alu_imm(7, host[branch->rn], branch->imm);
        } else {
            x.alu(0x39, host[branch->rn], host[branch->rm]);
        }
        x.jcc(kX86Cond[branch->sh_t], taken);
        if (!stored_back)
            compare_flags();
        store_compare();
        x.jmp(fall);
        x.bind(taken);
        if (stored_back)
            store_compare();
    } else if (is_bcond(bk)) {
        Assembler::Label no;
        switch (static_cast<unsigned>(bk) - static_cast<unsigned>(K::BEQ)) {
        case 0: x.cmp0(L.zf); x.jcc(kJe, taken); break;
        case 1: x.cmp0(L.zf); x.jcc(kJne, taken); break;
        case 2: x.cmp0(L.c); x.jcc(kJne, taken); break;
        case 3: x.cmp0(L.c); x.jcc(kJe, taken); break;
        case 4: x.cmp0(L.nf); x.jcc(kJl, taken); break;
        case 5: x.cmp0(L.nf); x.jcc(kJge, taken); break;
        case 6: x.cmp0(L.vf); x.jcc(kJl, taken); break;
        case 7: x.cmp0(L.vf); x.jcc(kJge, taken); break;
        case 8:  // HI: C and not Z
            x.cmp0(L.c); x.jcc(kJe, no); x.cmp0(L.zf); x.jcc(kJne, taken); break;
        case 9:  // LS: not C or Z
            x.cmp0(L.c); x.jcc(kJe, taken); x.cmp0(L.zf); x.jcc(kJe, taken); break;
        case 10: x.load(RAX, L.nf); x.xor_mem(RAX, L.vf); x.jcc(kJns, taken); break;
        case 11: x.load(RAX, L.nf); x.xor_mem(RAX, L.vf); x.jcc(kJs, taken); break;
        case 12:  // GT: not Z and N == V
            x.cmp0(L.zf); x.jcc(kJe, no); x.load(RAX, L.nf); x.xor_mem(RAX, L.vf); x.jcc(kJns, taken); break;
        default:  // LE: Z or N != V
            x.cmp0(L.zf); x.jcc(kJe, taken); x.load(RAX, L.nf); x.xor_mem(RAX, L.vf); x.jcc(kJs, taken); break;
        }
        x.bind(no);
        x.jmp(fall);
        x.bind(taken);
    }
    x.dec64(RSI);
    x.jcc(kJne, top);
    // All passes asked for branched back: RAX = passes * 2.
    Assembler::Label done;
    if (joined && !stored_back) {
        compare_flags();
        store_compare();
    }
    x.rr64(0x89, RAX, R11);
    x.rr64(0x01, RAX, RAX);
    x.jmp(done);
    // One fell out: RAX = (passes - rsi) * 2 + 1.
    x.bind(fall);
    x.rr64(0x89, RAX, R11);
    x.rr64(0x29, RAX, RSI);
    x.rr64(0x01, RAX, RAX);
    x.or64_imm8(RAX, 1);
    x.bind(done);
    for (unsigned g = 0; g < 16; ++g)
        if (written & 1u << g)
            x.store(reg_at(g), host[g]);
    for (size_t i = saved.size(); i-- > 0;)
        x.pop(saved[i]);
    x.ret();

    if (used_ + x.out.size() > kBufferSize)
        return std::nullopt;
    if (mprotect(code_, kBufferSize, PROT_READ | PROT_WRITE) != 0)
        return std::nullopt;
    std::memcpy(code_ + used_, x.out.data(), x.out.size());
    Loop l{};
    l.code = reinterpret_cast<uint64_t (*)(void*, uint64_t)>(code_ + used_);
    used_ += (x.out.size() + 15) & ~size_t{15};
    if (mprotect(code_, kBufferSize, PROT_READ | PROT_EXEC) != 0) {
        enabled_ = false;
        return std::nullopt;
    }

    // The branch back refills one cycle more when the first instruction is
    // 32 bits wide at an address with bit 1 set.
    const uint32_t body_cycles = static_cast<uint32_t>(body.size());
    const uint32_t refill = (head_pc & 2) && (head->flags & k32) ? 1 : 0;
    const Op* after = joined ? branch + 2 : branch + ((branch->flags & k32) ? 2 : 1);
    l.taken = body_cycles + (joined ? 3 : 2) + refill;
    l.fall = body_cycles + (joined ? 2 : 1);
    l.count = body_cycles + (joined ? 2 : 1);
    l.exit = static_cast<int32_t>((after - head) * static_cast<ptrdiff_t>(sizeof(Op)));
    l.handler = head->handler;
    l.head = head;
    l.branch = branch;
    loops_.push_back(l);
    return static_cast<uint32_t>(loops_.size() - 1);
}

}  // namespace vboard::core
