// The compute workload (tests/images/compute.cpp) on the board: what the
// image prints is what the same kernels compute on the host.

#include <gtest/gtest.h>

#include <cstdio>

#include "images/ComputeKernels.h"
#include "support/Bench.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

std::string expected_report()
{
    static compute::Workspace workspace;
    const compute::Results r = compute::run(workspace);
    char text[128];
    std::snprintf(text, sizeof text, "list: %08X\nmatrix: %08X\ncrc: %08X\ntokens: %08X\n", r.list,
                  r.matrix, r.crc, r.tokens);
    return text;
}

TEST(ComputeWorkload, PrintsWhatTheHostComputes)
{
    Bench bench(test_image("compute"), false);
    // Every pass runs from the same seed: the results printed are each one's.
    const Board::RunResult r = bench.boot(1000 * kSecond);
    EXPECT_EQ(r.stop, Board::RunResult::Stop::Idle) << r.detail;
    EXPECT_EQ(bench.console(), expected_report());
    // Enough work to measure the core by, not the console.
    EXPECT_GT(bench.board.instructions(), compute::kPasses * 2'000'000ull);
}

}  // namespace
}  // namespace vboard::test
