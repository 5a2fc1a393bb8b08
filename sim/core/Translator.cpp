// How a loop becomes host code. The instructions reachable from the first
// one are gathered into a graph (each decoded if it was not yet), whose
// branches back, found by a depth-first walk, cut it into pieces without
// cycles; each piece's worst case is its longest path. A walk back over the
// pieces finds the flags each instruction must store (those some later
// instruction, or the way out, can see). The pipelining state an
// instruction starts with is known where it is reached: a load or store
// reached both by falling through and by a branch is emitted twice, once
// for each. Cycles and instructions are counted in one host register (the
// cycles left over above bit 24, the instructions below), added up only
// where paths meet or leave; a divide's, known only as it runs, is taken
// off where it runs, and its worst case (12) is what the allowance is
// checked against. The x86-64 code is encoded by xbyak, straight into the
// executable buffer.

#include "core/Translator.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "core/AddressMap.h"

#if defined(__x86_64__)
#include <xbyak/xbyak.h>
#endif

namespace vboard::core {

namespace {

constexpr size_t kBufferSize = 1u << 20;

#if defined(__x86_64__)

constexpr unsigned kMaxNodes = 256;
constexpr uint32_t kWindow = 2048;  // bytes of code from the first instruction

// Flags as the liveness walk counts them.
constexpr unsigned fN = 1, fZ = 2, fC = 4, fV = 8, fAll = 15;

using enum DpOp;

// What an instruction does to the flags.
struct Effect {
    unsigned reads = 0, writes = 0;
};

constexpr bool is_bcond(K k) { return k >= K::BEQ && k <= K::BLE; }
constexpr bool is_ls(K k) { return k >= K::LDR_OFF && k <= K::STRB_LIT; }
// LSL, LSR, ASR, ROR by a register, each plain then flag-setting.
constexpr bool is_shift_reg(K k) { return k >= K::LSLR_0 && k <= K::RORR_1; }
// LDM, STM (PUSH and POP among them), LDRD, STRD: accesses of words, RAM only.
constexpr bool is_multiple(K k) { return k == K::LDM || k == K::STM || k == K::LDRD || k == K::STRD; }
// The kinds whose cycles depend on the instruction before.
constexpr bool is_access(K k) { return is_ls(k) || is_multiple(k); }
constexpr bool shift_reg_sets_flags(K k) { return (static_cast<unsigned>(k) - static_cast<unsigned>(K::LSLR_0)) & 1; }
static_assert(static_cast<unsigned>(K::RORR_1) - static_cast<unsigned>(K::LSLR_0) == 7 &&
              static_cast<unsigned>(K::LSRR_1) - static_cast<unsigned>(K::LSLR_0) == 3);

// The kinds besides data processing that the code below emits: the body
// instructions and the branches that close a loop. They must be what
// Kinds.h takes into loops.
constexpr bool emitted(K k)
{
    switch (k) {
    case K::MUL_0: case K::MUL_1: case K::MOVT: case K::SXTB: case K::SXTH: case K::UXTB: case K::UXTH:
    case K::MLA: case K::MLS: case K::UBFX: case K::SBFX: case K::BFI: case K::BFC:
    case K::UDIV: case K::SDIV:
    case K::B: case K::CMPI_B: case K::CMPR_B:
        return true;
    default:
        return is_bcond(k) || is_ls(k) || is_shift_reg(k) || is_multiple(k);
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
    if (is_ls(o.kind)) {
        const unsigned mode = o.sh_t;
        return 1u << o.rd | (mode == kLit ? 0 : 1u << o.rn) | (mode == kReg ? 1u << o.rm : 0);
    }
    switch (o.kind) {
    case K::LDM: case K::STM: return (o.imm & 0xFFFF) | 1u << o.rn;
    case K::LDRD: case K::STRD: return 1u << o.rd | 1u << o.ra | (o.sh_t == kLit ? 0 : 1u << o.rn);
    case K::MUL_0: case K::MUL_1: case K::UDIV: case K::SDIV:
    case K::LSLR_0: case K::LSLR_1: case K::LSRR_0: case K::LSRR_1:
    case K::ASRR_0: case K::ASRR_1: case K::RORR_0: case K::RORR_1:
        return 1u << o.rd | 1u << o.rn | 1u << o.rm;
    case K::MLA: case K::MLS: return 1u << o.rd | 1u << o.rn | 1u << o.rm | 1u << o.ra;
    case K::MOVT: case K::BFC: return 1u << o.rd;
    case K::UBFX: case K::SBFX: case K::BFI: return 1u << o.rd | 1u << o.rn;
    case K::SXTB: case K::SXTH: case K::UXTB: case K::UXTH: return 1u << o.rd | 1u << o.rm;
    case K::CMPI_B: case K::CBZ: case K::CBNZ: return 1u << o.rn;
    case K::CMPR_B: return 1u << o.rn | 1u << o.rm;
    default: return 0;
    }
}

uint32_t written_regs(const Op& o)
{
    if (const auto dp = dp_of(o.kind))
        return writes_rd(dp->op) ? 1u << o.rd : 0;
    if (is_ls(o.kind)) {
        const LsOp op = ls_op(o.kind);
        const bool load = op != LsOp::STR && op != LsOp::STRH && op != LsOp::STRB;
        return (load ? 1u << o.rd : 0) | (o.sh_t == kPre || o.sh_t == kPost ? 1u << o.rn : 0);
    }
    switch (o.kind) {
    case K::LDM: return (o.imm & 0xFFFF) | (o.sh_n ? 1u << o.rn : 0);
    case K::STM: return o.sh_n ? 1u << o.rn : 0;
    case K::LDRD: return 1u << o.rd | 1u << o.ra | (o.sh_t == kPre || o.sh_t == kPost ? 1u << o.rn : 0);
    case K::STRD: return o.sh_t == kPre || o.sh_t == kPost ? 1u << o.rn : 0;
    case K::MUL_0: case K::MUL_1: case K::MOVT: case K::SXTB: case K::SXTH: case K::UXTB: case K::UXTH:
    case K::MLA: case K::MLS: case K::UBFX: case K::SBFX: case K::BFI: case K::BFC:
    case K::UDIV: case K::SDIV:
    case K::LSLR_0: case K::LSLR_1: case K::LSRR_0: case K::LSRR_1:
    case K::ASRR_0: case K::ASRR_1: case K::RORR_0: case K::RORR_1:
        return 1u << o.rd;
    default:
        return 0;
    }
}

// The guest registers an instruction needs in host registers: LDM and STM
// move those of their list kept in the state through a scratch register.
uint32_t hosted_regs(const Op& o)
{
    return o.kind == K::LDM || o.kind == K::STM ? 1u << o.rn : regs_of(o);
}

// A body instruction (one that is not a branch) the translation takes, and its flags.
std::optional<Effect> body_effect(const Op& o)
{
    if (o.flags & (kStop | kReadsPc | kWritesSp) || kind_info(o.kind).loop != KindLoop::Body)
        return std::nullopt;
    if (regs_of(o) & 1u << 15)
        return std::nullopt;  // among them a POP or LDM that loads the PC
    if ((o.kind == K::LDRD || o.kind == K::STRD) && o.sh_t == kLit)
        return std::nullopt;  // from flash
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
    // A shift by a register amount of 0 leaves C as it was: it reads C for that.
    if (is_shift_reg(o.kind) && shift_reg_sets_flags(o.kind))
        return Effect{fC, fN | fZ | fC};
    return o.kind == K::MUL_1 ? Effect{0, fN | fZ} : Effect{};
}

// The flags a condition (EQ to LE) reads.
unsigned cond_reads(unsigned cond)
{
    static constexpr unsigned kReads[14] = {fZ, fZ, fC, fC, fN, fN, fV, fV, fC | fZ, fC | fZ,
                                            fN | fV, fN | fV, fZ | fN | fV, fZ | fN | fV};
    return kReads[cond];
}

constexpr bool is_divide(K k) { return k == K::UDIV || k == K::SDIV; }

// A divide's cycles by the bit length of its quotient's magnitude (0 to
// 32), shifted up to where the count keeps cycles: as divide_cycles() in
// Execute.cpp has them, 12 at most.
constexpr uint32_t kDivideWorst = 12;
struct DivideCycles {
    uint64_t by_length[33];
    constexpr DivideCycles() : by_length{}
    {
        for (unsigned b = 0; b <= 32; ++b)
            by_length[b] = uint64_t{std::min(kDivideWorst, 2 + (b + 2) / 3)} << 24;
    }
};
constexpr DivideCycles kDivideCycles;

// A load or store's cycles after an instruction that left `prv`.
unsigned ls_cost(uint32_t prv, uint32_t mask)
{
    return (prv & kPrevLoad) ? (((prv >> 16) & mask) ? 2 : 1) : ((prv & mask) ? 3 : 2);
}

// Where guest registers go: RDI holds the state, RSI the count, RAX, RCX
// and RDX are scratch.
using Host = Xbyak::Operand::Code;
constexpr Host kGuestHosts[] = {Host::R8,  Host::R9,  Host::R10, Host::R11, Host::RBX,
                                Host::RBP, Host::R12, Host::R13, Host::R14, Host::R15};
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

// One instruction of the graph.
enum class Role : uint8_t {
    Out,     // not taken in: the host code leaves before it
    Body,    // not a branch: falls through to the next
    Jump,    // B
    Cond,    // B<cond>
    Zero,    // CBZ, CBNZ
    Joined,  // CMP with B<cond>
};

struct Edge {
    int to = -1;
    bool back = false;         // to a point where the run looks at its allowance
    uint32_t cycles = 0, instrs = 0;  // the branch's own, on this way
};

struct Node {
    uint32_t pc = 0;
    Op* op = nullptr;
    Role role = Role::Out;
    Edge e[2];  // falling through (or B's target), and a conditional branch taken
    unsigned edges = 0;
    Effect fx;
    bool fall_pred = false;    // reached by falling through from a body instruction
    uint32_t prv_fall = 0;     // what that one leaves
    bool branch_pred = false;  // reached by a branch, or after one
    unsigned preds = 0;
    unsigned live_in = 0, live_out = 0;
    uint32_t dist = 0;  // the most cycles from here to a branch back or an exit
    bool alt = false;   // emitted again for pipelining state 0
    int state = 0;      // of the walks: 0 new, 1 on the way, 2 done
};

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
    if (restore) {
        for (const Loop& l : loops_) {
            if (l.head->handler == loop_handler)
                l.head->handler = l.handler;
            undecode(*l.branch);  // decoded again, the branch translates the loop again
        }
        for (Op* b : stopped_)
            undecode(*b);
    }
    stopped_.clear();
    loops_.clear();
    used_ = 0;
}

#if !defined(__x86_64__)

std::optional<uint32_t> Translator::translate(Op*, uint32_t, Op*, const Memory&)
{
    return std::nullopt;
}

#else

std::optional<uint32_t> Translator::translate(Op* head, uint32_t head_pc, Op* branch, const Memory& mem)
{
    if (!enabled_ || !map())
        return std::nullopt;
    const auto in_window = [&](uint32_t pc) {
        return pc - head_pc < kWindow && pc - mem.code_lo < mem.code_size;
    };
    // The first halfword at pc, for the width of a branch's target.
    const auto wide_at = [&](uint32_t pc) {
        const uint32_t off = pc - mem.code_lo;
        if (off + 1 >= mem.code_size)
            return false;
        return is_32bit(static_cast<uint16_t>(mem.code_mem[off] | mem.code_mem[off + 1] << 8));
    };
    const auto refill_extra = [&](uint32_t target) -> uint32_t { return (target & 2) && wide_at(target) ? 1 : 0; };

    // The graph: every instruction reachable from the first before a branch back to it.
    std::vector<Node> nodes;
    std::map<uint32_t, int> at;
    std::vector<int> work;
    bool too_big = false;
    // A loop a stop keeps from translating is tried again once stops change.
    bool stop_seen = false, done = false;
    struct Remember {
        const bool& seen;
        const bool& done;
        std::vector<Op*>& stopped;
        Op* branch;
        ~Remember()
        {
            if (seen && !done)
                stopped.push_back(branch);
        }
    } remember{stop_seen, done, stopped_, branch};
    const auto node = [&](uint32_t pc) -> int {
        if (const auto i = at.find(pc); i != at.end())
            return i->second;
        if (nodes.size() == kMaxNodes) {
            too_big = true;
            return -1;
        }
        Node n;
        n.pc = pc;
        if (in_window(pc))
            n.op = mem.record(pc);
        if (n.op && (n.op->flags & kStop))
            stop_seen = true;
        nodes.push_back(n);
        at[pc] = static_cast<int>(nodes.size() - 1);
        work.push_back(static_cast<int>(nodes.size() - 1));
        return static_cast<int>(nodes.size() - 1);
    };
    node(head_pc);
    while (!work.empty() && !too_big) {
        const int i = work.back();
        work.pop_back();
        Op* o = nodes[i].op;
        if (!o)
            continue;
        const uint32_t pc = nodes[i].pc;
        const uint32_t size = (o->flags & k32) ? 4 : 2;
        const K k = o->kind;
        Role role = Role::Out;
        Effect fx;
        uint32_t target = 0;
        if (const auto effect = body_effect(*o)) {
            role = Role::Body;
            fx = *effect;
        } else if (!(o->flags & (kStop | kReadsPc | kWritesSp)) && !(regs_of(*o) & 1u << 15) &&
                   (o->sh_n & 1)) {
            target = distance_target(pc, o->imm2);
            if (k == K::B)
                role = Role::Jump;
            else if (is_bcond(k)) {
                role = Role::Cond;
                fx.reads = cond_reads(static_cast<unsigned>(k) - static_cast<unsigned>(K::BEQ));
            } else if (k == K::CBZ || k == K::CBNZ)
                role = Role::Zero;
            else if (k == K::CMPI_B || k == K::CMPR_B) {
                // A stop at the branch's own record: the dispatch loop runs the two apart.
                if (o[1].flags & kStop) {
                    stop_seen = true;
                } else {
                    role = Role::Joined;
                    fx.writes = fAll;
                }
            }
        }
        if (role == Role::Out)
            continue;
        Node& n = nodes[i];
        n.role = role;
        n.fx = fx;
        const uint32_t after = pc + (role == Role::Joined ? 4 : size);
        const auto edge = [&](unsigned slot, uint32_t to, uint32_t cycles, uint32_t instrs) {
            const int j = to == head_pc ? 0 : node(to);
            Node& from = nodes[i];
            from.e[slot] = Edge{j, to == head_pc, cycles, instrs};
            from.edges = std::max(from.edges, slot + 1);
        };
        switch (role) {
        case Role::Body: edge(0, after, 0, 0); break;
        case Role::Jump: edge(0, target, 2 + refill_extra(target), 1); break;
        case Role::Cond:
        case Role::Zero:
            edge(0, after, 1, 1);
            edge(1, target, 2 + refill_extra(target), 1);
            break;
        default:
            edge(0, after, 2, 2);
            edge(1, target, 3 + refill_extra(target), 2);
            break;
        }
    }
    if (too_big || nodes[0].role == Role::Out)
        return std::nullopt;

    // Branches back to an instruction on the walk's way (besides those to
    // the first): the graph without them has no cycle. Post order for the
    // walks back.
    std::vector<int> post;
    {
        std::vector<std::pair<int, unsigned>> stack{{0, 0}};
        nodes[0].state = 1;
        while (!stack.empty()) {
            auto& [i, next] = stack.back();
            Node& n = nodes[i];
            if (next == n.edges) {
                n.state = 2;
                post.push_back(i);
                stack.pop_back();
                continue;
            }
            Edge& e = n.e[next++];
            if (e.back)
                continue;
            Node& t = nodes[e.to];
            if (t.state == 1) {
                e.back = true;
            } else if (t.state == 0) {
                t.state = 1;
                if (t.role != Role::Out)
                    stack.push_back({e.to, 0});
                else
                    t.state = 2;
            }
        }
    }
    // Code from which no way leads back is left to the dispatch loop: the
    // host code leaves where it starts. Code that always leaves before it
    // comes back is not translated.
    {
        std::vector<bool> loops_back(nodes.size());
        for (int i : post) {
            const Node& n = nodes[i];
            for (unsigned s = 0; s < n.edges; ++s) {
                const Edge& e = n.e[s];
                if (e.back || (nodes[e.to].role != Role::Out && loops_back[e.to]))
                    loops_back[i] = true;
            }
        }
        if (!loops_back[0])
            return std::nullopt;
        std::erase_if(post, [&](int i) { return !loops_back[i]; });
        for (size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].role != Role::Out && !loops_back[i]) {
                nodes[i].role = Role::Out;
                nodes[i].edges = 0;
            }
    }
    // Predecessors: what each instruction may start with for pipelining.
    nodes[0].branch_pred = true;
    ++nodes[0].preds;
    for (Node& n : nodes) {
        if (n.role == Role::Out)
            continue;
        for (unsigned s = 0; s < n.edges; ++s) {
            Node& t = nodes[n.e[s].to];
            ++t.preds;
            if (n.role == Role::Body) {
                if (t.fall_pred && t.prv_fall != n.op->writes)
                    return std::nullopt;  // overlapping instructions falling into one
                t.fall_pred = true;
                t.prv_fall = n.op->writes;
            } else {
                t.branch_pred = true;
            }
        }
    }
    uint32_t regs = 0, written = 0;
    bool memory = false;
    for (Node& n : nodes) {
        if (n.role == Role::Out)
            continue;
        regs |= regs_of(*n.op);
        written |= written_regs(*n.op);
        const bool ls = is_access(n.op->kind);
        memory |= ls;
        n.alt = ls && n.fall_pred && n.branch_pred && n.prv_fall != 0;
    }
    // The second copy of an instruction is a second way into the next.
    for (Node& n : nodes)
        if (n.alt)
            ++nodes[n.e[0].to].preds;
    const auto start_prv = [](const Node& n) { return n.fall_pred ? n.prv_fall : 0u; };
    const auto cost = [&](const Node& n, uint32_t prv) -> uint32_t {
        const K k = n.op->kind;
        if (is_ls(k))
            return ls_cost(prv, n.op->imm2);
        if (is_multiple(k)) {
            const unsigned words = k == K::LDM || k == K::STM ? std::popcount(n.op->imm) : 2u;
            return 1 + words + ((prv & n.op->imm2) ? 1 : 0);
        }
        if (is_divide(k))
            return kDivideWorst;  // the worst case: the code counts what it takes
        return k == K::MLA || k == K::MLS ? 2 : 1;
    };
    // Post order visits every target of a forward edge before its source.
    for (int i : post) {
        Node& n = nodes[i];
        uint32_t most = 0;
        unsigned live = 0;
        for (unsigned s = 0; s < n.edges; ++s) {
            const Edge& e = n.e[s];
            const Node& t = nodes[e.to];
            const bool ends = e.back || t.role == Role::Out;
            most = std::max(most, e.cycles + (ends ? 0 : t.dist));
            live |= ends ? fAll : t.live_in;
        }
        uint32_t own = 0;
        if (n.role == Role::Body) {
            own = cost(n, start_prv(n));
            if (n.alt)
                own = std::max(own, cost(n, 0));
        }
        n.dist = own + most;
        n.live_out = live;
        n.live_in = (live & ~n.fx.writes) | n.fx.reads;
        // A load or store or a divide may leave before it runs, where every flag is seen.
        if (n.role == Role::Body && (is_access(n.op->kind) || is_divide(n.op->kind)))
            n.live_in = fAll;
    }
    const uint32_t worst = nodes[0].dist;

    // Host registers for the guest registers used most; the branches'
    // must have one. The others stay in the state, and an instruction that
    // names one borrows a host register for it (`spilled`).
    uint32_t needed = 0;
    unsigned uses[16] = {};
    for (const Node& n : nodes) {
        if (n.role == Role::Out)
            continue;
        const uint32_t m = regs_of(*n.op);
        if (n.role != Role::Body)
            needed |= m;
        else if (n.op->kind == K::LDM || n.op->kind == K::STM)
            needed |= 1u << n.op->rn;  // the others of its list may stay in the state
        for (unsigned g = 0; g < 16; ++g)
            uses[g] += (m >> g) & 1;
    }
    uint32_t allocated = needed;
    if (static_cast<unsigned>(std::popcount(needed)) > std::size(kGuestHosts))
        return std::nullopt;
    while (static_cast<unsigned>(std::popcount(allocated)) < std::size(kGuestHosts) && (regs & ~allocated)) {
        unsigned best = 16;
        for (unsigned g = 0; g < 16; ++g)
            if ((regs & ~allocated & 1u << g) && (best == 16 || uses[g] > uses[best]))
                best = g;
        allocated |= 1u << best;
    }
    const uint32_t spilled = regs & ~allocated;
    // An instruction borrows host registers of guest registers it does not name.
    for (const Node& n : nodes)
        if (n.role == Role::Body &&
            std::popcount(hosted_regs(*n.op) & spilled) > std::popcount(allocated & ~regs_of(*n.op)))
            return std::nullopt;
    Xbyak::Reg32 host[16];
    std::vector<Xbyak::Reg64> saved;
    unsigned used_hosts = 0;
    for (unsigned g = 0; g < 16; ++g) {
        if (!(allocated & 1u << g))
            continue;
        host[g] = Xbyak::Reg32(kGuestHosts[used_hosts]);
        if (callee_saved(kGuestHosts[used_hosts]))
            saved.push_back(Xbyak::Reg64(kGuestHosts[used_hosts]));
        ++used_hosts;
    }

    // The order of emission: by address.
    std::vector<int> order;
    for (const auto& [pc, i] : at)
        if (nodes[i].role != Role::Out)
            order.push_back(i);
    const bool in_ram = mem.code_lo != 0;
    const Layout& L = layout_;
    const auto rec_offset = [&](uint32_t pc) {
        return static_cast<int32_t>(static_cast<int32_t>(pc - head_pc) / 2 * static_cast<int32_t>(sizeof(Op)));
    };

    const auto emit = [&](Xbyak::CodeGenerator& x) {
        using namespace Xbyak::util;
        using Xbyak::Reg32;
        const auto at32 = [](int32_t disp) { return dword[rdi + disp]; };
        const auto reg_at = [&](unsigned g) { return at32(L.r + static_cast<int32_t>(4 * g)); };
        const auto mov = [&](const Reg32& dst, const Reg32& src) {
            if (dst.getIdx() != src.getIdx())
                x.mov(dst, src);
        };
        // A run can be longer than a short jump reaches.
        x.setDefaultJmpNEAR(true);
        std::unique_ptr<Xbyak::Label[]> main(new Xbyak::Label[nodes.size()]);
        std::unique_ptr<Xbyak::Label[]> alt(new Xbyak::Label[nodes.size()]);
        Xbyak::Label epilogue, stale;
        // Code out of line, emitted after the instructions (and what it
        // adds itself), and the labels it starts at.
        std::deque<std::function<void()>> later;
        std::deque<Xbyak::Label> labels;

        // Cycles and instructions not yet counted in RSI.
        struct Pending {
            uint32_t cycles = 0, instrs = 0;
        };
        const auto flush = [&](Pending p) {
            while (p.cycles || p.instrs) {
                const uint32_t c = std::min<uint32_t>(p.cycles, 127), n = std::min<uint32_t>(p.instrs, 0xFFFF);
                x.lea(rsi, ptr[rsi + static_cast<int32_t>(n) - static_cast<int32_t>(c << 24)]);
                p.cycles -= c;
                p.instrs -= n;
            }
        };
        // Leaves before the instruction at pc, `p` counted, with `prv`.
        const auto leave = [&](uint32_t pc, uint32_t prv, Pending p) {
            flush(p);
            x.mov(at32(L.exit_rec), static_cast<uint32_t>(rec_offset(pc)));
            x.mov(at32(L.exit_prv), prv);
            x.jmp(epilogue);
        };
        // Goes along an edge with `p` counted before it and `prv` left by
        // the instruction it leaves. `next` is the instruction emitted next:
        // one with this way in alone takes the count still pending
        // (`carry`), and any is fallen into rather than jumped to. On the
        // way out, `on_leave` stores what only the dispatch loop sees.
        const auto go = [&](const Edge& e, uint32_t prv, Pending p, int next, Pending* carry,
                            const std::function<void()>& on_leave = {}) {
            p.cycles += e.cycles;
            p.instrs += e.instrs;
            const Node& t = nodes[e.to];
            if (t.role == Role::Out) {
                if (on_leave)
                    on_leave();
                leave(t.pc, prv, p);
                return;
            }
            const bool as_main = !t.alt || prv == t.prv_fall;
            Xbyak::Label& to = as_main ? main[e.to] : alt[e.to];
            if (e.back) {
                flush(p);
                if (t.dist < 128) {
                    x.cmp(rsi, static_cast<int32_t>(t.dist << 24));
                } else {
                    x.mov(rax, uint64_t{t.dist} << 24);
                    x.cmp(rsi, rax);
                }
                x.jae(to);
                if (on_leave)
                    on_leave();
                leave(t.pc, prv, {});
                return;
            }
            if (e.to == next && as_main && carry) {
                if (t.preds == 1) {
                    *carry = p;
                    return;
                }
                flush(p);
                return;
            }
            flush(p);
            x.jmp(to);
        };

        // A load or store; `p` is what is pending before it, `slow` where
        // it leaves when the access is not plain memory.
        const auto emit_ls = [&](const Node& n, const Xbyak::Label& slow) {
            const Op& b = *n.op;
            const LsOp op = ls_op(b.kind);
            const unsigned w = ls_width(op);
            const bool store = op == LsOp::STR || op == LsOp::STRH || op == LsOp::STRB;
            const unsigned mode = b.sh_t;
            switch (mode) {
            case kOff:
            case kPre: x.lea(eax, ptr[host[b.rn].cvt64() + static_cast<int32_t>(b.imm)]); break;
            case kReg:
                x.mov(eax, host[b.rm]);
                if (b.sh_n)
                    x.shl(eax, b.sh_n);
                x.add(eax, host[b.rn]);
                break;
            case kPost: x.mov(eax, host[b.rn]); break;
            default: x.mov(eax, b.imm); break;
            }
            if (mem.unalign_trp && w > 1 && traps_unaligned(b.kind)) {
                x.test(eax, w - 1);
                x.jnz(slow);
            }
            const uint32_t ram_last = mem.ram_size >= w ? mem.ram_size - w : 0;
            const auto writeback = [&](bool from_offset) {
                if (mode == kPre) {
                    if (from_offset)
                        x.lea(host[b.rn], ptr[rcx + kRamBase]);
                    else
                        mov(host[b.rn], eax);
                } else if (mode == kPost) {
                    x.add(host[b.rn], b.imm);
                }
            };
            if (store) {
                if (mem.ram_size < w) {
                    x.jmp(slow);
                    return;
                }
                x.lea(ecx, ptr[rax - kRamBase]);
                x.cmp(ecx, ram_last);
                x.ja(slow);
                // No record decoded where the bytes go, nor in the one
                // before (a 32-bit instruction there holds them too).
                x.mov(edx, ecx);
                x.shr(edx, 1);
                x.shl(rdx, 5);
                static_assert(sizeof(Op) == 32 && offsetof(Op, kind) == 0);
                x.mov(rax, reinterpret_cast<uint64_t>(mem.ram_ops));
                x.add(rdx, rax);
                for (int r = -1; r <= static_cast<int>(w == 4 ? 2 : w == 2 ? 1 : 0); ++r) {
                    x.cmp(byte[rdx + r * 32], 0);
                    x.jne(slow);
                }
                x.mov(rax, reinterpret_cast<uint64_t>(mem.ram));
                if (w == 4)
                    x.mov(dword[rax + rcx], host[b.rd]);
                else if (w == 2)
                    x.mov(word[rax + rcx], host[b.rd].cvt16());
                else
                    x.mov(byte[rax + rcx], host[b.rd].cvt8());
                writeback(true);
                return;
            }
            const auto load_from = [&](const Xbyak::RegExp& where) {
                switch (op) {
                case LsOp::LDR: x.mov(edx, dword[where]); break;
                case LsOp::LDRH: x.movzx(edx, word[where]); break;
                case LsOp::LDRSH: x.movsx(edx, word[where]); break;
                case LsOp::LDRB: x.movzx(edx, byte[where]); break;
                default: x.movsx(edx, byte[where]); break;
                }
            };
            Xbyak::Label flash, loaded;
            if (mem.ram_size >= w) {
                x.lea(ecx, ptr[rax - kRamBase]);
                x.cmp(ecx, ram_last);
                x.ja(flash);
                x.mov(rdx, reinterpret_cast<uint64_t>(mem.ram));
                load_from(rdx + rcx);
                x.jmp(loaded);
            }
            x.L(flash);
            if (mem.flash_size >= w) {
                x.cmp(eax, mem.flash_size - w);
                x.ja(slow);
                x.mov(rdx, reinterpret_cast<uint64_t>(mem.flash));
                load_from(rdx + rax);
            } else {
                x.jmp(slow);
            }
            x.L(loaded);
            writeback(false);
            mov(host[b.rd], edx);
        };

        // LDM, STM, LDRD or STRD, words in RAM alone: leaves at `slow`
        // unless every one is aligned and in RAM (and for a store, no
        // record decoded where it goes).
        const auto emit_multiple = [&](const Op& b, const Xbyak::Label& slow) {
            const bool dual = b.kind == K::LDRD || b.kind == K::STRD;
            const bool store = b.kind == K::STM || b.kind == K::STRD;
            const uint32_t list = b.imm & 0xFFFF;
            const unsigned words = dual ? 2 : static_cast<unsigned>(std::popcount(list));
            const uint32_t bytes = 4 * words;
            if (mem.ram_size < bytes) {
                x.jmp(slow);
                return;
            }
            int32_t first = 0;  // the first word from rn
            if (dual)
                first = b.sh_t == kPost ? 0 : static_cast<int32_t>(b.imm);
            else if (b.sh_t)
                first = -static_cast<int32_t>(bytes);
            x.lea(eax, ptr[host[b.rn].cvt64() + first]);
            x.test(eax, 3);
            x.jnz(slow);
            x.lea(ecx, ptr[rax - kRamBase]);
            x.cmp(ecx, mem.ram_size - bytes);
            x.ja(slow);
            if (store) {
                x.mov(edx, ecx);
                x.shr(edx, 1);
                x.shl(rdx, 5);
                x.mov(rax, reinterpret_cast<uint64_t>(mem.ram_ops));
                x.add(rdx, rax);
                for (int r = -1; r < static_cast<int>(2 * words); ++r) {
                    x.cmp(byte[rdx + r * 32], 0);
                    x.jne(slow);
                }
            }
            x.mov(rax, reinterpret_cast<uint64_t>(mem.ram));
            // rn after: the words' end or start, or the address plus the offset.
            const auto writeback = [&] {
                if (dual) {
                    if (b.sh_t == kPre)
                        x.lea(host[b.rn], ptr[rcx + kRamBase]);
                    else if (b.sh_t == kPost)
                        x.add(host[b.rn], b.imm);
                } else if (b.sh_n) {
                    x.lea(host[b.rn], ptr[rcx + (b.sh_t ? kRamBase : kRamBase + bytes)]);
                }
            };
            std::vector<unsigned> regs;
            if (dual)
                regs = {b.rd, b.ra};
            else
                for (uint32_t l = list; l; l &= l - 1)
                    regs.push_back(static_cast<unsigned>(std::countr_zero(l)));
            // A register of the list kept in the state (not rn, which has a host register).
            const auto in_state = [&](unsigned g) { return (spilled >> g & 1) && g != b.rn; };
            if (store) {
                // What the registers held before rn is written back.
                for (unsigned k = 0; k < words; ++k) {
                    const auto at = dword[rax + rcx + static_cast<int32_t>(4 * k)];
                    if (in_state(regs[k])) {
                        x.mov(edx, reg_at(regs[k]));
                        x.mov(at, edx);
                    } else {
                        x.mov(at, host[regs[k]]);
                    }
                }
                writeback();
                return;
            }
            // The words loaded win over rn written back.
            writeback();
            for (unsigned k = 0; k < words; ++k) {
                const auto at = dword[rax + rcx + static_cast<int32_t>(4 * k)];
                if (in_state(regs[k])) {
                    x.mov(edx, at);
                    x.mov(reg_at(regs[k]), edx);
                } else {
                    x.mov(host[regs[k]], at);
                }
            }
        };

        // UDIV or SDIV, leaving at `slow` for a divisor of 0 (the dispatch
        // loop faults or writes 0, as CCR.DIV_0_TRP says), its cycles
        // taken off the count by the quotient.
        const auto emit_divide = [&](const Op& b, const Xbyak::Label& slow) {
            mov(ecx, host[b.rm]);
            x.test(ecx, ecx);
            x.jz(slow);
            mov(eax, host[b.rn]);
            if (b.kind == K::UDIV) {
                x.xor_(edx, edx);
                x.div(ecx);
                mov(edx, eax);
            } else {
                // The most negative by -1 gives itself, which idiv faults on.
                Xbyak::Label by_minus_1, divided;
                x.cmp(ecx, -1);
                x.je(by_minus_1);
                x.cdq();
                x.idiv(ecx);
                x.jmp(divided);
                x.L(by_minus_1);
                x.neg(eax);
                x.L(divided);
                // The magnitude: the most negative is its own.
                x.mov(edx, eax);
                x.neg(edx);
                x.cmovl(edx, eax);
            }
            mov(host[b.rd], eax);
            // The bit length of the magnitude in edx, 0 for 0.
            x.mov(eax, -1);
            x.bsr(ecx, edx);
            x.cmovz(ecx, eax);
            x.inc(ecx);
            x.mov(rdx, reinterpret_cast<uint64_t>(kDivideCycles.by_length));
            x.sub(rsi, qword[rdx + rcx * 8]);
        };

        // LSL, LSR, ASR or ROR by the bottom byte of rm, as shift_c() in
        // Execute.cpp: C from the last bit out for 1 to 31, from bit 0
        // (LSL) or 31 (LSR) at 32 and 0 past it, from the sign past 31 for
        // ASR, from bit 31 of the result for ROR; left as it was for 0.
        const auto emit_shift_reg = [&](const Op& b, unsigned st) {
            const unsigned type = (static_cast<unsigned>(b.kind) - static_cast<unsigned>(K::LSLR_0)) / 2;
            x.movzx(ecx, host[b.rm].cvt8());
            mov(eax, host[b.rn]);
            if (!(st & fC)) {
                // The result alone: x86 takes the amount modulo 32.
                switch (type) {
                case kLsl:
                case kLsr:
                    x.xor_(edx, edx);
                    if (type == kLsl)
                        x.shl(eax, cl);
                    else
                        x.shr(eax, cl);
                    x.cmp(ecx, 31);
                    x.cmova(eax, edx);
                    break;
                case kAsr:
                    x.mov(edx, 31);
                    x.cmp(ecx, 31);
                    x.cmova(ecx, edx);
                    x.sar(eax, cl);
                    break;
                default: x.ror(eax, cl); break;
                }
            } else {
                Xbyak::Label by_0, past_31, done;
                x.test(ecx, ecx);
                x.jz(by_0);
                if (type == kRor) {
                    x.ror(eax, cl);
                    x.mov(edx, eax);
                    x.shr(edx, 31);
                } else {
                    x.cmp(ecx, 31);
                    x.ja(past_31);
                    if (type == kLsl)
                        x.shl(eax, cl);
                    else if (type == kLsr)
                        x.shr(eax, cl);
                    else
                        x.sar(eax, cl);
                    x.setc(dl);
                    x.movzx(edx, dl);
                    x.jmp(done);
                    x.L(past_31);
                    if (type == kAsr) {
                        x.sar(eax, 31);
                        x.mov(edx, eax);
                        x.and_(edx, 1);
                    } else {
                        Xbyak::Label zero;
                        x.xor_(edx, edx);
                        x.cmp(ecx, 32);
                        x.jne(zero);
                        x.mov(edx, eax);
                        if (type == kLsl)
                            x.and_(edx, 1);
                        else
                            x.shr(edx, 31);
                        x.L(zero);
                        x.xor_(eax, eax);
                    }
                }
                x.L(done);
                x.mov(at32(L.c), edx);
                x.L(by_0);
            }
            if (st & fN)
                x.mov(at32(L.nf), eax);
            if (st & fZ)
                x.mov(at32(L.zf), eax);
            mov(host[b.rd], eax);
        };

        const auto emit_dp = [&](const Op& b, unsigned st) {
            const auto dp = *dp_of(b.kind);
            const DpOp op = dp.op;
            if (!writes_rd(op) && st == 0)
                return;  // a test whose flags nothing sees
            // The second operand: the immediate, rm, or rm shifted in ecx.
            const bool imm = dp.form == kFormI;
            Reg32 breg = imm ? ecx : host[b.rm];
            const bool shift_carry = dp.form == kFormS && logical(op) && (st & fC);
            if (dp.form == kFormS) {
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
                    x.bt(at32(L.c), 0);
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
                x.mov(at32(L.nf), d);
            if (st & fZ)
                x.mov(at32(L.zf), d);
            // C whole (a byte store would keep a later load of it waiting).
            if (st & fC) {
                if (logical(op) && imm) {
                    x.mov(at32(L.c), uint32_t{b.ra});
                } else {
                    x.movzx(edx, dl);
                    x.mov(at32(L.c), edx);
                }
            }
            if (st & fV) {
                x.movzx(ecx, cl);
                x.shl(ecx, 31);
                x.mov(at32(L.vf), ecx);
            }
            if (writes_rd(op))
                mov(rd, d);
        };

        const auto emit_other = [&](const Op& b, unsigned st) {
            switch (b.kind) {
            case K::MUL_0:
            case K::MUL_1:
                mov(eax, host[b.rn]);
                x.imul(eax, host[b.rm]);
                if (st & fN)
                    x.mov(at32(L.nf), eax);
                if (st & fZ)
                    x.mov(at32(L.zf), eax);
                mov(host[b.rd], eax);
                break;
            case K::MLA:
                mov(eax, host[b.rn]);
                x.imul(eax, host[b.rm]);
                x.add(eax, host[b.ra]);
                mov(host[b.rd], eax);
                break;
            case K::MLS:
                mov(eax, host[b.rn]);
                x.imul(eax, host[b.rm]);
                mov(edx, host[b.ra]);
                x.sub(edx, eax);
                mov(host[b.rd], edx);
                break;
            case K::MOVT:
                x.and_(host[b.rd], 0xFFFF);
                x.or_(host[b.rd], b.imm << 16);
                break;
            case K::UBFX:
            case K::SBFX: {
                const unsigned lsb = b.sh_n, width = b.ra;
                mov(eax, host[b.rn]);
                if (lsb)
                    x.shr(eax, lsb);
                if (width < 32) {
                    x.and_(eax, (1u << width) - 1);
                    if (b.kind == K::SBFX) {
                        x.shl(eax, 32 - width);
                        x.sar(eax, 32 - width);
                    }
                }
                mov(host[b.rd], eax);
                break;
            }
            case K::BFI:
            case K::BFC: {
                const unsigned lsb = b.sh_n, msb = b.ra;
                const uint32_t mask = (0xFFFFFFFFu >> (31 - msb)) & ~((1u << lsb) - 1);
                if (b.kind == K::BFI) {
                    mov(eax, host[b.rn]);
                    if (lsb)
                        x.shl(eax, lsb);
                    x.and_(eax, mask);
                    x.and_(host[b.rd], ~mask);
                    x.or_(host[b.rd], eax);
                } else {
                    x.and_(host[b.rd], ~mask);
                }
                break;
            }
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
                break;
            }
        };

        // A body instruction starting with `prv`, then its way on.
        const auto emit_body = [&](int i, uint32_t prv, Pending p, int next, Pending* carry) {
            const Node& n = nodes[i];
            const Op& b = *n.op;
            // A register kept in the state takes the host register of one
            // this instruction does not name, whose value waits in the
            // state meanwhile.
            struct Borrow {
                unsigned guest, owner;
            };
            std::vector<Borrow> borrowed;
            const uint32_t names = regs_of(b);
            for (uint32_t m = hosted_regs(b) & spilled; m; m &= m - 1) {
                const unsigned g = static_cast<unsigned>(std::countr_zero(m));
                unsigned owner = 0;
                while (!(allocated & ~names & 1u << owner) ||
                       std::any_of(borrowed.begin(), borrowed.end(), [&](const Borrow& w) { return w.owner == owner; }))
                    ++owner;
                x.mov(reg_at(owner), host[owner]);
                x.mov(host[owner], reg_at(g));
                host[g] = host[owner];
                borrowed.push_back({g, owner});
            }
            const auto give_back = [&, borrowed](bool keep) {
                for (const Borrow& w : borrowed) {
                    if (keep)
                        x.mov(reg_at(w.guest), host[w.owner]);
                    x.mov(host[w.owner], reg_at(w.owner));
                }
            };
            const bool divide = is_divide(b.kind);
            if (is_access(b.kind) || divide) {
                Xbyak::Label& slow = labels.emplace_back();
                const Pending before = p;
                const uint32_t pc = n.pc;
                later.push_back([&, before, prv, pc, give_back] {
                    x.L(slow);
                    give_back(false);  // nothing is written yet
                    leave(pc, prv, before);
                });
                if (divide)
                    emit_divide(b, slow);
                else if (is_multiple(b.kind))
                    emit_multiple(b, slow);
                else
                    emit_ls(n, slow);
            } else if (dp_of(b.kind)) {
                emit_dp(b, n.fx.writes & n.live_out);
            } else if (is_shift_reg(b.kind)) {
                emit_shift_reg(b, n.fx.writes & n.live_out);
            } else {
                emit_other(b, n.fx.writes & n.live_out);
            }
            give_back(true);
            for (const Borrow& w : borrowed)
                host[w.guest] = Xbyak::Reg32();
            if (!divide)
                p.cycles += cost(n, prv);
            p.instrs += 1;
            go(n.e[0], b.writes, p, next, carry);
        };

        // Tests the flags in memory for B<cond>: jumps to `taken` when it holds.
        const auto test_cond = [&](unsigned cond, const Xbyak::Label& taken) {
            Xbyak::Label no;
            const auto n_xor_v = [&] {
                x.mov(eax, at32(L.nf));
                x.xor_(eax, at32(L.vf));
            };
            switch (cond) {
            case 0: x.cmp(at32(L.zf), 0); x.je(taken); break;
            case 1: x.cmp(at32(L.zf), 0); x.jne(taken); break;
            case 2: x.cmp(at32(L.c), 0); x.jne(taken); break;
            case 3: x.cmp(at32(L.c), 0); x.je(taken); break;
            case 4: x.cmp(at32(L.nf), 0); x.jl(taken); break;
            case 5: x.cmp(at32(L.nf), 0); x.jge(taken); break;
            case 6: x.cmp(at32(L.vf), 0); x.jl(taken); break;
            case 7: x.cmp(at32(L.vf), 0); x.jge(taken); break;
            case 8:  // HI: C and not Z
                x.cmp(at32(L.c), 0); x.je(no); x.cmp(at32(L.zf), 0); x.jne(taken); break;
            case 9:  // LS: not C or Z
                x.cmp(at32(L.c), 0); x.je(taken); x.cmp(at32(L.zf), 0); x.je(taken); break;
            case 10: n_xor_v(); x.jns(taken); break;
            case 11: n_xor_v(); x.js(taken); break;
            case 12:  // GT: not Z and N == V
                x.cmp(at32(L.zf), 0); x.je(no); n_xor_v(); x.jns(taken); break;
            default:  // LE: Z or N != V
                x.cmp(at32(L.zf), 0); x.je(taken); n_xor_v(); x.js(taken); break;
            }
            x.L(no);
        };

        // A branch: its test, the way taken out of line, the other on.
        const auto emit_branch = [&](int i, Pending p, int next, Pending* carry) {
            const Node& n = nodes[i];
            const Op& b = *n.op;
            if (n.role == Role::Jump) {
                go(n.e[0], 0, p, next, nullptr);
                return;
            }
            flush(p);
            Xbyak::Label& taken = labels.emplace_back();
            std::function<void()> on_leave;
            if (n.role == Role::Cond) {
                test_cond(static_cast<unsigned>(b.kind) - static_cast<unsigned>(K::BEQ), taken);
            } else if (n.role == Role::Zero) {
                x.test(host[b.rn], host[b.rn]);
                if (b.kind == K::CBZ)
                    x.jz(taken);
                else
                    x.jnz(taken);
            } else {
                // The compare's flags: stored here where code after it reads
                // them, and on the ways out (the operands are still in
                // their registers there) where only the dispatch loop does.
                const Op* o = &b;
                const auto store_flags = [&, o](unsigned st) {
                    mov(eax, host[o->rn]);
                    if (o->kind == K::CMPI_B)
                        x.sub(eax, o->imm);
                    else
                        x.sub(eax, host[o->rm]);
                    x.setnc(dl);
                    x.seto(cl);
                    if (st & fN)
                        x.mov(at32(L.nf), eax);
                    if (st & fZ)
                        x.mov(at32(L.zf), eax);
                    if (st & fC) {
                        x.movzx(edx, dl);
                        x.mov(at32(L.c), edx);
                    }
                    if (st & fV) {
                        x.movzx(ecx, cl);
                        x.shl(ecx, 31);
                        x.mov(at32(L.vf), ecx);
                    }
                };
                unsigned st = 0;
                for (unsigned s = 0; s < 2; ++s)
                    if (nodes[n.e[s].to].role != Role::Out)
                        st |= nodes[n.e[s].to].live_in;
                if (st)
                    store_flags(st);
                if (st != fAll)
                    on_leave = [store_flags, st] { store_flags(fAll & ~st); };
                if (b.kind == K::CMPI_B)
                    x.cmp(host[b.rn], b.imm);
                else
                    x.cmp(host[b.rn], host[b.rm]);
                jump_if(x, b.sh_t, taken);
            }
            const Edge taken_edge = n.e[1];
            later.push_back([&, taken_edge, on_leave] {
                x.L(taken);
                go(taken_edge, 0, {}, -1, nullptr, on_leave);
            });
            go(n.e[0], 0, {}, next, carry, on_leave);
        };

        // The prologue: a loop in RAM first makes sure its bytes are those translated.
        for (const auto& r : saved)
            x.push(r);
        if (in_ram) {
            const auto check = [&](uint32_t pc, unsigned bytes) {
                const uint32_t off = pc - mem.code_lo;
                if (off + bytes > mem.code_size)
                    return;
                uint32_t v = 0;
                std::memcpy(&v, mem.code_mem + off, bytes);
                const int32_t d = static_cast<int32_t>(pc - head_pc);
                if (bytes == 4)
                    x.cmp(dword[rax + d], v);
                else {
                    x.movzx(edx, word[rax + d]);
                    x.cmp(edx, v);
                }
                x.jne(stale);
            };
            x.mov(rax, reinterpret_cast<uint64_t>(mem.ram + (head_pc - kRamBase)));
            for (const Node& n : nodes) {
                if (n.role == Role::Out) {
                    if (n.pc - mem.code_lo < mem.code_size)
                        check(n.pc, 2);  // its width sets the refill of a branch to it
                    continue;
                }
                check(n.pc, n.role == Role::Joined || (n.op->flags & k32) ? 4 : 2);
            }
        }
        x.shl(rsi, 24);
        for (unsigned g = 0; g < 16; ++g)
            if (allocated & 1u << g)
                x.mov(host[g], reg_at(g));

        // The instructions by address, each falling into the next or
        // jumping; the count pending carried into one with no other way in.
        Pending p;
        for (size_t k = 0; k < order.size(); ++k) {
            const int i = order[k];
            const int next = k + 1 < order.size() ? order[k + 1] : -1;
            const Node& n = nodes[i];
            x.L(main[i]);
            Pending carried;
            if (n.role == Role::Body)
                emit_body(i, start_prv(n), p, next, &carried);
            else
                emit_branch(i, p, next, &carried);
            p = carried;
            if (n.alt)
                later.push_back([&, i] {
                    x.L(alt[i]);
                    emit_body(i, 0, {}, -1, nullptr);
                });
        }
        for (size_t k = 0; k < later.size(); ++k)
            later[k]();

        x.L(epilogue);
        for (unsigned g = 0; g < 16; ++g)
            if (written & allocated & 1u << g)
                x.mov(reg_at(g), host[g]);
        x.mov(rax, rsi);
        Xbyak::Label done;
        x.L(done);
        for (size_t i = saved.size(); i-- > 0;)
            x.pop(saved[i]);
        x.ret();
        x.L(stale);
        x.mov(rax, kStale);
        x.jmp(done);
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
    l.worst = worst;
    l.entry_mask = is_ls(head->kind) ? kPrevLoad | head->imm2 : is_multiple(head->kind) ? head->imm2 : 0;
    l.memory = memory;
    l.handler = head->handler;
    l.head = head;
    l.branch = branch;
    loops_.push_back(l);
    done = true;
    return static_cast<uint32_t>(loops_.size() - 1);
}

#endif

}  // namespace vboard::core
