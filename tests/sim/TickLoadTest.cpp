// The interrupt-heavy workload (tests/images/tick_load.cpp) on the board:
// SysTick every 1,000 cycles, one unit of thread-mode work after each tick,
// and the results the same kernels give on the host.

#include <gtest/gtest.h>

#include <cstdio>

#include "images/TickKernels.h"
#include "support/Bench.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

constexpr unsigned kSysTick = 15;

TEST(TickLoad, TicksEveryThousandCyclesAndPrintsWhatTheHostComputes)
{
    Bench bench(test_image("tick-load"), false);
    const Board::RunResult r = bench.boot(2 * kSecond);
    ASSERT_EQ(r.stop, Board::RunResult::Stop::Idle) << r.detail;

    const ticks::Results e = ticks::expected();
    char text[128];
    std::snprintf(text, sizeof text, "ticks: %08X\nunits: %08X\nmix: %08X\nfold: %08X\n", e.ticks, e.units,
                  e.mix, e.fold);
    EXPECT_EQ(bench.console(), text);

    std::vector<Board::ExceptionEntry> tick_entries;
    for (const auto& entry : bench.board.exception_entries())
        if (entry.exception == kSysTick)
            tick_entries.push_back(entry);
    ASSERT_EQ(tick_entries.size(), ticks::kTicks);
    for (size_t i = 1; i < tick_entries.size(); ++i)
        ASSERT_EQ(tick_entries[i].time - tick_entries[i - 1].time, ticks::kReload + 1) << "tick " << i;
}

}  // namespace
}  // namespace vboard::test
