#pragma once
// Scenarios: a YAML file of timed steps run against the board's virtual
// time. The file is read and checked whole before the board runs; a step
// that fails ends the run with one line saying which step, when, what was
// expected and what was seen.
//
//   timeout: 1s              # wait-serial's time-out unless a step gives one
//   steps:
//     - accel: {x: 0x0012, y: 0xFFE0, z: 0x0400}
//     - accel-reg: {0x00: 0x4A}
//     - wait-serial: "X-Axis: 0x0012"
//     - wait-serial: {text: "Z-Axis", timeout: 200ms}
//     - expect-serial: "Part ID"
//     - uart-send: "text\n"
//     - delay: 10ms
//     - set-pin: {pin: P0.3, value: 0}    # driven from outside, as a button would
//     - expect-pin: {pin: P1.7, value: 1}
//     - reset
//
// The file may also be the list of steps alone. Times need their unit (ns,
// us, ms, s); numbers are decimal or 0x-prefixed hexadecimal.
//
// The console is searched from a cursor: wait-serial moves it past the
// text it found, so a second wait for the same text waits for it to come
// again (after a reset, say); expect-serial looks between the cursor and
// what has come so far, and leaves it.

#include <array>
#include <ostream>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Board.h"
#include "offchip/Accelerometer.h"

namespace vboard::scenario {

struct Step {
    enum class Kind { Delay, WaitSerial, ExpectSerial, UartSend, Accel, AccelReg, SetPin, ExpectPin, Reset };
    Kind kind = Kind::Reset;
    int line = 0;  // from 1, where the step starts in the file
    int column = 0;
    Cycles duration = 0;            // delay
    std::optional<Cycles> timeout;  // wait-serial, when the step gives one
    std::string text;               // wait-serial, expect-serial, uart-send
    std::array<uint16_t, 3> xyz{};  // accel
    std::vector<std::pair<uint8_t, uint8_t>> regs;  // accel-reg: address, value, in file order
    unsigned port = 0, pin = 0;  // set-pin, expect-pin: P<port>.<pin>
    bool level = false;
};

// wait-serial's time-out when neither the step nor the file gives one.
constexpr Cycles kDefaultTimeout = kCoreClockHz;  // 1 s

struct Scenario {
    std::string file;  // as given, for messages
    Cycles timeout = kDefaultTimeout;
    std::vector<Step> steps;
};

// The scenario in `text`, or one line "FILE:LINE:COLUMN: what is wrong".
// Besides what each step needs, the YAML is one document, no map has a key
// twice, and the tree is at most 32 levels deep and 20000 nodes large.
std::variant<Scenario, std::string> parse(std::string text, const std::string& file);
// The same for a file, as vboard prints it ("vboard: FILE:LINE:COLUMN: ..."),
// or one line saying why it cannot be read.
std::variant<Scenario, std::string> load(const std::string& path);

// The name of a step kind as the file spells it.
std::string_view kind_name(Step::Kind kind);

// Runs a scenario on a board that has been reset, the accelerometer on SPI0.
// Console text reaches it through console(), called from the terminal's
// receive listener.
class Runner {
public:
    // A runner without a scenario has no steps: it runs the board for
    // check_texts() alone.
    Runner(Board& board, Accelerometer& accel, const Scenario& scenario)
        : board_(board), accel_(accel), scenario_(scenario)
    {
    }

    // --expect-text and --fail-text: texts that must come on the console
    // before the run ends, and texts that must never come. With either, the
    // run ends as soon as the outcome is known: every expected text seen
    // (and the steps done), or one forbidden text seen.
    void check_texts(std::vector<std::string> expect, std::vector<std::string> fail);

    void console(char c);

    // Whether the firmware's idling ends the wait for --expect-text once
    // the steps are done (it does unless a live console may still send).
    void idle_ends(bool ends) { idle_ends_ = ends; }

    struct Outcome {
        // Set when a step's expectation failed: the one line that says so.
        std::optional<std::string> failure;
        // How the board's last run ended; Idle once every step has passed.
        Board::RunResult result;
    };
    // Runs every step in order, virtual time bounded by `time_limit`.
    // The outcome is known at the first failed step or the first run that
    // ends other than at the time a step ran to (a hang, --max-time, a
    // signal).
    Outcome run(Cycles time_limit);

    // The run as a JUnit XML report, after run(): one test case for each
    // expectation (wait-serial, expect-serial, expect-pin, each
    // --expect-text and --fail-text) with its virtual time in seconds, a
    // failure for one that failed, an error for the step the run ended in
    // another way (a hang, --max-time, a signal), and the steps never
    // reached (or cut short by a --fail-text) skipped.
    void write_junit(std::ostream& out, const Outcome& outcome) const;

    // After a run() that something outside ended early (`why`, such as the
    // console's quit key): the failure of the step it stood at, or of the
    // --expect-text not yet seen once the steps were done; nothing if only
    // --fail-text was left to watch.
    std::optional<std::string> unfinished(const std::string& why) const;

private:
    // Runs the board to `until`, stopping while it idles only if
    // `idle_ends`, and moves the scenario's time there; false if the run
    // ended another way (the result in `result`) or once `decided` holds.
    bool run_to(Cycles until, bool idle_ends, bool (Runner::*decided)() const, Board::RunResult& result);
    bool fail_text_seen() const { return fail_seen_.has_value(); }
    std::string failure(const Step& step, const std::string& what) const;
    // Whether the texts decide the outcome now: a forbidden one seen, or
    // every expected one.
    bool texts_decided() const { return fail_seen_ || (!expect_.empty() && expect_left_ == 0); }
    std::string texts_failure() const;
    bool watching() const { return !expect_.empty() || !fail_.empty(); }

    Board& board_;
    Accelerometer& accel_;
    const Scenario& scenario_;
    std::string seen_;  // the console from the cursor on
    // The scenario's own time: where the latest step's run was to end. A
    // run stops at the first instruction boundary at or after its end, so
    // the board's clock may be a few cycles past it; steps count from here,
    // and never drift.
    Cycles at_ = 0;
    size_t current_ = 0;                                // the step running, or steps.size() once done
    std::vector<std::pair<Cycles, Cycles>> step_times_;  // each step's start and end
    std::vector<std::string> expect_, fail_;
    std::vector<bool> expected_seen_;
    size_t expect_left_ = 0;
    std::optional<std::string> fail_seen_;  // the forbidden text
    Cycles fail_at_ = 0;
    std::string tail_;  // the console's latest bytes, as long as the longest text
    bool idle_ends_ = true;
};

}  // namespace vboard::scenario
