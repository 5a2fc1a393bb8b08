// The instruction trace: exactly the instructions the core executed in its
// window, disassembled, with what each changed; exception entries and
// returns; and its size bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "profile/InstructionTrace.h"
#include "support/Bench.h"
#include "support/Firmware.h"
#include "support/Lines.h"

namespace vboard::test {
namespace {

using profile::InstructionTrace;

// Instructions the lines stand for: one a line, N for a skipped spin's
// "x N"; exception lines and the last line aside.
uint64_t instructions_in(const std::vector<std::string>& lines)
{
    uint64_t n = 0;
    for (const std::string& line : lines) {
        if (line.find(" exception ") != std::string::npos || line.starts_with("trace stopped"))
            continue;
        const size_t x = line.find(" x ");
        n += x != std::string::npos && std::isdigit(static_cast<unsigned char>(line[x + 3]))
                 ? std::stoull(line.substr(x + 3))
                 : 1;
    }
    return n;
}

// The shipped image boots; the trace takes [from, to) of it, and a run
// without a trace to each end tells how many instructions lie between.
TEST(InstructionTrace, WindowHoldsExactlyTheInstructionsExecutedThere)
{
    struct Window {
        Cycles from, to;
    } windows[] = {{0, 400}, {kCoreClockHz / 10, kCoreClockHz / 10 + 3000}, {3'422'000, 3'500'000}};
    for (const Window& w : windows) {
        SCOPED_TRACE("window " + std::to_string(w.from) + " to " + std::to_string(w.to));
        const auto executed_by = [](Cycles t) {
            Bench bench(firmware_image());
            bench.boot(t, false);
            return bench.board.instructions();
        };
        Bench bench(firmware_image());
        std::ostringstream out;
        bool done = false;
        InstructionTrace trace(bench.board.image(), bench.board.core(), out, w.from, w.to,
                               InstructionTrace::kDefaultLimit, [&] {
                                   done = true;
                                   bench.board.forget_execution_observer(trace);
                               });
        bench.board.observe_execution(trace);
        bench.boot();
        trace.finish();
        const std::vector<std::string> lines = lines_of(out.str());
        ASSERT_FALSE(lines.empty());
        // The run ends when the firmware idles: a window past that ends there.
        const uint64_t expected =
            std::min(executed_by(w.to), bench.board.instructions()) - executed_by(w.from);
        EXPECT_EQ(instructions_in(lines), expected);
        EXPECT_EQ(trace.instructions(), expected);
        // A window that ends before the run does says so last.
        EXPECT_EQ(done, lines.back().starts_with("trace stopped: the end of the window")) << lines.back();
    }
}

// The timer's handler, interrupting a run of NOPs (tests/images/calls.s):
// each of its lines as Capstone gives it, with the registers it changed;
// the entry with its frame and the handler, the return with the frame
// restored.
TEST(InstructionTrace, DisassemblesAndShowsRegistersAndExceptions)
{
    Board b(test_image("calls"));
    std::ostringstream out;
    InstructionTrace trace(b.image(), b.core(), out, 0, ~Cycles{0}, InstructionTrace::kDefaultLimit, {});
    b.observe_execution(trace);
    b.call("sled", {99});
    trace.finish();
    const std::string text = out.str();
    char ticks[16];
    std::snprintf(ticks, sizeof ticks, "r0=0x%08X", b.symbol("ticks"));
    char tick[32];
    std::snprintf(tick, sizeof tick, "0x%08X <tick>", b.symbol("tick") & ~1u);
    // The first interrupt: ticks goes from 0 to 1.
    const std::string expected[] = {
        "exception entry SysTick from ",
        std::string(" r0=0x00000063 r1=0xE000E010 r2=0x00000007 r3=0x00000000 ") ,
        std::string(", handler ") + tick + "\n",
        std::string(tick) + " ldr r0, [pc, #",
        std::string(" ") + ticks + "\n",
        "<tick+0x2> ldr r1, [r0] r1=0x00000000\n",
        "<tick+0x4> adds r1, #1 r1=0x00000001\n",
        "<tick+0x6> str r1, [r0]\n",
        "<tick+0x8> bx lr\n",
        "exception return from SysTick, restored r0=0x00000063 r1=0xE000E010 r2=0x00000007",
        " nop\n",
    };
    size_t from = 0;
    for (const std::string& e : expected) {
        const size_t found = text.find(e, from);
        ASSERT_NE(found, std::string::npos) << e << "\n" << text.substr(from, 3000);
        from = found + e.size();
    }
    // The call's first lines: a wide literal load, then flags set and cleared.
    const std::string first[] = {
        "0.000000000 0 0x00000084 <sled> ldr.w r1, [pc, #",
        "0.000000125 2 0x00000088 <sled+0x4> movs r2, #0 xpsr=0x41000000\n",
        "0.000000188 3 0x0000008A <sled+0x6> str r2, [r1]\n",
        "<sled+0x10> movs r2, #7 r2=0x00000007 xpsr=0x01000000\n",
    };
    for (const std::string& e : first)
        EXPECT_NE(text.find(e), std::string::npos) << e << "\n" << text.substr(0, 1000);
}

// At its limit the trace stops with a line that says so; the run goes on
// as without it.
TEST(InstructionTrace, StopsAtItsSizeLimitAndTheRunGoesOn)
{
    constexpr uint64_t kLimit = 4096;
    Bench plain(firmware_image());
    plain.boot();
    Bench bench(firmware_image());
    std::ostringstream out;
    InstructionTrace trace(bench.board.image(), bench.board.core(), out, 0, ~Cycles{0}, kLimit,
                           [&] { bench.board.forget_execution_observer(trace); });
    bench.board.observe_execution(trace);
    bench.boot();
    trace.finish();
    EXPECT_LE(out.str().size(), kLimit);
    const std::vector<std::string> lines = lines_of(out.str());
    ASSERT_GT(lines.size(), 10u);
    EXPECT_TRUE(lines.back().starts_with("trace stopped: the trace has reached its limit of 4096 bytes"))
        << lines.back();
    EXPECT_EQ(bench.board.cycles(), plain.board.cycles());
    EXPECT_EQ(bench.console(), plain.console());
}

}  // namespace
}  // namespace vboard::test
