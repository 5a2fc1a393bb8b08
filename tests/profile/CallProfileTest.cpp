// The profile as callgrind_annotate reads it: every cycle of the run
// charged once, to the function whose instruction spent it, and an
// interrupt handler counted on its own, not in the code it interrupted.

#include <gtest/gtest.h>

#include <fstream>

#include "profile/Annotate.h"
#include "profile/CallProfile.h"
#include "support/Bench.h"
#include "support/Firmware.h"
#include "support/TempDir.h"

namespace vboard::test {
namespace {

using profile::CallProfile;

// The cycles of one call of a function by the call harness, on a board of its own.
uint64_t cycles_of_call(const ElfImage& image, const std::string& function, std::vector<uint32_t> args = {})
{
    Board b(image);
    const uint64_t before = b.cycles();
    b.call(function, args, 100'000'000);
    return b.cycles() - before;
}

struct Profiled {
    Annotated self, inclusive, callers;
    uint64_t cycles;   // the board's across the call
    size_t entries;    // exceptions entered
};

// A profile of one call of the function.
Profiled profile_call(const ElfImage& image, const std::string& function, std::vector<uint32_t> args = {})
{
    Board b(image);
    CallProfile p(image, b.cycles());
    b.observe_execution(p);
    const uint64_t start = b.cycles();
    b.call(function, args, 100'000'000);
    TempDir dir;
    const std::string file = dir.file("call.prof");
    {
        std::ofstream out(file);
        p.write(out, b.cycles(), image.path());
    }

    return {annotate(file), annotate(file, true), annotate(file, false, "--tree=caller"), b.cycles() - start,
            b.exception_entries().size()};
}

uint64_t of(const Annotated& a, const std::string& function)
{
    const auto f = a.cycles.find(function);
    return f == a.cycles.end() ? 0 : f->second;
}

// Delay1 as the test image keeps it, called with each count: its own
// cycles are 165 n + 3 (tests/board/DelayTest.cpp times them on the core).
TEST(CallProfile, Delay1TakesItsCyclesPerCall)
{
    for (uint32_t n : {0u, 1u, 100u, 10000u}) {
        SCOPED_TRACE(n);
        const Profiled p = profile_call(firmware_test_image(), "Delay1", {n});
        EXPECT_EQ(p.self.total, p.cycles);
        EXPECT_EQ(of(p.self, "Delay1"), 165u * n + 3) << p.self.text;
    }
}

// leaf(3), leaf(5), then leaf(2) by a tail call: each call's cycles are
// leaf's, and outer's inclusive cycles are all of them.
TEST(CallProfile, CallsAndATailCallChargeTheCallee)
{
    const ElfImage& image = test_image("calls");
    const uint64_t leaves = cycles_of_call(image, "leaf", {3}) + cycles_of_call(image, "leaf", {5}) +
                            cycles_of_call(image, "leaf", {2});
    const Profiled p = profile_call(image, "outer");
    EXPECT_EQ(p.self.total, p.cycles);
    EXPECT_EQ(of(p.self, "leaf"), leaves) << p.self.text;
    EXPECT_EQ(of(p.self, "outer") + leaves, p.cycles);
    EXPECT_EQ(of(p.inclusive, "outer"), p.cycles) << p.inclusive.text;
    EXPECT_EQ(of(p.inclusive, "leaf"), leaves);
    EXPECT_NE(p.callers.text.find("< ???:outer (3x)"), std::string::npos) << p.callers.text;
}

// The shipped image to idle: every cycle of the run, and main's calls of
// Delay1 (a copy with its count, 10000, folded in), each as one call of it
// on its own takes. (Its loop's layout differs from the test image's
// Delay1: 163 n + 2 cycles a call.)
TEST(CallProfile, ShippedImageToIdleChargesEveryCycle)
{
    Bench bench(firmware_image());
    CallProfile p(bench.board.image(), bench.board.cycles());
    bench.board.observe_execution(p);
    bench.board.on_reset([&](const Board::ResetRecord&) { p.reset(bench.board.cycles()); });
    ASSERT_EQ(bench.boot().stop, Board::RunResult::Stop::Idle);

    TempDir dir;
    const std::string file = dir.file("run.prof");
    {
        std::ofstream out(file);
        p.write(out, bench.board.cycles(), "firmware.elf");
    }
    const Annotated a = annotate(file);
    EXPECT_EQ(a.total, bench.board.cycles()) << a.text;
    const uint64_t delay = cycles_of_call(firmware_image(), "Delay1.constprop.0");
    EXPECT_EQ(of(a, "Delay1.constprop.0"), 2 * delay) << a.text;
    // The start-up calls main, which calls the rest; the UART's interrupt
    // handler, a root of its own, has the other cycles.
    const Annotated inclusive = annotate(file, true);
    ASSERT_GT(bench.board.exception_entries().size(), 0u);
    EXPECT_GT(of(inclusive, "UART_Int_Handler"), 0u) << inclusive.text;
    EXPECT_EQ(of(inclusive, "Reset_Handler") + of(inclusive, "UART_Int_Handler"), bench.board.cycles())
        << inclusive.text;
}

// The system timer interrupts a run of NOPs every 100 cycles. The handler's
// cycles, entry and return included, are its own: the function it
// interrupted has as many cycles as when nothing interrupts it, and no
// caller.
TEST(CallProfile, InterruptHandlerIsItsOwnRoot)
{
    const ElfImage& image = test_image("calls");
    const Profiled quiet = profile_call(image, "sled", {0xFFFFFF});
    const Profiled busy = profile_call(image, "sled", {99});
    ASSERT_EQ(quiet.entries, 0u);
    ASSERT_GE(busy.entries, 10u);
    EXPECT_EQ(busy.self.total, busy.cycles);
    EXPECT_EQ(of(busy.self, "sled"), of(quiet.self, "sled")) << busy.self.text;
    EXPECT_EQ(of(busy.inclusive, "sled"), of(quiet.self, "sled")) << "the handler counted in what it interrupted";
    // The cycles the interrupts added, entries and returns included, and
    // as many for each.
    EXPECT_EQ(of(busy.self, "tick"), busy.cycles - quiet.cycles) << busy.self.text;
    EXPECT_EQ(of(busy.self, "tick") % busy.entries, 0u);
    EXPECT_EQ(busy.callers.text.find("< ???:sled"), std::string::npos) << busy.callers.text;
}

}  // namespace
}  // namespace vboard::test
