// How a loop becomes host code. The pass is walked backwards once for the
// flags each instruction must store (those a later instruction of the pass
// reads, or the pass's end leaves); the guest registers the loop names get
// host registers for the whole run, loaded on entry and stored on the way
// out. Each taken branch back counts the passes left down, so the dispatch
// loop's allowance is kept to the pass. The x86-64 code is encoded by
// xbyak, straight into the executable buffer.

#include "core/Translator.h"

#include <sys/mman.h>

#if defined(__x86_64__)
#include <xbyak/xbyak.h>
#endif

namespace vboard::core {

namespace {

constexpr size_t kBufferSize = 1u << 20;

#if defined(__x86_64__)

constexpr unsigned kMaxBody = 64;

// Flags as the liveness walk counts them.
constexpr unsigned fN = 1, fZ = 2, fC = 4, fV = 8, fAll = 15;

using enum DpOp;

// What an instruction of the pass does to the flags.
struct Effect {
    unsigned reads = 0, writes = 0;
};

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
using Host = Xbyak::Operand::Code;
constexpr Host kGuestHosts[] = {Host::R8,  Host::R9,  Host::R10, Host::RBX, Host::RBP,
                                Host::R12, Host::R13, Host::R14, Host::R15};
bool callee_saved(Host r) { return r == Host::RBX || r == Host::RBP || r >= Host::R12; }

// Jumps to `to` when the ARM condition `cond` (EQ to LE) holds after the
// same subtraction (ARM's C is x86's carry inverted).
void jump_if(Xbyak::CodeGenerator& x, unsigned cond, const Xbyak::Label& to)
{
    switch (cond) {
    case 0: x.je(to); break;
    case 1: x.jne(to); break;
    case 2: x.jae(to); break;
    case 3: x.jb(to); break;
    case 4: x.js(to); break;
    case 5: x.jns(to); break;
    case 6: x.jo(to); break;
    case 7: x.jno(to); break;
    case 8: x.ja(to); break;
    case 9: x.jbe(to); break;
    case 10: x.jge(to); break;
    case 11: x.jl(to); break;
    case 12: x.jg(to); break;
    default: x.jle(to); break;
    }
}

#endif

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
    if (code_)
        return true;
    void* p = mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        enabled_ = false;
        return false;
    }
    code_ = static_cast<uint8_t*>(p);
    return true;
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

#if !defined(__x86_64__)

std::optional<uint32_t> Translator::translate(Op*, uint32_t, Op*)
{
    return std::nullopt;
}

#else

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
    Xbyak::Reg32 host[16];
    std::vector<Xbyak::Reg64> saved;
    unsigned n = 0;
    for (unsigned g = 0; g < 16; ++g) {
        if (!(regs & 1u << g))
            continue;
        if (n == std::size(kGuestHosts))
            return std::nullopt;
        host[g] = Xbyak::Reg32(kGuestHosts[n]);
        if (callee_saved(kGuestHosts[n]))
            saved.push_back(Xbyak::Reg64(kGuestHosts[n]));
        ++n;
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
    const auto emit = [&](Xbyak::CodeGenerator& x) {
        using namespace Xbyak::util;
        using Xbyak::Reg32;
        const auto at = [](int32_t disp) { return dword[rdi + disp]; };
        const auto reg_at = [&](unsigned g) { return at(L.r + static_cast<int32_t>(4 * g)); };
        const auto mov = [&](const Reg32& dst, const Reg32& src) {
            if (dst.getIdx() != src.getIdx())
                x.mov(dst, src);
        };
        // A pass can be longer than a short jump reaches.
        x.setDefaultJmpNEAR(true);
        Xbyak::Label top, fall, taken, done;
        for (const auto& r : saved)
            x.push(r);
        x.mov(r11, rsi);
        for (unsigned g = 0; g < 16; ++g)
            if (regs & 1u << g)
                x.mov(host[g], reg_at(g));
        x.L(top);

        for (size_t i = 0; i < body.size(); ++i) {
            const Op& b = *body[i];
            const unsigned st = store[i];
            if (const auto dp = dp_of(b.kind)) {
                const DpOp op = dp->op;
                if (!writes_rd(op) && st == 0)
                    continue;  // a test whose flags nothing sees
                // The second operand: the immediate, rm, or rm shifted in ecx.
                const bool imm = dp->form == kFormI;
                Reg32 breg = imm ? ecx : host[b.rm];
                const bool shift_carry = dp->form == kFormS && logical(op) && (st & fC);
                if (dp->form == kFormS) {
                    mov(ecx, breg);
                    switch (b.sh_t) {
                    case kLsl: x.shl(ecx, b.sh_n); break;
                    case kLsr: x.shr(ecx, b.sh_n); break;
                    case kAsr: x.sar(ecx, b.sh_n); break;
                    default: x.ror(ecx, b.sh_n); break;
                    }
                    if (shift_carry)
                        x.setc(dl);
                    breg = ecx;
                }
                const bool inverted = op == BIC || op == ORN;
                const uint32_t value = inverted ? ~b.imm : b.imm;
                if (inverted && !imm) {
                    mov(ecx, breg);
                    x.not_(ecx);
                    breg = ecx;
                }
                // The result goes to rd's register itself, unless writing it
                // there first would lose the second operand.
                const Reg32 rd = host[b.rd];
                const bool moves = op == MOV || op == MVN;
                const bool in_rd = writes_rd(op) && op != RSB &&
                                   (imm || breg.getIdx() != rd.getIdx() || b.rd == b.rn || moves);
                const Reg32 d = in_rd ? rd : eax;
                // d = rn, then `alu` with the second operand.
                const auto apply = [&](auto alu) {
                    mov(d, host[b.rn]);
                    if (op == ADC || op == SBC) {
                        x.bt(at(L.c), 0);
                        if (op == SBC)
                            x.cmc();  // the borrow is C inverted
                    }
                    if (imm)
                        alu(d, value);
                    else
                        alu(d, breg);
                };
                switch (op) {
                case AND: case TST: case BIC: apply([&](const auto& a, const auto& v) { x.and_(a, v); }); break;
                case ORR: case ORN: apply([&](const auto& a, const auto& v) { x.or_(a, v); }); break;
                case EOR: case TEQ: apply([&](const auto& a, const auto& v) { x.xor_(a, v); }); break;
                case ADD: case CMN: apply([&](const auto& a, const auto& v) { x.add(a, v); }); break;
                case ADC: apply([&](const auto& a, const auto& v) { x.adc(a, v); }); break;
                case SUB: case CMP: apply([&](const auto& a, const auto& v) { x.sub(a, v); }); break;
                case SBC: apply([&](const auto& a, const auto& v) { x.sbb(a, v); }); break;
                case MOV: case MVN:
                    if (imm) {
                        x.mov(d, op == MVN ? ~b.imm : b.imm);
                    } else {
                        mov(d, breg);
                        if (op == MVN)
                            x.not_(d);
                    }
                    break;
                case RSB:
                    if (imm)
                        x.mov(eax, b.imm);
                    else
                        mov(eax, breg);
                    x.sub(eax, host[b.rn]);
                    break;
                }
                if (!logical(op)) {
                    const bool adds = op == ADD || op == ADC || op == CMN;
                    if (st & fC) {
                        if (adds)
                            x.setc(dl);
                        else
                            x.setnc(dl);
                    }
                    if (st & fV)
                        x.seto(cl);
                }
                if (st & fN)
                    x.mov(at(L.nf), d);
                if (st & fZ)
                    x.mov(at(L.zf), d);
                if (st & fC) {
                    if (logical(op) && imm) {
                        x.mov(at(L.c), uint32_t{b.ra});
                    } else {
                        x.movzx(edx, dl);
                        x.mov(at(L.c), edx);
                    }
                }
                if (st & fV) {
                    x.movzx(ecx, cl);
                    x.shl(ecx, 31);
                    x.mov(at(L.vf), ecx);
                }
                if (writes_rd(op))
                    mov(rd, d);
                continue;
            }
            switch (b.kind) {
            case K::MUL_0:
            case K::MUL_1:
                mov(eax, host[b.rn]);
                x.imul(eax, host[b.rm]);
                if (st & fN)
                    x.mov(at(L.nf), eax);
                if (st & fZ)
                    x.mov(at(L.zf), eax);
                mov(host[b.rd], eax);
                break;
            case K::MOVT:
                x.and_(host[b.rd], 0xFFFF);
                x.or_(host[b.rd], b.imm << 16);
                break;
            case K::SXTB: case K::SXTH: case K::UXTB: case K::UXTH:
                mov(eax, host[b.rm]);
                if (b.sh_n)
                    x.ror(eax, b.sh_n);
                if (b.kind == K::UXTB)
                    x.movzx(eax, al);
                else if (b.kind == K::UXTH)
                    x.movzx(eax, ax);
                else if (b.kind == K::SXTB)
                    x.movsx(eax, al);
                else
                    x.movsx(eax, ax);
                mov(host[b.rd], eax);
                break;
            default:
                return false;
            }
        }

        // The branch back: taken passes count RSI down. The joined compare's
        // flags are stored where the loop is left; on the way back only when
        // the pass reads one before it sets it.
        const bool stored_back = live != 0;
        const auto compare_flags = [&] {
            mov(eax, host[branch->rn]);
            if (bk == K::CMPI_B)
                x.sub(eax, branch->imm);
            else
                x.sub(eax, host[branch->rm]);
            x.setnc(dl);
            x.seto(cl);
        };
        const auto store_compare = [&] {
            x.mov(at(L.nf), eax);
            x.mov(at(L.zf), eax);
            x.movzx(edx, dl);
            x.mov(at(L.c), edx);
            x.movzx(ecx, cl);
            x.shl(ecx, 31);
            x.mov(at(L.vf), ecx);
        };
        if (joined) {
            if (stored_back)
                compare_flags();
            else if (bk == K::CMPI_B)
                x.cmp(host[branch->rn], branch->imm);
            else
                x.cmp(host[branch->rn], host[branch->rm]);
            jump_if(x, branch->sh_t, taken);
            if (!stored_back)
                compare_flags();
            store_compare();
            x.jmp(fall);
            x.L(taken);
            if (stored_back)
                store_compare();
        } else if (is_bcond(bk)) {
            Xbyak::Label no;
            const auto n_xor_v = [&] {
                x.mov(eax, at(L.nf));
                x.xor_(eax, at(L.vf));
            };
            switch (static_cast<unsigned>(bk) - static_cast<unsigned>(K::BEQ)) {
            case 0: x.cmp(at(L.zf), 0); x.je(taken); break;
            case 1: x.cmp(at(L.zf), 0); x.jne(taken); break;
            case 2: x.cmp(at(L.c), 0); x.jne(taken); break;
            case 3: x.cmp(at(L.c), 0); x.je(taken); break;
            case 4: x.cmp(at(L.nf), 0); x.jl(taken); break;
            case 5: x.cmp(at(L.nf), 0); x.jge(taken); break;
            case 6: x.cmp(at(L.vf), 0); x.jl(taken); break;
            case 7: x.cmp(at(L.vf), 0); x.jge(taken); break;
            case 8:  // HI: C and not Z
                x.cmp(at(L.c), 0); x.je(no); x.cmp(at(L.zf), 0); x.jne(taken); break;
            case 9:  // LS: not C or Z
                x.cmp(at(L.c), 0); x.je(taken); x.cmp(at(L.zf), 0); x.je(taken); break;
            case 10: n_xor_v(); x.jns(taken); break;
            case 11: n_xor_v(); x.js(taken); break;
            case 12:  // GT: not Z and N == V
                x.cmp(at(L.zf), 0); x.je(no); n_xor_v(); x.jns(taken); break;
            default:  // LE: Z or N != V
                x.cmp(at(L.zf), 0); x.je(taken); n_xor_v(); x.js(taken); break;
            }
            x.L(no);
            x.jmp(fall);
            x.L(taken);
        }
        x.dec(rsi);
        x.jne(top);
        // All passes asked for branched back: RAX = passes * 2.
        if (joined && !stored_back) {
            compare_flags();
            store_compare();
        }
        x.mov(rax, r11);
        x.add(rax, rax);
        x.jmp(done);
        // One fell out: RAX = (passes - rsi) * 2 + 1.
        x.L(fall);
        x.mov(rax, r11);
        x.sub(rax, rsi);
        x.add(rax, rax);
        x.or_(rax, 1);
        x.L(done);
        for (unsigned g = 0; g < 16; ++g)
            if (written & 1u << g)
                x.mov(reg_at(g), host[g]);
        for (size_t i = saved.size(); i-- > 0;)
            x.pop(saved[i]);
        x.ret();
        return true;
    };

    // The code is written in place while the buffer is writable and not
    // executable, and the buffer is executable again before anything runs.
    // A loop that does not fit in what is left is not translated.
    if (mprotect(code_, kBufferSize, PROT_READ | PROT_WRITE) != 0)
        return std::nullopt;
    size_t size = 0;
    try {
        Xbyak::CodeGenerator x(kBufferSize - used_, code_ + used_);
        if (emit(x))
            size = x.getSize();
    } catch (const Xbyak::Error& e) {
        if (e != Xbyak::ERR_CODE_IS_TOO_BIG) {
            mprotect(code_, kBufferSize, PROT_READ | PROT_EXEC);
            throw;
        }
    }
    if (mprotect(code_, kBufferSize, PROT_READ | PROT_EXEC) != 0) {
        enabled_ = false;
        return std::nullopt;
    }
    if (size == 0)
        return std::nullopt;
    Loop l{};
    l.code = reinterpret_cast<uint64_t (*)(void*, uint64_t)>(code_ + used_);
    used_ += (size + 15) & ~size_t{15};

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

#endif

}  // namespace vboard::core
