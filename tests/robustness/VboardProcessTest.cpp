// The vboard command as a user runs it, in a child process: bad images and
// unusable files refused with one line before anything runs, output lost
// during the run, a wait without end reported at the time limit, and a
// signal stopping a run with its output and logs complete.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "robustness/Shipped.h"
#include "support/Command.h"
#include "support/Lines.h"
#include "support/Firmware.h"
#include "support/TempDir.h"
#include "vboard/Options.h"

namespace vboard::test {
namespace {

Outcome run_vboard(const std::vector<std::string>& args,
                   const std::function<void(pid_t, const std::string&)>& watch = {},
                   std::chrono::seconds limit = std::chrono::seconds(30))
{
    return run_program(VBOARD_EXE, args, watch, limit);
}

// One line, from vboard, and no sanitizer report.
void expect_one_line(const std::string& err)
{
    EXPECT_TRUE(err.starts_with("vboard: ")) << err;
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

std::vector<char> shipped_bytes()
{
    return read_file(firmware_image().path());
}

// Whether text matches a pattern where '#' stands for one or more decimal
// digits, 'H' for one or more upper-case hexadecimal digits, and every other
// character for itself.
bool matches(std::string_view text, std::string_view pattern)
{
    size_t t = 0;
    for (const char p : pattern) {
        const auto run = [&](auto is) {
            const size_t start = t;
            while (t < text.size() && is(text[t]))
                ++t;
            return t > start;
        };
        if (p == '#' && !run([](char c) { return c >= '0' && c <= '9'; }))
            return false;
        if (p == 'H' && !run([](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }))
            return false;
        if (p != '#' && p != 'H' && (t >= text.size() || text[t++] != p))
            return false;
    }
    return t == text.size();
}

// An --log-mmio line: time, PC and the symbol that holds it (none in an
// image of few symbols), access, register, value.
bool is_access_line(const std::string& line)
{
    std::istringstream in(line);
    std::string time, pc, symbol, access, name, value;
    if (!(in >> time >> pc >> symbol >> access >> name))
        return false;
    if (!symbol.starts_with('<')) {
        value = name;
        name = access;
        access = symbol;
        symbol = "<>";
    } else if (!(in >> value)) {
        return false;
    }
    if (!in.eof())
        return false;
    return matches(time, "#.#") && time.size() == time.find('.') + 10 && matches(pc, "0xH") &&
           pc.size() == 10 && symbol.starts_with('<') && symbol.ends_with('>') &&
           (access[0] == 'R' || access[0] == 'W') &&
           (access.substr(1) == "8" || access.substr(1) == "16" || access.substr(1) == "32") &&
           matches(value, "0xH");
}

// An --log-spi line: start, end, the bytes both ways.
bool is_frame_line(const std::string& line)
{
    std::istringstream in(line);
    std::string start, end, word;
    if (!(in >> start >> end >> word) || !matches(start, "#.#") || !matches(end, "#.#") || word != "MOSI")
        return false;
    unsigned mosi = 0, miso = 0;
    bool in_miso = false;
    while (in >> word) {
        if (word == "MISO" && !in_miso) {
            in_miso = true;
            continue;
        }
        if (word.size() != 2 || !matches(word, "H"))
            return false;
        ++(in_miso ? miso : mosi);
    }
    return in_miso && mosi > 0 && mosi == miso;
}

TEST(VboardProcess, BadImagesExitTwoWithOneLineAndRunNothing)
{
    std::vector<char> cut = shipped_bytes();
    cut.resize(0x1100);  // inside the flash segment's bytes

    const TempDir dir;
    // 40 GiB that take no disk.
    const std::string huge = dir.write("huge.elf", shipped_bytes());
    std::filesystem::resize_file(huge, uint64_t{40} << 30);

    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {"/nonexistent/fw.elf", "cannot open the image"},
        {"/nonexistent/two\nlines.elf", "cannot open the image"},
        {dir.path().string(), "not an ELF file"},
        {dir.write("text.elf", {'#', '!', '/', 'b', 'i', 'n', '\n'}), "not an ELF file"},
        {dir.write("cut.elf", cut), "lies outside the file"},
        {huge, "too large for an image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome o = run_vboard({c.path});
        EXPECT_EQ(o.exit_code, 2);
        expect_one_line(o.err);
        EXPECT_NE(o.err.find(cli::shown(c.path)), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

TEST(VboardProcess, ImageWithoutVectorTableLocksUpAtOnce)
{
    std::vector<char> bytes = shipped_bytes();
    const uint32_t elsewhere = 0x1000;  // the flash segment no longer at 0
    std::memcpy(bytes.data() + 52 + 12, &elsewhere, 4);
    const TempDir dir;
    const Outcome o = run_vboard({dir.write("no-vectors.elf", bytes)}, {}, std::chrono::seconds(10));
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 1);
    expect_one_line(o.err);
    EXPECT_NE(o.err.find("lockup"), std::string::npos) << o.err;
}

// The command under a limit on the size of each file it writes, as a disk
// that fills up during the run: a write past it fails (EFBIG).
std::vector<std::string> under_size_limit(size_t bytes, std::vector<std::string> args)
{
    args.insert(args.begin(), {"--fsize=" + std::to_string(bytes), VBOARD_EXE});
    return args;
}

TEST(VboardProcess, FilesThatCannotBeUsedAreRefusedBeforeTheRun)
{
    const TempDir dir;
    const std::string kept = dir.write("kept.log", {'o', 'l', 'd', '\n'});
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--uart-in", "/nonexistent/in.bin", firmware_image().path()},
         "vboard: --uart-in: cannot read '/nonexistent/in.bin': No such file or directory"},
        {{"--uart-in", ::testing::TempDir(), firmware_image().path()}, "Is a directory"},
        {{"--log-mmio", "/nonexistent/mmio.log", firmware_image().path()},
         "vboard: --log-mmio: cannot write '/nonexistent/mmio.log': No such file or directory"},
        {{"--log-spi", "/nonexistent/spi.log", firmware_image().path()},
         "vboard: --log-spi: cannot write '/nonexistent/spi.log': No such file or directory"},
        {{"--vcd", "/nonexistent/run.vcd", firmware_image().path()},
         "vboard: --vcd: cannot write '/nonexistent/run.vcd': No such file or directory"},
        {{"--vcd", ::testing::TempDir(), firmware_image().path()}, "Is a directory"},
        {{"--expect-text", "Part ID", "--junit", "/nonexistent/report.xml", firmware_image().path()},
         "vboard: --junit: cannot write '/nonexistent/report.xml': No such file or directory"},
        // The log that could be opened is left as it was.
        {{"--log-mmio", kept, "--vcd", "/nonexistent/run.vcd", firmware_image().path()},
         "vboard: --vcd: cannot write '/nonexistent/run.vcd': No such file or directory"},
        {{"--log-spi", dir.file("new.log"), "--vcd", "/nonexistent/run.vcd", firmware_image().path()},
         "vboard: --vcd: cannot write '/nonexistent/run.vcd': No such file or directory"},
        // Files that open but take no write at all.
        {{"--log-mmio", "/dev/full", firmware_image().path()},
         "vboard: --log-mmio: cannot write '/dev/full': No space left on device"},
        {{"--log-spi", "/dev/full", firmware_image().path()},
         "vboard: --log-spi: cannot write '/dev/full': No space left on device"},
        {{"--vcd", "/dev/full", firmware_image().path()},
         "vboard: --vcd: cannot write '/dev/full': No space left on device"},
        {{"--itm", "/dev/full", firmware_image().path()},
         "vboard: --itm: cannot write '/dev/full': No space left on device"},
        {{"--itm", "/nonexistent/itm.bin", firmware_image().path()},
         "vboard: --itm: cannot write '/nonexistent/itm.bin': No such file or directory"},
        {{"--expect-text", "Part ID", "--junit", "/dev/full", firmware_image().path()},
         "vboard: --junit: cannot write '/dev/full': No space left on device"},
        {{"--log-spi", kept, "--log-mmio", "/proc/version", firmware_image().path()},
         geteuid() == 0 ? "vboard: --log-mmio: cannot write '/proc/version': Input/output error"
                        : "vboard: --log-mmio: cannot write '/proc/version': Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome o = run_vboard(c.args);
        EXPECT_EQ(o.exit_code, 2);
        expect_one_line(o.err);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "") << "the firmware did not run";
    }
    EXPECT_EQ(read_file(kept), std::vector<char>({'o', 'l', 'd', '\n'}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.log")));

    // Standard output too, unless the console is elsewhere.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const Outcome o = run_program_with_stdout(full, VBOARD_EXE, {"--log-spi", kept, firmware_image().path()});
    close(full);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "vboard: cannot write the console to standard output: No space left on device\n");
    EXPECT_EQ(read_file(kept), std::vector<char>({'o', 'l', 'd', '\n'}));

    // A log that takes no bytes but a write of none: its header is its
    // first write, before the run.
    for (const char* option : {"--log-mmio", "--log-spi"}) {
        SCOPED_TRACE(option);
        const std::string log = dir.file(option + 2);
        const Outcome header = run_program(PRLIMIT, under_size_limit(1, {option, log, firmware_image().path()}));
        EXPECT_EQ(header.exit_code, 2);
        EXPECT_EQ(header.err, "vboard: " + std::string(option) + ": cannot write '" + log + "': File too large\n");
        EXPECT_EQ(header.out, "") << "the firmware did not run";
    }
}

// Two outputs on one file would leave only the last one written, and an
// output on an input would destroy it: refused before anything is written,
// truncated or created, whatever names the files go by.
TEST(VboardProcess, OutputsOnOneFileOrOnAnInputAreRefused)
{
    const TempDir dir;
    const std::string image = dir.write("fw.elf", shipped_bytes());
    const std::string input = dir.write("in.bin", {'x'});
    const std::string log = dir.write("old.log", {'o', 'l', 'd', '\n'});
    std::filesystem::create_hard_link(image, dir.file("hard-link.elf"));
    std::filesystem::create_symlink("fw.elf", dir.file("link.elf"));
    std::filesystem::create_directory(dir.file("sub"));
    // A link to a file that does not exist yet: it names the same file as
    // its target only once that is created.
    std::filesystem::create_symlink("target.log", dir.file("dangling.log"));
    const std::string d = dir.path().string();

    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--log-mmio", d + "/x", "--vcd", d + "/x", image},
         "vboard: --log-mmio and --vcd name the same file '" + d + "/x'"},
        {{"--log-spi", d + "/x", "--vcd", d + "/./sub/../x", image},
         "vboard: --log-spi and --vcd name the same file ('" + d + "/x' and '" + d + "/./sub/../x')"},
        {{"--log-mmio", log, "--log-spi", d + "/sub/../old.log", image},
         "vboard: --log-mmio and --log-spi name the same file ('" + log + "' and '" + d +
             "/sub/../old.log')"},
        {{"--log-mmio", d + "/dangling.log", "--log-spi", d + "/target.log", image},
         "vboard: --log-mmio and --log-spi name the same file ('" + d + "/dangling.log' and '" + d +
             "/target.log')"},
        {{"--log-mmio", image, image}, "vboard: --log-mmio would overwrite the image '" + image + "'"},
        {{"--vcd", d + "/hard-link.elf", image},
         "vboard: --vcd would overwrite the image '" + image + "'"},
        {{"--log-spi", image, d + "/link.elf"},
         "vboard: --log-spi would overwrite the image '" + d + "/link.elf'"},
        {{"--uart-in", input, "--log-mmio", d + "/sub/../in.bin", image},
         "vboard: --log-mmio would overwrite the --uart-in file '" + input + "'"},
        {{"--expect-text", "x", "--junit", image, image},
         "vboard: --junit would overwrite the image '" + image + "'"},
        {{"--expect-text", "x", "--junit", d + "/x", "--log-mmio", d + "/x", image},
         "vboard: --log-mmio and --junit name the same file '" + d + "/x'"},
        {{"--scenario", input, "--vcd", input, image},
         "vboard: --vcd would overwrite the --scenario file '" + input + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome o = run_vboard(c.args);
        EXPECT_EQ(o.exit_code, 2);
        EXPECT_EQ(o.err, c.message + "\n");
        EXPECT_EQ(o.out, "") << "the firmware did not run";
    }

    // The file the shell sends standard output to, named as a log too.
    const std::string console = dir.file("console.txt");
    const int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const Outcome o = run_program_with_stdout(fd, VBOARD_EXE, {"--log-spi", console, image});
    close(fd);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "vboard: --log-spi names the file that standard output goes to, '" + console + "'\n");
    EXPECT_EQ(read_file(console), std::vector<char>{});

    EXPECT_EQ(read_file(image), shipped_bytes());
    EXPECT_EQ(read_file(input), std::vector<char>{'x'});
    EXPECT_EQ(read_file(log), std::vector<char>({'o', 'l', 'd', '\n'}));
    for (const char* created : {"x", "target.log"})
        EXPECT_FALSE(std::filesystem::exists(dir.file(created))) << created;
}

// The ITM's bytes past a file size limit: lost, status 5, the line says so.
TEST(VboardProcess, LostItmOutputIsStatusFive)
{
    const TempDir dir;
    const std::string itm = dir.file("itm.bin");
    const Outcome o = run_program(PRLIMIT, under_size_limit(8, {"--itm", itm, test_image("debug-units").path()}));
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 5);
    EXPECT_EQ(o.err, "vboard: --itm: cannot write '" + itm + "': File too large\n");
    EXPECT_EQ(std::filesystem::file_size(itm), 8u) << "what fitted";
}

// Output that cannot be written ends the run with one line that says which
// and why, exit status 5, and every other output complete: a reader that
// goes away from standard output is no reason to lose the logs.
TEST(VboardProcess, LostOutputEndsTheRunWithOneLineAndTheOtherLogsWhole)
{
    const struct {
        const char* name;
        size_t size_limit;  // 0: none, standard output a pipe nobody reads
        std::string lost;   // the output lost
        size_t spi_lines;   // the header and the frames before the run stopped
    } cases[] = {
        {"stdout closed", 0, "the console", 2},
        // The largest log reaches the limit first, while bring-up is
        // printing its report.
        {"mmio log past the size limit", 1 << 20, "--log-mmio", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        std::vector<std::string> args;
        for (const char* option : {"--log-mmio", "--log-spi", "--vcd"}) {
            args.push_back(option);
            args.push_back(dir.file(option + 2));
        }
        args.push_back(firmware_image().path());

        Outcome o;
        std::string message;
        if (c.size_limit == 0) {
            int fds[2] = {-1, -1};
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            close(fds[0]);  // nobody reads
            o = run_program_with_stdout(fds[1], VBOARD_EXE, args);
            close(fds[1]);
            message = "vboard: cannot write the console to standard output: Broken pipe";
        } else {
            o = run_program(PRLIMIT, under_size_limit(c.size_limit, args));
            message = "vboard: --log-mmio: cannot write '" + dir.file("log-mmio") + "': File too large";
        }
        ASSERT_FALSE(o.timed_out);
        EXPECT_EQ(o.exit_code, 5);
        EXPECT_EQ(o.err, message + "\n");

        // The logs not lost, each whole to its last line.
        const auto whole = [](const std::string& path,
                              const std::function<bool(const std::string&)>& line_ok, size_t lines_seen) {
            const std::vector<char> bytes = read_file(path);
            ASSERT_FALSE(bytes.empty()) << path;
            EXPECT_EQ(bytes.back(), '\n') << path;
            const std::vector<std::string> lines = file_lines(path);
            ASSERT_GE(lines.size(), lines_seen) << path;
            for (size_t i = 1; i < lines.size(); ++i)
                ASSERT_TRUE(line_ok(lines[i])) << path << " line " << i << ": " << lines[i];
        };
        if (c.lost != "--log-mmio")
            whole(dir.file("log-mmio"), is_access_line, 100);
        // A frame still on the wire when the run ends may have one byte out
        // on MISO that has not come back on MOSI yet.
        whole(dir.file("log-spi"), [](const std::string& line) {
            return matches(line.substr(0, line.find(" MOSI")), "#.# #.#") &&
                   line.find(" MISO") != std::string::npos;
        }, c.spi_lines);
        EXPECT_EQ(file_lines(dir.file("log-spi")).size(), c.spi_lines);
        whole(dir.file("vcd"), [](const std::string& line) { return !line.empty(); }, 20);
        if (c.lost == "the console") {
            // The run ended at the first byte lost: the firmware went no
            // further in its report.
            unsigned tx = 0;
            for (const std::string& line : file_lines(dir.file("log-mmio")))
                tx += line.find("W8      UART.COMTX/COMRX") != std::string::npos;
            EXPECT_LE(tx, 2u);
        } else {
            EXPECT_EQ(std::filesystem::file_size(dir.file("log-mmio")), c.size_limit);
            EXPECT_LT(o.out.size(), 110u) << "the report cut short";
            EXPECT_TRUE(expected_console(0, 0, 0, 0, 0, 0).starts_with(o.out)) << o.out;
        }
    }
}

// The dump's changes wait in a file of their own until the run's end: the
// first of them that cannot be written ends the run there, as a log's
// would, rather than at the end of a run whose dump is lost.
TEST(VboardProcess, ADumpWhoseChangesCannotBeKeptEndsTheRunThere)
{
    const TempDir dir;
    const std::string vcd = dir.file("run.vcd");
    const Outcome o = run_program(PRLIMIT, under_size_limit(64 << 10, {"--max-time", "10", "--vcd", vcd,
                                                                        test_image("uart-print").path()}));
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 5);
    EXPECT_EQ(o.err, "vboard: --vcd: cannot write the changes waiting in '" + dir.path().string() +
                         "': File too large\n");
    // Less than a second of the line's output, of the ten the run had.
    EXPECT_GT(o.out.size(), 0u);
    EXPECT_LT(o.out.size(), 11520u);
    std::string ticks;
    while (ticks.size() < o.out.size())
        ticks += "tick\n";
    EXPECT_TRUE(ticks.starts_with(o.out)) << o.out;
    // No dump that would show the wires flat after the last change kept.
    EXPECT_EQ(read_file(vcd), std::vector<char>{});
}

// The --junit report is written once the run is over: a write of it that
// fails is output lost, with its reason.
TEST(VboardProcess, AReportThatCannotBeWrittenWholeIsLost)
{
    const TempDir dir;
    const std::string junit = dir.file("report.xml");
    const Outcome o = run_program(PRLIMIT, under_size_limit(100, {"--expect-text", "Part ID", "--junit", junit,
                                                                   firmware_image().path()}));
    EXPECT_EQ(o.exit_code, 5);
    EXPECT_EQ(o.err, "vboard: --junit: cannot write '" + junit + "': File too large\n");
    EXPECT_TRUE(o.out.ends_with("Part ID: 0x00\n")) << o.out;
}

TEST(VboardProcess, TimeLimitReportsTheEndlessSpiPoll)
{
    const Outcome o = run_vboard({"--max-time", "0.2", test_image("spi0-clock-gated").path()});
    EXPECT_EQ(o.exit_code, 3);
    expect_one_line(o.err);
    EXPECT_TRUE(o.err.starts_with("vboard: stopped at --max-time 0.2 s of virtual time: "
                                  "time limit reached at PC 0x"))
        << o.err;
    const size_t poll = o.err.find("; polling ");
    ASSERT_NE(poll, std::string::npos) << o.err;
    // The variant keeps every function, so the load is SpiSta's, called by
    // SpiFunction's loop.
    EXPECT_TRUE(matches(o.err.substr(poll), "; polling SPI0.SPISTA at PC 0xH <SpiSta> since cycle #, "
                                            "# reads, the latest at cycle #\n"))
        << o.err;
    EXPECT_EQ(o.out, "");
}

// The signals that end a run, each with its own status: the terminal's
// hangup, Ctrl-C, those that scripts and resource limits send.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU};

// A dump ends with the time stamp of the run's end, after its header.
void expect_whole_dump(const std::string& path)
{
    const std::vector<std::string> lines = file_lines(path);
    ASSERT_FALSE(lines.empty()) << path;
    EXPECT_EQ(lines[0], "$version vboard $end");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "$enddefinitions $end"), lines.end());
    EXPECT_TRUE(lines.back().starts_with('#') && matches(lines.back().substr(1), "#")) << lines.back();
    EXPECT_EQ(read_file(path).back(), '\n');
}

TEST(VboardProcess, SignalStopsTheRunWithOutputAndLogsComplete)
{
    // Input due an hour on keeps the run going, paced to the wall clock,
    // long after the six lines: the signal is what ends it.
    const TempDir dir;
    const std::string input = dir.write("late-input.bin", {'x'});
    const std::string expected = expected_console(0x4A, 0x53, 0x31, 0x0012, 0xFFE0, 0x0400);
    for (const int sig : kStopSignals) {
        SCOPED_TRACE(sigabbrev_np(sig));
        const std::string name = sigabbrev_np(sig);
        const std::string mmio = dir.file("mmio-" + name + ".log");
        const std::string spi = dir.file("spi-" + name + ".log");
        const std::string vcd = dir.file(name + ".vcd");
        const std::string junit = dir.file(name + ".xml");
        bool sent = false;
        const Outcome o = run_vboard(
            {"--realtime", "--uart-in", input, "--uart-in-at", "3600", "--max-time", "7200",
             "--accel-reg", "0=0x4A", "--accel-reg", "1=0x53", "--accel-reg", "2=0x31",
             "--accel-xyz", "0x0012,0xFFE0,0x0400", "--log-mmio", mmio, "--log-spi", spi, "--vcd", vcd,
             "--fail-text", "Q-Axis", "--junit", junit, firmware_image().path()},
            [&](pid_t pid, const std::string& out) {
                if (!sent && out.size() >= expected.size()) {
                    kill(pid, sig);
                    sent = true;
                }
            });
        ASSERT_FALSE(o.timed_out) << o.out << o.err;
        ASSERT_TRUE(sent);
        EXPECT_EQ(o.exit_code, 128 + sig);
        EXPECT_EQ(o.out, expected);
        expect_one_line(o.err);
        EXPECT_TRUE(o.err.starts_with("vboard: stopped by SIG" + name + ": interrupted at PC 0x")) << o.err;

        // Every line whole; the console's 110 bytes all went through COMTX.
        const std::vector<std::string> accesses = file_lines(mmio);
        ASSERT_GT(accesses.size(), 1000u);
        EXPECT_TRUE(accesses[0].starts_with("# time_s"));
        unsigned tx = 0;
        for (size_t i = 1; i < accesses.size(); ++i) {
            ASSERT_TRUE(is_access_line(accesses[i])) << "line " << i << ": " << accesses[i];
            tx += accesses[i].find("W8      UART.COMTX/COMRX") != std::string::npos;
        }
        EXPECT_EQ(tx, expected.size());

        const std::vector<std::string> frames = file_lines(spi);
        ASSERT_EQ(frames.size(), 7u) << "a header and six frames";
        for (size_t i = 1; i < frames.size(); ++i)
            EXPECT_TRUE(is_frame_line(frames[i])) << frames[i];
        EXPECT_NE(frames[6].find("MOSI 0B 0E 00 00 00 00 00 00 MISO 00 00 12 00 E0 FF 00 04"),
                  std::string::npos)
            << frames[6];

        expect_whole_dump(vcd);
        const std::vector<std::string> report = file_lines(junit);
        ASSERT_FALSE(report.empty());
        EXPECT_NE(std::find(report.begin(), report.end(),
                            "    <testcase classname=\"vboard\" name=\"--fail-text 'Q-Axis'\" "
                            "time=\"0.000000000\"/>"),
                  report.end());
        EXPECT_EQ(report.back(), "</testsuites>");
    }
}

// A reader that never reads: the pipe fills, and the run waits to write the
// console's next byte. A signal still ends it at once with its status and
// the logs whole; the console is what the pipe took, and the line says that
// it was cut short.
TEST(VboardProcess, SignalEndsARunWaitingOnAFullStandardOutput)
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        const TempDir dir;
        int fds[2] = {-1, -1};
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 8192), 0);  // quick to fill
        // Blocked: the child asleep, which a run not paced to the wall
        // clock does only while an output keeps it waiting, with the pipe
        // not empty.
        int queued = 0;
        const auto blocked = [&](pid_t pid) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const size_t name_end = line.rfind(')');
            return name_end != std::string::npos && line.compare(name_end, 4, ") S ") == 0 &&
                   ioctl(fds[0], FIONREAD, &queued) == 0 && queued > 0;
        };
        bool sent = false;
        const Outcome o = run_program_with_stdout(
            fds[1], VBOARD_EXE,
            {"--max-time", "3600", "--log-mmio", dir.file("mmio.log"), "--vcd", dir.file("run.vcd"),
             test_image("uart-print").path()},
            [&](pid_t pid, const std::string&) {
                if (!sent && blocked(pid)) {
                    kill(pid, sig);
                    sent = true;
                }
            },
            std::chrono::seconds(20));
        close(fds[1]);
        std::string console;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            console.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        ASSERT_FALSE(o.timed_out);
        ASSERT_TRUE(sent);
        EXPECT_EQ(o.exit_code, 128 + sig);
        expect_one_line(o.err);
        EXPECT_TRUE(o.err.starts_with("vboard: stopped by SIG" + std::string(sigabbrev_np(sig)) +
                                      ": interrupted at PC 0x"))
            << o.err;
        EXPECT_TRUE(o.err.ends_with("; the console on standard output is cut short, as it took no more\n"))
            << o.err;

        // What the pipe held when the signal came, and not a byte more.
        EXPECT_EQ(console.size(), static_cast<size_t>(queued));
        std::string ticks;
        while (ticks.size() < console.size())
            ticks += "tick\n";
        EXPECT_TRUE(ticks.starts_with(console));

        const std::vector<std::string> accesses = file_lines(dir.file("mmio.log"));
        ASSERT_GT(accesses.size(), 1000u);
        for (size_t i = 1; i < accesses.size(); ++i)
            ASSERT_TRUE(is_access_line(accesses[i])) << "line " << i << ": " << accesses[i];
        expect_whole_dump(dir.file("run.vcd"));
    }
}

}  // namespace
}  // namespace vboard::test
