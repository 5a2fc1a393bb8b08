#pragma once
// Two runs of the same code from the same state, loops translated to host
// code on one side and every instruction in the dispatch loop on the other,
// driven side by side and cut at the same points. At every cut the two
// must agree in everything a debugger sees of the core and in RAM; at the
// end, in everything the run recorded. The first difference is kept, with
// where it was: the case, the cut, what differs and both values.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Core.h"

namespace vboard::test {

// The core at one cut: why it stopped there, the registers a debugger
// sees, the counters, virtual time and the bytes of RAM.
struct Cut {
    std::string why;
    std::array<uint32_t, core::Core::kRegCount> regs{};
    uint64_t cycles = 0, instructions = 0;
    core::Ticks time = 0;
    uint32_t ram_base = 0;
    std::vector<uint8_t> ram;
};
Cut cut_of(const core::Core& core, std::string why, uint32_t ram_base, uint32_t ram_size);

// What a run kept over its length (bus accesses, frames on a wire,
// exception entries): one line per entry, under a name.
struct Record {
    std::string name;
    std::vector<std::string> lines;
};

class Comparison {
public:
    // What the failure names first: the case, the seed.
    explicit Comparison(std::string context) : context_(std::move(context)) {}

    // The next cut of each side; false once the sides have differed.
    bool cut(const Cut& dispatch, const Cut& translated);
    // The records at the end of both runs.
    bool records(const std::vector<Record>& dispatch, const std::vector<Record>& translated);

    // "" while the sides agree; else "<context>: cut 12 (time limit ...):
    // r3 is 0x00000004 translated, 0x00000003 in the dispatch loop", or a
    // record's name, entry and both lines.
    const std::string& failure() const { return failure_; }
    size_t cuts() const { return cuts_; }

private:
    std::string context_;
    std::string failure_;
    size_t cuts_ = 0;
};

// A fixed pseudo-random sequence of spans to cut a run at (of virtual time,
// or of instructions), from `seed`: most of them short (a few cycles, so
// that cuts fall inside loops, at every phase of a pass), the rest up to
// `longest`, to get on.
class Spans {
public:
    Spans(uint64_t seed, uint64_t longest) : state_(seed * 2 + 1), longest_(longest) {}
    uint64_t next();

private:
    uint64_t state_;
    uint64_t longest_;
};

}  // namespace vboard::test
