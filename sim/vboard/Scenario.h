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
// wait-serial searches the console from a cursor that it moves past the
// text it found, so a second wait for the same text waits for it to come
// again (after a reset, say); expect-serial looks at the whole console
// since the run began, and leaves the cursor where it is.

#include <algorithm>
#include <array>
#include <ostream>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Board.h"
#include "offchip/Accelerometer.h"

namespace vboard::scenario {

struct Step {
    // A new kind: a row in Scenario.cpp's kStepTypes, and its work in Runner::run().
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

// The scenario in `text`, or an Error (status 2) of one line
// "FILE:LINE:COLUMN: what is wrong". Besides what each step needs, the YAML
// is one document, no map has a key twice, and the tree is at most 32
// levels deep and 20000 nodes large.
Scenario parse(std::string text, const std::string& file);
// The same for a file, or an Error of one line saying why it cannot be read.
Scenario load(const std::string& path);

// The name of a step kind as the file spells it, and every kind's, in the
// order an unknown step's line lists them. Each kind is one row of a table
// in Scenario.cpp: its name, how its value is read, its JUnit case.
std::string_view kind_name(Step::Kind kind);
std::vector<std::string_view> kind_names();
// The JUnit test case a step makes, named by its line, column, kind and
// what it expects; "" for a step that expects nothing.
std::string junit_case(const Step& step);

// Finds a text in a stream of bytes as they come, keeping none of them
// (Knuth-Morris-Pratt): after a byte that breaks a partial match, the
// text's own borders say how much of it may still be under way.
class StreamMatch {
public:
    explicit StreamMatch(std::string text);
    // Takes the next byte; true when it ends an occurrence of the text
    // (every byte ends one of an empty text).
    bool feed(char c);
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::vector<size_t> border_;  // [i]: the longest border of the text's first i + 1 bytes
    size_t matched_ = 0;          // the text's first bytes that end the stream so far
};

// Runs a scenario on a board that has been reset, the accelerometer on SPI0.
// Console text reaches it through console(), called from the terminal's
// receive listener. Every text a step or an option looks for is known
// before the run, so each is matched as the bytes come and the console
// itself is not kept: what the runner holds stays as small as the texts,
// however long the run.
class Runner {
public:
    // A runner without a scenario has no steps: it runs the board for
    // check_texts() alone.
    Runner(Board& board, Accelerometer& accel, const Scenario& scenario);

    // --expect-text and --fail-text: texts that must come on the console
    // before the run ends, and texts that must never come. With either, the
    // run ends as soon as the outcome is known: every expected text seen
    // (and the steps done), or one forbidden text seen.
    void check_texts(const std::vector<std::string>& expect, const std::vector<std::string>& fail);

    void console(char c);

    // Whether the firmware's idling ends the wait for --expect-text once
    // the steps are done (it does unless a live console may still send).
    // Idling with no console that may send also lets a wait or the texts
    // skip to the end of the step: nothing more can come on the console.
    void idle_ends(bool ends) { idle_ends_ = ends; }
    // Lowers the time limit of the run() under way, from its next slice on:
    // once a live console's input has ended, the run has the limit it would
    // have had without the console.
    void limit_time(Cycles limit) { time_limit_ = std::min(time_limit_, limit); }

    struct Outcome {
        // Set when a step's expectation failed: the one line that says so
        // (without "vboard: ", as an Error's).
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

    // Where in the file the step running is: "FILE:LINE:COLUMN".
    std::string place() const;

private:
    // Runs the board to `until` and moves the scenario's time there,
    // stopping while it idles only if `idle_ends`. While a wait or texts
    // watched look at the console, it runs in slices of a millisecond and
    // stops early once decided() holds; true then, or once at `until`;
    // false if the run ended another way (the result in `result`).
    bool run_to(Cycles until, bool idle_ends, Board::RunResult& result);
    // Whether anything looks at the console between slices: the step
    // running is a wait, or there are texts to watch.
    bool looks() const;
    // Whether what the console has shown decides the step running (a
    // wait's text has come), or once the steps are done the texts (every
    // expected one has come); a forbidden text decides at any time.
    bool decided() const;
    // Whether the wait-serial step running has found its text.
    bool wait_met() const { return waits_found_ > waits_done_; }
    std::string failure(const Step& step, const std::string& what) const;
    // Whether the texts decide the outcome now: a forbidden one seen, or
    // every expected one.
    bool texts_decided() const { return fail_seen_ || (!expect_.empty() && expect_left_ == 0); }
    std::string texts_failure() const;
    std::string expect_failure(size_t i) const;
    bool watching() const { return !expect_.empty() || !fail_.empty(); }
    // "seen '...'" for the console's last `count` bytes, its end alone when
    // there are many.
    std::string seen(uint64_t count) const;

    Board& board_;
    Accelerometer& accel_;
    const Scenario& scenario_;
    // The scenario's own time: where the latest step's run was to end. A
    // run stops at the first instruction boundary at or after its end, so
    // the board's clock may be a few cycles past it; steps count from here,
    // and never drift.
    Cycles at_ = 0;
    size_t current_ = 0;                                // the step running, or steps.size() once done
    std::vector<std::pair<Cycles, Cycles>> step_times_;  // each step's start and end

    // The console: its bytes counted since the run began, and its latest ones.
    uint64_t console_bytes_ = 0;
    std::string tail_;
    // The wait-serial steps in order. Each finds the first occurrence of its
    // text after the one before it found its own, so their texts are
    // matched one after another as the console comes, ahead of the steps:
    // a wait's text that came before it ran is found at once. `found_ends_`
    // says where each found text ended, as a count of the console's bytes.
    std::vector<size_t> waits_;  // their step numbers
    size_t waits_found_ = 0, waits_done_ = 0;
    std::optional<StreamMatch> wait_match_;  // the next text to find
    std::vector<uint64_t> found_ends_;
    uint64_t cursor_ = 0;  // where the latest wait's text ended
    // The expect-serial steps, each watched from the start of the run until
    // it is checked.
    struct Watched {
        StreamMatch match;
        bool seen = false;
    };
    std::vector<Watched> serial_expects_;
    size_t serial_expects_done_ = 0;

    // --expect-text and --fail-text.
    std::vector<StreamMatch> expect_, fail_;
    std::vector<bool> expected_seen_;
    size_t expect_left_ = 0;
    std::optional<std::string> fail_seen_;  // the forbidden text
    Cycles fail_at_ = 0;
    bool idle_ends_ = true;
    Cycles time_limit_ = 0;
    // Where run() left the board: the time an --expect-text not seen is
    // reported at, however far the UART's line goes on after the stop.
    Cycles ended_at_ = 0;
};

}  // namespace vboard::scenario
