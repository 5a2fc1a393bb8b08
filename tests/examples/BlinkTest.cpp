// examples/blink as a newcomer runs it: the real vboard command on the
// image the firmware preset builds, its console and its pin read from the
// waveform dump.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/TempDir.h"

namespace vboard::test {
namespace {

const std::string kBlink = FIRMWARE_DIR "/examples/blink.elf";
constexpr uint64_t kMs = 1'000'000;  // the dump's time unit is 1 ns

struct Edge {
    uint64_t ns;
    char level;
    bool operator==(const Edge&) const = default;
};

// The changes of one wire after the dump's initial values.
std::vector<Edge> edges(const std::string& vcd_path, const std::string& wire)
{
    std::ifstream in(vcd_path);
    std::string line, id;
    while (std::getline(in, line) && line != "$enddefinitions $end") {
        std::istringstream words(line);
        std::string var, type, width, code, name;
        if (words >> var >> type >> width >> code >> name && var == "$var" && name == wire)
            id = code;
    }
    EXPECT_FALSE(id.empty()) << "no wire " << wire;
    std::vector<Edge> out;
    uint64_t now = 0;
    bool initial = false;
    while (std::getline(in, line)) {
        if (line == "$dumpvars" || line == "$end")
            initial = line == "$dumpvars";
        else if (line.starts_with('#'))
            now = std::stoull(line.substr(1));
        else if (!initial && line.size() > 1 && line.substr(1) == id)
            out.push_back({now, line[0]});
    }
    return out;
}

// Ten toggles of P2.0, 100 ms apart to the nanosecond: the period comes
// from .data, which only the start-up's copy puts in RAM, and the system
// timer interrupts every 16000 core cycles.
void expect_ten_toggles(const std::vector<Edge>& got)
{
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].level, i % 2 ? '0' : '1') << i;
        if (i > 0) {
            EXPECT_EQ(got[i].ns - got[i - 1].ns, 100 * kMs) << i;
        }
    }
}

const std::string kConsole = "blink: hello from your own image\nblink: P2.0 toggled 10 times, done\n";

TEST(BlinkExample, PrintsBlinksTenTimesAndIdles)
{
    const TempDir dir;
    const std::string vcd = dir.file("blink.vcd");
    const Outcome o = run_program(VBOARD_EXE, {"--vcd", vcd, kBlink});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "") << "the watchdog stopped: the run idles before --max-time";
    EXPECT_EQ(o.out, kConsole);
    expect_ten_toggles(edges(vcd, "p2_0"));
}

// A reset keeps RAM: only the start-up's zeroing of .bss lets the program
// count its toggles from 0 again and blink ten more.
TEST(BlinkExample, BlinksAgainAfterAReset)
{
    const TempDir dir;
    const std::string vcd = dir.file("blink.vcd"), scenario = dir.file("again.yaml");
    std::ofstream(scenario) << "timeout: 2s\n"
                               "steps:\n"
                               "  - wait-serial: \"done\\n\"\n"
                               "  - reset\n"
                               "  - wait-serial: \"done\\n\"\n"
                               "  - delay: 10ms\n";
    const Outcome o = run_program(VBOARD_EXE, {"--vcd", vcd, "--scenario", scenario, kBlink});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, kConsole + kConsole);
    const std::vector<Edge> all = edges(vcd, "p2_0");
    // An even count of toggles leaves the pin low, as the reset does.
    ASSERT_EQ(all.size(), 20u);
    expect_ten_toggles({all.begin(), all.begin() + 10});
    expect_ten_toggles({all.begin() + 10, all.end()});
}

}  // namespace
}  // namespace vboard::test
