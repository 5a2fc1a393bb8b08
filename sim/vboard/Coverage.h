#pragma once
// --coverage: what a run executed, as an lcov tracefile. The image's DWARF
// (read with elfutils' libdw) maps each instruction to its source line,
// inlined code to its own; its functions come from their DIEs. The counts
// are the core's while profiling (Core::set_profiling): executions per
// instruction, the taken outcomes of conditional branches, entries by a call
// or as an exception's handler.

#include <cstdint>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Core.h"

namespace vboard::cli {

class CoverageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CoverageMap {
public:
    // Reads the image's line table, functions and code ranges; a
    // CoverageError when it has no DWARF line table to map through.
    explicit CoverageMap(const std::string& elf_path);

    // One record per source file: FN/FNDA, BRDA, DA and their totals.
    void write(std::ostream& out, const core::Core& counts) const;

    struct Range {
        uint32_t lo, hi;  // [lo, hi): the instructions of one line table row
        std::string file;
        unsigned line;
    };
    struct Function {
        std::string name;
        uint32_t entry;  // low_pc, bit 0 clear
        std::string file;
        unsigned line;
    };
    // A conditional instruction: B<cond>, CBZ, CBNZ, or one an IT block makes conditional.
    struct Branch {
        uint32_t address;
        std::string file;
        unsigned line;
    };

private:
    std::vector<Range> ranges_;
    std::vector<Function> functions_;
    std::vector<Branch> branches_;
};

}  // namespace vboard::cli
