#pragma once
// callgrind_annotate's reading of a profile file: the program's total and
// each function's cycles, as the tool prints them.

#include <cstdint>
#include <map>
#include <string>

namespace vboard::test {

struct Annotated {
    uint64_t total = 0;
    std::map<std::string, uint64_t> cycles;  // by function name, without the file's "???:" and the object
    std::string text;                        // what the tool printed
};

// Runs callgrind_annotate on the file; `inclusive` asks for inclusive
// cycles, `more` is one option more (--tree=caller).
Annotated annotate(const std::string& file, bool inclusive = false, const std::string& more = "");

}  // namespace vboard::test
