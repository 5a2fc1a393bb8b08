// Every reset of the board with its cause and virtual time, whoever made
// it: the firmware through SYSRESETREQ, the watchdog, and a run that ends at
// its time limit telling whether the watchdog alone kept it from idling.

#include <gtest/gtest.h>

#include <functional>

#include "support/Bench.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

using Cause = Board::ResetCause;
using Stop = Board::RunResult::Stop;

struct Resets {
    explicit Resets(Board& board)
    {
        board.on_reset([this](const Board::ResetRecord& r) { seen.push_back(r); });
    }
    std::vector<Board::ResetRecord> seen;
};

TEST(Reset, SysResetReqResetsTheChipAtTheNextInstructionKeepingRam)
{
    Board b(test_image("sysresetreq"));
    Resets resets(b);
    b.reset(Cause::PowerOn);
    const Board::RunResult r = b.run(kSecond);
    EXPECT_EQ(r.stop, Stop::Idle) << r.detail;
    EXPECT_EQ(symbol_word(b, "boots"), 3u) << "RAM kept across both resets";
    ASSERT_EQ(resets.seen.size(), 3u);
    EXPECT_EQ(resets.seen[0].cause, Cause::PowerOn);
    EXPECT_EQ(resets.seen[0].time, 0u);
    EXPECT_EQ(resets.seen[1].cause, Cause::SystemResetRequest);
    EXPECT_EQ(resets.seen[2].cause, Cause::SystemResetRequest);
    // Each boot runs the same instructions up to its reset.
    EXPECT_GT(resets.seen[1].time, 0u);
    EXPECT_EQ(resets.seen[2].time, 2 * resets.seen[1].time);
    ASSERT_TRUE(b.last_reset().has_value());
    EXPECT_EQ(b.last_reset()->cause, Cause::SystemResetRequest);
    EXPECT_EQ(b.last_reset()->time, resets.seen[2].time);
}

TEST(Reset, SysResetReqDuringACallEndsTheCallAndSaysSo)
{
    Board b(test_image("sysresetreq"));
    b.reset();
    try {
        b.call_at(b.core_register(15) & ~1u);
        FAIL() << "the call returned";
    } catch (const BoardError& e) {
        EXPECT_NE(std::strstr(e.what(), "call: SYSRESETREQ reset the chip at cycle "), nullptr) << e.what();
    }
    EXPECT_EQ(symbol_word(b, "boots"), 1u) << "no reset made under the call";
}

// The watchdog left as reset leaves it times out after 0x1000 ticks of
// 32768 Hz / 256, 32 s, and resets the chip at the next instruction
// boundary: the idle loop's branch takes 2 cycles.
TEST(Reset, WatchdogInItsResetModeResetsTheChipAfter32Seconds)
{
    Bench bench(test_image("watchdog-untouched"));
    Resets resets(bench.board);
    const auto r = bench.boot(40 * kSecond, false);
    EXPECT_EQ(r.stop, Stop::TimeLimit) << r.detail;
    ASSERT_EQ(resets.seen.size(), 2u);
    EXPECT_EQ(resets.seen[0].cause, Cause::ResetPin) << "Bench::boot presses reset";
    EXPECT_EQ(resets.seen[1].cause, Cause::Watchdog);
    EXPECT_GE(resets.seen[1].time, 32 * kSecond);
    EXPECT_LE(resets.seen[1].time, 32 * kSecond + 2);
}

// At the time limit: idle but for the watchdog only while the core waits in
// thread mode (a branch to itself, either width, or WFI) and the counting
// watchdog is the one thing that could wake it.
TEST(Reset, TimeLimitSaysWhetherOnlyTheWatchdogKeptTheRunFromIdling)
{
    const auto stop_watchdog = [](Board& b) {
        const uint8_t zero[2] = {};
        ASSERT_EQ(b.debugger().write(0x40002588, zero), 2u);
    };
    struct Case {
        const char* entry;  // nullptr: from reset
        std::function<void(Board&)> set_up;
        bool idle_but_for_watchdog;
    };
    const Case cases[] = {
        {nullptr, [](Board&) {}, true},
        {"wait_asleep", [](Board&) {}, true},
        {"wait_wide", [](Board&) {}, true},
        {"busy", [](Board&) {}, false},
        {"wait_with_systick", [](Board&) {}, false},
        // Nothing could wake it at all: idle, the watchdog no part of it.
        {nullptr, stop_watchdog, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry ? c.entry : "reset");
        Board b(test_image("watchdog-wait"));
        b.reset();
        if (c.entry)
            b.set_core_register(core::Core::kPc, b.symbol(c.entry));
        c.set_up(b);
        const Board::RunResult r = b.run(10 * kCyclesPerMs, false);
        EXPECT_EQ(r.stop, Stop::TimeLimit) << r.detail;
        EXPECT_EQ(r.idle_but_for_watchdog, c.idle_but_for_watchdog) << r.detail;
    }
}

}  // namespace
}  // namespace vboard::test
