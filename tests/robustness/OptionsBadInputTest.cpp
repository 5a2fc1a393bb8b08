// Command-line values that the first option tests leave out: numbers that
// overflow, trailing garbage, empty fields, values on options that take
// none, and --uart-in files that cannot be read. Each is refused with one
// line naming the option and the value. Files read whole (--scenario,
// --accel-samples) are refused with the reason before a byte is read.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <sys/stat.h>

#include "support/TempDir.h"
#include "vboard/Options.h"
#include "../vboard/Outcome.h"

namespace vboard::cli {
namespace {

// Each row goes through outcome(), which turns a refusal into the string alternative of its
// result, so one loop can check every message. Rows about a bad value also name an image, so a
// missing image cannot be the reason they are refused.
TEST(OptionsBadInput, RefusedNamingOptionAndValue)
{
    // The views point at string literals, which outlive the table. The message need only be part
    // of the error, so a row can give just the words that matter, such as "give --semihosting".
    struct Case {
        std::vector<std::string_view> args;
        const char* message;
    };
    // The overflow rows use numbers that look valid once wrapped: 0x100000000 cut to 32 bits is 0,
    // and 18446744073709551617 is 2^64 + 1, which cut to 64 bits is 1. A parser that wrapped would
    // accept them.
    const Case cases[] = {
        // Overflow: past the field, past 32 bits, past 64 bits.
        {{"--accel-xyz", "0x10000,0,0", "fw.elf"}, "--accel-xyz: bad value '0x10000,0,0'"},
        {{"--accel-xyz", "0,0,0x100000000", "fw.elf"}, "--accel-xyz: bad value '0,0,0x100000000'"},
        {{"--accel-reg", "0x1FFFFFFFFFFFFFFFF=1", "fw.elf"},
         "--accel-reg: bad value '0x1FFFFFFFFFFFFFFFF=1'"},
        {{"--accel-reg", "1=18446744073709551617", "fw.elf"},
         "--accel-reg: bad value '1=18446744073709551617'"},
        // Trailing garbage and stray characters.
        {{"--accel-xyz", "1,2,3x", "fw.elf"}, "--accel-xyz: bad value '1,2,3x'"},
        {{"--accel-xyz", "1,2,3 ", "fw.elf"}, "--accel-xyz: bad value '1,2,3 '"},
        {{"--accel-xyz", " 1,2,3", "fw.elf"}, "--accel-xyz: bad value ' 1,2,3'"},
        {{"--accel-xyz", "+1,2,3", "fw.elf"}, "--accel-xyz: bad value '+1,2,3'"},
        {{"--accel-xyz", "0xG,2,3", "fw.elf"}, "--accel-xyz: bad value '0xG,2,3'"},
        {{"--accel-reg", "5=6=7", "fw.elf"}, "--accel-reg: bad value '5=6=7'"},
        {{"--accel-reg", "0x0x5=1", "fw.elf"}, "--accel-reg: bad value '0x0x5=1'"},
        {{"--max-time", "1s", "fw.elf"}, "--max-time: bad value '1s'"},
        {{"--max-time", "1e", "fw.elf"}, "--max-time: bad value '1e'"},
        {{"--max-time", "e3", "fw.elf"}, "--max-time: bad value 'e3'"},
        {{"--max-time", "1.5e+", "fw.elf"}, "--max-time: bad value '1.5e+'"},
        {{"--max-time", "0x1p3", "fw.elf"}, "--max-time: bad value '0x1p3'"},
        {{"--max-time", "1e-400", "fw.elf"}, "--max-time: bad value '1e-400'"},
        {{"--max-time", "inf", "fw.elf"}, "--max-time: bad value 'inf'"},
        {{"--max-time", "0x10", "fw.elf"}, "--max-time: bad value '0x10'"},
        {{"--uart-in-at", "-0.5", "fw.elf"}, "--uart-in-at: bad value '-0.5'"},
        // Empty fields.
        {{"--accel-xyz", ",1,2", "fw.elf"}, "--accel-xyz: bad value ',1,2'"},
        {{"--accel-xyz", "1,,2", "fw.elf"}, "--accel-xyz: bad value '1,,2'"},
        {{"--accel-xyz", "1,2,", "fw.elf"}, "--accel-xyz: bad value '1,2,'"},
        {{"--accel-xyz=", "fw.elf"}, "--accel-xyz: bad value ''"},
        {{"--accel-reg", "=5", "fw.elf"}, "--accel-reg: bad value '=5'"},
        {{"--accel-reg", "5=", "fw.elf"}, "--accel-reg: bad value '5='"},
        {{"--max-time=", "fw.elf"}, "--max-time: bad value ''"},
        {{"--log-mmio", "", "fw.elf"}, "--log-mmio: bad value ''"},
        // Options that take no value, and spellings that are no option.
        {{"--realtime=yes", "fw.elf"}, "--realtime takes no value"},
        {{"--help=1"}, "--help takes no value"},
        {{"-x", "fw.elf"}, "unknown option -x"},
        // After --, the firmware's arguments: the image comes before.
        {{"--", "fw.elf"}, "no image given"},
        {{"fw.elf", "--", "arg"}, "the arguments after -- are the firmware's command line: give --semihosting"},
        {{"--semihosting-root", "dir", "fw.elf"}, "give --semihosting"},
        {{"--semihosting", "--uart", "stdio", "fw.elf"}, "--uart stdio cannot have it too"},
        // Bytes that would break the line or drive the terminal are shown
        // escaped (found by the option fuzzer).
        {{"-l\n\xFF", "fw.elf"}, "unknown option -l\\x0A\\xFF (see --help)"},
        {{"--accel-reg", "1=\x1B[2J", "fw.elf"}, "--accel-reg: bad value '1=\\x1B[2J'"},
        {{"--max-time", "1\r\n", "fw.elf"}, "--max-time: bad value '1\\x0D\\x0A'"},
        {{"a.elf", "b\\\n.elf"}, "one image only, got 'a.elf' and 'b\\x5C\\x0A.elf'"},
        {{"--x\ny=1", "fw.elf"}, "unknown option --x\\x0Ay (see --help)"},
    };
    for (const Case& c : cases) {
        const auto r = vboard::test::outcome([&] { return parse_options(c.args); });
        // Fatal, because std::get below throws when the parse succeeded and the result holds
        // options instead. The expected message tells which row failed.
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.message;
        const std::string& error = std::get<std::string>(r);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // This matters for the rows with a line feed in the argument itself: echoed raw it would
        // split the error in two, so it has to appear as \x0A.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// The largest values that fit, in several spellings: 0xFFFF, 0XffFF and 65535 are the same number,
// so either case of the prefix and of the digits has to work. The 0 for --uart-in-at is covered
// only by the parse succeeding, as no check below reads it.
TEST(OptionsBadInput, BoundaryValuesAreTaken)
{
    const Options o = parse_options({"--accel-xyz", "0xFFFF,0XffFF,65535", "--accel-reg", "0xFF=255", "--max-time",
                                     ".5", "--uart-in-at", "0", "fw.elf"});
    // Dereferenced without a check, which relies on --accel-xyz being among the arguments above.
    EXPECT_EQ(*o.accel_xyz, (std::array<uint16_t, 3>{0xFFFF, 0xFFFF, 0xFFFF}));
    EXPECT_EQ(o.accel_regs, (std::vector<std::pair<uint8_t, uint8_t>>{{0xFF, 0xFF}}));
    EXPECT_DOUBLE_EQ(o.max_time, 0.5);
}

TEST(OptionsBadInput, UartInputThatCannotBeRead)
{
    const std::string dir = ::testing::TempDir();
    // The reasons are the system's own error texts. On Linux a directory can be opened for reading
    // and fails only when read, so testing the open alone would let the second case through.
    const struct {
        std::string path;
        const char* why;
    } cases[] = {
        {"/nonexistent/in.bin", "No such file or directory"},
        {dir, "Is a directory"},
    };
    for (const auto& c : cases) {
        const auto r = vboard::test::outcome([&] { return UartInput::open(c.path); });
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.path;
        EXPECT_EQ(std::get<std::string>(r),
                  "--uart-in: cannot read '" + c.path + "': " + c.why);
    }

    // Read piece by piece, across the first chunk that open() takes.
    const test::TempDir files;
    // Twenty rounds of all 256 values, 5120 bytes, so that zeros, line feeds and 0xFF must pass
    // unchanged. The cast keeps the low eight bits: index 300 holds 44, which the last loop works
    // out again as i % 256.
    std::vector<char> every;
    for (int b = 0; b < 256 * 20; ++b)
        every.push_back(static_cast<char>(b));
    UartInput in = UartInput::open(files.write("every-byte.bin", every));
    std::vector<uint8_t> bytes;
    uint8_t piece[1000];
    // A read may return less than the 1000 bytes asked for, so only the n bytes delivered are
    // appended. Zero ends the loop; the check of error() after it tells a clean end of file from a
    // failure.
    while (const size_t n = in.read(piece))
        bytes.insert(bytes.end(), piece, piece + n);
    EXPECT_EQ(in.error(), "");
    // Fatal, so that a length mismatch is reported as such before the bytes are compared one by
    // one.
    ASSERT_EQ(bytes.size(), every.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], i % 256) << i;
}

// Every case uses a limit of 100 bytes, passed in by the test, so small files can probe both sides
// of it.
TEST(OptionsBadInput, FilesReadWholeAreRegularAndBounded)
{
    const test::TempDir dir;
    const std::string fifo = dir.file("fifo");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Sparse: 40 GiB that take no disk, and a byte past a limit of 100.
    const std::string huge = dir.write("huge.csv", {});
    // The shift is done in 64 bits because 40 << 30 does not fit an int. The size, 42949672960, is
    // also a multiple of 2^32: cut to 32 bits it would be 0 and pass the limit.
    std::filesystem::resize_file(huge, uint64_t{40} << 30);
    const std::string over = dir.write("over.csv", std::vector<char>(101, '\n'));
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {dir.file("absent.yaml"), "cannot read '" + dir.file("absent.yaml") + "': No such file or directory"},
        {dir.path().string(), "cannot read '" + dir.path().string() + "': Is a directory"},
        {"/dev/zero", "cannot read '/dev/zero': not a regular file (it is read whole)"},
        {fifo, "cannot read '" + fifo + "': not a regular file (it is read whole)"},
        {huge, "'" + huge + "' is too large: 42949672960 bytes, more than 100"},
        {over, "'" + over + "' is too large: 101 bytes, more than 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Caught by hand here because the exit status is checked as well as the text.
        try {
            read_whole_file("--scenario", c.path, 100);
            // Reached only when the call returns, which means that a file due for refusal was
            // accepted.
            ADD_FAILURE() << "read";
        } catch (const Error& e) {
            // Compared whole, so the option name given by the caller must come first and nothing
            // may follow the reason.
            EXPECT_EQ(std::string(e.what()), "--scenario: " + c.why);
            EXPECT_EQ(e.status(), kExitUsage);
        }
    }

    // The limit is inclusive: exactly 100 bytes are taken, where the 101 of over.csv were refused.
    // The contents are compared too, so a short read would show.
    const std::string largest = dir.write("largest.csv", std::vector<char>(100, 'x'));
    EXPECT_EQ(read_whole_file("--accel-samples", largest, 100), std::string(100, 'x'));
}

}  // namespace
}  // namespace vboard::cli
