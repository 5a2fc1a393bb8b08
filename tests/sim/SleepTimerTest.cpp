// The core's system timer, its cycle counter and its sleep instructions on
// the board, run by a test image: the timer's interrupt period in the core's
// cycles, CYCCNT against the cycle model, WFI woken by the timer, WFE and
// SEV, WFE woken under SEVONPEND by an interrupt whose line is disabled,
// and a sleep with nothing to wake it ending the run as idle.

#include <gtest/gtest.h>

#include <functional>

#include "support/Firmware.h"

namespace vboard::test {
namespace {

constexpr uint32_t kSystCsr = 0xE000E010;

class SleepTimer : public ::testing::Test {
protected:
    const ElfImage& image = test_image("sleep-timer");

    // Keeps the order of the board's record, in the same time unit as the bus log, so entries can
    // be compared with enabled_at().
    static std::vector<Cycles> systick_entries(Board& b)
    {
        std::vector<Cycles> times;
        for (const auto& e : b.exception_entries())
            if (e.exception == Nvic::kSysTick)
                times.push_back(e.time);
        return times;
    }

    // The time of the store that enabled the timer.
    static Cycles enabled_at(Board& b)
    {
        // Reads of the register and writes that leave the timer off are passed over; the first
        // write with the enable bit set is the one that counts.
        for (const Access& a : b.bus().log())
            if (a.write && a.address == kSystCsr && (a.value & SysTick::kEnable))
                return a.time;
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // 0 returned.
        ADD_FAILURE() << "the timer was never enabled";
        return 0;
    }

    static void stop_watchdog(Board& b)
    {
        const uint8_t zero[2] = {};
        ASSERT_EQ(b.debugger().write(0x40002588, zero), 2u);
    }
};

TEST_F(SleepTimer, SysTickInterruptsEveryReloadPlusOneCoreCycles)
{
    struct Case {
        uint32_t reload, divisor;
    };
    for (const Case c : {Case{99, 1}, Case{249, 1}, Case{99, 4}}) {
        SCOPED_TRACE("reload " + std::to_string(c.reload) + ", divisor " + std::to_string(c.divisor));
        Board b(image);
        b.set_core_clock_divisor(c.divisor);
        const uint32_t counted = b.call("systick_sled", {c.reload});
        const std::vector<Cycles> times = systick_entries(b);
        // Without this, a board that took no interrupt would pass: 0 equals 0 and the loop is
        // empty.
        ASSERT_GE(times.size(), 3u);
        EXPECT_EQ(counted, times.size()) << "the handler ran once per interrupt";
        // Reload 99 with divisor 4 gives 100 * 4 = 400 clock cycles, so the interrupts are due at
        // start + 400, start + 800 and so on.
        const Cycles period = Cycles{c.reload + 1} * c.divisor;
        const Cycles start = enabled_at(b);
        for (size_t i = 0; i < times.size(); ++i)
            EXPECT_EQ(times[i], start + (i + 1) * period) << "interrupt " << i;
    }
}

TEST_F(SleepTimer, CycleCounterMeasuresTheCycleModelOnlyWithTraceEnabled)
{
    // ldr 2 (after a nop), movs 1, ten passes of subs/bne 3 * 9 + 2, udiv of
    // a 4-bit quotient 2 + 2.
    constexpr uint32_t kSequence = 2 + 1 + 29 + 4;
    struct Case {
        uint32_t demcr, expected;
    };
    for (const Case c : {Case{DebugControl::kTrcEna, kSequence}, Case{0, 0}}) {
        SCOPED_TRACE("DEMCR " + std::to_string(c.demcr));
        Board b(image);
        uint64_t first = 0, second = 0;
        // Both hooks must be in place before the call. They read the core's own count at the two
        // labels, 36 cycles apart whether or not CYCCNT runs.
        b.on_pc(b.symbol("cyccnt_first"), [&] { first = b.cycles(); });
        b.on_pc(b.symbol("cyccnt_second"), [&] { second = b.cycles(); });
        EXPECT_EQ(b.call("cyccnt_measure", {c.demcr}), c.expected);
        EXPECT_EQ(second - first, kSequence) << "the core's own count";
    }
}

TEST_F(SleepTimer, WfiSleepsUntilTheSysTickInterrupt)
{
    Board b(image);
    stop_watchdog(b);
    EXPECT_EQ(b.call("wfi_wake", {999}), 1u);
    const std::vector<Cycles> times = systick_entries(b);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0], enabled_at(b) + 1000) << "entered at the wrap";
    // A loop that waited out the 1000 cycles would need hundreds of instructions.
    EXPECT_LT(b.instructions(), 40u) << "asleep, not executing";
    EXPECT_GT(b.cycles(), 1000u) << "the core's clock ran while it slept";
}

TEST_F(SleepTimer, WfiWithPrimaskSetWakesWithoutTakingTheInterrupt)
{
    Board b(image);
    stop_watchdog(b);
    // The pending interrupt ends the sleep though PRIMASK holds it back, so the returned count is
    // still 0; the single entry checked below comes later.
    EXPECT_EQ(b.call("wfi_masked", {499}), 0u) << "awake before the handler ran";
    EXPECT_GT(b.cycles(), 500u) << "it slept until the wrap";
    EXPECT_EQ(systick_entries(b).size(), 1u) << "taken once PRIMASK was cleared";
}

TEST_F(SleepTimer, WfeGoesOnAfterSevAndSleepsOnceTheEventIsSpent)
{
    Board b(image);
    stop_watchdog(b);
    b.call("wfe_after_sev");
    EXPECT_LT(b.cycles(), 10u) << "no sleep: the event register was set";
    try {
        b.call("wfe_twice");
        ADD_FAILURE() << "the second WFE should sleep for ever";
    } catch (const BoardError& e) {
        EXPECT_NE(std::string(e.what()).find("asleep at"), std::string::npos) << e.what();
        // WFE is a two-byte instruction, so the PC rests just past the label.
        EXPECT_EQ(b.core_register(core::Core::kPc), b.symbol("wfe_twice_sleep") + 2)
            << "asleep after the second WFE";
    }
}

TEST_F(SleepTimer, SleepWithNothingToWakeTheCoreEndsTheRunIdle)
{
    Board b(image);
    b.reset();
    const Board::RunResult r = b.run(16'000'000);
    EXPECT_EQ(r.stop, Board::RunResult::Stop::Idle) << r.detail;
    EXPECT_NE(r.detail.find("asleep at"), std::string::npos) << r.detail;
    // Far below the limit of 16,000,000: the run ends at the sleep, not by running out of time.
    EXPECT_LT(b.cycles(), 100u);
}

TEST_F(SleepTimer, SleepWithSysTickInterruptOnIsNotIdle)
{
    Board b(image);
    b.reset();
    b.set_core_register(core::Core::kPc, b.symbol("sleep_with_systick"));
    const Board::RunResult r = b.run(5 * 16'000 + 100);
    EXPECT_EQ(r.stop, Board::RunResult::Stop::TimeLimit) << r.detail;
    EXPECT_EQ(symbol_word(b, "ticks"), 5u);
}

// Each model and device says itself whether it could still wake the core;
// a run idles only when none can. The core sleeps in WFI from the start.
TEST_F(SleepTimer, SleepIsIdleOnlyWhenNothingInProgressCouldWakeTheCore)
{
    constexpr uint32_t kT3con = 0x40002588, kNvicIser0 = 0xE000E100;
    const auto write16 = [](Board& b, uint32_t address, uint16_t value) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        ASSERT_EQ(b.debugger().write(address, bytes), 2u);
    };
    const auto enable_watchdog_line = [](Board& b) {
        const uint32_t bit = 1u << Watchdog::kIrqNumber;
        const uint8_t bytes[4] = {static_cast<uint8_t>(bit), static_cast<uint8_t>(bit >> 8),
                                  static_cast<uint8_t>(bit >> 16), static_cast<uint8_t>(bit >> 24)};
        ASSERT_EQ(b.debugger().write(kNvicIser0, bytes), 4u);
    };
    struct Case {
        const char* what;
        bool watchdog_stopped;
        std::function<void(Board&)> set_up;
        bool idle;
    };
    const Case cases[] = {
        {"nothing in progress", true, [](Board&) {}, true},
        {"the watchdog counting towards a reset", false, [](Board&) {}, false},
        // Enabled, periodic, prescaler 256, an interrupt on time-out.
        {"the watchdog's interrupt, its line disabled", true, [&](Board& b) { write16(b, kT3con, 0x00EB); }, true},
        {"the watchdog's interrupt, its line enabled", true,
         [&](Board& b) {
             write16(b, kT3con, 0x00EB);
             enable_watchdog_line(b);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b(image);
        b.reset();
        if (c.watchdog_stopped)
            stop_watchdog(b);
        b.set_core_register(core::Core::kPc, b.symbol("sleep_forever"));
        c.set_up(b);
        // Far less than a watchdog period.
        const Board::RunResult r = b.run(1000);
        EXPECT_EQ(r.stop, c.idle ? Board::RunResult::Stop::Idle : Board::RunResult::Stop::TimeLimit) << r.detail;
    }
}

// With SCR.SEVONPEND set, the watchdog's interrupt wakes WFE though its
// line is disabled: the run is not idle while the core waits for it, and
// ends idle once the core, awake, spins after the WFE with nothing to come.
TEST_F(SleepTimer, WfeWithSevOnPendWaitsForAnInterruptOnADisabledLine)
{
    for (const bool sevonpend : {false, true}) {
        SCOPED_TRACE(sevonpend ? "SEVONPEND set" : "SEVONPEND clear");
        Board b(image);
        b.reset();
        const uint8_t scr[4] = {sevonpend ? uint8_t{Nvic::kScrSevOnPend} : uint8_t{0}, 0, 0, 0};
        ASSERT_EQ(b.debugger().write(0xE000ED10, scr), 4u);
        // T3CON: counting, prescaler 1, an interrupt (line 9, left disabled) at the time-out.
        const uint8_t t3con[2] = {0x22, 0};
        ASSERT_EQ(b.debugger().write(0x40002588, t3con), 2u);
        const uint32_t wfe = place_code(b, {0xBF20, 0xE7FE});  // wfe; b .
        b.set_core_register(core::Core::kPc, wfe | 1);
        const Board::RunResult r = b.run(16'000'000);
        EXPECT_EQ(r.stop, Board::RunResult::Stop::Idle) << r.detail;
        EXPECT_TRUE(b.exception_entries().empty()) << "the line is disabled: nothing is taken";
        if (sevonpend) {
            EXPECT_EQ(b.core_register(core::Core::kPc), wfe + 2) << "awake, spinning: " << r.detail;
            EXPECT_TRUE(b.nvic().pending(Watchdog::kIrqNumber));
            EXPECT_GT(b.cycles(), 1'000'000u) << "asleep until the time-out";
        } else {
            EXPECT_NE(r.detail.find("asleep at"), std::string::npos) << r.detail;
            EXPECT_LT(b.cycles(), 100u);
        }
    }
}

}  // namespace
}  // namespace vboard::test
