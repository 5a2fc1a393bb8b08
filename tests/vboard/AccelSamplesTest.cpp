// vboard --accel-samples: the CSV's rows and its errors, and the sample in
// effect at the shipped image's read of the data registers, which starts
// about 0.2098 s after reset.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/Bench.h"
#include "support/Command.h"
#include "support/Firmware.h"
#include "support/TempDir.h"
#include "vboard/AccelSamples.h"
#include "vboard/Options.h"
#include "vboard/Outcome.h"

namespace vboard::test {
namespace {

// Mixes CRLF and LF endings, a blank line, padded fields and hexadecimal values in one file. Half
// a second becomes 8,000,000 cycles, at 16,000,000 to the second, and two rows with the same time
// are both kept in file order.
TEST(AccelSamplesFile, RowsWithAHeaderAndEqualTimes)
{
    const std::vector<cli::AccelSample> rows =
        cli::parse_accel_samples("time_s,x,y,z\r\n0,1,2,3\n\n 0.5 , 0x10, 0xFFFF,0\n0.5,4,5,6\n", "s.csv");
    // Stops the test here on a wrong count, since the checks below index the rows.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at, 0u);
    EXPECT_EQ(rows[1].at, 8'000'000u);
    EXPECT_EQ(rows[1].xyz, (std::array<uint16_t, 3>{0x10, 0xFFFF, 0}));
    EXPECT_EQ(rows[2].at, 8'000'000u);
}

// A header is a first row of four fields none of which is a number; a
// UTF-8 byte order mark before it is skipped.
TEST(AccelSamplesFile, AFirstRowIsAHeaderOnlyWithoutNumbers)
{
    // The byte order mark is a separate literal because a hex escape takes every hex digit that
    // follows: joined to "0.5", the last escape would swallow the 0. The fourth case shows that
    // blank lines ahead of the header do not count as the first row.
    const struct {
        const char* text;
        size_t rows;
        Cycles first_at;
    } cases[] = {
        {"\xEF\xBB\xBF" "0.5,1,2,3\n", 1, 8'000'000},
        {"\xEF\xBB\xBF" "time_s,x,y,z\n0.5,1,2,3\n", 1, 8'000'000},
        {"\"time_s\",\"x\",\"y\",\"z\"\n0.5,1,2,3\n", 1, 8'000'000},
        {"\n\ntime (s), x, y, z\n0.5,1,2,3\n1,1,2,3\n", 2, 8'000'000},
        {".5,1,2,3\n", 1, 8'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<cli::AccelSample> rows = cli::parse_accel_samples(c.text, "s.csv");
        ASSERT_EQ(rows.size(), c.rows);
        EXPECT_EQ(rows[0].at, c.first_at);
        EXPECT_EQ(rows[0].xyz, (std::array<uint16_t, 3>{1, 2, 3}));
    }
}

TEST(AccelSamplesFile, BadRowsAreRefusedWithTheirLine)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"time_s,x,y,z\n0,1,2\n", "s.csv: line 2: expected time_s,x,y,z, got 3 fields"},
        {"0,1,2,3,4\n", "s.csv: line 1: expected time_s,x,y,z, got 5 fields"},
        {"0,1,2,3\n-1,1,2,3\n", "s.csv: line 2: bad time '-1' (seconds of virtual time, 0 or more)"},
        {"0,1,2,3\nx,1,2,3\n", "s.csv: line 2: bad time 'x' (seconds of virtual time, 0 or more)"},
        {"0,1,0x10000,3\n", "s.csv: line 1: bad y '0x10000' (a number from 0 to 0xFFFF)"},
        {"0,1,2,z\n", "s.csv: line 1: bad z 'z' (a number from 0 to 0xFFFF)"},
        {"0.2,1,2,3\n\n0.1,1,2,3\n", "s.csv: line 3: time 0.1 goes back from the row before"},
        // A first row with a number in it is data, never taken for a header.
        {"+0,1,2,3\n", "s.csv: line 1: bad time '+0' (seconds of virtual time, 0 or more)"},
        {"\"0\",\"1\",\"2\",\"3\"\n0,1,2,3\n",
         "s.csv: line 1: bad time '\"0\"' (seconds of virtual time, 0 or more)"},
        {"t,1,2,3\n", "s.csv: line 1: bad time 't' (seconds of virtual time, 0 or more)"},
        {"\xEF\xBB\xBF-1,1,2,3\n", "s.csv: line 1: bad time '-1' (seconds of virtual time, 0 or more)"},
        {"time_s,x,y,z\ntime_s,x,y,z\n", "s.csv: line 2: bad time 'time_s' (seconds of virtual time, 0 or more)"},
        {"time_s,x,y,z\n", "s.csv: no rows of time_s,x,y,z"},
        {"", "s.csv: no rows of time_s,x,y,z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = vboard::test::outcome([&] { return cli::parse_accel_samples(c.text, "s.csv"); });
        // Must hold before std::get, which throws if the parse returned rows instead of an error
        // text.
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_EQ(std::get<std::string>(parsed), c.error);
    }
}

// The times bracket the read at about 0.2098 s: a row at 0.2 is in effect, one at 0.21 is not yet.
// With the only row at 0.3, the read finds zeros on all three axes.
TEST(AccelSamplesCommand, TheReadSeesTheLastRowWhoseTimeHasPassed)
{
    const TempDir dir;
    const struct {
        const char* what;
        const char* csv;
        std::array<uint16_t, 3> seen;
    } cases[] = {
        {"one row", "0,0x0012,0xFFE0,0x0400\n", {0x0012, 0xFFE0, 0x0400}},
        {"rows before bring-up", "0,1,1,1\n0.00001,2,2,2\n0.05,3,3,3\n", {3, 3, 3}},
        {"a row after the read", "0,1,1,1\n0.2,2,2,2\n0.21,3,3,3\n", {2, 2, 2}},
        {"equal times: the last holds", "time_s,x,y,z\n0.1,1,1,1\n0.1,4,5,6\n", {4, 5, 6}},
        {"nothing yet at the read", "0.3,1,1,1\n", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same file, which works because run_program waits for the child
        // to end before the next case writes. strlen keeps the terminating zero out of the file.
        const std::string csv = dir.write("s.csv", std::vector<char>(c.csv, c.csv + std::strlen(c.csv)));
        const Outcome o = run_program(VBOARD_EXE, {"--accel-samples", csv, firmware_image().path()});
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.exit_code, 0);
        // The first three arguments are the identification values, which these runs leave at zero.
        EXPECT_EQ(o.out, expected_console(0, 0, 0, c.seen[0], c.seen[1], c.seen[2]));
    }
}

// Empty standard output together with status 2 shows that the firmware printed nothing before the
// refusal. The message carries the path as given on the command line.
TEST(AccelSamplesCommand, ABadFileIsRefusedBeforeTheRun)
{
    const TempDir dir;
    const std::string csv = dir.write("s.csv", {'0', ',', '1', '\n'});
    const Outcome o = run_program(VBOARD_EXE, {"--accel-samples", csv, firmware_image().path()});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "vboard: " + csv + ": line 1: expected time_s,x,y,z, got 2 fields\n");
}

TEST(AccelSamplesCommand, AFileNotReadWholeIsRefusedWithTheReason)
{
    const TempDir dir;
    // One byte over the limit: 4194304 + 1 newlines. The content is blank lines only, so a parser
    // that got to see it would complain of missing rows; the size message shows that the length is
    // checked first.
    const std::string big = dir.write("big.csv", std::vector<char>(cli::kMaxSamplesFileSize + 1, '\n'));
    // /dev/zero never reaches an end, so reading it whole could not finish; it has to be turned
    // away for its file type. The second case is a regular file and fails on size alone.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"/dev/zero", "vboard: --accel-samples: cannot read '/dev/zero': not a regular file (it is read whole)"},
        {big, "vboard: --accel-samples: '" + big + "' is too large: 4194305 bytes, more than 4194304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome o = run_program(VBOARD_EXE, {"--accel-samples", c.path, firmware_image().path()});
        EXPECT_EQ(o.exit_code, 2);
        EXPECT_EQ(o.out, "");
        // Compares the whole of standard error, so an additional line of output would fail the
        // case too.
        EXPECT_EQ(o.err, c.error + "\n");
    }
}

}  // namespace
}  // namespace vboard::test
