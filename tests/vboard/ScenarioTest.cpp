// vboard --scenario: the file format's errors, and each step kind run by
// the command as a child process on the shipped image (or a small image
// where the shipped one cannot show it).

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/Bench.h"
#include "support/Command.h"
#include "support/Firmware.h"
#include "support/TempDir.h"
#include "vboard/Options.h"
#include "vboard/Scenario.h"
#include "vboard/Outcome.h"

#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer's own count of the heap's live bytes
// (sanitizer/allocator_interface.h, which only clang ships).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vboard::test {
namespace {

// Checks scenario files from their text to the end of a run: what the parser refuses and where,
// what each step does to the board, and what the command prints, reports and returns. The parser
// tests call scenario::parse in this process and turn its Error into a string through outcome().
// One test drives a Runner on a board built here; the others start the command as a child process,
// most through ScenarioCommand::run, which writes the text to a file first. Times in the expected
// messages are virtual, so many are compared to the nanosecond. The status below is the one for an
// expectation that was not met; the tests also see 0 for success, 1 for a hang, 2 for refused
// input and 3 for the time limit.
constexpr int kExpectationFailed = 6;

std::vector<char> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Console lines as a failure quotes them.
std::string quoted_lines(const std::string& text)
{
    // A newline becomes the four characters \x0A, the form the failure messages use; every other
    // character is copied as it is, so this serves only for text without other control characters.
    std::string quoted;
    for (char c : text)
        quoted += c == '\n' ? std::string("\\x0A") : std::string(1, c);
    return quoted;
}

// One refused file: a label for the failure trace, the text parsed under the name f.yaml, and the
// message that parse must throw.
struct BadFile {
    const char* what;
    const char* text;
    const char* error;  // the whole line
};

// Each kind of error, with the line and column it is reported at.
const BadFile kBadFiles[] = {
    {"unknown step", "- delay: 1ms\n- blink: 3\n",
     "f.yaml:2:3: unknown step 'blink' (delay, wait-serial, expect-serial, uart-send, accel, accel-reg, set-pin, expect-pin, reset)"},
    {"unknown bare step", "- resett\n",
     "f.yaml:1:3: unknown step 'resett' (delay, wait-serial, expect-serial, uart-send, accel, accel-reg, set-pin, expect-pin, reset)"},
    {"missing unit", "steps:\n  - delay: 10\n",
     "f.yaml:2:12: time '10' for delay has no unit (ns, us, ms or s)"},
    {"unknown unit", "- delay: 10 min\n", "f.yaml:1:10: time '10 min' for delay has an unknown unit (ns, us, ms or s)"},
    {"bad time", "- delay: ms\n", "f.yaml:1:10: bad time 'ms' for delay (a number and its unit: ns, us, ms or s)"},
    {"time too long", "- delay: 400000000s\n", "f.yaml:1:10: time '400000000s' for delay is more than a year"},
    {"bad time-out", "- wait-serial: {text: a, timeout: 5}\n",
     "f.yaml:1:35: time '5' for wait-serial timeout has no unit (ns, us, ms or s)"},
    {"bad number", "- accel: {x: 0x12, y: 0xG0, z: 0}\n",
     "f.yaml:1:23: bad number '0xG0' for accel y (a number from 0 to 0xFFFF)"},
    {"number too large", "- accel: {x: 0x10000, y: 0, z: 0}\n",
     "f.yaml:1:14: bad number '0x10000' for accel x (a number from 0 to 0xFFFF)"},
    {"missing axis", "- accel: {x: 1, y: 2}\n", "f.yaml:1:10: accel needs z"},
    {"register address", "- accel-reg: {0x100: 1}\n",
     "f.yaml:1:15: bad number '0x100' for accel-reg address (a number from 0 to 0xFF)"},
    {"register value", "- accel-reg: {0x00: -1}\n",
     "f.yaml:1:21: bad number '-1' for accel-reg value (a number from 0 to 0xFF)"},
    {"bad pin name", "- set-pin: {pin: P3.1, value: 0}\n", "f.yaml:1:18: bad pin name 'P3.1' for set-pin (P0.0 to P2.7)"},
    {"bad pin level", "- expect-pin: {pin: P1.7, value: 2}\n",
     "f.yaml:1:34: bad number '2' for expect-pin value (a number from 0 to 0x1)"},
    {"pin without level", "- expect-pin: {pin: P1.7}\n", "f.yaml:1:15: expect-pin needs its value"},
    {"step without value", "- wait-serial:\n", "f.yaml:1:3: wait-serial needs a value"},
    {"two kinds in one step", "- {delay: 1ms, reset: }\n", "f.yaml:1:3: a step has one kind, this one has 2"},
    {"reset with a value", "- reset: 1\n", "f.yaml:1:10: reset takes no value"},
    {"text not a string", "- uart-send: [a]\n", "f.yaml:1:14: expected uart-send: a string"},
    {"unknown wait key", "- wait-serial: {text: a, within: 1s}\n",
     "f.yaml:1:26: unknown key 'within' for wait-serial (text, timeout)"},
    {"unknown top-level key", "steps: [reset]\nstep: [reset]\n", "f.yaml:2:1: unknown key 'step' (timeout, steps)"},
    {"no steps", "timeout: 1s\n", "f.yaml:1:1: no steps: the file needs a 'steps:' list"},
    {"empty list", "steps: []\n", "f.yaml:1:8: steps: the list is empty"},
    {"empty file", "", "f.yaml:1:1: the file has no steps"},
    {"YAML syntax", "- delay: [1ms\n", "f.yaml:2:1: end of sequence flow not found"},
    {"a key given twice", "- wait-serial: {text: a, text: b}\n", "f.yaml:1:26: key 'text' given twice (first at 1:17)"},
    {"a quoted key given twice", "- set-pin: {pin: P0.1, value: 0, \"pin\": P0.2}\n",
     "f.yaml:1:34: key 'pin' given twice (first at 1:13)"},
    {"two lists of steps", "steps: [reset]\ntimeout: 1s\nsteps:\n  - reset\n",
     "f.yaml:3:1: key 'steps' given twice (first at 1:1)"},
    {"a key given twice through an alias", "&k steps: [reset]\n*k : [reset]\n",
     "f.yaml:2:1: key 'steps' given twice (first at 1:1)"},
    {"a register given twice", "- accel-reg: {0x00: 1, 0: 2}\n", "f.yaml:1:24: register 0x00 given twice for accel-reg"},
    {"a second document", "- reset\n---\n- delay: 1ms\n", "f.yaml:2:1: a second YAML document (a scenario file holds one)"},
    {"an empty second document", "- reset\n\n--- \n", "f.yaml:3:1: a second YAML document (a scenario file holds one)"},
};

TEST(ScenarioFile, EachErrorIsOneLineWithItsLineAndColumn)
{
    for (const BadFile& c : kBadFiles) {
        SCOPED_TRACE(c.what);
        const auto parsed = vboard::test::outcome([&] { return scenario::parse(c.text, "f.yaml"); });
        // std::get below would throw if parse had accepted the text. ASSERT ends the whole test
        // here, so the rows after an accepted one are not tried.
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_EQ(std::get<std::string>(parsed), c.error);
    }
}

// Limits that keep the file's tree small, said with the place they are
// passed at.
TEST(ScenarioFile, NestingAndSizeAreBounded)
{
    // The bracket and 19,999 entries of six characters make 119,995 characters and 20,000 nodes,
    // since the list itself counts as one. That is exactly the limit: one more entry is refused
    // where it starts, at column 119,996.
    std::string steps(1, '[');
    for (int i = 0; i < 19'999; ++i)
        steps += "reset,";
    // The comma left before the closing bracket adds no entry, so this text stays at the limit and
    // must still parse.
    const std::string largest = steps + "]";
    // Depth counts block and flow levels alike. In the first text the 33rd bracket stands at
    // column 33. In the second, the list, its map and the register map are three levels already,
    // so level 33 is the 30th of the added braces, which begin at column 18: 18 + 29 = 47.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {std::string(500, '[') + std::string(500, ']'), "f.yaml:1:33: nesting deeper than 32 levels"},
        {"- accel-reg: {0: " + std::string(500, '{'), "f.yaml:1:47: nesting deeper than 32 levels"},
        {steps + "reset]", "f.yaml:1:119996: more than 20000 YAML nodes (keys, values, lists and maps)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto parsed = vboard::test::outcome([&] { return scenario::parse(c.text, "f.yaml"); });
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_EQ(std::get<std::string>(parsed), c.error);
    }
    EXPECT_EQ(scenario::parse(largest, "f.yaml").steps.size(), 19'999u);
}

TEST(ScenarioFile, StepsCarryTheirValuesAndPlaces)
{
    const scenario::Scenario s = scenario::parse("timeout: 250ms\n"
                                                 "steps:\n"
                                                 "  - delay: 1.5 ms\n"
                                                 "  - wait-serial: {text: \"ok\\n\", timeout: 2us}\n"
                                                 "  - wait-serial: go\n"
                                                 "  - accel: {z: 0x0400, x: 18, y: 0xFFE0}\n"
                                                 "  - accel-reg: {0x02: 0x31, 0: 0x4A}\n"
                                                 "  - uart-send: \"a\\tb\"\n"
                                                 "  - reset\n",
                                                 "f.yaml");
    using K = scenario::Step::Kind;
    EXPECT_EQ(s.timeout, 4'000'000u);  // 250 ms of 16 MHz cycles
    ASSERT_EQ(s.steps.size(), 7u);
    EXPECT_EQ(s.steps[0].kind, K::Delay);
    // Durations are kept in cycles of the 16 MHz clock: 1.5 ms is 24,000 of them, and the 2 us
    // time-out further down is 32.
    EXPECT_EQ(s.steps[0].duration, 24'000u);
    EXPECT_EQ(s.steps[0].line, 3);
    // The place is that of the step's name, after the indent and the dash, not of the dash itself.
    EXPECT_EQ(s.steps[0].column, 5);
    EXPECT_EQ(s.steps[1].text, "ok\n");
    EXPECT_EQ(s.steps[1].timeout, Cycles{32});
    // A wait without its own time-out keeps none here; the file's value is not copied into the
    // step, so a reader of the steps must fall back on s.timeout.
    EXPECT_EQ(s.steps[2].timeout, std::nullopt);
    // The axes are stored as x, y, z whatever order the file gives them in, while the registers of
    // the next step keep the file's order.
    EXPECT_EQ(s.steps[3].xyz, (std::array<uint16_t, 3>{18, 0xFFE0, 0x0400}));
    EXPECT_EQ(s.steps[4].regs, (std::vector<std::pair<uint8_t, uint8_t>>{{0x02, 0x31}, {0x00, 0x4A}}));
    EXPECT_EQ(s.steps[5].text, "a\tb");
    EXPECT_EQ(s.steps[6].kind, K::Reset);
    EXPECT_EQ(s.steps[6].line, 9);
}

// The runner matches each text as the console comes and keeps none of the
// console itself: a step that waits while the firmware prints without a
// pause costs it no memory, and still knows what it saw.
TEST(ScenarioRunner, KeepsNoConsoleWhileAStepWaits)
{
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "weighs the heap through AddressSanitizer's allocator";
#else
    Board board(test_image("uart-print"));
    // The board and the accelerometer keep no history either, so that growth measured over the run
    // can be put down to the runner.
    board.keep_history(false);
    Accelerometer accel;
    accel.keep_history(false);
    board.attach_spi0_device(accel);
    const scenario::Scenario parsed = scenario::parse("- delay: 20s\n- expect-serial: \"tick\\ntock\"\n", "f.yaml");
    scenario::Runner runner(board, accel, parsed);
    uint64_t received = 0;
    // The runner sees the console only through this callback, one byte at a time as the board
    // sends it. The count is kept beside it because the failure message must give the same number.
    board.on_terminal_receive([&](const Uart::SentFrame& frame) {
        runner.console(static_cast<char>(frame.byte));
        ++received;
    });
    board.reset();

    // Taken after the board, the parsed file and the runner are set up, so that only what the run
    // itself leaves allocated is counted. Both readings are made signed because a run may also
    // free more than it allocates, which would wrap around in size_t.
    const auto before = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
    // The limit of 30 s lies beyond the 20 s delay, so the run ends with the failed expectation
    // and not with the limit.
    const scenario::Runner::Outcome outcome = runner.run(30 * kCoreClockHz);
    const auto grown = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes()) - before;
    EXPECT_LT(grown, 64 * 1024) << "bytes the run left allocated, after " << received << " on the console";

    // At least 220,000 bytes must have come, more than three times the 64 KiB allowed above; with
    // a quiet console the memory check would prove nothing. It also keeps the subtraction of 256
    // below from wrapping.
    ASSERT_GT(received, 20u * 11'000);
    // The console was not kept, so its text is rebuilt from the line the image repeats and cut to
    // the number of bytes received, which may end within a line.
    std::string console;
    while (console.size() < received)
        console += "tick\n";
    console.resize(received);
    // Each line printed matches the first five characters of the expected text and then breaks
    // off, so the matcher starts and drops a partial match again and again. The message holds the
    // total and the last 256 bytes, which is all the runner needs to have kept.
    EXPECT_EQ(outcome.failure, "f.yaml:2:3: expect-serial failed at 20.000000000 s: expected 'tick\\x0Atock', "
                               "seen " + std::to_string(received) + " bytes, the last '" +
                                   quoted_lines(console.substr(received - 256)) + "'");
#endif
}

// Gives each test a directory of its own and a way to run the command on a scenario given as text.
// GoogleTest builds a new fixture for every test, so files of one test are not seen by another.
class ScenarioCommand : public ::testing::Test {
protected:
    const TempDir dir;

    // Runs vboard on the image with the scenario's text as its file.
    Outcome run(const std::string& scenario, const std::string& image,
                std::vector<std::string> args = {})
    {
        // Each call writes to the same name, so file() gives the path that the messages of any run
        // carry, also in tests that call run more than once.
        const std::string file = dir.write("s.yaml", bytes(scenario));
        // The caller's options go in front, and the image comes last as the command's plain
        // argument.
        args.insert(args.end(), {"--scenario", file, image});
        return run_program(VBOARD_EXE, args);
    }
    std::string shipped() const { return firmware_image().path(); }
    std::string file() const { return dir.file("s.yaml"); }
};

// The --junit report's test cases, read back: defined with the report's tests.
std::string junit_summary(const std::string& path);

TEST_F(ScenarioCommand, TheShippedScenarioReportsTwiceAroundAReset)
{
    // The time expected below is one cycle of 62.5 ns after 0.224 s, printed in whole nanoseconds.
    const Outcome o = run_program(VBOARD_EXE, {"--scenario", SCENARIOS_DIR "/report-and-reset.yaml", shipped()});
    // The step's reset, said with where it stands in the file: the scenario
    // is at 0.224 s there, the board at the instruction boundary after it.
    EXPECT_EQ(o.err, "vboard: reset by the scenario's step " SCENARIOS_DIR
                     "/report-and-reset.yaml:12:5 at 0.224000063 s\n");
    EXPECT_EQ(o.exit_code, 0);
    // The console runs on across the reset, so both reports stand in one output. The three
    // identification values are the same in both; only the sample differs.
    EXPECT_EQ(o.out, expected_console(0x4A, 0x53, 0x31, 0x0012, 0xFFE0, 0x0400) +
                         expected_console(0x4A, 0x53, 0x31, 0x1234, 0xFFF0, 0x0000));
}

TEST_F(ScenarioCommand, AnErrorInTheFileStopsEverythingBeforeTheRun)
{
    // The first step is valid and the second is not. An empty console and status 2 show that the
    // file is checked to its end before the firmware runs at all.
    const Outcome o = run("- accel: {x: 1, y: 2, z: 3}\n- delay: 5\n", shipped());
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "vboard: " + file() + ":2:10: time '5' for delay has no unit (ns, us, ms or s)\n");
}

TEST_F(ScenarioCommand, AFileThatCannotBeReadIsRefusedWithTheReason)
{
    // One byte over the limit. The content is a YAML comment, so nothing but the size can be the
    // reason for the refusal.
    const std::string big = dir.write("big.yaml", std::vector<char>(cli::kMaxScenarioFileSize + 1, '#'));
    // The reason must be found before reading where reading would not help: /dev/zero has no end,
    // so its type has to be looked at first.
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {dir.file("absent.yaml"), "cannot read '" + dir.file("absent.yaml") + "': No such file or directory"},
        {dir.path().string(), "cannot read '" + dir.path().string() + "': Is a directory"},
        {"/dev/zero", "cannot read '/dev/zero': not a regular file (it is read whole)"},
        {big, "'" + big + "' is too large: 262145 bytes, more than 262144"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome o = run_program(VBOARD_EXE, {"--scenario", c.path, shipped()});
        EXPECT_EQ(o.exit_code, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "vboard: --scenario: " + c.why + "\n");
    }
}

// The shipped image's first line comes out between 90 and 120 ms after
// reset; a delay moves virtual time by exactly its length.
TEST_F(ScenarioCommand, ExpectSerialLooksAtWhatHasComeAfterTheDelay)
{
    // At 50 ms the first line has not begun, and expect-serial does not wait for it: it fails at
    // once, at the time the delay ended.
    const Outcome early = run("- delay: 50ms\n- expect-serial: \"Vendor device ID\"\n", shipped());
    EXPECT_EQ(early.exit_code, kExpectationFailed);
    EXPECT_EQ(early.out, "");
    EXPECT_EQ(early.err, "vboard: " + file() +
                             ":2:3: expect-serial failed at 0.050000000 s: expected 'Vendor device ID', seen ''\n");

    const Outcome late = run("- delay: 150ms\n- expect-serial: \"Vendor device ID: 0x00\"\n", shipped());
    EXPECT_EQ(late.err, "");
    EXPECT_EQ(late.exit_code, 0);
    // The run ends at the last step: the report is still going then.
    EXPECT_TRUE(late.out.starts_with("Vendor device ID: 0x00\n")) << late.out;
    // Differing from the complete report shows that the passed expectation ended the run and did
    // not let the firmware go on to idle.
    EXPECT_NE(late.out, expected_console(0, 0, 0, 0, 0, 0));
}

// The report's last line comes at 0.213939 s: its wait ends at 0.214 s.
TEST_F(ScenarioCommand, ExpectSerialSeesTheWholeConsoleAndLeavesTheCursor)
{
    // A row's message may stop at an opening quote; the check then adds the whole console and the
    // closing quote, so the long text need not be written out in the row.
    struct Case {
        const char* what;
        const char* then;  // steps after the wait for the last line
        const char* err;   // after the file's name
    };
    const std::string console = expected_console(0, 0, 0, 0, 0, 0);
    const std::string quoted = quoted_lines(console);
    // In the first row expect-serial finds a line that lies before the cursor, and the wait after
    // it still sees nothing: the look back did not move the cursor. Its end is 0.214 s plus 5 ms.
    // The second row shows that a failed expect-serial quotes the console from its start, not from
    // the cursor.
    const Case cases[] = {
        {"an earlier line, then a wait for it",
         "- expect-serial: \"Vendor device ID: 0x00\"\n"
         "- wait-serial: {text: \"Vendor device ID\", timeout: 5ms}\n",
         ":3:3: wait-serial failed at 0.219000000 s: expected 'Vendor device ID' within 0.005 s, seen ''\n"},
        {"a text never shown", "- expect-serial: \"Q-Axis\"\n",
         ":2:3: expect-serial failed at 0.214000000 s: expected 'Q-Axis', seen '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The newline belongs to the text waited for, so the cursor stands at the very end of the
        // console when the row's own steps begin.
        const Outcome o = run(std::string("- wait-serial: \"Z-Axis: 0x0000\\n\"\n") + c.then, shipped());
        EXPECT_EQ(o.exit_code, kExpectationFailed);
        EXPECT_EQ(o.out, console);
        const std::string err = "vboard: " + file() + c.err;
        EXPECT_EQ(o.err, err.ends_with("'") ? err + quoted + "'\n" : err);
    }
}

TEST_F(ScenarioCommand, WaitSerialTimesOutWithWhatItSaw)
{
    // The first wait ends at 0.105 s and the second 5 ms later. The register value set at the
    // start comes back in the quoted text, as the second identification line.
    const Outcome o = run("- accel-reg: {0x01: 0x53}\n"
                          "- wait-serial: \"Vendor device ID: 0x00\\n\"\n"
                          "- wait-serial: {text: \"X-Axis\", timeout: 5ms}\n",
                          shipped());
    EXPECT_EQ(o.exit_code, kExpectationFailed);
    // What it saw is what came after the first wait's text.
    EXPECT_EQ(o.err, "vboard: " + file() +
                         ":3:3: wait-serial failed at 0.110000000 s: expected 'X-Axis' within 0.005 s, "
                         "seen 'Vendor MEMS device ID: 0x53\\x0APart ID: 0x00\\x0A'\n");
}

TEST_F(ScenarioCommand, WaitSerialUsesTheFilesTimeOut)
{
    // The firmware idles after its report: nothing more comes, and the wait
    // ends exactly at its time-out after the first line.
    const Outcome o = run("timeout: 2s\n"
                          "steps:\n"
                          "  - wait-serial: \"Z-Axis\"\n"
                          "  - delay: 1s\n"
                          "  - wait-serial: \"Z-Axis\"\n",
                          shipped());
    EXPECT_EQ(o.exit_code, kExpectationFailed);
    // The first wait's moment is not fixed here, so only parts of the message are compared. The
    // text seen starts right after the first match: what came during the delay still belongs to
    // the next wait.
    EXPECT_NE(o.err.find(":5:5: wait-serial failed at "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("within 2 s, seen ': 0x0000\\x0A'"), std::string::npos) << o.err;
}

// The firmware idles after its report: a look at the console every
// millisecond finds nothing new until the wait's time-out, and the run
// goes there in one go, as a delay does. Either takes days at a
// millisecond a look.
TEST_F(ScenarioCommand, LooksAtTheConsoleSkipWhatIdleFirmwareCannotChange)
{
    // The limit on virtual time is twice the wait's time-out, so it is the time-out that ends the
    // run.
    const Outcome wait = run("- wait-serial: {text: never, timeout: 100000s}\n", shipped(), {"--max-time", "200000"});
    // This is the limit on the child's real running time. It is checked first because a run that
    // steps through each millisecond would be stopped there, and the checks below would only
    // repeat that failure.
    ASSERT_FALSE(wait.timed_out);
    EXPECT_EQ(wait.exit_code, kExpectationFailed);
    EXPECT_EQ(wait.err, "vboard: " + file() +
                            ":1:3: wait-serial failed at 100000.000000000 s: expected 'never' within 100000 s, seen '" +
                            quoted_lines(expected_console(0, 0, 0, 0, 0, 0)) + "'\n");

    const std::string junit = dir.file("report.xml");
    // The forbidden text gives the run a reason to look at the console during a delay, which has
    // no text of its own to look for.
    const Outcome watched = run("- delay: 100000s\n", shipped(),
                                {"--max-time", "200000", "--fail-text", "never", "--junit", junit});
    ASSERT_FALSE(watched.timed_out);
    EXPECT_EQ(watched.err, "");
    EXPECT_EQ(watched.exit_code, 0);
    EXPECT_EQ(junit_summary(junit), "1 0 0 0\n--fail-text 'never' 0.000000000\n");
}

TEST_F(ScenarioCommand, AccelStepsChangeWhatTheReportShows)
{
    // Steps without a duration take effect before the firmware has read the sensor, so the report
    // shows only the new values. The third identification register is not set and stays 0. The
    // samples have their top bits set and must come out as unsigned 16-bit values.
    const Outcome o = run("- accel-reg: {0x00: 0xAD, 0x01: 0x1D}\n"
                          "- accel: {x: 1, y: 0x8000, z: 0xFFFF}\n"
                          "- wait-serial: \"Z-Axis: 0xFFFF\\n\"\n",
                          shipped());
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, expected_console(0xAD, 0x1D, 0, 1, 0x8000, 0xFFFF));
}

TEST_F(ScenarioCommand, ASampleChangedDuringTheReportShowsInTheLaterLines)
{
    // The identification lines are out before the data registers are read.
    const Outcome o = run("- accel: {x: 1, y: 2, z: 3}\n"
                          "- wait-serial: \"Part ID\"\n"
                          "- accel: {x: 4, y: 5, z: 6}\n"
                          "- wait-serial: \"Z-Axis: 0x0006\\n\"\n",
                          shipped());
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exit_code, 0);
    // The first sample must not appear at all: it is replaced while the identification lines are
    // being printed.
    EXPECT_EQ(o.out, expected_console(0, 0, 0, 4, 5, 6));
}

TEST_F(ScenarioCommand, UartSendTypesOnTheTerminal)
{
    // The echo image sends back each byte the UART receives.
    const Outcome o = run("- delay: 1ms\n"
                          "- uart-send: \"hello\\n\"\n"
                          "- wait-serial: {text: \"hello\\n\", timeout: 2ms}\n"
                          "- uart-send: \"again\"\n"
                          "- wait-serial: {text: \"again\", timeout: 1ms}\n",
                          test_image("uart-echo").path());
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "hello\nagain");
}

TEST_F(ScenarioCommand, AFailedWaitQuotesTheEndOfALongConsole)
{
    // The 302 bytes take about 26 ms on the line, well within the wait. Sending takes no time of
    // its own in the scenario, so the wait starts at 1 ms and ends at 51 ms. The quoted end is 254
    // times 'a' and then "bc", 256 characters.
    const std::string sent = std::string(300, 'a') + "bc";
    const Outcome o = run("- delay: 1ms\n- uart-send: \"" + sent + "\"\n- wait-serial: {text: never, timeout: 50ms}\n",
                          test_image("uart-echo").path());
    EXPECT_EQ(o.exit_code, kExpectationFailed);
    EXPECT_EQ(o.out, sent);
    EXPECT_EQ(o.err, "vboard: " + file() +
                         ":3:3: wait-serial failed at 0.051000000 s: expected 'never' within 0.05 s, seen 302 bytes, "
                         "the last '" + sent.substr(302 - 256) + "'\n");
}

// The line carries some 11.5 bytes a millisecond: a text of 30 comes over
// three of the wait's slices, and is found whole across them.
TEST_F(ScenarioCommand, WaitSerialFindsATextThatComesOverSeveralSlices)
{
    // The 36 bytes and the last echo take about 3.2 ms, so the wait's 5 ms are enough. The text
    // starts at the seventh byte, so the matcher must first let six others pass.
    const Outcome o = run("- delay: 1ms\n"
                          "- uart-send: \"0123456789abcdefghijklmnopqrstuvwxyz\"\n"
                          "- wait-serial: {text: \"6789abcdefghijklmnopqrstuvwxyz\", timeout: 5ms}\n",
                          test_image("uart-echo").path());
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "0123456789abcdefghijklmnopqrstuvwxyz");
}

TEST_F(ScenarioCommand, UartSendTakesTheLineRate)
{
    // A frame of 10 bits at 115200 baud takes 86.8 us, and each byte's echo
    // one more: within 400 us the first three are back.
    const Outcome o = run("- delay: 1ms\n"
                          "- uart-send: \"12345\"\n"
                          "- wait-serial: {text: \"12345\", timeout: 400us}\n",
                          test_image("uart-echo").path());
    EXPECT_EQ(o.exit_code, kExpectationFailed);
    // The third echo ends after four frames, at 347 us, and the fourth would end at 434 us. The
    // end at 1.4 ms shows that a time-out is kept to exactly, also when it is no whole number of
    // milliseconds.
    EXPECT_EQ(o.err, "vboard: " + file() +
                         ":3:3: wait-serial failed at 0.001400000 s: expected '12345' within 0.0004 s, "
                         "seen '123'\n");
}

TEST_F(ScenarioCommand, SetPinDrivesAnInputThatTheFirmwareReads)
{
    // The image copies port 1's input register to port 2's outputs; port
    // 1's pins read high through their pulls until driven.
    const Outcome passed = run("- delay: 10us\n"
                               "- expect-pin: {pin: P2.3, value: 1}\n"
                               "- set-pin: {pin: P1.3, value: 0}\n"
                               "- delay: 1us\n"
                               "- expect-pin: {pin: P2.3, value: 0}\n"
                               "- expect-pin: {pin: P2.4, value: 1}\n"
                               "- set-pin: {pin: P1.3, value: 1}\n"
                               "- delay: 1us\n"
                               "- expect-pin: {pin: P2.3, value: 1}\n",
                               test_image("pin-follow").path());
    // P2.4 was still high while P1.3 was low, so a driven pin leaves its neighbours alone.
    EXPECT_EQ(passed.err, "");
    EXPECT_EQ(passed.exit_code, 0);

    // Here the pin is driven before the firmware has run at all and holds its level until the
    // image copies it.
    const Outcome failed = run("- set-pin: {pin: P1.0, value: 0}\n"
                               "- delay: 10us\n"
                               "- expect-pin: {pin: P2.0, value: 1}\n",
                               test_image("pin-follow").path());
    EXPECT_EQ(failed.exit_code, kExpectationFailed);
    EXPECT_EQ(failed.err, "vboard: " + file() + ":3:3: expect-pin failed at 0.000010000 s: expected P2.0 at 1, seen 0\n");
}

// One run with text options on the shipped image, without a scenario. An empty last_line stands
// for an empty console.
struct TextCheck {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;  // the start of standard error
    const char* last_line;  // the start of the console's last line
};

TEST_F(ScenarioCommand, ExpectAndFailTextsEndTheRunOnceTheyDecideIt)
{
    const TextCheck checks[] = {
        // Ends within a millisecond of the text: before the data lines.
        {"expected text seen", {"--expect-text", "Part ID: 0x00"}, 0, "", "Part ID: 0x00"},
        {"one of two never seen", {"--expect-text", "Part ID", "--expect-text", "Q-Axis"}, kExpectationFailed,
         "vboard: --expect-text 'Q-Axis' not seen by the end of the run at 0.", "Z-Axis: 0x0000"},
        {"forbidden text seen", {"--fail-text", "nope", "--fail-text", "MEMS"}, kExpectationFailed,
         "vboard: --fail-text 'MEMS' seen at 0.", "Vendor MEMS"},
        {"forbidden text never seen", {"--fail-text", "Q-Axis"}, 0, "", "Z-Axis: 0x0000"},
        {"an empty text", {"--fail-text="}, 2, "vboard: --fail-text: bad value '' (some text)", ""},
    };
    for (const TextCheck& c : checks) {
        SCOPED_TRACE(c.what);
        // A copy, because the rows are const and the image has to follow the options.
        std::vector<std::string> args = c.args;
        args.push_back(shipped());
        const Outcome o = run_program(VBOARD_EXE, args);
        EXPECT_EQ(o.exit_code, c.status);
        EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
        // The search for a newline starts before the last character, so it finds the one in front
        // of the last line: in "ab\ncd\n" it starts at 4 and finds 2, which gives "cd\n". With a
        // single line nothing is found, and npos + 1 is 0, the start of the text.
        const std::string last = o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1);
        // Every text starts with the empty one, so an empty last_line has to be a case of its own
        // to mean that nothing was printed.
        EXPECT_TRUE(std::string_view(c.last_line).empty() ? o.out.empty() : last.starts_with(c.last_line))
            << o.out;
    }
}

// An expected text has until the run's end to come, whatever ends it: the
// one line and status 6, and a failure in the report.
TEST_F(ScenarioCommand, AnExpectedTextThatNeverCameFailsHoweverTheRunEnded)
{
    // A way for a run to end before the text comes, with the image as the last of its arguments
    // and the whole of standard error.
    struct End {
        const char* what;
        std::vector<std::string> args;
        const char* err;
    };
    const std::string junit = dir.file("report.xml");
    const End ends[] = {
        {"the time limit", {"--max-time", "0.05", shipped()},
         "vboard: --expect-text 'Z-Axis' not seen by the end of the run at 0.050000062 s\n"},
        {"a hang", {test_image("main-returns").path()},
         "vboard: --expect-text 'Z-Axis' not seen by the end of the run at 0.000161188 s\n"},
    };
    for (const End& e : ends) {
        SCOPED_TRACE(e.what);
        std::vector<std::string> args{"--expect-text", "Z-Axis", "--junit", junit};
        args.insert(args.end(), e.args.begin(), e.args.end());
        const Outcome o = run_program(VBOARD_EXE, args);
        // The missing text decides the status over the ending: in this file a scenario cut off by
        // the time limit gives 3 and one that hangs gives 1.
        EXPECT_EQ(o.exit_code, kExpectationFailed);
        EXPECT_EQ(o.err, e.err);
        EXPECT_EQ(junit_summary(junit), "1 1 0 0\n--expect-text 'Z-Axis' 0.000000000 failure\n");
    }
}

TEST_F(ScenarioCommand, AFailTextEndsAScenarioDuringItsSteps)
{
    // The text is looked for while the delay lasts, so the run stops soon after "Part ID" comes
    // and the lines with the data are not reached.
    const Outcome o = run("- delay: 1s\n", shipped(), {"--fail-text", "Part ID"});
    EXPECT_EQ(o.exit_code, kExpectationFailed);
    EXPECT_TRUE(o.err.starts_with("vboard: --fail-text 'Part ID' seen at 0.1")) << o.err;
    EXPECT_NE(o.out.find("Part ID"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("X-Axis"), std::string::npos) << o.out;
}

// The report as a CI server reads it: parsed by Python's own XML parser,
// which shares nothing with the code that wrote it.
std::string junit_summary(const std::string& path)
{
    // Prints the suite's four counts on one line, then a line for each test case with its name,
    // its time and the tags inside it. A passed case has no tag, so its line ends with the time.
    // The suite is looked up below the root element, so a report with the suite itself as root
    // would not be read.
    const std::string script = R"(import sys, xml.etree.ElementTree as E
suite = E.parse(sys.argv[1]).getroot().find('testsuite')
print(' '.join(suite.get(k) for k in ('tests', 'failures', 'errors', 'skipped')))
for case in suite.iter('testcase'):
    kinds = [child.tag for child in case]
    print(case.get('name'), case.get('time'), *kinds)
)";
    const Outcome o = run_program(PYTHON3, {"-c", script, path}, {}, std::chrono::seconds(30));
    // An ASSERT returns without a value and would not compile in a function that returns a string,
    // so this check goes on and the caller compares whatever was printed.
    EXPECT_EQ(o.exit_code, 0) << o.err;
    return o.out;
}

TEST_F(ScenarioCommand, JunitReportHasACaseForEachExpectation)
{
    const std::string junit = dir.file("report.xml");
    // Two of the six steps, accel-reg and delay, expect nothing and get no case; the other four
    // and the two text options make the six. The text with '<' and '&' has to be escaped in the
    // file for the parser to give it back unchanged.
    const Outcome o = run("- accel-reg: {0x02: 0x31}\n"
                          "- wait-serial: \"Part ID: 0x31\"\n"
                          "- expect-pin: {pin: P1.7, value: 1}\n"
                          "- delay: 2ms\n"
                          "- expect-serial: \"<X-Axis & more>\"\n"
                          "- wait-serial: \"Z-Axis\"\n",
                          shipped(), {"--junit", junit, "--expect-text", "MEMS", "--fail-text", "Q-Axis"});
    EXPECT_EQ(o.exit_code, kExpectationFailed);
    // The counts are tests, failures, errors and skipped. A step's case is named by its line and
    // column and carries only its own waiting time, so the checks that take none show zero. The
    // step after the failed one is not run but still listed, as skipped.
    EXPECT_EQ(junit_summary(junit), "6 1 0 1\n"
                                    "2:3 wait-serial 'Part ID: 0x31' 0.108000000\n"
                                    "3:3 expect-pin P1.7 1 0.000000000\n"
                                    "5:3 expect-serial '<X-Axis & more>' 0.000000000 failure\n"
                                    "6:3 wait-serial 'Z-Axis' 0.000000000 skipped\n"
                                    "--expect-text 'MEMS' 0.000000000\n"
                                    "--fail-text 'Q-Axis' 0.000000000\n");
}

TEST_F(ScenarioCommand, JunitReportShowsARunThatEndedInAStepAsAnError)
{
    const std::string junit = dir.file("report.xml");
    // The limit of 0.5 s comes long before the wait's 5 s, so it is open whether the text would
    // have come. The case is therefore an error with the time it had waited, not a failure, and
    // the status is that of the limit.
    const Outcome o = run("- wait-serial: {text: \"never\", timeout: 5s}\n- expect-serial: x\n", shipped(),
                          {"--junit", junit, "--max-time", "0.5"});
    EXPECT_EQ(o.exit_code, 3);
    EXPECT_EQ(junit_summary(junit), "2 0 1 1\n"
                                    "1:3 wait-serial 'never' 0.500000000 error\n"
                                    "2:3 expect-serial 'x' 0.000000000 skipped\n");
}

TEST_F(ScenarioCommand, AReportThatCannotBeWrittenSaysWhy)
{
    // Refused before the run: /dev/full takes no write at all.
    const Outcome o = run("- wait-serial: \"Part ID\"\n", shipped(), {"--junit", "/dev/full"});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "vboard: --junit: cannot write '/dev/full': No space left on device\n");
}

TEST_F(ScenarioCommand, MaxTimeEndsAScenarioWithItsOwnStatus)
{
    // The report is complete by 0.214 s, so the text is on the console already, but the limit
    // falls within the delay and expect-serial is never reached.
    const Outcome o = run("- delay: 2s\n- expect-serial: \"Z-Axis\"\n", shipped(), {"--max-time", "0.5"});
    EXPECT_EQ(o.exit_code, 3);
    EXPECT_EQ(o.out, expected_console(0, 0, 0, 0, 0, 0));
    EXPECT_NE(o.err.find("vboard: stopped at --max-time 0.5 s of virtual time"), std::string::npos) << o.err;
}

TEST_F(ScenarioCommand, AHangDuringAScenarioEndsItWithStatusOne)
{
    // This image hangs within the first millisecond, as the time in the --expect-text test above
    // shows, so the run ends long before the delay does.
    const Outcome o = run("- delay: 1s\n", test_image("main-returns").path());
    EXPECT_EQ(o.exit_code, 1);
}

}  // namespace
}  // namespace vboard::test
