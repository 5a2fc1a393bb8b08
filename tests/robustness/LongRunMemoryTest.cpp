// vboard over long runs of loops that keep one wire busy the whole time, and
// with a terminal whose input never ends: its resident memory must stay
// under 64 MB however long the run, whether the wires are dumped or not. Each
// run is long enough in virtual time that a board keeping every pin edge,
// UART frame, SPI byte and accelerometer frame (as this one once did), or
// reading its input whole, passed the bound many times over.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "robustness/Shipped.h"
#include "support/Command.h"
#include "vboard/Options.h"

namespace vboard::test {
namespace {

constexpr long kBoundKb = 64 * 1024;

// The last line of a file, which may be large.
std::string tail(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(std::max<std::streamoff>(0, size - 64));
    std::string end((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (end.ends_with('\n'))
        end.pop_back();
    return end.substr(end.rfind('\n') + 1);  // from 0 when there is one line
}

class LongRunFixture {
protected:
    std::filesystem::path dir;

    void make_dir()
    {
        std::string templ = (std::filesystem::path(::testing::TempDir()) / "vboard-long-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void remove_dir()
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    struct Weighed {
        Outcome outcome;
        long peak_kb;  // the peak resident memory of vboard
    };
    // AddressSanitizer keeps freed blocks in quarantine, 256 MB of them by
    // default, to catch uses after free; the engine frees and allocates
    // again on every interrupt, so that alone would pass the bound whatever
    // the board keeps. These runs cap it: what they weigh is the board.
    Weighed run(const std::vector<std::string>& args, const char* exe = VBOARD_EXE)
    {
        const char* inherited = std::getenv("ASAN_OPTIONS");
        const std::string saved = inherited ? inherited : "";
        setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=4").c_str(), 1);
        const std::string peak = (dir / "peak").string();
        std::vector<std::string> probe{peak, exe};
        probe.insert(probe.end(), args.begin(), args.end());
        Weighed w{run_program(PEAK_RSS_EXE, probe, {}, std::chrono::seconds(60)), 0};
        if (inherited)
            setenv("ASAN_OPTIONS", saved.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
        std::ifstream(peak) >> w.peak_kb;
        return w;
    }
};

struct LongRun {
    const char* name;
    const char* image;  // a test image, or "" for the shipped one
    const char* max_time;
    bool dumped;          // with --vcd
    bool endless_input;   // --uart-in /dev/zero
    const char* scenario = "";  // a --scenario file's text, if any
};

// Virtual time for each, against a board that kept its history: eight pins
// toggle 8 million times a second each, the UART sends 11520 frames a
// second, SPI0 carries 57 000 three-byte accelerometer frames a second, and
// a dump drawn afterwards held every edge of them.
const LongRun kLongRuns[] = {
    {"PinToggle", "pin-toggle", "0.05", false, false},
    {"PinToggleDumped", "pin-toggle", "0.02", true, false},
    {"UartPrint", "uart-print", "40", false, false},
    {"UartPrintDumped", "uart-print", "6", true, false},
    {"SpiPoll", "spi-poll", "3", false, false},
    {"SpiPollDumped", "spi-poll", "0.1", true, false},
    {"EndlessTerminalInput", "", "5", false, true},
    // A step that waits while the console fills, then looks at all of it.
    // A runner that kept the console would hold 11520 bytes a second, which
    // takes an hour of it to pass the bound: too long a run for this suite,
    // so ScenarioRunner.KeepsNoConsoleWhileAStepWaits weighs the runner's
    // own heap instead.
    {"UartPrintScenario", "uart-print", "40", false, false, "- delay: 3600s\n- expect-serial: \"tick\\ntock\"\n"},
};

void PrintTo(const LongRun& r, std::ostream* out)
{
    *out << r.name;
}

class LongRunMemory : public LongRunFixture, public ::testing::TestWithParam<LongRun> {
protected:
    void SetUp() override { make_dir(); }
    void TearDown() override { remove_dir(); }
};

TEST_P(LongRunMemory, StaysUnderTheBoundToTheTimeLimit)
{
    const LongRun& r = GetParam();
    const std::string image = *r.image ? test_image(r.image).path() : firmware_image().path();
    const std::string vcd = (dir / "run.vcd").string();
    const std::string spi = (dir / "spi.log").string();
    std::vector<std::string> args{"--max-time", r.max_time, "--log-spi", spi};
    if (r.dumped)
        args.insert(args.end(), {"--vcd", vcd});
    if (r.endless_input)
        args.insert(args.end(), {"--uart-in", "/dev/zero", "--uart-in-at", "0.001"});
    if (*r.scenario) {
        const std::string file = (dir / "scenario.yaml").string();
        std::ofstream(file) << r.scenario;
        args.insert(args.end(), {"--scenario", file});
    }
    args.push_back(image);

    const auto [o, peak_kb] = run(args);
    ASSERT_FALSE(o.timed_out);
    ASSERT_EQ(o.exit_code, 3) << "the run went on to the time limit: " << o.err;
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, kBoundKb) << "kB at the peak";

    // The outputs cover the whole run: the dump ends where the last
    // instruction did, within one of the core's cycles of the limit.
    const double seconds = std::stod(r.max_time);
    if (r.dumped) {
        const std::string end = tail(vcd);
        ASSERT_TRUE(end.starts_with("#")) << end;
        const double end_ns = std::stod(end.substr(1));
        EXPECT_GE(end_ns, seconds * 1e9);
        EXPECT_LT(end_ns, seconds * 1e9 + 1000);
    }
    if (std::string(r.image) == "uart-print") {
        EXPECT_TRUE(o.out.starts_with("tick\ntick\n"));
        EXPECT_GT(o.out.size(), seconds * 11520 * 0.99) << "frames on the console";
    }
    if (std::string(r.image) == "spi-poll") {
        std::ifstream log(spi);
        size_t frames = 0;
        for (std::string line; std::getline(log, line);)
            frames += line.ends_with(" MOSI 0B 00 00 MISO 00 00 00");
        // A frame every 23 us at the loop's pace, the core clock divided by 8.
        EXPECT_GT(frames, seconds * 40'000) << "accelerometer frames logged";
    }
    if (r.endless_input) {
        EXPECT_EQ(o.out, expected_console(0, 0, 0, 0, 0, 0)) << "the report, through the flood";
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, LongRunMemory, ::testing::ValuesIn(kLongRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// The terminal reads its input a chunk at a time: a file of many chunks
// arrives whole and in order, at an image that sends back what it receives.
class TerminalInput : public LongRunFixture, public ::testing::Test {
protected:
    void SetUp() override { make_dir(); }
    void TearDown() override { remove_dir(); }
};

TEST_F(TerminalInput, LargeFileArrivesWholeAndInOrder)
{
    std::string bytes;
    uint32_t x = 1;
    for (size_t i = 0; i < 6 * 4096 + 5; ++i) {
        x = x * 1103515245 + 12345;
        bytes += static_cast<char>(x >> 24);
    }
    const std::string input = (dir / "input.bin").string();
    std::ofstream(input, std::ios::binary) << bytes;

    const auto [o, peak_kb] =
        run({"--uart-in", input, "--uart-in-at", "0.001", test_image("uart-echo").path()});
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 0) << "idle once the file has been sent: " << o.err;
    ASSERT_EQ(o.out.size(), bytes.size());
    EXPECT_TRUE(o.out == bytes) << "the echo differs from the file";
    EXPECT_LT(peak_kb, kBoundKb);
}

// The files read whole are bounded so that the run stays under the bound
// with the largest of them: 4 MiB of samples at 16 bytes a row, and 256 KiB
// of scenario, of which the YAML parser holds a flow collection whole as
// tokens, some hundred bytes each, and the tree takes up to 20000 nodes at
// some hundreds of bytes each. Weighed on the command as users run it: the
// sanitizers' guard bytes around each of the parser's small blocks would
// weigh more than the blocks.
class LargestFiles : public LongRunFixture, public ::testing::Test {
protected:
    void SetUp() override { make_dir(); }
    void TearDown() override { remove_dir(); }

    // A file of `piece` again and again between `start` and `end`, as large
    // as `limit` allows.
    std::string write(const std::string& name, size_t limit, const std::string& start, const std::string& piece,
                      const std::string& end = "")
    {
        std::string text = start;
        while (text.size() + piece.size() + end.size() <= limit)
            text += piece;
        text += end;
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

TEST_F(LargestFiles, KeepTheRunUnderTheBound)
{
    const std::string samples = write("samples.csv", cli::kMaxSamplesFileSize, "", "0,0,0,0\n");
    const struct {
        const char* what;
        std::string scenario;
        int status;
    } cases[] = {
        {"steps of text up to 20000 nodes",
         write("text.yaml", cli::kMaxScenarioFileSize, "", "- uart-send: \"" + std::string(24, 'x') + "\"\n"), 0},
        {"one flow list of the shortest nodes, refused at its 20001st",
         write("flow.yaml", cli::kMaxScenarioFileSize, "[", "a,", "]"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [o, peak_kb] =
            run({"--scenario", c.scenario, "--accel-samples", samples, firmware_image().path()}, VBOARD_USER_EXE);
        ASSERT_FALSE(o.timed_out);
        EXPECT_EQ(o.exit_code, c.status) << o.err;
        EXPECT_GT(peak_kb, 0);
        EXPECT_LT(peak_kb, kBoundKb) << "kB at the peak";
    }
}

}  // namespace
}  // namespace vboard::test
