#pragma once
// One wire of a Value Change Dump read back, for the waveform's tests.

#include <cstdint>
#include <istream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vboard::test {

// The wire's levels as the dump gives them, time (ns) and level, from its
// $dumpvars on.
inline std::vector<std::pair<uint64_t, int>> vcd_wire(std::istream&& in, const std::string& name)
{
    std::string line, id;
    std::vector<std::pair<uint64_t, int>> changes;
    uint64_t now = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string w;
        words >> w;
        if (w == "$var") {
            std::string type, width, code, var;
            words >> type >> width >> code >> var;
            if (var == name)
                id = code;
        } else if (!w.empty() && w[0] == '#') {
            now = std::stoull(w.substr(1));
        } else if (!id.empty() && !w.empty() && (w[0] == '0' || w[0] == '1') && w.substr(1) == id) {
            changes.emplace_back(now, w[0] - '0');
        }
    }
    return changes;
}

}  // namespace vboard::test
