// vboard --profile and --trace as a user runs them: callgrind_annotate reads
// the profile of the whole run, and the trace holds its window of virtual
// time, no more.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/Bench.h"
#include "support/Command.h"
#include "support/Firmware.h"
#include "support/TempDir.h"

namespace vboard::test {
namespace {

std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

uint64_t instructions_to(Cycles t)
{
    Bench bench(firmware_image());
    bench.boot(t, false);
    return bench.board.instructions();
}

TEST(VboardProfileTrace, ProfileTotalsTheRunAndTraceHoldsItsWindow)
{
    const TempDir dir;
    const std::string profile = dir.file("run.prof"), trace = dir.file("run.trace");
    const Outcome o = run_program(VBOARD_EXE, {"--profile", profile, "--trace", trace, "--trace-from", "0.1",
                                               "--trace-to", "0.1001", firmware_image().path()});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, expected_console(0, 0, 0, 0, 0, 0));

    Bench bench(firmware_image());
    ASSERT_EQ(bench.boot().stop, Board::RunResult::Stop::Idle);
    const Outcome annotated = run_program(CALLGRIND_ANNOTATE, {profile});
    ASSERT_EQ(annotated.exit_code, 0) << annotated.err;
    std::string with_commas = std::to_string(bench.board.cycles());
    for (int at = static_cast<int>(with_commas.size()) - 3; at > 0; at -= 3)
        with_commas.insert(static_cast<size_t>(at), ",");
    EXPECT_NE(annotated.out.find(with_commas + " (100.0%)  PROGRAM TOTALS"), std::string::npos) << annotated.out;

    const std::vector<std::string> lines = lines_of(trace);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines.front().starts_with("0.1000000")) << lines.front();
    EXPECT_EQ(lines.back(), "trace stopped: the end of the window at 0.100100000 s");
    EXPECT_EQ(lines.size() - 1, instructions_to(kCoreClockHz / 10 + 1600) - instructions_to(kCoreClockHz / 10));
}

}  // namespace
}  // namespace vboard::test
