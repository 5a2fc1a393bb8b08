/*
 * Turns the YAML text of a scenario into a checked list of steps, or into one error line that
 * gives file, line and column. The text is read twice: first as a stream of parser events, which
 * bounds the tree and refuses repeated keys, then as a tree that is walked step by step. Each
 * step's name picks a row of one table, and that row's function reads the step's value. The same
 * table spells the kinds and names the JUnit cases, so reading and reporting agree. Checks throw
 * Bad from wherever they stand, and parse() alone turns it, or an exception of yaml-cpp's, into
 * the caller's error.
 */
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
    // Counts lines and columns from 0, as yaml-cpp does; place() adds the 1.
    YAML::Mark mark;
    std::string what;
};

// Callers lean on this not returning: number() dereferences its value right after the check, and
// type_of() for a key ends in this call with no return behind it.
[[noreturn]] void bad(const YAML::Node& node, std::string what)
{
    throw Bad{node.Mark(), std::move(what)};
}

std::string scalar(const YAML::Node& node, std::string_view want)
{
    // To yaml-cpp an empty value or ~ is a null node and no scalar, so both are refused here along
    // with lists and maps.
    if (!node.IsScalar())
        bad(node, "expected " + std::string(want));
    return node.Scalar();
}

// Decimal or 0x-prefixed hexadecimal, at most `max`.
uint32_t number(const YAML::Node& node, uint32_t max, std::string_view what)
{
    // The longest text, for a max of 0xFFFFFFFF, has 29 characters, so it is never cut.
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
    // The unit starts at the first character that cannot belong to a number: "1.5 s" splits at 3
    // into "1.5" and " s", "10ms" at 2 into "10" and "ms". Without such a character the result is
    // npos, which takes the whole text as the number; the suffix needs its own branch then, since
    // substr(npos) would throw. Both views point into text.
    size_t unit = text.find_first_not_of("0123456789.eE+-");
    std::string_view number = std::string_view(text).substr(0, unit);
    std::string_view suffix = unit == std::string::npos ? "" : std::string_view(text).substr(unit);
    // One space may stand before the unit. A second one stays in the suffix and makes the unit
    // unknown.
    if (suffix.starts_with(' '))
        suffix.remove_prefix(1);
    // Stays 0 when no unit matches. That is reported only after the number has been checked, so a
    // text wrong in both is called a bad time.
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
    // A NaN compares false with any limit, so the comparison alone would let it through to
    // to_cycles().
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
    // The defaults in Step, P0.0 at level 0, are valid values themselves, so only these flags tell
    // a field left out from one given.
    bool has_pin = false, has_level = false;
    for (const auto& field : value) {
        const std::string k = scalar(field.first, "pin or value");
        if (k == "pin") {
            const std::string pin = scalar(field.second, name + " pin: a pin such as P1.7");
            // The length is tested first, which keeps the indexing inside the text. P1.7 passes
            // and gives port 1 and pin 7; P3.0 and P1.10 are refused.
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
    // With both missing, as in {}, the line names the pin.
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
    // A quoted empty string is a scalar and passes text_of(), so it has to be stopped here.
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
        // Tells a text key left out from an empty text, which the check below reports. The lookup
        // is on a const node, so it adds no key to the map.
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
    // Zero is a valid reading, so the flags and not the values say which axes came. The loop at
    // the end names the first one missing: {x: 1, z: 2} gives "accel needs y".
    bool given[3] = {};
    for (const auto& field : value) {
        const std::string k = scalar(field.first, "x, y or z");
        if (k != "x" && k != "y" && k != "z")
            bad(field.first, "unknown axis '" + shown(k) + "' for accel (x, y, z)");
        // The three letters are consecutive, so x, y and z become 0, 1 and 2; the last loop turns
        // an index back into its letter the same way.
        const int axis = k[0] - 'x';
        if (given[axis])
            bad(field.first, "axis " + k + " given twice");
        given[axis] = true;
        // number() has bounded the value by 0xFFFF, so the cast drops no bits.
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
        // Addresses are compared as numbers, which the check on key texts cannot do: 0x10 and 16
        // are different keys there but one register here. With each address held once, the list
        // has at most 256 entries and a linear search will do.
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
    // The name is passed in because text_step_of() and pin_of() each serve two kinds and put it in
    // their errors.
    void (*parse)(const YAML::Node& value, Step& step, const std::string& name);
    std::string (*junit_case)(const Step& step);
};
// Static storage: the references type_of() returns and the names handed out by kind_name() and
// kind_names() point in here and stay valid throughout the run.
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
    // A kind without a row is a mistake in the program and not in the file, so this is no Bad and
    // gets no place in the file.
    throw std::logic_error("a step kind missing from kStepTypes");
}

const StepType& type_of(const YAML::Node& key)
{
    const std::string name = scalar(key, "a step");
    // Collected while searching, so that a miss has the full list ready for its error line.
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
    // For a bare word the value stays a null node, so "reset", "reset:" and "reset: ~" are treated
    // alike below.
    YAML::Node key, value;
    if (node.IsScalar()) {
        key = node;
    } else if (node.IsMap() && node.size() == 1) {
        key = node.begin()->first;
        value = node.begin()->second;
    } else if (node.IsMap()) {
        // An empty map, {}, ends here too, and is said to have 0.
        bad(node, "a step has one kind, this one has " + std::to_string(node.size()));
    } else {
        bad(node, "expected a step, such as 'delay: 10ms' or 'reset'");
    }
    const StepType& type = type_of(key);
    Step step;
    step.kind = type.kind;
    // Marks count from 0, steps from 1, so a failure during the run names the same place as an
    // error found here would.
    step.line = node.Mark().line + 1;
    step.column = node.Mark().column + 1;
    const std::string name(type.name);
    const bool has_value = value && !value.IsNull();
    if (!type.parse) {
        if (has_value)
            bad(value, name + " takes no value");
    } else if (!has_value) {
        // Blamed on the key, because after a bare "delay" the value is a default node with no
        // place in the file.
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
    // Kept apart from the node itself: "steps:" with nothing after it is present but null, and is
    // reported as not being a list, while a map without the key has no steps at all.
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
                // Runs once at most, since StructureCheck has refused a second "steps" key. That
                // matters because a yaml-cpp Node is a handle: assigning to a fresh one binds it,
                // but assigning to one already bound changes the tree it refers to.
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
// Counts keys and values as well as collections: the step "delay: 10ms" takes three, its map, its
// key and its value, and a bare "reset" takes one.
constexpr size_t kMaxNodes = 20'000;

// The parser calls these handlers while it reads, and a throw from one ends the reading at that
// node. Scalars, nulls and aliases go straight to node(), lists and maps through open(), so each
// is counted once. The stack of open collections tells node() whether it stands in a map, and
// whether a key or a value is due.
class StructureCheck : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override
    {
        // One checker sees all the documents of the text, so the count runs across them.
        if (++documents_ > 1)
            throw Bad{mark, "a second YAML document (a scenario file holds one)"};
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, nullptr); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override
    {
        // An alias of an anchored scalar is compared by that scalar's text: with &k on an earlier
        // x, the map {x: 1, *k : 2} has x twice. An anchor on anything else is not recorded, and
        // its alias is only counted.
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
        // Counted before the test, so node 20000 still passes and the next one throws.
        if (++nodes_ > kMaxNodes)
            throw Bad{mark, "more than " + std::to_string(kMaxNodes) + " YAML nodes (keys, values, lists and maps)"};
        // The top node and the items of a list are neither key nor value.
        if (open_.empty() || !open_.back().map)
            return;
        Collection& map = open_.back();
        // Flipped before it is looked at. In {x: 1, y: 2}, x turns it false and is recorded as a
        // key, 1 turns it true and returns, then y and 2 do the same.
        map.at_key = !map.at_key;
        // Keys that are no scalars are not compared here; the functions that walk the tree refuse
        // them through scalar().
        if (map.at_key || !scalar)  // a value, or a key that is no scalar
            return;
        // When the key is already there, emplace() changes nothing and returns the earlier entry,
        // whose mark is the place of the first one.
        const auto [first, fresh] = map.keys.emplace(*scalar, mark);
        if (!fresh)
            throw Bad{mark, "key '" + shown(*scalar) + "' given twice (first at " + place(first->second) + ")"};
    }
    void open(const YAML::Mark& mark, bool map)
    {
        // Must come before the push: the new collection is a key or value of the one around it.
        // Pushed first, a map would count itself as its own first key and take keys for values
        // from then on.
        node(mark, nullptr);
        // 32 collections may be open at once and the 33rd throws. A valid scenario needs four: the
        // file's map, the list of steps, a step, and a value such as accel's.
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
        // Goes on to the end of the text, past the first document, because YAML::Load() below
        // reads only the first and would drop a second without a word.
        while (parser.HandleNextDocument(check)) {
        }
    }
    // The first pass has read the stream to its end. The flags are cleared before the seek, which
    // does nothing while the fail flag is set.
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

std::string junit_case(const Step& step)
{
    const StepType& type = type_of(step.kind);
    // An empty name tells the caller that the step makes no test case.
    if (!type.junit_case)
        return "";
    return std::to_string(step.line) + ":" + std::to_string(step.column) + " " + std::string(type.name) + " " +
           type.junit_case(step);
}

Scenario parse(std::string text, const std::string& file)
{
    const auto error = [](const std::string& what) { return cli::Error(cli::kExitUsage, what); };
    try {
        const YAML::Node root = checked_tree(std::move(text));
        // An empty text, or one of comments alone, loads as a null node. It has no useful mark, so
        // the place is written out as 1:1.
        if (!root || root.IsNull())
            throw error(shown(file) + ":1:1: the file has no steps");
        return scenario_of(root, file);
    } catch (const Bad& e) {
        throw error(where(file, e.mark) + ": " + e.what);
    } catch (const YAML::Exception& e) {
        // Takes msg and not what(), which has yaml-cpp's own line and column in it beside those
        // where() gives.
        throw error(where(file, e.mark) + ": " + shown(e.msg));
    }
}

Scenario load(const std::string& path)
{
    // The path serves twice: to find the file, and as the name that parse() puts in front of its
    // errors.
    return parse(cli::read_whole_file("--scenario", path, cli::kMaxScenarioFileSize), path);
}

}  // namespace vboard::scenario
