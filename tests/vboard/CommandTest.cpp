// The vboard command as a user runs it: a child process, its standard output
// and error, its exit status and the log files it writes.

#include <gtest/gtest.h>


#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bus/MemoryMap.h"
#include "support/Bench.h"
#include "support/Command.h"
#include "support/Lines.h"
#include "support/Firmware.h"
#include "support/TempDir.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {


class VboardCommand : public ::testing::Test {
protected:
    const TempDir dir;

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

TEST_F(VboardCommand, TheShippedImageRunsTheSameFromItsElfHexAndBinaryFiles)
{
    const std::string expected = expected_console(0x4A, 0x53, 0x31, 0x0012, 0xFFE0, 0x0400);
    // And the whole of flash read back from a chip: the binary, then erased
    // bytes up to the last.
    std::vector<char> whole_flash = read_file(std::filesystem::path(shipped()).replace_extension(".bin"));
    whole_flash.resize(kFlashSize, static_cast<char>(0xFF));
    const std::string dump = dir.write("flash-dump.bin", whole_flash);
    for (const std::string extension : {".elf", ".hex", ".bin", "dump"}) {
        SCOPED_TRACE(extension);
        const std::string image =
            extension == "dump" ? dump : std::filesystem::path(shipped()).replace_extension(extension).string();
        const Outcome o = vboard({"--accel-reg", "0x00=0x4A", "--accel-reg", "0x01=0x53", "--accel-reg",
                                  "0x02=0x31", "--accel-xyz", "0x0012,0xFFE0,0x0400", image});
        EXPECT_EQ(o.exit_code, 0);
        EXPECT_EQ(o.out, expected);
        EXPECT_EQ(o.err, "");
    }
}

// A firmware of four instructions, as a raw binary: a load from where no
// peripheral answers, and a HardFault handler that spins. The image has no
// symbols: the report and the log show bare addresses.
std::vector<char> bus_error_image()
{
    std::vector<char> b(0x50, 0);
    const auto word = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<char>(v >> (8 * i));
    };
    const auto half = [&b](size_t at, uint16_t v) {
        b[at] = static_cast<char>(v);
        b[at + 1] = static_cast<char>(v >> 8);
    };
    word(0x00, 0x20001000);  // initial SP
    word(0x04, 0x41);        // reset
    word(0x08, 0x4D);        // NMI
    word(0x0C, 0x4D);        // HardFault
    half(0x40, 0x4901);      // ldr r1, [pc, #4]: the word at 0x48
    half(0x42, 0x680B);      // ldr r3, [r1]
    half(0x44, 0xE7FE);      // b .
    word(0x48, 0x40010000);
    half(0x4C, 0xE7FE);      // HardFault: b .
    return b;
}

TEST_F(VboardCommand, ABusErrorGoesToTheMmioLogAndToStandardError)
{
    const std::string log = dir.file("mmio.log");
    const Outcome o = vboard({"--log-mmio", log, dir.write("bus-error.bin", bus_error_image())});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("vboard: PC 0x0000004C spins in exception 3; entered from PC 0x00000042,"))
        << o.err;
    EXPECT_TRUE(o.err.ends_with("; bus error: no peripheral at 0x40010000 at PC 0x00000042\n")) << o.err;
    EXPECT_EQ(o.err.find('<'), std::string::npos) << "no symbols: " << o.err;

    const std::vector<std::string> lines = lines_of(slurp(log));
    ASSERT_EQ(lines.size(), 2u) << slurp(log);
    const std::string& line = lines[1];
    EXPECT_EQ(line.substr(line.find("  ")),
              "  0x00000042                           R32     0x40010000               "
              "bus-error (no peripheral at 0x40010000)")
        << line;
}

TEST_F(VboardCommand, VersionAndHelpNeedNoImage)
{
    const Outcome version = vboard({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.err, "");
    std::istringstream words(version.out);
    std::string name, number;
    words >> name >> number;
    EXPECT_EQ(name, "vboard");
    unsigned major = 0, minor = 0, patch = 0;
    char end = 0;
    EXPECT_EQ(std::sscanf(number.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &end), 3) << version.out;
    EXPECT_EQ(version.out, "vboard " + number + "\n");

    const Outcome help = vboard({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("usage: vboard [options] IMAGE\n")) << help.out;
}

// build/host/vboard, the command users and outside tools run, is built
// without the sanitizers the tests' own copy has, and statically; the two
// are one program.
TEST_F(VboardCommand, TheCommandUsersRunIsBuiltWithoutSanitizers)
{
    // The libraries each program names in its dynamic section.
    const auto links = [](const std::string& program, const std::string& library) {
        const CommandOutput needed = run_command("readelf -d '" + program + "'");
        EXPECT_EQ(needed.status, 0) << program;
        return needed.text.find("Shared library: [" + library) != std::string::npos;
    };
    for (const char* runtime : {"libasan.so", "libubsan.so"}) {
        SCOPED_TRACE(runtime);
        EXPECT_TRUE(links(VBOARD_EXE, runtime)) << "the tests' copy is sanitized";
        EXPECT_FALSE(links(VBOARD_USER_EXE, runtime));
    }
    EXPECT_TRUE(std::string(VBOARD_USER_EXE).ends_with("/build/host/vboard")) << VBOARD_USER_EXE;
    // Linked statically, so that it starts without loading shared libraries.
    EXPECT_EQ(run_command("readelf -d '" + std::string(VBOARD_USER_EXE) + "'").text,
              "\nThere is no dynamic section in this file.\n");
    const Outcome user = run_program(VBOARD_USER_EXE, {"--max-time", "1", shipped()});
    EXPECT_EQ(user.exit_code, 0);
    EXPECT_EQ(user.out, vboard({shipped()}).out);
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
    const std::string not_elf = dir.write("notes.elf", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'E', 'L', 'F', '\n'});

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;  // appears in the one line on stderr
    };
    const Case cases[] = {
        // Bring-up's first wait alone takes longer than a millisecond.
        {"time limit", {"--max-time", "0.001", shipped()}, 3, "--max-time"},
        {"missing image", {dir.file("missing.elf")}, 2, "missing.elf"},
        {"not an ELF file", {not_elf}, 2, "notes.elf"},
        {"bad option", {"--accel-xyz", "1,2", shipped()}, 2, "--accel-xyz"},
        {"main returns", {test_image("main-returns").path()}, 1, "breakpoint"},
        {"log that takes no write", {"--log-spi", "/dev/full", shipped()}, 2, "--log-spi"},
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

// Every reset after the power-on is one line on standard error with its
// cause and virtual time, as it happens; a run that the watchdog alone kept
// from idling ends at the time limit saying so, and how to stop it.
TEST_F(VboardCommand, ResetsAndTheWatchdogThatKeepsTheRunFromIdlingAreSaid)
{
    const std::string watchdog_note =
        "; idle but for the watchdog, which counts from reset: write 0 to its T3CON (0x40002588) to stop it\n";
    {
        SCOPED_TRACE("the firmware with the watchdog as reset leaves it");
        const Outcome o = vboard({"--max-time", "40", test_image("watchdog-untouched").path()});
        EXPECT_EQ(o.exit_code, 3);
        EXPECT_EQ(o.out, expected_console(0, 0, 0, 0, 0, 0) + expected_console(0, 0, 0, 0, 0, 0));
        const std::vector<std::string> lines = lines_of(o.err);
        ASSERT_EQ(lines.size(), 2u) << o.err;
        // 32 s to the time-out, then the idle loop's branch ends.
        EXPECT_EQ(lines[0], "vboard: reset by the watchdog at 32.000000062 s");
        EXPECT_TRUE(o.err.ends_with(watchdog_note)) << o.err;
    }
    {
        SCOPED_TRACE("the watchdog stopped: idle, nothing said");
        const Outcome o = vboard({shipped()});
        EXPECT_EQ(o.exit_code, 0);
        EXPECT_EQ(o.err, "");
    }
    {
        SCOPED_TRACE("the time limit while the firmware is busy: no word of the watchdog");
        const Outcome o = vboard({"--max-time", "0.001", shipped()});
        EXPECT_EQ(o.exit_code, 3);
        EXPECT_EQ(o.err.find("watchdog"), std::string::npos) << o.err;
    }
    {
        SCOPED_TRACE("SYSRESETREQ, twice");
        const Outcome o = vboard({test_image("sysresetreq").path()});
        EXPECT_EQ(o.exit_code, 0) << o.err;
        const std::vector<std::string> lines = lines_of(o.err);
        ASSERT_EQ(lines.size(), 2u) << o.err;
        for (const std::string& line : lines)
            EXPECT_TRUE(line.starts_with("vboard: reset by SYSRESETREQ (AIRCR) at 0.00000")) << line;
    }
}

// What the firmware writes to the ITM's stimulus port 0, in order, as
// printf over the ITM sends it; nothing of it on the console.
TEST_F(VboardCommand, ItmFileTakesTheBytesOfStimulusPortZero)
{
    const std::string itm = dir.file("itm.bin");
    const Outcome o = vboard({"--itm", itm, test_image("debug-units").path()});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(slurp(itm), "hello from the ITM\n");
}

// A HardFault handler that prints, then spins: the UART still holds its
// last two bytes as the core stops, and sends them as the chip would. The
// run's outcome is the stop's: a text the drain completes came too late,
// and the expectation fails at the time of the stop, on standard error and
// in the report alike.
TEST_F(VboardCommand, WhatTheUartHoldsAtAHangStillReachesTheConsole)
{
    const std::string image = test_image("fault-print").path(), report = dir.file("report.xml");
    const std::string not_seen = "vboard: --expect-text 'FAULT' not seen by the end of the run at 0.000351000 s";
    for (const bool expecting : {false, true}) {
        SCOPED_TRACE(expecting ? "--expect-text" : "alone");
        const Outcome o = expecting ? vboard({"--expect-text", "FAULT", "--junit", report, image}) : vboard({image});
        EXPECT_EQ(o.out, "FAULT\n");
        if (!expecting) {
            EXPECT_EQ(o.exit_code, 1);
            EXPECT_NE(o.err.find("spins in exception 3"), std::string::npos) << o.err;
        } else {
            EXPECT_EQ(o.exit_code, 6);
            EXPECT_EQ(o.err, not_seen + "\n");
            EXPECT_NE(slurp(report).find("<failure message=\"" + not_seen + "\"/>"), std::string::npos)
                << slurp(report);
        }
    }
}

// --uart-in starts once the firmware has set its UART up, as a person types
// once the board has booted: the echoing test image routes the receive pin
// after the rest, the firmware's bring-up (under RecString, which echoes one
// byte at a time) before. --uart-in-at keeps its time, and a frame that
// starts before the receiver runs is lost as on the chip.
TEST_F(VboardCommand, UartInStartsOnceTheFirmwareHasSetItsUartUp)
{
    const std::string in = dir.write("in.txt", {'a', 'b', 'c', '\n'});
    const std::string one = dir.write("one.txt", {'a'});
    const std::string echo = test_image("uart-echo").path(), rec_echo = test_image("rec-echo").path();
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;
    } cases[] = {
        {{"--uart-in", in, echo}, 0, "abc\n"},
        {{"--uart-in", one, "--max-time", "0.01", rec_echo}, 3, "a"},
        {{"--uart-in", in, "--uart-in-at", "0", echo}, 0, "bc\n"},
        {{"--uart-in", in, "--uart-in-at", "0.001", echo}, 0, "abc\n"},
    };
    for (const auto& c : cases) {
        std::string args;
        for (const std::string& a : c.args)
            args += " " + a;
        SCOPED_TRACE(args);
        const Outcome o = vboard(c.args);
        EXPECT_EQ(o.exit_code, c.status) << o.err;
        EXPECT_EQ(o.out, c.out);
    }
}

TEST_F(VboardCommand, LogSpiWritesOneLinePerFrameWithBothDirections)
{
    const std::string log = dir.file("spi.log");
    const Outcome o = vboard({"--log-spi", log, "--accel-reg", "0x00=0xAD", "--accel-xyz", "0x1234,0,0xFFFF",
                              shipped()});
    ASSERT_EQ(o.exit_code, 0) << o.err;

    const std::vector<std::string> lines = lines_of(slurp(log));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "# start_s   end_s       bytes out (MOSI) and in (MISO), hex") << "columns and units";
    std::vector<std::string> frames;
    for (const std::string& line : lines) {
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
    const std::string log = dir.file("spi.log");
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
// with the PC that made it and the function that holds the PC.
TEST_F(VboardCommand, LogMmioWritesEveryAccessOfTheRun)
{
    const std::string log = dir.file("mmio.log");
    const Outcome o = vboard({"--log-mmio", log, shipped()});
    ASSERT_EQ(o.exit_code, 0) << o.err;

    std::vector<std::string> seen;
    const std::vector<std::string> lines = lines_of(slurp(log));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("# time_s ")) << lines.front();
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string time, pc, symbol, access, reg, value, more;
        fields >> time >> pc >> symbol >> access >> reg >> value;
        EXPECT_FALSE(fields >> more) << "only the debugger's accesses are marked: " << lines[i];
        seen.push_back(pc + " " + symbol + " " + access + " " + reg + " " + value);
    }

    Bench bench(firmware_image());
    ASSERT_EQ(bench.boot().stop, Board::RunResult::Stop::Idle);
    std::vector<std::string> expected;
    for (const Access& a : bench.board.bus().log()) {
        const Symbol* function = firmware_image().symbol_at(a.pc);
        ASSERT_NE(function, nullptr);
        const uint32_t offset = a.pc - (function->value & ~1u);
        char pc[64];
        std::snprintf(pc, sizeof pc, offset ? "0x%08X <%s+0x%X>" : "0x%08X <%s>", a.pc,
                      function->name.c_str(), offset);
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
