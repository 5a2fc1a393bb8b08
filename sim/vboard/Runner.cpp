// The scenario's steps run against the board: the console matched as it
// comes, the board run in slices while anything looks at it, and the
// outcome as one line and a JUnit report.

#include <cstdio>
#include <ostream>

#include "text/Text.h"
#include "vboard/Options.h"
#include "vboard/Scenario.h"

namespace vboard::scenario {

StreamMatch::StreamMatch(std::string text) : text_(std::move(text)), border_(text_.size(), 0)
{
    for (size_t i = 1, k = 0; i < text_.size(); ++i) {
        while (k > 0 && text_[i] != text_[k])
            k = border_[k - 1];
        if (text_[i] == text_[k])
            ++k;
        border_[i] = k;
    }
}

bool StreamMatch::feed(char c)
{
    if (text_.empty())
        return true;
    while (matched_ > 0 && text_[matched_] != c)
        matched_ = border_[matched_ - 1];
    if (text_[matched_] == c)
        ++matched_;
    if (matched_ < text_.size())
        return false;
    matched_ = border_[matched_ - 1];
    return true;
}

namespace {

// How much of the console a failure quotes, its latest bytes.
constexpr size_t kQuoted = 256;
// How often a wait and the texts look at the console: a millisecond of
// virtual time.
constexpr Cycles kSlice = kCyclesPerMs;

}  // namespace

Runner::Runner(Board& board, Accelerometer& accel, const Scenario& scenario)
    : board_(board), accel_(accel), scenario_(scenario)
{
    for (size_t i = 0; i < scenario_.steps.size(); ++i) {
        const Step& step = scenario_.steps[i];
        if (step.kind == Step::Kind::WaitSerial)
            waits_.push_back(i);
        else if (step.kind == Step::Kind::ExpectSerial)
            serial_expects_.push_back({StreamMatch(step.text)});
    }
    found_ends_.assign(waits_.size(), 0);
    if (!waits_.empty())
        wait_match_.emplace(scenario_.steps[waits_.front()].text);
}

void Runner::check_texts(const std::vector<std::string>& expect, const std::vector<std::string>& fail)
{
    expect_ = {expect.begin(), expect.end()};
    fail_ = {fail.begin(), fail.end()};
    expected_seen_.assign(expect_.size(), false);
    expect_left_ = expect_.size();
}

void Runner::console(char c)
{
    ++console_bytes_;
    tail_ += c;
    if (tail_.size() > 2 * kQuoted)
        tail_.erase(0, tail_.size() - kQuoted);
    if (wait_match_ && wait_match_->feed(c)) {
        found_ends_[waits_found_++] = console_bytes_;
        if (waits_found_ < waits_.size())
            wait_match_.emplace(scenario_.steps[waits_[waits_found_]].text);
        else
            wait_match_.reset();
    }
    for (size_t i = serial_expects_done_; i < serial_expects_.size(); ++i) {
        Watched& w = serial_expects_[i];
        if (!w.seen)
            w.seen = w.match.feed(c);
    }
    for (size_t i = 0; i < expect_.size(); ++i)
        if (expect_[i].feed(c) && !expected_seen_[i]) {
            expected_seen_[i] = true;
            --expect_left_;
        }
    for (StreamMatch& m : fail_)
        if (m.feed(c) && !fail_seen_) {
            fail_seen_ = m.text();
            fail_at_ = board_.clock().now();
        }
}

std::string Runner::seen(uint64_t count) const
{
    const std::string_view last = std::string_view(tail_).substr(tail_.size() - std::min<uint64_t>(count, kQuoted));
    if (count <= kQuoted)
        return "seen '" + shown(last) + "'";
    return "seen " + std::to_string(count) + " bytes, the last '" + shown(last) + "'";
}

std::string Runner::expect_failure(size_t i) const
{
    char at[32];
    std::snprintf(at, sizeof at, "%.9f", cli::to_seconds(ended_at_));
    return "--expect-text '" + shown(expect_[i].text()) + "' not seen by the end of the run at " + at + " s";
}

std::string Runner::texts_failure() const
{
    if (fail_seen_) {
        char at[32];
        std::snprintf(at, sizeof at, "%.9f", cli::to_seconds(fail_at_));
        return "--fail-text '" + shown(*fail_seen_) + "' seen at " + at + " s";
    }
    for (size_t i = 0; i < expect_.size(); ++i)
        if (!expected_seen_[i])
            return expect_failure(i);
    return "";
}

bool Runner::looks() const
{
    return watching() ||
           (current_ < scenario_.steps.size() && scenario_.steps[current_].kind == Step::Kind::WaitSerial);
}

bool Runner::decided() const
{
    if (fail_seen_)
        return true;
    if (current_ < scenario_.steps.size())
        return scenario_.steps[current_].kind == Step::Kind::WaitSerial && wait_met();
    return !expect_.empty() && expect_left_ == 0;
}

bool Runner::run_to(Cycles until, bool idle_ends, Board::RunResult& result)
{
    // At least one run, even to where the board stands: a run that is
    // there already still ends as runs do (at the time limit, say).
    const Cycles slice = looks() ? kSlice : until - at_;
    do {
        if (decided())
            return true;
        // The time limit may come down while the run goes (limit_time()).
        until = std::max(at_, std::min(until, time_limit_));
        Cycles next = std::min(until, at_ + slice);
        // A sliced run stops where the firmware idles, to skip what it can.
        result = board_.run(next, idle_ends || slice < until - at_);
        if (result.stop == Board::RunResult::Stop::Idle && !idle_ends) {
            // Nothing is under way that could wake the firmware. Unless a
            // live console may still type, nothing will come on the console
            // before `until`: on there in one go, unless what came before
            // the idling decides it at this slice's end. Else nothing can
            // come before the clock's next event, and the looks before it
            // would all see what this one sees: on to the last of them.
            const Cycles event = idle_ends_ ? kNever : board_.clock().next_event();
            if (!decided() && event > next)
                next = event > until ? until : at_ + (event - 1 - at_) / slice * slice;
            result = board_.run(next, false);
        }
        if (result.stop != Board::RunResult::Stop::TimeLimit || board_.clock().now() < next)
            return false;
        at_ = next;
    } while (at_ < until);
    return true;
}

std::optional<std::string> Runner::unfinished(const std::string& why) const
{
    if (current_ < scenario_.steps.size())
        return failure(scenario_.steps[current_], why);
    if (std::string texts = texts_failure(); !texts.empty())
        return texts;
    return std::nullopt;
}

std::string Runner::place() const
{
    if (current_ >= scenario_.steps.size())
        return shown(scenario_.file);
    const Step& step = scenario_.steps[current_];
    return shown(scenario_.file) + ":" + std::to_string(step.line) + ":" + std::to_string(step.column);
}

std::string Runner::failure(const Step& step, const std::string& what) const
{
    char at[32];
    std::snprintf(at, sizeof at, "%.9f", cli::to_seconds(at_));
    return shown(scenario_.file) + ":" + std::to_string(step.line) + ":" +
           std::to_string(step.column) + ": " + std::string(kind_name(step.kind)) + " failed at " + at +
           " s: " + what;
}

Runner::Outcome Runner::run(Cycles time_limit)
{
    Outcome out{std::nullopt, {Board::RunResult::Stop::Idle, "", std::nullopt}};
    at_ = board_.clock().now();
    time_limit_ = time_limit;
    struct EndedAt {
        Cycles& ended;
        Board& board;
        ~EndedAt() { ended = board.clock().now(); }
    } ended_at{ended_at_, board_};
    // A step's own time runs to `until`, and --max-time ends the run there
    // as without a scenario. True if the step goes on: the board ran to
    // `until`, or what the step waits for has come.
    const auto run_to_limited = [&](Cycles until) {
        const bool ran = run_to(std::min(until, time_limit_), false, out.result);
        if (fail_seen_)
            out.failure = texts_failure();
        return ran && !fail_seen_ && (at_ == until || decided());
    };
    step_times_.assign(scenario_.steps.size(), {0, 0});
    for (current_ = 0; current_ < scenario_.steps.size(); ++current_) {
        const Step& step = scenario_.steps[current_];
        step_times_[current_] = {at_, at_};
        // Whatever way the step ends, its end is where the scenario stands.
        struct EndTime {
            Cycles& end;
            const Cycles& at;
            ~EndTime() { end = at; }
        } end_time{step_times_[current_].second, at_};
        switch (step.kind) {
        case Step::Kind::Delay:
            if (!run_to_limited(at_ + step.duration))
                return out;
            break;
        case Step::Kind::WaitSerial: {
            const Cycles timeout = step.timeout.value_or(scenario_.timeout);
            const Cycles deadline = at_ + timeout;
            if (!wait_met() && at_ < deadline && !run_to_limited(deadline))
                return out;
            if (!wait_met()) {
                char within[32];
                std::snprintf(within, sizeof within, "%g", cli::to_seconds(timeout));
                out.failure = failure(step, "expected '" + shown(step.text) + "' within " + within + " s, " +
                                                seen(console_bytes_ - cursor_));
                return out;
            }
            cursor_ = found_ends_[waits_done_++];
            break;
        }
        case Step::Kind::ExpectSerial:
            if (!serial_expects_[serial_expects_done_++].seen) {
                out.failure = failure(step, "expected '" + shown(step.text) + "', " + seen(console_bytes_));
                return out;
            }
            break;
        case Step::Kind::UartSend:
            for (char c : step.text)
                board_.terminal_send(at_, static_cast<uint8_t>(c));
            break;
        case Step::Kind::Accel:
            accel_.set_sample(step.xyz[0], step.xyz[1], step.xyz[2]);
            break;
        case Step::Kind::AccelReg:
            for (const auto& [address, value] : step.regs)
                accel_.set_register(address, value);
            break;
        case Step::Kind::SetPin:
            board_.gpio(step.port).drive(step.pin, step.level);
            break;
        case Step::Kind::ExpectPin: {
            const bool level = board_.gpio(step.port).level(step.pin);
            if (level != step.level) {
                const std::string pin = "P" + std::to_string(step.port) + "." + std::to_string(step.pin);
                out.failure = failure(step, "expected " + pin + " at " + (step.level ? "1" : "0") +
                                                ", seen " + (level ? "1" : "0"));
                return out;
            }
            break;
        }
        case Step::Kind::Reset:
            board_.reset(Board::ResetCause::ResetPin);
            break;
        }
    }
    // The steps are done; expected texts not yet seen are waited for until
    // the run ends as it would without a scenario.
    out.result = {Board::RunResult::Stop::Idle, "", std::nullopt};
    if (watching() && !fail_seen_ && (expect_left_ > 0 || scenario_.steps.empty())) {
        run_to(time_limit_, idle_ends_, out.result);
        // An expected text has until the run's end to come: the firmware
        // idling, --max-time or a hang all end its wait and fail it. A
        // signal cuts the run short and ends it as without texts (the
        // console's quit key is the caller's to judge), as does any end
        // when only forbidden texts were left to watch.
        if (!texts_decided() &&
            (out.result.stop == Board::RunResult::Stop::Interrupted || expect_left_ == 0))
            return out;
    }
    ended_at_ = board_.clock().now();
    if (fail_seen_ || expect_left_ > 0)
        out.failure = texts_failure();
    else
        out.result = {Board::RunResult::Stop::Idle, "", std::nullopt};
    return out;
}

namespace {

std::string xml(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // shown() has made every control byte \xNN already, but a
            // text given here raw may hold one: XML 1.0 has no place for it.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                out += "\\x" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 0xF]) + "0123456789ABCDEF"[c & 0xF];
            else
                out += c;
        }
    }
    return out;
}

}  // namespace

void Runner::write_junit(std::ostream& out, const Outcome& outcome) const
{
    struct Case {
        std::string name;
        double time;
        std::string failure, error;
        bool skipped;
    };
    std::vector<Case> cases;
    const bool board_ended = !outcome.failure && outcome.result.stop != Board::RunResult::Stop::Idle;
    for (size_t i = 0; i < scenario_.steps.size(); ++i) {
        const Step& step = scenario_.steps[i];
        std::string name = junit_case(step);
        if (name.empty())
            continue;
        Case c{std::move(name), 0, "", "", i > current_};
        if (i <= current_ && i < step_times_.size())
            c.time = cli::to_seconds(step_times_[i].second - step_times_[i].first);
        if (i == current_ && outcome.failure && !fail_seen_)
            c.failure = cli::line(*outcome.failure);
        else if (i == current_ && board_ended)
            c.error = cli::line(outcome.result.detail);
        else if (i == current_ && fail_seen_)
            c.skipped = true;
        cases.push_back(std::move(c));
    }
    for (size_t i = 0; i < expect_.size(); ++i)
        cases.push_back({"--expect-text '" + shown(expect_[i].text()) + "'", 0,
                         expected_seen_[i] ? "" : cli::line(expect_failure(i)), "",
                         false});
    for (const StreamMatch& text : fail_)
        cases.push_back({"--fail-text '" + shown(text.text()) + "'", 0,
                         fail_seen_ == text.text() ? cli::line(texts_failure()) : "", "", false});

    size_t failures = 0, errors = 0, skipped = 0;
    for (const Case& c : cases) {
        failures += !c.failure.empty();
        errors += !c.error.empty();
        skipped += c.skipped;
    }
    char total[32];
    std::snprintf(total, sizeof total, "%.9f", cli::to_seconds(at_));
    const std::string suite = scenario_.file.empty() ? "vboard" : shown(scenario_.file);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites>\n"
        << "  <testsuite name=\"" << xml(suite) << "\" tests=\"" << cases.size() << "\" failures=\"" << failures
        << "\" errors=\"" << errors << "\" skipped=\"" << skipped << "\" time=\"" << total << "\">\n";
    for (const Case& c : cases) {
        char time[32];
        std::snprintf(time, sizeof time, "%.9f", c.time);
        out << "    <testcase classname=\"" << xml(suite) << "\" name=\"" << xml(c.name) << "\" time=\"" << time
            << "\"";
        if (c.failure.empty() && c.error.empty() && !c.skipped) {
            out << "/>\n";
            continue;
        }
        out << ">\n";
        if (!c.failure.empty())
            out << "      <failure message=\"" << xml(c.failure) << "\"/>\n";
        if (!c.error.empty())
            out << "      <error message=\"" << xml(c.error) << "\"/>\n";
        if (c.skipped)
            out << "      <skipped/>\n";
        out << "    </testcase>\n";
    }
    out << "  </testsuite>\n</testsuites>\n";
}

}  // namespace vboard::scenario
