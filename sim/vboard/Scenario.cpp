#include "vboard/Scenario.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>

#include "text/Text.h"
#include "vboard/Options.h"

namespace vboard::scenario {

namespace {

// What a check of the file throws: the node it is about and what is wrong.
struct Bad {
    YAML::Mark mark;
    std::string what;
};

[[noreturn]] void bad(const YAML::Node& node, std::string what)
{
    throw Bad{node.Mark(), std::move(what)};
}

std::string scalar(const YAML::Node& node, std::string_view want)
{
    if (!node.IsScalar())
        bad(node, "expected " + std::string(want));
    return node.Scalar();
}

// Decimal or 0x-prefixed hexadecimal, at most `max`.
uint32_t number(const YAML::Node& node, uint32_t max, std::string_view what)
{
    char range[64];
    std::snprintf(range, sizeof range, "a number from 0 to 0x%X", max);
    const std::string text = scalar(node, std::string(what) + ": " + range);
    const auto value = cli::parse_number(text, max);
    if (!value)
        bad(node, "bad number '" + shown(text) + "' for " + std::string(what) + " (" + range + ")");
    return *value;
}

// A time with its unit: 10ms, 1.5 s, 250us, 100ns.
Cycles duration(const YAML::Node& node, std::string_view what)
{
    const std::string text = scalar(node, std::string(what) + ": a time such as 10ms");
    size_t unit = text.find_first_not_of("0123456789.eE+-");
    std::string_view number = std::string_view(text).substr(0, unit);
    std::string_view suffix = unit == std::string::npos ? "" : std::string_view(text).substr(unit);
    if (suffix.starts_with(' '))
        suffix.remove_prefix(1);
    double scale = 0;
    if (suffix == "ns")
        scale = 1e-9;
    else if (suffix == "us")
        scale = 1e-6;
    else if (suffix == "ms")
        scale = 1e-3;
    else if (suffix == "s")
        scale = 1;
    const auto value = cli::parse_decimal(number);
    if (!value)
        bad(node, "bad time '" + shown(text) + "' for " + std::string(what) +
                      " (a number and its unit: ns, us, ms or s)");
    if (scale == 0)
        bad(node, "time '" + shown(text) + "' for " + std::string(what) +
                      (suffix.empty() ? " has no unit" : " has an unknown unit") + " (ns, us, ms or s)");
    const double seconds = *value * scale;
    if (!std::isfinite(seconds) || seconds > cli::kMaxSeconds)
        bad(node, "time '" + shown(text) + "' for " + std::string(what) + " is more than a year");
    return cli::to_cycles(seconds);
}

std::string text_of(const YAML::Node& node, std::string_view what)
{
    return scalar(node, std::string(what) + ": a string");
}

// {pin: P1.7, value: 1}: ports 0 to 2, pins 0 to 7, a level of 0 or 1.
void pin_of(const YAML::Node& value, Step& step, const std::string& name)
{
    if (!value.IsMap())
        bad(value, name + ": expected {pin: P1.7, value: 1}");
    bool has_pin = false, has_level = false;
    for (const auto& field : value) {
        const std::string k = scalar(field.first, "pin or value");
        if (k == "pin") {
            const std::string pin = scalar(field.second, name + " pin: a pin such as P1.7");
            if (pin.size() != 4 || pin[0] != 'P' || pin[1] < '0' || pin[1] > '2' || pin[2] != '.' ||
                pin[3] < '0' || pin[3] > '7')
                bad(field.second, "bad pin name '" + shown(pin) + "' for " + name + " (P0.0 to P2.7)");
            step.port = static_cast<unsigned>(pin[1] - '0');
            step.pin = static_cast<unsigned>(pin[3] - '0');
            has_pin = true;
        } else if (k == "value") {
            step.level = number(field.second, 1, name + " value") != 0;
            has_level = true;
        } else {
            bad(field.first, "unknown key '" + shown(k) + "' for " + name + " (pin, value)");
        }
    }
    if (!has_pin || !has_level)
        bad(value, name + " needs " + (has_pin ? "its value" : "its pin"));
}

void delay_of(const YAML::Node& value, Step& step, const std::string& name)
{
    step.duration = duration(value, name);
}

// expect-serial and uart-send: some text.
void text_step_of(const YAML::Node& value, Step& step, const std::string& name)
{
    step.text = text_of(value, name);
    if (step.text.empty())
        bad(value, name + " needs some text");
}

// "text", or {text: "...", timeout: 50ms}.
void wait_of(const YAML::Node& value, Step& step, const std::string& name)
{
    if (value.IsMap()) {
        for (const auto& field : value) {
            const std::string k = scalar(field.first, "text or timeout");
            if (k == "text")
                step.text = text_of(field.second, name + " text");
            else if (k == "timeout")
                step.timeout = duration(field.second, name + " timeout");
            else
                bad(field.first, "unknown key '" + shown(k) + "' for wait-serial (text, timeout)");
        }
        if (!value["text"])
            bad(value, "wait-serial needs its text");
    } else {
        step.text = text_of(value, name);
    }
    if (step.text.empty())
        bad(value, name + " needs some text");
}

// {x: X, y: Y, z: Z}, each axis once.
void accel_of(const YAML::Node& value, Step& step, const std::string&)
{
    if (!value.IsMap())
        bad(value, "accel: expected {x: X, y: Y, z: Z}");
    bool given[3] = {};
    for (const auto& field : value) {
        const std::string k = scalar(field.first, "x, y or z");
        if (k != "x" && k != "y" && k != "z")
            bad(field.first, "unknown axis '" + shown(k) + "' for accel (x, y, z)");
        const int axis = k[0] - 'x';
        if (given[axis])
            bad(field.first, "axis " + k + " given twice");
        given[axis] = true;
        step.xyz[axis] = static_cast<uint16_t>(number(field.second, 0xFFFF, "accel " + k));
    }
    for (int axis = 0; axis < 3; ++axis)
        if (!given[axis])
            bad(value, std::string("accel needs ") + static_cast<char>('x' + axis));
}

// {ADDRESS: VALUE, ...}, each register once, in file order.
void accel_reg_of(const YAML::Node& value, Step& step, const std::string&)
{
    if (!value.IsMap() || value.size() == 0)
        bad(value, "accel-reg: expected {ADDRESS: VALUE, ...}");
    for (const auto& field : value) {
        const auto address = static_cast<uint8_t>(number(field.first, 0xFF, "accel-reg address"));
        for (const auto& [earlier, ignored] : step.regs)
            if (earlier == address) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", address);
                bad(field.first, std::string("register ") + hex + " given twice for accel-reg");
            }
        step.regs.emplace_back(address, static_cast<uint8_t>(number(field.second, 0xFF, "accel-reg value")));
    }
}

// What a JUnit case adds to "LINE:COLUMN kind" for an expectation.
std::string quoted_text(const Step& step)
{
    return "'" + shown(step.text) + "'";
}

std::string pin_level(const Step& step)
{
    return "P" + std::to_string(step.port) + "." + std::to_string(step.pin) + " " + (step.level ? "1" : "0");
}

// Each kind of step, in the order an unknown one's line lists them: how the
// file spells it, how its value is read (none: it takes no value), and for
// an expectation, what its JUnit case is called after its place and kind
// (none: no case, the step expects nothing).
struct StepType {
    Step::Kind kind;
    std::string_view name;
    void (*parse)(const YAML::Node& value, Step& step, const std::string& name);
    std::string (*junit_case)(const Step& step);
};
constexpr StepType kStepTypes[] = {
    {Step::Kind::Delay, "delay", delay_of, nullptr},
    {Step::Kind::WaitSerial, "wait-serial", wait_of, quoted_text},
    {Step::Kind::ExpectSerial, "expect-serial", text_step_of, quoted_text},
    {Step::Kind::UartSend, "uart-send", text_step_of, nullptr},
    {Step::Kind::Accel, "accel", accel_of, nullptr},
    {Step::Kind::AccelReg, "accel-reg", accel_reg_of, nullptr},
    {Step::Kind::SetPin, "set-pin", pin_of, nullptr},
    {Step::Kind::ExpectPin, "expect-pin", pin_of, pin_level},
    {Step::Kind::Reset, "reset", nullptr, nullptr},
};

const StepType& type_of(Step::Kind kind)
{
    for (const StepType& t : kStepTypes)
        if (t.kind == kind)
            return t;
    throw std::logic_error("a step kind missing from kStepTypes");
}

const StepType& type_of(const YAML::Node& key)
{
    const std::string name = scalar(key, "a step");
    std::string names;
    for (const StepType& t : kStepTypes) {
        if (t.name == name)
            return t;
        names += (names.empty() ? "" : ", ") + std::string(t.name);
    }
    bad(key, "unknown step '" + shown(name) + "' (" + names + ")");
}

Step step_of(const YAML::Node& node)
{
    YAML::Node key, value;
    if (node.IsScalar()) {
        key = node;
    } else if (node.IsMap() && node.size() == 1) {
        key = node.begin()->first;
        value = node.begin()->second;
    } else if (node.IsMap()) {
        bad(node, "a step has one kind, this one has " + std::to_string(node.size()));
    } else {
        bad(node, "expected a step, such as 'delay: 10ms' or 'reset'");
    }
    const StepType& type = type_of(key);
    Step step;
    step.kind = type.kind;
    step.line = node.Mark().line + 1;
    step.column = node.Mark().column + 1;
    const std::string name(type.name);
    const bool has_value = value && !value.IsNull();
    if (!type.parse) {
        if (has_value)
            bad(value, name + " takes no value");
    } else if (!has_value) {
        bad(key, name + " needs a value");
    } else {
        type.parse(value, step, name);
    }
    return step;
}

Scenario scenario_of(const YAML::Node& root, const std::string& file)
{
    Scenario s;
    s.file = file;
    YAML::Node steps;
    bool has_steps = false;
    if (root.IsSequence()) {
        steps = root;
        has_steps = true;
    } else if (root.IsMap()) {
        for (const auto& field : root) {
            const std::string k = scalar(field.first, "timeout or steps");
            if (k == "timeout")
                s.timeout = duration(field.second, "timeout");
            else if (k == "steps") {
                steps = field.second;
                has_steps = true;
            }
            else
                bad(field.first, "unknown key '" + shown(k) + "' (timeout, steps)");
        }
        if (!has_steps)
            bad(root, "no steps: the file needs a 'steps:' list");
    } else {
        bad(root, "expected a list of steps, or 'steps:' and 'timeout:'");
    }
    if (!steps.IsSequence())
        bad(steps, "steps: expected a list of steps");
    if (steps.size() == 0)
        bad(steps, "steps: the list is empty");
    for (const auto& node : steps)
        s.steps.push_back(step_of(node));
    return s;
}

// "LINE:COLUMN", from 1.
std::string place(const YAML::Mark& mark)
{
    // A mark of -1 is yaml-cpp's "nowhere": the start of the file then.
    return std::to_string(mark.line < 0 ? 1 : mark.line + 1) + ":" +
           std::to_string(mark.column < 0 ? 1 : mark.column + 1);
}

std::string where(const std::string& file, const YAML::Mark& mark)
{
    return shown(file) + ":" + place(mark);
}

// What yaml-cpp's tree leaves to its reader, checked on the file's events
// before the tree is built: one document, no key twice in a map (a quoted
// key, or an alias of one, is the same key), and bounds on the tree, which
// takes some hundreds of bytes a node and recurses a level at a time.
constexpr size_t kMaxDepth = 32;
constexpr size_t kMaxNodes = 20'000;

class StructureCheck : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override
    {
        if (++documents_ > 1)
            throw Bad{mark, "a second YAML document (a scenario file holds one)"};
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, nullptr); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override
    {
        const auto scalar = anchored_.find(anchor);
        node(mark, scalar == anchored_.end() ? nullptr : &scalar->second);
    }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string& value) override
    {
        if (anchor != YAML::NullAnchor)
            anchored_[anchor] = value;
        node(mark, &value);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override
    {
        open(mark, false);
    }
    void OnSequenceEnd() override { open_.pop_back(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override
    {
        open(mark, true);
    }
    void OnMapEnd() override { open_.pop_back(); }

private:
    struct Collection {
        bool map;
        bool at_key = true;                     // a map's next node is a key
        std::map<std::string, YAML::Mark> keys;  // a map's scalar keys so far
    };

    // A node starts: a scalar's text, nothing for any other.
    void node(const YAML::Mark& mark, const std::string* scalar)
    {
        if (++nodes_ > kMaxNodes)
            throw Bad{mark, "more than " + std::to_string(kMaxNodes) + " YAML nodes (keys, values, lists and maps)"};
        if (open_.empty() || !open_.back().map)
            return;
        Collection& map = open_.back();
        map.at_key = !map.at_key;
        if (map.at_key || !scalar)  // a value, or a key that is no scalar
            return;
        const auto [first, fresh] = map.keys.emplace(*scalar, mark);
        if (!fresh)
            throw Bad{mark, "key '" + shown(*scalar) + "' given twice (first at " + place(first->second) + ")"};
    }
    void open(const YAML::Mark& mark, bool map)
    {
        node(mark, nullptr);
        if (open_.size() == kMaxDepth)
            throw Bad{mark, "nesting deeper than " + std::to_string(kMaxDepth) + " levels"};
        open_.push_back(Collection{map, true, {}});
    }

    int documents_ = 0;
    size_t nodes_ = 0;
    std::vector<Collection> open_;  // from the outermost
    std::map<YAML::anchor_t, std::string> anchored_;  // the scalars with anchors
};

// The file's tree, once its events have passed StructureCheck.
YAML::Node checked_tree(std::string text)
{
    std::istringstream in(std::move(text));
    {
        YAML::Parser parser(in);
        StructureCheck check;
        while (parser.HandleNextDocument(check)) {
        }
    }
    in.clear();
    in.seekg(0);
    return YAML::Load(in);
}


}  // namespace

std::string_view kind_name(Step::Kind kind)
{
    return type_of(kind).name;
}

std::vector<std::string_view> kind_names()
{
    std::vector<std::string_view> names;
    for (const StepType& t : kStepTypes)
        names.push_back(t.name);
    return names;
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
        const StepType& type = type_of(step.kind);
        if (!type.junit_case)
            continue;
        Case c{std::to_string(step.line) + ":" + std::to_string(step.column) + " " + std::string(type.name) + " " +
                   type.junit_case(step),
               0, "", "", i > current_};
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

Scenario parse(std::string text, const std::string& file)
{
    const auto error = [](const std::string& what) { return cli::Error(cli::kExitUsage, what); };
    try {
        const YAML::Node root = checked_tree(std::move(text));
        if (!root || root.IsNull())
            throw error(shown(file) + ":1:1: the file has no steps");
        return scenario_of(root, file);
    } catch (const Bad& e) {
        throw error(where(file, e.mark) + ": " + e.what);
    } catch (const YAML::Exception& e) {
        throw error(where(file, e.mark) + ": " + shown(e.msg));
    }
}

Scenario load(const std::string& path)
{
    return parse(cli::read_whole_file("--scenario", path, cli::kMaxScenarioFileSize), path);
}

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
            board_.reset();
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

}  // namespace vboard::scenario
