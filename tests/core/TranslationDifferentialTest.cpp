// Loops on two cores side by side, run as host code where the core can on
// one and in the dispatch loop alone on the other: random loops of data
// processing, loads and stores into a RAM buffer and forward branches
// inside the body (ThumbStreams' generate_loop), in flash and in RAM; and
// loops whose code is written while they run, by the debugger's load and
// by the core's own stores. Both are cut at the same random deadlines and
// instruction budgets, and must agree at every cut in every register a
// debugger sees, the counters, time and RAM, and at the end in every
// access that went out on the bus.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "core/CoreFixture.h"
#include "core/ThumbStreams.h"
#include "support/Differential.h"

namespace vboard::test {
namespace {

using core::Core;
using Exit = Core::Exit;
using core::Ticks;

#if defined(__x86_64__)
constexpr bool kHostCode = true;
#else
constexpr bool kHostCode = false;
#endif

constexpr uint32_t kStackTop = kRamBase + kRamSize;

const char* exit_name(Exit e)
{
    switch (e) {
    case Exit::Deadline: return "deadline";
    case Exit::Budget: return "budget";
    case Exit::Requested: return "requested";
    case Exit::StopAddress: return "stop address";
    case Exit::Spin: return "spin";
    case Exit::Watchpoint: return "watchpoint";
    case Exit::Breakpoint: return "breakpoint";
    case Exit::Fault: return "fault";
    case Exit::Lockup: return "lockup";
    case Exit::Sleep: return "sleep";
    }
    return "?";
}

// A core with its own flash, RAM, NVIC and a bus that records every access
// (core/CoreFixture.h); faults are reported, not taken, so that one ends the
// run where it happens.
class CoreSide {
public:
    explicit CoreSide(bool translate)
        : flash_(kFlashSize, 0xFF), ram_(kRamSize, 0), bus(nvic), core(nvic, bus, flash_, ram_)
    {
        nvic.attach_core(core);
        core.set_fault_handling(Core::FaultHandling::Report);
        core.translate_loops(translate);
    }

    // The code in place at `at`, run() stopping at `end` (a NOP there), the
    // core in thread mode at the code's start with the stack at the top of RAM.
    void start(uint32_t at, std::span<const uint8_t> code, uint32_t end)
    {
        core.write_memory(at, code);
        static constexpr uint8_t kNop[] = {0x00, 0xBF};
        core.write_memory(end, kNop);
        core.set_stop(end, true);
        end_ = end;
        core.set_reg(Core::kSp, kStackTop);
        core.set_reg(Core::kPc, at | 1);
    }

    // At the stop: a cut may fall there too, and a run from it would go on past it.
    bool at_end() const { return core.reg(Core::kPc) == end_; }

    Exit run(Ticks deadline, uint64_t budget)
    {
        exit = core.run(deadline, budget);
        loops = std::max(loops, core.translated_loops());
        return exit;
    }
    Cut cut() const
    {
        std::string why = exit_name(exit);
        if (exit == Exit::Fault && core.last_fault())
            why += ": " + core.last_fault()->what;
        return cut_of(core, why, kRamBase, kRamSize);
    }
    std::vector<Record> records() const
    {
        Record r{"bus access", {}};
        for (const core_test::Access& a : bus.log) {
            std::ostringstream line;
            line << a;
            r.lines.push_back(line.str());
        }
        return {r};
    }

private:
    std::vector<uint8_t> flash_, ram_;
    uint32_t end_ = 0;

public:
    Nvic nvic;
    core_test::FakeBus bus;
    Core core;
    Exit exit = Exit::Deadline;
    size_t loops = 0;  // the most loops held as host code at any cut
};

// Both sides from where they stand to the stop, cut alternately by a
// deadline and by an instruction budget from `spans`; `between(i)` runs
// on each side before cut i. Ends at the stop, at any exit but a cut's, or
// once `instructions` have run.
void run_both(Comparison& cmp, CoreSide& dispatch, CoreSide& translated, Spans spans,
              const std::function<void(CoreSide&, size_t)>& between = {}, uint64_t instructions = 100'000)
{
    for (size_t i = 0; dispatch.core.instructions() < instructions; ++i) {
        if (between) {
            between(dispatch, i);
            between(translated, i);
        }
        const uint64_t span = spans.next();
        const bool by_budget = i % 3 == 2;
        const Ticks deadline = by_budget ? ~Ticks{0} : dispatch.core.time() + span;
        const uint64_t budget = by_budget ? span : ~uint64_t{0};
        const Exit e = dispatch.run(deadline, budget);
        translated.run(deadline, budget);
        if (!cmp.cut(dispatch.cut(), translated.cut()) || (e != Exit::Deadline && e != Exit::Budget) ||
            dispatch.at_end())
            break;
    }
    cmp.records(dispatch.records(), translated.records());
}

// Random loops (ThumbStreams' generate_loop), every other one in RAM: their
// code at 0x1000 in flash or at 0x20001000, the buffer they load and store
// at 0x20000400, filled with the seed's bytes on both sides.
TEST(TranslationDifferential, RandomLoopsAgreeWithTheDispatchLoop)
{
    constexpr uint32_t kFlashCode = 0x1000, kRamCode = kRamBase + 0x1000, kBuffer = kRamBase + 0x400;
    constexpr unsigned kSeeds = 600;
    unsigned translated_seeds = 0, flash_seeds_translated = 0;
    for (unsigned seed = 1; seed <= kSeeds; ++seed) {
        const bool in_ram = seed % 2 == 0;
        const thumb::LoopStream loop = thumb::generate_loop(seed, in_ram ? kRamCode : kFlashCode, kBuffer);
        thumb::Rng fill(seed);
        std::vector<uint8_t> buffer(thumb::kLoopBufferSize);
        for (uint8_t& b : buffer)
            b = static_cast<uint8_t>(fill.next());
        CoreSide dispatch(false), translated(true);
        for (CoreSide* side : {&dispatch, &translated}) {
            side->core.write_memory(kBuffer, buffer);
            side->start(loop.base, loop.bytes(), loop.end);
            for (unsigned r = 0; r < loop.regs.size(); ++r)
                if (r != Core::kSp)
                    side->core.set_reg(r, loop.regs[r]);
            side->core.set_reg(Core::kXpsr, loop.flags | 1u << 24);
        }
        Comparison cmp("seed " + std::to_string(seed) + (in_ram ? ", in RAM" : ", in flash") + ", " +
                       std::to_string(loop.passes) + " passes");
        run_both(cmp, dispatch, translated, Spans(seed, 300));
        ASSERT_EQ(cmp.failure(), "") << "the loop:\n" << loop.listing();
        ASSERT_TRUE(dispatch.at_end()) << "seed " << seed << " did not reach its end (" << dispatch.cut().why << ")\n"
                                       << loop.listing();
        EXPECT_EQ(dispatch.loops, 0u);
        translated_seeds += translated.loops > 0;
        flash_seeds_translated += translated.loops > 0 && !in_ram;
    }
    std::printf("[ counts   ] %u of %u random loops ran as host code (%u in flash)\n", translated_seeds, kSeeds,
                flash_seeds_translated);
    if (kHostCode) {
        EXPECT_GT(flash_seeds_translated, 0u) << "no loop ran as host code: the comparison proves nothing";
    }
}

// Code written while a loop runs: by the debugger's load (write_memory)
// between cuts, and by the core's own stores into the code in RAM: the
// loop's, over an instruction the pass has run (seen next pass) or one
// still ahead in the same pass, and an outer loop's between the loop's runs.
TEST(TranslationDifferential, LoopsWhoseCodeIsWrittenAgreeWithTheDispatchLoop)
{
    using namespace asm_t;
    constexpr uint32_t kFlashCode = 0x1000, kRamCode = kRamBase + 0x1000;
    struct Case {
        const char* name;
        uint32_t at;
        bool host_code;
        // Writes the code from the Asm's start, and where the instruction
        // that writes change and the branch back are.
        std::function<void(Asm&, uint32_t& patched, uint32_t& branch)> code;
        // What the debugger writes before cut i, if anything.
        std::function<void(CoreSide&, size_t i, uint32_t patched, uint32_t branch, uint32_t loop)> between;
    };
    // A register-only loop: the add is what the writes change.
    const auto counting = [](Asm& a, uint32_t& patched, uint32_t& branch) {
        const uint32_t loop = a.pc();
        patched = a.pc();
        a << adds(3, 1) << dp_imm(W_AND, false, 3, 3, 0xFF) << dp16(EOR, 4, 3) << subs(1, 1);
        branch = a.pc();
        a << b(a.pc(), NE, loop);
    };
    // Every fifth cut a new immediate for the add.
    const auto new_immediate = [](CoreSide& side, size_t i, uint32_t patched, uint32_t, uint32_t) {
        if (i % 5 == 4)
            side.core.write_memory(patched, bytes_of(adds(3, 1 + static_cast<unsigned>(i % 7))));
    };
    // The branch back moved past the add for a while, then put back.
    const auto moved_branch = [](CoreSide& side, size_t i, uint32_t, uint32_t branch, uint32_t loop) {
        if (i % 8 == 3)
            side.core.write_memory(branch, bytes_of(b(branch, NE, loop + 2)));
        else if (i % 8 == 6)
            side.core.write_memory(branch, bytes_of(b(branch, NE, loop)));
    };
    // The loop writes `adds r3, #(r1 & 0xFF)` over the instruction at r6 in
    // each pass: the add it ran first, or the one still ahead of the store.
    const auto self_patching = [](bool ahead) {
        return [ahead](Asm& a, uint32_t& patched, uint32_t& branch) {
            const uint32_t loop = a.pc();
            if (!ahead) {
                patched = a.pc();
                a << adds(3, 1);
            }
            a << uxtb(2, 1) << movw(5, 0x3300) << dp16(ORR, 5, 2) << strh(5, 6);
            if (ahead) {
                patched = a.pc();
                a << adds(3, 1);
            }
            a << dp16(EOR, 4, 3) << subs(1, 1);
            branch = a.pc();
            a << b(a.pc(), NE, loop);
        };
    };
    // The loop run again and again from an outer loop, which stores a new
    // `adds r3, #k` over the loop's first instruction between its runs.
    const auto patched_between_runs = [](Asm& a, uint32_t& patched, uint32_t& branch) {
        a << movs(7, 6);
        const uint32_t outer = a.pc();
        a << movs(1, 40);
        const uint32_t loop = a.pc();
        patched = a.pc();
        a << adds(3, 1) << dp_imm(W_AND, false, 3, 3, 0xFF) << dp16(EOR, 4, 3) << subs(1, 1);
        branch = a.pc();
        a << b(a.pc(), NE, loop);
        a << adds(2, 3) << uxtb(5, 2) << movw(0, 0x3300) << dp16(ORR, 0, 5) << strh(0, 6) << subs(7, 1)
          << b(a.pc(), NE, outer);
    };
    const Case kCases[] = {
        {"flash, an immediate loaded by the debugger", kFlashCode, true, counting, new_immediate},
        {"flash, the branch back loaded by the debugger", kFlashCode, true, counting, moved_branch},
        {"RAM, an immediate loaded by the debugger", kRamCode, true, counting, new_immediate},
        {"RAM, the branch back loaded by the debugger", kRamCode, true, counting, moved_branch},
        {"RAM, the loop's own store over an instruction it has run", kRamCode, false, self_patching(false), {}},
        {"RAM, the loop's own store over an instruction ahead of it", kRamCode, true, self_patching(true), {}},
        {"RAM, the core's store over the loop between its runs", kRamCode, true, patched_between_runs, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Asm a(c.at);
        uint32_t patched = 0, branch = 0;
        c.code(a, patched, branch);
        std::vector<uint8_t> code;
        for (uint16_t h : a.halfwords())
            code.insert(code.end(), {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)});
        CoreSide dispatch(false), translated(true);
        for (CoreSide* side : {&dispatch, &translated}) {
            side->start(c.at, code, a.pc());
            side->core.set_reg(1, 400);  // passes
            side->core.set_reg(3, 0);
            side->core.set_reg(4, 0x5A5A5A5A);
            side->core.set_reg(6, patched);
        }
        std::function<void(CoreSide&, size_t)> between;
        if (c.between)
            between = [&](CoreSide& side, size_t i) { c.between(side, i, patched, branch, c.at); };
        Comparison cmp(c.name);
        run_both(cmp, dispatch, translated, Spans(c.at + patched, 200), between);
        EXPECT_EQ(cmp.failure(), "");
        EXPECT_TRUE(dispatch.at_end()) << dispatch.cut().why;
        if (c.host_code && kHostCode) {
            EXPECT_GT(translated.loops, 0u) << "the loop never ran as host code: the comparison proves nothing";
        }
    }
}

}  // namespace
}  // namespace vboard::test
