// The vboard command as a user runs it: a child process, its standard output
// and error, its exit status and the log files it writes.

#include <gtest/gtest.h>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/Bench.h"
#include "support/Command.h"
#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {


std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class VboardCommand : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        std::string templ = (std::filesystem::temp_directory_path() / "vboard-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    Outcome vboard(const std::vector<std::string>& args) { return run_program(VBOARD_EXE, args); }

    std::string shipped() const { return firmware_image().path(); }
};

TEST_F(VboardCommand, RunPrintsTheSixLinesAndExitsZero)
{
    const Outcome o = vboard({shipped()});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, expected_console(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(o.err, "");
}

TEST_F(VboardCommand, AccelerometerOptionsReachTheReport)
{
    // The last --accel-reg sets the Z axis's high byte over what
    // --accel-xyz gave it.
    const Outcome o = vboard({"--accel-xyz", "0x1234,0xFFF0,7", "--accel-reg", "0x00=0xAD", "--accel-reg",
                              "1=0x1D", "--accel-reg=0x02=0xF2", "--accel-reg", "0x13=0x80", shipped()});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out,
              "Vendor device ID: 0xAD\n"
              "Vendor MEMS device ID: 0x1D\n"
              "Part ID: 0xF2\n"
              "X-Axis: 0x1234\n"
              "Y-Axis: 0xFFF0\n"
              "Z-Axis: 0x8007\n");
}

TEST_F(VboardCommand, EachWayARunEndsHasItsExitStatusAndOneLineOnStderr)
{
    const std::string not_elf = (dir / "notes.elf").string();
    std::ofstream(not_elf) << "not an image\n";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;  // appears in the one line on stderr
    };
    const Case cases[] = {
        // Bring-up's first wait alone takes longer than a millisecond.
        {"time limit", {"--max-time", "0.001", shipped()}, 3, "--max-time"},
        {"missing image", {(dir / "missing.elf").string()}, 2, "missing.elf"},
        {"not an ELF file", {not_elf}, 2, "notes.elf"},
        {"bad option", {"--accel-xyz", "1,2", shipped()}, 2, "--accel-xyz"},
        {"main returns", {test_image("main-returns").path()}, 1, "breakpoint"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = vboard(c.args);
        EXPECT_EQ(o.exit_code, c.status);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_EQ(o.err.back(), '\n');
        if (c.status == 2) {
            EXPECT_EQ(o.out, "") << "nothing ran";
        }
    }
}

TEST_F(VboardCommand, LogSpiWritesOneLinePerFrameWithBothDirections)
{
    const std::string log = (dir / "spi.log").string();
    const Outcome o = vboard({"--log-spi", log, "--accel-reg", "0x00=0xAD", "--accel-xyz", "0x1234,0,0xFFFF",
                              shipped()});
    ASSERT_EQ(o.exit_code, 0) << o.err;

    std::vector<std::string> frames;
    for (const std::string& line : lines_of(slurp(log))) {
        if (line.starts_with("#"))
            continue;
        const size_t mosi = line.find("MOSI");
        ASSERT_NE(mosi, std::string::npos) << line;
        frames.push_back(line.substr(mosi));  // the two times before it vary with nothing here
    }
    EXPECT_EQ(frames, (std::vector<std::string>{
                          "MOSI 0B 00 00 MISO 00 00 AD",
                          "MOSI 0B 01 00 MISO 00 00 00",
                          "MOSI 0B 02 00 MISO 00 00 00",
                          "MOSI 0A 2C 93 MISO 00 00 00",
                          "MOSI 0A 2D 02 MISO 00 00 00",
                          "MOSI 0B 0E 00 00 00 00 00 00 MISO 00 00 34 12 00 00 FF FF",
                      }));
}

// Lines go out as frames end; a frame still open when the run ends is the
// last line, as far as it has gone: here chip select is low and SPI0 has no
// clock, so no byte ever moves.
TEST_F(VboardCommand, LogSpiEndsWithTheFrameStillOpen)
{
    const std::string log = (dir / "spi.log").string();
    const Outcome o = vboard({"--log-spi", log, "--max-time", "0.1", test_image("spi0-clock-gated").path()});
    ASSERT_EQ(o.exit_code, 3) << o.err;
    const std::vector<std::string> lines = lines_of(slurp(log));
    ASSERT_EQ(lines.size(), 2u) << slurp(log);
    std::istringstream frame(lines[1]);
    std::string start, end, rest;
    std::getline(frame >> start >> end >> std::ws, rest);
    EXPECT_EQ(start, end) << "the frame has not ended";
    EXPECT_EQ(rest, "MOSI MISO");
}

// The log holds the very accesses the board makes running the image, each
// with the PC that made it.
TEST_F(VboardCommand, LogMmioWritesEveryAccessOfTheRun)
{
    const std::string log = (dir / "mmio.log").string();
    const Outcome o = vboard({"--log-mmio", log, shipped()});
    ASSERT_EQ(o.exit_code, 0) << o.err;

    std::vector<std::string> seen;
    const std::vector<std::string> lines = lines_of(slurp(log));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("#")) << lines.front();
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string time, pc, access, reg, value;
        fields >> time >> pc >> access >> reg >> value;
        seen.push_back(pc + " " + access + " " + reg + " " + value);
    }

    Bench bench(firmware_image());
    ASSERT_EQ(bench.boot().stop, Board::RunResult::Stop::Idle);
    std::vector<std::string> expected;
    for (const Access& a : bench.board.bus().log()) {
        char pc[16];
        std::snprintf(pc, sizeof pc, "0x%08X", a.pc);
        expected.push_back(pc + (" " + format(bench.board.bus(), a)));
    }
    ASSERT_GT(expected.size(), 1000u);
    EXPECT_EQ(seen.size(), expected.size());
    const auto [s, e] = std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end());
    if (s != seen.end() || e != expected.end()) {
        ADD_FAILURE() << "access " << (s - seen.begin()) << ": logged '" << (s != seen.end() ? *s : "")
                      << "', made '" << (e != expected.end() ? *e : "") << "'";
    }
}

}  // namespace
}  // namespace vboard::test
