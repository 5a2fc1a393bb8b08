// Hot loops run as host code: every loop here runs twice from the same
// state, translated and in the dispatch loop alone, cut into the same slices
// by budgets and deadlines; the registers, the flags, RAM, the bus accesses
// with their ticks, the cycle and instruction counts and the exit must
// agree at every cut.

#include <cstring>
#include <functional>
#include <random>

#include "CoreFixture.h"

namespace core_test {
namespace {

using namespace asm_t;

constexpr uint32_t kCode = CoreTest::kCode;
constexpr uint32_t kData = CoreTest::kData;
// Host code is x86-64 code: elsewhere every loop stays in the dispatch loop.
#if defined(__x86_64__)
constexpr bool kHostCode = true;
#else
constexpr bool kHostCode = false;
#endif

struct Snapshot {
    Exit exit;
    std::array<uint32_t, 17> regs;  // r0-r15, xPSR
    uint64_t cycles, instructions;
    std::vector<uint8_t> ram;
    std::vector<Access> accesses;  // on the bus, since the start
    bool operator==(const Snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Snapshot& s)
{
    os << "exit " << int(s.exit) << " cycles " << s.cycles << " instructions " << s.instructions << std::hex;
    for (unsigned i = 0; i < s.regs.size(); ++i)
        os << (i == 16 ? " xpsr " : " r") << (i == 16 ? "" : std::to_string(i) + " ") << s.regs[i];
    os << std::dec << ", " << s.accesses.size() << " accesses";
    if (!s.accesses.empty())
        os << ", the last " << s.accesses.back();
    return os;
}

// Where two copies of RAM first differ, for a failure's message.
std::string first_difference(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y)
{
    for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (x[i] != y[i])
            return (::testing::Message() << "; RAM differs first at 0x" << std::hex << (vboard::kRamBase + i)
                                         << ": 0x" << int(x[i]) << " against 0x" << int(y[i]))
                .GetString();
    return "";
}

class TranslationTest : public CoreTest {
protected:
    using Setup = std::function<void()>;

    Snapshot snapshot(Exit e) const
    {
        Snapshot s{e, {}, core.cycles() - cycles0, core.instructions() - instructions0, ram_, bus.log};
        for (Access& x : s.accesses)
            x.at -= time0;
        for (unsigned i = 0; i < 17; ++i)
            s.regs[i] = core.reg(i);
        return s;
    }

    // Runs the code from its start in slices, alternately by budget and by
    // deadline, of sizes drawn from `seed`, to its end or for `total`
    // instructions; the state at every cut.
    std::vector<Snapshot> trace(bool translate, const Asm& a, const Setup& setup, uint32_t seed,
                                uint64_t total = 3000)
    {
        core.translate_loops(translate);
        core.set_stop(end_, false);  // the last loop's
        core.write_memory(vboard::kRamBase, std::vector<uint8_t>(ram_.size()));
        nvic.reset();
        core.reset();
        start(a);
        setup();
        std::mt19937 rng(seed);
        std::vector<Snapshot> cuts;
        cycles0 = core.cycles();
        instructions0 = core.instructions();
        runs0 = core.host_code_runs();
        time0 = core.time();
        bus.log.clear();
        for (bool by_budget = true; core.instructions() - instructions0 < total; by_budget = !by_budget) {
            const uint64_t slice = 1 + rng() % (rng() % 4 == 0 ? 3 : 400);
            deadline = by_budget ? ~Ticks{0} : core.time() + slice;
            const Exit e = core.run(deadline, by_budget ? slice : ~uint64_t{0} >> 1);
            cuts.push_back(snapshot(e));
            if ((e != Exit::Budget && e != Exit::Deadline) || core.reg(Core::kPc) == end_)
                break;
        }
        deadline = ~Ticks{0};
        loops = core.translated_loops();
        runs = core.host_code_runs() - runs0;
        return cuts;
    }

    // The loop agrees translated and not; how many loops it translates to.
    // `runs` is then the times the translated run entered host code.
    void agrees(const Asm& a, const Setup& setup, unsigned translated, uint32_t seed = 1, uint64_t total = 3000)
    {
        const auto plain = trace(false, a, setup, seed, total);
        EXPECT_EQ(loops, 0u);
        const auto fast = trace(true, a, setup, seed, total);
        EXPECT_EQ(loops, kHostCode ? translated : 0u);
        ASSERT_EQ(fast.size(), plain.size());
        for (size_t i = 0; i < plain.size(); ++i)
            ASSERT_EQ(fast[i], plain[i]) << "at cut " << i << first_difference(fast[i].ram, plain[i].ram);
    }

    // The last translated trace entered host code (where there is any).
    void ran_as_host_code() const
    {
        if (kHostCode) {
            EXPECT_GT(runs, 0u) << "translated, but never run as host code";
        }
    }

    size_t loops = 0;
    uint64_t runs = 0;
    uint64_t cycles0 = 0, instructions0 = 0, runs0 = 0;
    Ticks time0 = 0;
};

// The loops the firmware's waits and counters are made of, and the flag
// traffic inside a pass: written and read in it, read before it writes
// them, from a shift, from an immediate.
TEST_F(TranslationTest, LoopsAgreeWithTheDispatchLoop)
{
    struct Case {
        const char* name;
        std::function<void(Asm&, uint32_t loop)> body;  // ends with the branch back to `loop`
        bool translated;
    };
    const Case kCases[] = {
        {"wait: add, mask, compare and branch",
         [](Asm& a, uint32_t l) { a << adds(3, 1) << dp_imm(W_AND, false, 3, 3, 0xFF) << cmp(3, 31) << b(a.pc(), LS, l); },
         true},
        {"carry set in the pass, then read",
         [](Asm& a, uint32_t l) {
             a << adds(2, 2, 2) << dp_imm(W_ADC, false, 4, 4, 0) << cmp(2, 0) << b(a.pc(), NE, l);
         },
         true},
        {"carry read before the pass sets it",
         [](Asm& a, uint32_t l) { a << dp16(ADC, 4, 5) << adds(0, 1) << cmp(0, 40) << b(a.pc(), LT, l); },
         true},
        {"carry from a shift, borrow, rotated operand",
         [](Asm& a, uint32_t l) {
             a << lsls(0, 0, 1) << dp16(SBC, 5, 6) << dp_reg(W_EOR, true, 7, 7, 0, ROR, 3) << subs(1, 1)
               << b(a.pc(), NE, l);
         },
         true},
        {"carry from a rotated immediate, tested by the branch",
         [](Asm& a, uint32_t l) {
             a << subs(1, 1) << dp_imm(W_AND, true, 2, 2, 0x47F) << dp_imm(W_ORR, true, 3, 3, 0x500)
               << b(a.pc(), CC, l);
         },
         true},
        {"multiply, top half, extends, register compare",
         [](Asm& a, uint32_t l) {
             a << dp16(MUL, 3, 4) << movt(5, 0x1234) << uxtb(6, 3) << extend(SXTH_W, 7, 3, 8) << sxtb(0, 5)
               << uxth(2, 3) << adds(1, 1) << dp16(CMP, 1, 2) << b(a.pc(), HI, l);
         },
         true},
        {"every logical and arithmetic operation",
         [](Asm& a, uint32_t l) {
             a << dp16(BIC, 0, 1) << dp16(ORR, 0, 2) << dp_reg(W_ORN, false, 3, 0, 1, LSR, 7) << dp16(EOR, 3, 4)
               << dp16(MVN, 5, 3) << dp16(TST, 5, 0) << dp_imm(W_RSB, true, 6, 5, 0x12) << dp16(CMN, 6, 1)
               << dp_reg(W_SBC, true, 4, 4, 6, ASR, 31) << dp_reg(W_SUB, false, 2, 2, 2, LSL, 4)
               << movs(7, 0x80) << dp_imm(W_ADD, true, 1, 1, 0x3FF) << b(a.pc(), VC, l);
         },
         true},
        {"a flag-setting test nothing reads, then an unconditional branch",
         [](Asm& a, uint32_t l) { a << dp16(TST, 0, 1) << adds(0, 7) << b(a.pc(), l); },
         true},
        {"a load from RAM",
         [](Asm& a, uint32_t l) { a << ldr(0, 6) << subs(1, 1) << b(a.pc(), NE, l); },
         true},
        {"a shift by a register",
         [](Asm& a, uint32_t l) { a << dp16(LSL_R, 0, 2) << subs(1, 1) << b(a.pc(), NE, l); },
         true},
        {"more registers than the host has for them: some borrow one",
         [](Asm& a, uint32_t l) {
             a << dp_reg(W_ADD, false, 8, 9, 10) << dp_reg(W_ADD, false, 11, 12, 0) << dp16(ORR, 2, 3)
               << dp16(EOR, 4, 5) << dp16(AND, 6, 7) << subs(1, 1) << b(a.pc(), NE, l);
         },
         true},
    };
    for (const Case& c : kCases)
        for (bool head_at_bit_1 : {false, true}) {  // a 32-bit first instruction there refills a cycle more
            SCOPED_TRACE(std::string(c.name) + (head_at_bit_1 ? ", first instruction at bit 1" : ""));
            Asm a(kCode);
            if (head_at_bit_1)
                a << nop();
            const uint32_t loop = a.pc();
            if (head_at_bit_1)
                a << dp_imm(W_ADD, false, 12, 12, 1);
            c.body(a, loop);
            agrees(a, [&] {
                for (unsigned r = 0; r < 13; ++r)
                    core.set_reg(r, 0x01234567u * (r + 1) + (r == 1 ? 0 : 0x80000000u * (r & 1)));
                core.set_reg(1, 100);
                core.set_reg(6, kData);
                set_flags(C | V);
            }, c.translated);
        }
}

// A branch back on each condition, alone and joined to a compare: the
// operands walk through the edges of the arithmetic, so every condition
// both holds and fails along the way.
TEST_F(TranslationTest, EveryConditionAgreesWithTheDispatchLoop)
{
    struct Start {
        uint32_t a, b, step;
    };
    const Start kStarts[] = {{0, 40, 3},
                             {0x7FFFFF00u, 0x7FFFFFF0u, 0x10},   // signed overflow after 16 passes
                             {0xFFFFFF00u, 0xFFFFFFC0u, 0x10},   // carry out after 16 passes
                             {0x80000100u, 0x80000000u, 0xFFFFFFF0u},
                             {0xFFFFFFF0u, 2, 7}};
    for (unsigned cond = EQ; cond <= LE; ++cond)
        for (int form = 0; form < 3; ++form)  // alone, joined to CMP Rn, #imm, joined to CMP Rn, Rm
            for (const Start& s : kStarts) {
                SCOPED_TRACE(::testing::Message() << "cond " << cond << " form " << form << " from " << s.a);
                Asm a(kCode);
                const uint32_t loop = a.pc();
                a << adds(0, 0, 2);
                if (form == 1)
                    a << cmp(0, 200);
                else if (form == 2)
                    a << dp16(CMP, 0, 1);
                a << b(a.pc(), Cond(cond), loop);
                agrees(a, [&] {
                    core.set_reg(0, s.a);
                    core.set_reg(1, s.b);
                    core.set_reg(2, s.step);
                }, true, cond * 7 + form);
            }
}

// Random passes of the operations the translation takes, on random
// registers, flags and immediates, with loads and stores (of one word or
// several) through r9 into a
// RAM buffer and branches forward over one instruction, closed by each kind
// of branch back.
TEST_F(TranslationTest, RandomLoopsAgreeWithTheDispatchLoop)
{
    std::mt19937 rng(20261222);
    const auto lo = [&] { return rng() % 6; };          // r0-r5: r6 and r7 close the loop
    // r0-r8 and r10-r12 (more than the host has registers for), and r9 the buffer's pointer
    const auto any = [&] { return rng() % 3 ? lo() : std::array{8u, 10u, 11u, 12u}[rng() % 4]; };
    const LsW kLs[] = {W_LDR, W_LDRH, W_LDRSH, W_LDRB, W_LDRSB, W_STR, W_STRH, W_STRB};
    // A modified immediate the architecture defines (a repeated pattern of a zero byte is not).
    const auto imm12 = [&] {
        const uint32_t i = rng() % 4096;
        return (i >> 8) >= 1 && (i >> 8) <= 3 && (i & 0xFF) == 0 ? i | 1 : i;
    };
    const DpW kWide[] = {W_AND, W_BIC, W_ORR, W_ORN, W_EOR, W_ADD, W_ADC, W_SBC, W_SUB, W_RSB};
    const Dp16 kNarrow[] = {AND, EOR, ADC, SBC, TST, CMP, CMN, ORR, MUL, BIC, MVN};
    for (int n = 0; n < 300; ++n) {
        SCOPED_TRACE(::testing::Message() << "loop " << n);
        Asm a(kCode);
        if (rng() % 2)
            a << nop();
        const uint32_t loop = a.pc();
        const unsigned length = 1 + rng() % 8;
        for (unsigned i = 0; i < length; ++i) {
            switch (rng() % 16) {
            case 15: {  // several words from r9 made aligned, no write back
                const unsigned base = lo();
                uint32_t list = 0;
                while (std::popcount(list & ~(1u << base)) < 2)
                    list |= 1u << lo();
                list &= ~(1u << base);
                const unsigned rt = lo(), rt2 = (rt + 1 + rng() % 5) % 6, off = 4 * (rng() % 16);
                a << dp_imm(W_BIC, false, base, 9, 3);
                switch (rng() % 4) {
                case 0: a << stm_w(base, list, false); break;
                case 1: a << ldm_w(base, list, false); break;
                case 2: a << strd(rt, rt2, base, static_cast<int>(off)); break;
                default: a << ldrd(rt, rt2, base, static_cast<int>(off)); break;
                }
                break;
            }
            case 14: a << (rng() % 2 ? dp16(std::array{LSL_R, LSR_R, ASR_R, ROR_R}[rng() % 4], lo(), lo())
                                     : shift_w(ShiftType(rng() % 4), rng() % 2, any(), any(), any())); break;
            case 10: a << ls_imm12(kLs[rng() % std::size(kLs)], lo(), 9, rng() % 64); break;
            case 11: {
                const int step = static_cast<int>(rng() % 9) - 4;
                a << ls_imm8(kLs[rng() % std::size(kLs)], lo(), 9, step, rng() % 2, true);
                break;
            }
            case 12: a << b(a.pc(), Cond(rng() % 14), a.pc() + 4) << adds(lo(), rng() % 256); break;
            case 13: a << (rng() % 2 ? cbz(a.pc(), lo(), a.pc() + 4) : cbnz(a.pc(), lo(), a.pc() + 4)) << dp16(EOR, lo(), lo()); break;
            case 0: a << dp16(kNarrow[rng() % std::size(kNarrow)], lo(), lo()); break;
            case 1: a << (rng() % 2 ? adds(lo(), rng() % 256) : subs(lo(), rng() % 256)); break;
            case 2: a << (rng() % 2 ? adds3(lo(), lo(), rng() % 8) : adds(lo(), lo(), lo())); break;
            case 3: a << (rng() % 3 == 0 ? lsls(lo(), lo(), rng() % 32) : rng() % 2 ? lsrs(lo(), lo(), 1 + rng() % 31)
                                                                                   : asrs(lo(), lo(), 1 + rng() % 31)); break;
            case 4: a << dp_imm(kWide[rng() % std::size(kWide)], rng() % 2, any(), any(), imm12()); break;
            case 5: a << dp_reg(kWide[rng() % std::size(kWide)], rng() % 2, any(), any(), any(), ShiftType(rng() % 4),
                                1 + rng() % 31); break;
            case 6: a << (rng() % 2 ? movw(any(), rng() % 65536) : movt(any(), rng() % 65536)); break;
            case 7: a << (rng() % 2 ? extend(Ext(std::array{SXTH_W, UXTH_W, SXTB_W, UXTB_W}[rng() % 4]), any(), any(), 8 * (rng() % 4))
                                    : uxtb(lo(), lo())); break;
            case 8: a << movs(lo(), rng() % 256) << mov(any(), lo()); break;
            default: a << dp_reg(rng() % 2 ? W_ADD : W_SUB, true, any(), any(), any()); break;
            }
        }
        switch (rng() % 4) {
        case 0: a << subs(7, 1) << b(a.pc(), NE, loop); break;
        case 1: a << adds(6, 1) << cmp(6, 1 + rng() % 255) << b(a.pc(), Cond(rng() % 14), loop); break;
        case 2: a << adds(6, 1) << dp16(CMP, 6, lo()) << b(a.pc(), Cond(rng() % 14), loop); break;
        default: a << b(a.pc(), Cond(rng() % 14), loop); break;
        }
        uint32_t values[9];
        for (uint32_t& v : values)
            v = rng() % 3 == 0 ? rng() % 64 : rng();
        const uint32_t nzcv = (rng() % 16) << 28, count = 1 + rng() % 300;
        agrees(a, [&] {
            for (unsigned r = 0; r < 8; ++r)
                core.set_reg(r, values[r]);
            core.set_reg(8, values[8]);
            for (unsigned r = 10; r < 13; ++r)
                core.set_reg(r, values[r - 10] ^ values[8]);
            core.set_reg(9, kData + 0x400);
            core.set_reg(7, count);
            set_flags(nzcv);
        }, true, n);
    }
}

// What the debugger does to a loop that runs as host code: a stop set in
// it is met, and code written over it runs as written.
TEST_F(TranslationTest, AStopOrAWriteInsideATranslatedLoopIsSeen)
{
    Asm a(kCode);
    const uint32_t loop = a.pc();
    a << adds(3, 1);
    const uint32_t mask_at = a.pc();
    a << dp_imm(W_AND, false, 3, 3, 0xFF) << cmp(3, 200) << b(a.pc(), LS, loop);
    const uint32_t end = a.pc();
    for (bool translate : {true, false}) {
        SCOPED_TRACE(translate ? "translated" : "dispatch loop");
        core.translate_loops(translate);
        start(a);
        core.set_reg(3, 0);
        ASSERT_EQ(run(150), Exit::Budget);
        EXPECT_EQ(core.translated_loops(), translate && kHostCode ? 1u : 0u);
        EXPECT_EQ(core.reg(3), 38u);  // 37 passes of four instructions, then the add and the mask

        core.set_stop(mask_at, true);
        EXPECT_EQ(core.translated_loops(), 0u);
        ASSERT_EQ(run(), Exit::StopAddress);
        EXPECT_EQ(core.reg(Core::kPc), mask_at);
        EXPECT_EQ(core.reg(3), 39u);
        core.set_stop(mask_at, false);

        // adds r3, #1 becomes adds r3, #2.
        core.write_memory(loop, bytes_of(adds(3, 2)));
        core.set_reg(Core::kPc, loop | 1);
        run_to_end();
        EXPECT_EQ(core.reg(3), 201u);
        EXPECT_EQ(core.translated_loops(), translate && kHostCode ? 1u : 0u);
        EXPECT_EQ(core.reg(Core::kPc), end);
    }
}

// Flash filled with more flag-heavy loops than the host code buffer holds,
// run over twice: the loop that no longer fits stays in the dispatch loop,
// those translated before it run as host code again on the second round,
// and every cut agrees with the dispatch loop alone.
TEST_F(TranslationTest, LoopsPastAFullCodeBufferRunInTheDispatchLoop)
{
    Asm a(kCode);
    const uint32_t top = a.pc();
    unsigned written = 0;
    for (; a.pc() + 256 < vboard::kFlashSize; ++written) {
        a << movs(7, 2);
        const uint32_t loop = a.pc();
        for (int i = 0; i < 62; ++i)
            a << dp16(SBC, 0, 1);  // each stores the borrow the next one reads
        a << subs(7, 1) << b(a.pc(), NE, loop);
    }
    a << subs(6, 1) << b(a.pc(), EQ, a.pc() + 4) << bx(5);
    const Setup setup = [&] {
        core.set_reg(0, 0x12345678);
        core.set_reg(1, 0x9ABCDEF0);
        core.set_reg(5, top | 1);
        core.set_reg(6, 2);
        set_flags(C);
    };
    const uint64_t total = 2 * written * (1 + 2 * 64) + 16;
    const auto plain = trace(false, a, setup, 7, total);
    const auto fast = trace(true, a, setup, 7, total);
    ASSERT_EQ(plain.back().exit, Exit::StopAddress);
    if (kHostCode) {
        EXPECT_GT(loops, 0u);
        EXPECT_LT(loops, written);
    } else {
        EXPECT_EQ(loops, 0u);
    }
    ASSERT_EQ(fast.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i)
        ASSERT_EQ(fast[i], plain[i]) << "at cut " << i;
}


// A buffer in RAM of words that point back into it (kData plus a multiple
// of 4 below 64), for loops that load addresses from it.
void fill_buffer(Core& core)
{
    std::vector<uint8_t> words(256);
    for (unsigned i = 0; i < 64; ++i) {
        const uint32_t v = kData + (i * 12 + 4) % 64;
        std::memcpy(&words[4 * i], &v, 4);
    }
    core.write_memory(kData, words);
}

// Every width and addressing mode of the single loads and stores, inside
// loops over a RAM buffer, with the pipelining between them: a load after
// a load, one whose address the load before wrote, and one whose base the
// instruction before computed.
TEST_F(TranslationTest, LoadsAndStoresOfEveryFormAgreeWithTheDispatchLoop)
{
    struct Case {
        const char* name;
        std::function<void(Asm&)> body;
    };
    const Case kCases[] = {
        {"word, immediate offset, 16 and 32 bits",
         [](Asm& a) { a << ldr(0, 6, 4) << adds(0, 3) << str(0, 6, 8) << ls_imm12(W_LDR, 2, 6, 12) << ls_imm12(W_STR, 2, 6, 40); }},
        {"bytes and halfwords, signed and not",
         [](Asm& a) {
             a << ldrb(0, 6, 1) << ldrh(2, 6, 2) << ls_imm12(W_LDRSB, 3, 6, 3) << ls_imm12(W_LDRSH, 4, 6, 6)
               << strb(3, 6, 20) << strh(4, 6, 22) << ls_imm12(W_STRB, 0, 6, 27) << ls_imm12(W_STRH, 2, 6, 30);
         }},
        {"register offset, shifted and not",
         [](Asm& a) {
             a << movs(2, 8) << ls_reg(LDR_R, 0, 6, 2) << ls_reg(LDRSB_R, 3, 6, 2) << ls_reg(STRH_R, 0, 7, 2)
               << ls_reg_w(W_LDRSH, 4, 6, 2, 1) << ls_reg_w(W_STR, 4, 6, 2, 3) << ls_reg_w(W_LDRB, 3, 7, 2, 2);
         }},
        {"pre- and post-indexed, up and down",
         [](Asm& a) {
             a << ls_imm8(W_LDR, 0, 6, 4, true, true) << ls_imm8(W_STRB, 0, 7, 1, false, true)
               << ls_imm8(W_LDRH, 2, 7, -3, true, true) << ls_imm8(W_STRH, 2, 6, -2, false, true)
               << ls_imm8(W_LDRSB, 3, 7, 2, false, true);
         }},
        {"a base loaded by the load before, a load after a load, a stalled base",
         [](Asm& a) {
             a << ldr(0, 6) << ldr(2, 0, 4) << ldr(3, 6, 8) << adds(6, 4) << ldr(4, 6) << str(4, 6, 4)
               << dp_imm(W_AND, false, 6, 6, 0xFC) << dp_reg(W_ORR, false, 6, 6, 9);
         }},
        {"literals from flash, and a load into its own base",
         [](Asm& a) { a << ldr_lit_w(0, -8) << ldr_lit(2, 0) << ldr(5, 5) << ldr(5, 5, 4) << adds(0, 0, 2) << mov(5, 6); }},
        {"multiply-accumulate and bit fields on what is loaded",
         [](Asm& a) {
             a << ldr(0, 6) << mla(3, 0, 0, 3) << mls(4, 3, 0, 4) << ubfx(2, 0, 3, 5) << sbfx(5, 3, 1, 7)
               << bfi(4, 2, 4, 6) << bfc(3, 0, 3) << str(4, 6, 12);
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Asm a(kCode);
        const uint32_t loop = a.pc();
        c.body(a);
        a << subs(1, 1) << b(a.pc(), NE, loop);
        agrees(a, [&] {
            fill_buffer(core);
            for (unsigned r = 0; r < 6; ++r)
                core.set_reg(r, 0x9E3779B9u * (r + 1));
            core.set_reg(1, 150);
            core.set_reg(5, kData + 8);
            core.set_reg(6, kData);
            core.set_reg(7, kData + 64);
            core.set_reg(9, kData);
        }, 1);
        ran_as_host_code();
    }
}

// Divides in a loop: quotients of every bit length (their cycles run from
// 2 to 12), signed operands crossing zero, the most negative by -1, a
// divisor that passes through 0 (the result 0, or with CCR.DIV_0_TRP a
// fault whose handler steps over the divide and returns into the loop),
// and a load whose offset the divide wrote (it stalls).
TEST_F(TranslationTest, DividesAgreeWithTheDispatchLoop)
{
    struct Case {
        const char* name;
        std::function<void(Asm&)> body;
        bool trap;
    };
    const Case kCases[] = {
        {"unsigned, quotients of every length",
         [](Asm& a) {
             a << udiv(2, 0, 1) << lsls(3, 1, 23) << udiv(4, 0, 3) << lsls(3, 1, 28) << udiv(5, 4, 3)
               << dp_reg(W_ADD, false, 0, 0, 0, ROR, 7);
         },
         false},
        {"signed, through zero and -1, the most negative by -1",
         [](Asm& a) {
             a << dp_reg(W_SUB, false, 3, 1, 8) << sdiv(2, 0, 3) << sdiv(4, 7, 3) << sdiv(5, 3, 0)
               << dp_reg(W_EOR, false, 0, 0, 0, ROR, 5);
         },
         false},
        {"signed and unsigned through zero, trapped",
         [](Asm& a) { a << dp_reg(W_SUB, false, 3, 1, 8) << sdiv(2, 0, 3) << udiv(4, 7, 3) << adds(5, 1); },
         true},
        {"a load whose offset the divide wrote",
         [](Asm& a) {
             a << dp_imm(W_AND, false, 2, 0, 0x3C) << udiv(4, 2, 5) << ls_reg(LDRB_R, 2, 6, 4)
               << adds(0, 0, 1);
         },
         false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Asm a(kCode);
        const uint32_t loop = a.pc();
        c.body(a);
        a << subs(1, 1) << b(a.pc(), NE, loop);
        agrees(a, [&] {
            if (c.trap) {
                nvic.write(*nvic.register_at(0xD14), vboard::Nvic::kCcrStkAlign | vboard::Nvic::kCcrDiv0Trp);
                // HardFault (UsageFault is not enabled): past the 32-bit divide.
                Asm h(handler(3));
                h << ls_imm12(W_LDR, 0, 13, 24) << adds(0, 4) << ls_imm12(W_STR, 0, 13, 24) << bx(14);
                load(h);
            }
            fill_buffer(core);
            core.set_reg(0, 0xFEDCBA98u);
            core.set_reg(1, 100);
            core.set_reg(5, 4);
            core.set_reg(6, kData);
            core.set_reg(7, 0x80000000u);
            core.set_reg(8, 51);  // r1 - r8 passes through 0 and -1
        }, 1);
        ran_as_host_code();
    }
}

// Shifts by a register of each type, their amount (the bottom byte of r2)
// walking through 0, 1 to 31, 32 and past it to 255 and round again: C
// read after one (an amount of 0 leaves the C of the compare before it), N
// and Z tested by a branch, the plain forms, and the 16-bit ones.
TEST_F(TranslationTest, ShiftsByARegisterAgreeWithTheDispatchLoop)
{
    struct Case {
        const char* name;
        std::function<void(Asm&, ShiftType)> body;
    };
    const Case kCases[] = {
        {"C read after, set before by a compare",
         [](Asm& a, ShiftType t) { a << dp16(CMP, 2, 3) << shift_w(t, true, 0, 5, 2) << dp16(ADC, 3, 3); }},
        {"N and Z tested, C unread",
         [](Asm& a, ShiftType t) {
             a << shift_w(t, true, 4, 7, 2) << b(a.pc(), MI, a.pc() + 4) << adds(3, 1)
               << b(a.pc(), EQ, a.pc() + 4) << adds(3, 3, 4);
         }},
        {"plain, into its own operand",
         [](Asm& a, ShiftType t) { a << mov(0, 5) << shift_w(t, false, 0, 0, 2) << dp16(EOR, 3, 0); }},
        {"16 bits, flags read by the next pass's ADC",
         [](Asm& a, ShiftType t) {
             static constexpr Dp16 kNarrow[] = {LSL_R, LSR_R, ASR_R, ROR_R};
             a << dp16(ADC, 6, 6) << mov(4, 7) << dp16(kNarrow[t], 4, 2) << dp16(EOR, 6, 4);
         }},
    };
    for (const Case& c : kCases)
        for (ShiftType t : {LSL, LSR, ASR, ROR}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", shift type " << t);
            Asm a(kCode);
            const uint32_t loop = a.pc();
            c.body(a, t);
            a << adds(2, 1) << subs(1, 1) << b(a.pc(), NE, loop);
            agrees(a, [&] {
                core.set_reg(1, 300);
                core.set_reg(2, 0xABCDEF00u);
                core.set_reg(3, 0x12345678u);
                core.set_reg(5, 0xA5C3F00Eu);  // bit 31 set, bit 0 clear: C differs at 32
                core.set_reg(7, 0x4000F001u);
                set_flags(C);
            }, 1);
            ran_as_host_code();
        }
}

// The loads and stores of several words inside loops over a RAM buffer and
// a stack in RAM: PUSH and POP (after an SP step, which stalls them), LDM
// and STM of both widths, with and without write back, increment after and
// decrement before, a base in its own list, LDRD and STRD in each mode; a
// load multiple from flash leaves for the dispatch loop.
TEST_F(TranslationTest, LoadsAndStoresOfSeveralWordsAgreeWithTheDispatchLoop)
{
    struct Case {
        const char* name;
        std::function<void(Asm&)> body;
    };
    const Case kCases[] = {
        {"push and pop, 16 and 32 bits, after an SP step",
         [](Asm& a) {
             a << push(0x1C | 1u << 14) << adds(2, 3) << sub_sp(8) << push_w(0x0F00) << add_sp(8)
               << pop_w(0x0F00) << dp_reg(W_ADD, false, 8, 8, 2) << pop(0x1C) << mov(14, 2);
         }},
        {"STM and LDM with write back, then back down",
         [](Asm& a) {
             a << stm(6, 0x0D) << ldmdb(6, 0x0C, true) << ldm(6, 0x30) << stmdb(6, 0x24, false)
               << ldm_w(6, 0x1E, false) << adds(0, 0, 3) << dp_imm(W_AND, false, 6, 6, 0x3C)
               << dp_reg(W_ORR, false, 6, 6, 9);
         }},
        {"a base in its own list, loaded and stored",
         [](Asm& a) {
             a << mov(7, 6) << ldm(7, 0x81) << mov(7, 6) << stm_w(7, 0x84, false) << adds(2, 1)
               << ldm_w(7, 0x8C, false) << str(7, 6, 12);
         }},
        {"LDRD and STRD, offset, pre- and post-indexed, stalled",
         [](Asm& a) {
             a << ldrd(2, 3, 6, 8) << adds(2, 3) << strd(2, 3, 6, 16, true, true) << ldrd(4, 5, 6, -8, false, true)
               << strd(4, 2, 6, 24) << adds(6, 4) << ldrd(0, 3, 6, 0) << dp_imm(W_AND, false, 6, 6, 0x3C)
               << dp_reg(W_ORR, false, 6, 6, 9);
         }},
        {"more registers in a list than the host keeps",
         [](Asm& a) {
             a << ldm_w(6, 0x1FBF, false) << dp_reg(W_ADD, false, 12, 12, 0) << stm_w(9, 0x17FF, false)
               << ldrd(8, 10, 9, 4);
         }},
        {"from flash: the dispatch loop",
         [](Asm& a) {
             a << adds(2, 2, 3) << ldm(5, 0x0C) << ldm_w(7, 0x11, false) << ldrd(3, 4, 7, 8) << adds(0, 1)
               << dp_imm(W_BIC, false, 5, 5, 0x40);
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Asm a(kCode);
        const uint32_t loop = a.pc();
        c.body(a);
        a << subs(1, 1) << b(a.pc(), NE, loop);
        agrees(a, [&] {
            fill_buffer(core);
            for (unsigned r = 0; r < 13; ++r)
                core.set_reg(r, 0x9E3779B9u * (r + 1));
            core.set_reg(1, 150);
            core.set_reg(5, kCode);
            core.set_reg(6, kData + 16);
            core.set_reg(7, kData + 64);
            core.set_reg(9, kData);
            core.set_reg(13, kData + 0x400);
        }, 1);
        ran_as_host_code();
    }
}

// Branches inside the loop: if and else, a chain of tests as a switch is
// lowered, CBZ and CBNZ, joined compares, a load at a point both fallen
// into and branched to, an inner loop, and ways out to instructions the
// translation leaves to the dispatch loop (an IT block).
TEST_F(TranslationTest, BranchesInsideALoopAgreeWithTheDispatchLoop)
{
    struct Case {
        const char* name;
        std::function<void(Asm&, uint32_t loop)> body;  // then subs r1, #1 and bne back
        unsigned loops;
    };
    const Case kCases[] = {
        {"if and else on a loaded byte",
         [](Asm& a, uint32_t) {
             a << ls_imm8(W_LDRB, 0, 6, 1, false, true) << cmp(0, 0x80);
             const uint32_t bcs_at = a.pc();
             a << nop() << adds(3, 3, 0);
             const uint32_t b_at = a.pc();
             a << nop();
             const uint32_t other = a.pc();
             a << subs(3, 3, 0);
             const uint32_t join = a.pc();
             a.patch(bcs_at, b(bcs_at, CS, other));
             a.patch(b_at, b(b_at, join));
             a << dp_imm(W_AND, false, 6, 6, 0xFF) << dp_reg(W_ORR, false, 6, 6, 9);
         },
         1},
        {"a chain of tests, CBZ and CBNZ",
         [](Asm& a, uint32_t) {
             a << ldr(0, 6) << dp_imm(W_AND, false, 0, 0, 3) << adds(6, 4) << dp_imm(W_AND, false, 6, 6, 0xFC) << dp_reg(W_ORR, false, 6, 6, 9);
             const uint32_t t1 = a.pc();
             a << nop() << nop();  // cmp r0, #1; beq one
             const uint32_t t2 = a.pc();
             a << nop() << nop();  // cmp r0, #2; beq two
             const uint32_t z = a.pc();
             a << nop();  // cbz r0, zero
             a << adds(5, 7);
             const uint32_t j0 = a.pc();
             a << nop();
             const uint32_t one = a.pc();
             a << adds(4, 1) << dp16(EOR, 4, 5);
             const uint32_t j1 = a.pc();
             a << nop();
             const uint32_t two = a.pc();
             a << lsls(5, 5, 1);
             const uint32_t zero = a.pc();
             a << subs(4, 1);
             const uint32_t nz = a.pc();
             a << nop() << adds(2, 1);  // cbnz r4, skip
             const uint32_t join = a.pc();
             a.patch(t1, cmp(0, 1));
             a.patch(t1 + 2, b(t1 + 2, EQ, one));
             a.patch(t2, cmp(0, 2));
             a.patch(t2 + 2, b(t2 + 2, EQ, two));
             a.patch(z, cbz(z, 0, zero));
             a.patch(j0, b(j0, join));
             a.patch(j1, b(j1, join));
             a.patch(nz, cbnz(nz, 4, join));
         },
         1},
        {"a load both fallen into and branched to",
         [](Asm& a, uint32_t) {
             a << adds(3, 1) << lsls(0, 3, 31);
             const uint32_t bne_at = a.pc();
             a << nop() << adds(6, 4);
             const uint32_t load = a.pc();
             a << ldr(0, 6) << adds(2, 2, 0) << dp_imm(W_AND, false, 6, 6, 0xFC) << dp_reg(W_ORR, false, 6, 6, 9);
             a.patch(bne_at, b(bne_at, NE, load));
         },
         1},
        {"an inner loop of loads and stores",
         [](Asm& a, uint32_t) {
             a << movs(3, 5);
             const uint32_t inner = a.pc();
             a << ls_imm8(W_LDR, 0, 6, 4, false, true) << adds(2, 2, 0) << ls_imm8(W_STR, 2, 6, -8, true, false)
               << subs(3, 1) << b(a.pc(), NE, inner) << dp_imm(W_AND, false, 6, 6, 0xFC) << dp_reg(W_ORR, false, 6, 6, 9);
         },
         2},
        {"a divide, and a way out to an IT block, one pass in four",
         [](Asm& a, uint32_t) {
             a << ldr(0, 6, 4) << adds(3, 1) << lsls(2, 3, 30);
             const uint32_t beq_at = a.pc();
             a << nop() << adds(4, 4, 0);
             const uint32_t b_at = a.pc();
             a << nop();
             const uint32_t rare = a.pc();
             a << udiv(4, 0, 3) << cmp(0, 7) << it(LT) << adds(5, 1);
             a.patch(beq_at, b(beq_at, EQ, rare));
             a.patch(b_at, b(b_at, a.pc()));
         },
         1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Asm a(kCode);
        const uint32_t loop = a.pc();
        c.body(a, loop);
        a << subs(1, 1) << b(a.pc(), NE, loop);
        for (uint32_t seed : {1u, 2u, 3u})
            agrees(a, [&] {
                fill_buffer(core);
                for (unsigned r = 0; r < 8; ++r)
                    core.set_reg(r, 0x6A09E667u * (r + 3));
                core.set_reg(1, 200);
                core.set_reg(6, kData);
                core.set_reg(9, kData);
            }, c.loops, seed);
        ran_as_host_code();
    }
}

// Accesses the translation leaves to the dispatch loop, each pass or now
// and then: a pointer that swaps between RAM and a peripheral register (the
// bus sees each access at its tick), one that walks off the end of RAM
// into the hole after it (a bus fault), stores to flash, loads and stores
// through the bit-band alias, and unaligned accesses while CCR.UNALIGN_TRP
// is set.
TEST_F(TranslationTest, AccessesBeyondPlainMemoryLeaveForTheDispatchLoop)
{
    struct Case {
        const char* name;
        std::function<void(Asm&)> body;
        uint32_t r6, r7;
        bool unalign_trp;
    };
    const uint32_t alias = 0x22000000 + (kData - vboard::kRamBase) * 32;
    const Case kCases[] = {
        {"a pointer swapping between RAM and a peripheral",
         [](Asm& a) { a << ldr(0, 6) << adds(0, 1) << str(0, 6, 4) << dp16(EOR, 6, 7) << ldr(2, 6, 8); },
         kData, kData ^ kPeriph, false},
        {"a pointer walking off the end of RAM",
         [](Asm& a) { a << ls_imm8(W_LDR, 0, 6, 4, false, true) << adds(2, 2, 0) << str(2, 7); },
         vboard::kRamBase + vboard::kRamSize - 64, kData, false},
        {"stores to flash now and then",
         [](Asm& a) { a << ldr(0, 7) << dp16(AND, 0, 6) << str(0, 7, 4) << ls_reg(STR_R, 2, 0, 6) << adds(2, 1); },
         kData - 0x100, kData, false},
        {"the bit-band alias of the buffer",
         [](Asm& a) { a << ldr(0, 6) << dp16(EOR, 0, 1) << str(0, 6, 4) << ldrb(2, 7, 3) << adds(6, 4); },
         alias, kData, false},
        {"unaligned halfwords and words with UNALIGN_TRP set",
         [](Asm& a) { a << ldrh(0, 6) << ldrb(2, 6, 1) << adds(6, 1) << str(0, 7) << adds(7, 2); },
         kData + 0x40, kData, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Asm a(kCode);
        const uint32_t loop = a.pc();
        c.body(a);
        a << subs(1, 1) << b(a.pc(), NE, loop);
        agrees(a, [&] {
            fill_buffer(core);
            core.set_fault_handling(Core::FaultHandling::Report);
            const vboard::Register& ccr = *nvic.register_at(0xD14);
            const uint32_t trap = 1u << 3;
            nvic.write(ccr, c.unalign_trp ? nvic.read(ccr) | trap : nvic.read(ccr) & ~trap);
            for (unsigned r = 0; r < 6; ++r)
                core.set_reg(r, 0x3C6EF372u * (r + 1));
            core.set_reg(1, 60);
            core.set_reg(6, c.r6);
            core.set_reg(7, c.r7);
        }, 1);
    }
}

// A loop in RAM that stores into its own code: the store leaves the host
// code, the dispatch loop runs the new instruction, and the translation of
// the old one is given up; then the same with the debugger writing over it.
TEST_F(TranslationTest, ALoopInRamThatStoresIntoItsOwnCodeRunsTheNewCode)
{
    Asm a(vboard::kRamBase + 0x400);
    const uint32_t loop = a.pc();
    a << ldr(0, 6) << adds(2, 2, 0);  // a store here drops the decoding of the one before too
    const uint32_t add_at = a.pc();
    a << adds(3, 1) << lsls(4, 1, 26);
    const uint32_t bne_at = a.pc();
    a << nop() << strh(5, 7);  // once in 64 passes: adds r3, #1 becomes adds r3, #2
    const uint32_t skip = a.pc();
    a.patch(bne_at, b(bne_at, NE, skip));
    a << subs(1, 1) << b(a.pc(), NE, loop);
    const uint16_t add2 = adds(3, 2).h[0];
    agrees(a, [&] {
        fill_buffer(core);
        core.set_reg(1, 400);
        core.set_reg(3, 0);
        core.set_reg(5, add2);
        core.set_reg(6, kData);
        core.set_reg(7, add_at);
    }, 1);
    ran_as_host_code();
    EXPECT_EQ(ram_[add_at - vboard::kRamBase], uint8_t(add2));

    // The same loop without the store, changed by the debugger between runs.
    Asm c(vboard::kRamBase + 0x400);
    c << ldr(0, 6) << adds(2, 2, 0) << adds(3, 1) << subs(1, 1) << b(c.pc(), NE, loop);
    for (bool translate : {true, false}) {
        SCOPED_TRACE(translate ? "translated" : "dispatch loop");
        core.translate_loops(translate);
        core.reset();
        start(c);
        fill_buffer(core);
        core.set_reg(1, 300);
        core.set_reg(3, 0);
        core.set_reg(6, kData);
        ASSERT_EQ(run(500), Exit::Budget);
        EXPECT_EQ(core.reg(3), 100u);  // 100 passes of five instructions
        core.write_memory(add_at, bytes_of(adds(3, 3)));
        run_to_end();
        EXPECT_EQ(core.reg(3), 100u + 3 * 200);
    }
}

// A loop with loads, stores and branches inside cut by a deadline at each
// cycle of its first passes: every cut, and what follows it, agrees.
TEST_F(TranslationTest, ADeadlineAtEachCycleOfAPassAgrees)
{
    Asm a(kCode);
    const uint32_t loop = a.pc();
    a << ls_imm8(W_LDRB, 0, 6, 1, false, true) << ldr(2, 7) << lsls(4, 0, 31);
    const uint32_t beq_at = a.pc();
    a << nop() << str(0, 7, 4) << adds(3, 3, 0);
    const uint32_t skip = a.pc();
    a.patch(beq_at, b(beq_at, EQ, skip));
    a << subs(1, 1) << b(a.pc(), NE, loop);
    const auto run_cut = [&](bool translate, Ticks at) {
        core.translate_loops(translate);
        core.set_stop(end_, false);
        core.write_memory(vboard::kRamBase, std::vector<uint8_t>(ram_.size()));
        nvic.reset();
        core.reset();
        start(a);
        fill_buffer(core);
        core.set_reg(1, 40);
        core.set_reg(6, kData);
        core.set_reg(7, kData + 0x80);
        const uint64_t c0 = core.cycles(), i0 = core.instructions();
        const Ticks t0 = core.time();
        bus.log.clear();
        std::vector<Snapshot> cuts;
        for (Ticks d : {t0 + at, ~Ticks{0}}) {
            deadline = d;
            const Exit e = core.run(deadline, ~uint64_t{0} >> 1);
            Snapshot s{e, {}, core.cycles() - c0, core.instructions() - i0, ram_, bus.log};
            for (Access& x : s.accesses)
                x.at -= t0;
            for (unsigned r = 0; r < 17; ++r)
                s.regs[r] = core.reg(r);
            cuts.push_back(s);
        }
        deadline = ~Ticks{0};
        return cuts;
    };
    for (Ticks at = 1; at < 60; ++at) {
        SCOPED_TRACE(::testing::Message() << "deadline after " << at);
        const auto plain = run_cut(false, at), fast = run_cut(true, at);
        ASSERT_EQ(fast, plain);
    }
}

// While a watchpoint, a trace comparator or the record of writes is on, a
// loop with loads or stores runs in the dispatch loop, which sees every
// access: the watchpoint stops the run at the same place, and the lowest
// write is the same; once they are off, the loop runs as host code again.
TEST_F(TranslationTest, WatchedOrTrackedAccessesKeepTheLoopInTheDispatchLoop)
{
    Asm a(kCode);
    const uint32_t loop = a.pc();
    a << ldr(0, 6) << adds(0, 1) << str(0, 7) << subs(7, 4) << subs(1, 1) << b(a.pc(), NE, loop);
    const uint32_t watched = kData + 0x200 - 4 * 37;  // the store of the 38th pass
    enum Watching { Debugger, Comparator, Tracking };
    for (const Watching w : {Debugger, Comparator, Tracking}) {
        SCOPED_TRACE(w == Debugger ? "watchpoint" : w == Comparator ? "comparator" : "write record");
        std::optional<Snapshot> plain;
        std::optional<uint32_t> plain_lowest;
        for (bool translate : {false, true}) {
            core.translate_loops(translate);
            core.reset();
            start(a);
            core.set_reg(1, 100);
            core.set_reg(6, kData);
            core.set_reg(7, kData + 0x200);
            if (w == Debugger)
                core.add_watchpoint(watched, 4, vboard::core::Watch::Write);
            else if (w == Comparator)
                core.set_comparator_watch(0, Core::WatchRange{watched, 4, vboard::core::Watch::Write});
            else
                core.track_writes(kData, kData + 0x400);
            const uint64_t c0 = core.cycles(), i0 = core.instructions(), runs0 = core.host_code_runs();
            const Exit e = run();
            Snapshot snap{e, {}, core.cycles() - c0, core.instructions() - i0, ram_, {}};
            for (unsigned r = 0; r < 17; ++r)
                snap.regs[r] = core.reg(r);
            EXPECT_EQ(core.host_code_runs(), runs0);
            EXPECT_EQ(e, w == Tracking ? Exit::StopAddress : Exit::Watchpoint);
            if (!translate) {
                plain = snap;
                plain_lowest = core.lowest_write();
            } else {
                EXPECT_EQ(snap, *plain);
                EXPECT_EQ(core.lowest_write(), plain_lowest);
            }
            core.clear_watchpoints();
            core.set_comparator_watch(0, std::nullopt);
            core.take_comparator_hits();
            core.track_writes(0, 0);
            if (translate && kHostCode) {
                core.set_reg(Core::kPc, loop | 1);
                core.set_reg(1, 100);
                core.set_reg(7, kData + 0x200);
                run_to_end();
                EXPECT_GT(core.host_code_runs(), runs0);
            }
        }
    }
}

// A loop that polls a peripheral register leaves the host code before its
// first instruction every time: after a few such runs it is left to the
// dispatch loop, and it agrees with it throughout.
TEST_F(TranslationTest, ALoopPollingAPeripheralIsLeftToTheDispatchLoop)
{
    Asm a(kCode);
    const uint32_t loop = a.pc();
    a << ldr(0, 6) << adds(2, 2, 0) << subs(1, 1) << b(a.pc(), NE, loop);
    agrees(a, [&] {
        core.set_reg(1, 500);
        core.set_reg(6, kPeriph);
    }, 1);
    EXPECT_LE(runs, 20u);
}

}  // namespace
}  // namespace core_test
