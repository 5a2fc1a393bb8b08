// vboard --profile and --trace as a user runs them: callgrind_annotate reads
// the profile of the whole run, and the trace holds its window of virtual
// time, no more.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/Bench.h"
#include "support/Command.h"
#include "support/Lines.h"
#include "support/Firmware.h"
#include "support/TempDir.h"

namespace vboard::test {
namespace {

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

    const std::vector<std::string> lines = file_lines(trace);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines.front().starts_with("0.1000000")) << lines.front();
    EXPECT_EQ(lines.back(), "trace stopped: the end of the window at 0.100100000 s");
    EXPECT_EQ(lines.size() - 1, instructions_to(kCoreClockHz / 10 + 1600) - instructions_to(kCoreClockHz / 10));
}

// An image without function symbols (the shipped image as a flat binary)
// is profiled and traced all the same, by address, and the run says so once
// per option on standard error.
TEST(VboardProfileTrace, AnImageWithoutSymbolsIsNamedByAddressAndSaysSo)
{
    const TempDir dir;
    const std::string image = FIRMWARE_DIR "/firmware.bin";
    const Outcome profiled = run_program(VBOARD_EXE, {"--profile", dir.file("run.prof"), image});
    EXPECT_EQ(profiled.exit_code, 0) << profiled.err;
    EXPECT_EQ(profiled.err, "vboard: --profile: the image has no function symbols, so code is named by address "
                            "only (the profile charges every cycle to '\?\?\?')\n");
    const Outcome traced =
        run_program(VBOARD_EXE, {"--trace", dir.file("run.trace"), "--trace-to", "0.00001", image});
    EXPECT_EQ(traced.exit_code, 0) << traced.err;
    EXPECT_EQ(traced.err, "vboard: --trace: the image has no function symbols, so code is named by address only\n");
    const std::vector<std::string> lines = file_lines(dir.file("run.trace"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().find('<'), std::string::npos) << lines.front();

    // With symbols, nothing is said.
    const Outcome named = run_program(VBOARD_EXE, {"--profile", dir.file("named.prof"), firmware_image().path()});
    EXPECT_EQ(named.err, "");
}

}  // namespace
}  // namespace vboard::test
