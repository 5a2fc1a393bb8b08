/*
 * Copies a core's visible state into a Cut, compares the Cuts or records of two runs, and words
 * the first difference as a sentence. A caller takes one Cut per side at the same stop, passes
 * each pair to cut(), and finishes with records(). Once failure_ is set, both methods return false
 * without comparing, so the first difference is the one that survives. Spans supplies repeatable
 * distances between stops.
 */
#include "support/Differential.h"

#include <algorithm>
#include <cstdio>

#include "text/Text.h"

namespace vboard::test {

namespace {

// Indexed by the number given to core.reg(), so the order here has to follow that numbering.
const char* const kRegNames[core::Core::kRegCount] = {
    "r0",  "r1", "r2", "r3", "r4",   "r5",  "r6",  "r7",      "r8",      "r9",        "r10", "r11",
    "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control",
};

// Takes the dispatch value first, as the comparisons do, but prints the translated one first.
std::string both(const std::string& what, const std::string& dispatch, const std::string& translated)
{
    return what + " is " + translated + " translated, " + dispatch + " in the dispatch loop";
}

std::string cut_difference(const Cut& d, const Cut& t)
{
    if (d.why != t.why)
        return both("the stop", "\"" + d.why + "\"", "\"" + t.why + "\"");
    for (unsigned i = 0; i < d.regs.size(); ++i)
        if (d.regs[i] != t.regs[i])
            return both(kRegNames[i], hex32(d.regs[i]), hex32(t.regs[i]));
    if (d.cycles != t.cycles)
        return both("the cycle count", std::to_string(d.cycles), std::to_string(t.cycles));
    if (d.instructions != t.instructions)
        return both("the instruction count", std::to_string(d.instructions), std::to_string(t.instructions));
    if (d.time != t.time)
        return both("the time", std::to_string(d.time), std::to_string(t.time));
    // Sizes must match before std::mismatch, which is given no end for the second range and would
    // run past a shorter one.
    if (d.ram.size() != t.ram.size())
        return both("RAM's size", std::to_string(d.ram.size()), std::to_string(t.ram.size()));
    const auto [a, b] = std::mismatch(d.ram.begin(), d.ram.end(), t.ram.begin());
    if (a != d.ram.end()) {
        const auto byte = [](uint8_t v) {
            char text[8];
            std::snprintf(text, sizeof text, "0x%02X", v);
            return std::string(text);
        };
        // The offset of the mismatch is added to the base: offset 0x10 from base 0x20000000 names
        // 0x20000010.
        return both("RAM's byte at " + hex32(d.ram_base + static_cast<uint32_t>(a - d.ram.begin())), byte(*a),
                    byte(*b));
    }
    return "";
}

}  // namespace

Cut cut_of(const core::Core& core, std::string why, uint32_t ram_base, uint32_t ram_size)
{
    Cut c;
    c.why = std::move(why);
    for (unsigned i = 0; i < c.regs.size(); ++i)
        c.regs[i] = core.reg(i);
    c.cycles = core.cycles();
    c.instructions = core.instructions();
    c.time = core.time();
    c.ram_base = ram_base;
    c.ram.resize(ram_size);
    // A failed read leaves RAM empty, so a failure on one side alone shows up as a difference in
    // size.
    if (!core.read_memory(ram_base, c.ram))
        c.ram.clear();
    return c;
}

bool Comparison::cut(const Cut& dispatch, const Cut& translated)
{
    if (!failure_.empty())
        return false;
    // Uses the count before it is raised, so the first cut is number 0.
    if (const std::string d = cut_difference(dispatch, translated); !d.empty())
        failure_ = context_ + ": cut " + std::to_string(cuts_) + " (" + dispatch.why + "): " + d;
    ++cuts_;
    return failure_.empty();
}

bool Comparison::records(const std::vector<Record>& dispatch, const std::vector<Record>& translated)
{
    if (!failure_.empty())
        return false;
    const auto fail = [&](const std::string& d) {
        failure_ = context_ + ", at the end: " + d;
        return false;
    };
    if (dispatch.size() != translated.size())
        return fail(both("the number of records", std::to_string(dispatch.size()), std::to_string(translated.size())));
    for (size_t r = 0; r < dispatch.size(); ++r) {
        const Record& d = dispatch[r];
        const Record& t = translated[r];
        // The common part is compared first, so a differing entry is reported ahead of a differing
        // length. With 3 and 5 lines whose first three agree, the extra line quoted is longer[3].
        const size_t n = std::min(d.lines.size(), t.lines.size());
        for (size_t i = 0; i < n; ++i)
            if (d.lines[i] != t.lines[i])
                return fail(both(d.name + " " + std::to_string(i), "\"" + d.lines[i] + "\"", "\"" + t.lines[i] + "\""));
        if (d.lines.size() != t.lines.size()) {
            const auto& longer = d.lines.size() > n ? d.lines : t.lines;
            return fail(both("the number of " + d.name + " entries", std::to_string(d.lines.size()),
                             std::to_string(t.lines.size())) +
                        "; the first extra: \"" + longer[n] + "\"");
        }
    }
    return true;
}

uint64_t Spans::next()
{
    // splitmix64: a sequence that is the same on every host.
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The last decimal digit picks the range and the higher bits the place in it: 0 to 3 give 1 to
    // 4, 4 to 6 give 5 to 64, the rest 65 to longest_. For z = 1234, pick is 4 and v is 4, giving
    // 9. A longest_ of 64 or less never reaches the last range, whose modulus would be zero or
    // wrap.
    const uint64_t pick = z % 10, v = z >> 8;
    if (pick < 4)
        return 1 + v % 4;
    if (pick < 7 || longest_ <= 64)
        return 5 + v % 60;
    return 65 + v % (longest_ - 64);
}

}  // namespace vboard::test
