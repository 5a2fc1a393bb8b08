// A small preemptive kernel on the board (tests/images/kernel.s): two
// threads on process stacks, switched by PendSV, which each SysTick tick
// pends; BASEPRI critical sections around the shared counter; an idle path
// in sleep on exit. Every switch comes at a time the tick's period and the
// cycle model fix, and the counter loses no increment.

#include <gtest/gtest.h>


#include "support/Firmware.h"

namespace vboard::test {
namespace {

constexpr uint32_t kSystCsr = 0xE000E010;
constexpr Cycles kPeriod = 2000;  // RVR 1999: a tick every RVR + 1 core cycles

std::vector<Cycles> entries_of(Board& b, unsigned exception)
{
    std::vector<Cycles> times;
    for (const auto& e : b.exception_entries())
        if (e.exception == exception)
            times.push_back(e.time);
    return times;
}

TEST(PreemptiveKernel, SwitchesAtEachTickAndIdlesInSleepOnExit)
{
    Board b(test_image("kernel"));
    b.reset();
    const Board::RunResult r = b.run(10 * kPeriod);
    ASSERT_EQ(r.stop, Board::RunResult::Stop::TimeLimit) << r.detail;

    Cycles enabled = 0;
    for (const Access& a : b.bus().log())
        if (a.write && a.address == kSystCsr && a.value == 7)
            enabled = a.time;
    ASSERT_NE(enabled, 0u) << "the timer was never enabled";

    // Tick k comes at W = enabled + k * period. A thread waits for it in
    // WFI inside its critical section: SysTick's entry (12), its handler
    // (ldr 2, mov 1, str 2, bx 1) and, PendSV held off by BASEPRI, the
    // return (10); then the thread's adds 1, str 2, subs 1, bne taken 2,
    // movs 1, msr 2 = 9, or after its last round bne not taken 1 and the
    // store that marks it done 2 = 10. PendSV's entry begins right after
    // the MSR that ends the section. Once idle, the tick tail-chains from
    // the sleep (6), and PendSV tail-chains from SysTick's BX LR.
    constexpr Cycles kRound = 12 + 6 + 10 + 9, kLastRound = kRound + 1, kIdle = 6 + 6;
    struct Tick {
        const char* who;
        Cycles pendsv_after;  // PendSV's entry, from the tick
    };
    const Tick ticks[] = {
        {"first thread, round 1", kRound},   {"second thread, round 1", kRound},
        {"first thread, last round", kLastRound}, {"second thread, round 2", kRound},
        {"second thread, last round", kLastRound}, {"idle", kIdle},
        {"idle", kIdle}, {"idle", kIdle}, {"idle", kIdle},
    };
    const std::vector<Cycles> pendsv = entries_of(b, 14), systick = entries_of(b, 15);
    ASSERT_EQ(pendsv.size(), std::size(ticks));
    ASSERT_EQ(systick.size(), std::size(ticks));
    for (size_t k = 0; k < std::size(ticks); ++k) {
        SCOPED_TRACE("tick " + std::to_string(k + 1) + ": " + ticks[k].who);
        const Cycles tick = enabled + (k + 1) * kPeriod;
        EXPECT_EQ(systick[k], tick) << "taken at the tick, asleep in WFI or on exit";
        EXPECT_EQ(pendsv[k], tick + ticks[k].pendsv_after);
    }

    EXPECT_EQ(symbol_word(b, "counter"), 2u + 3u) << "every round's increment, none lost to a switch";
    EXPECT_EQ(symbol_word(b, "runnable"), 0u);
    EXPECT_EQ(symbol_word(b, "runnable", 1), 0u);
    EXPECT_TRUE(b.core().sleeping());
    EXPECT_FALSE(b.core().handler_mode()) << "asleep in thread mode, the frame still stacked";
}

}  // namespace
}  // namespace vboard::test
