/*
 * Renders the board's recorded bus accesses as text, one string each in log order, and builds the
 * filters and labels that go with them.
 */
#include "support/Trace.h"

#include <cstdio>

namespace vboard::test {

std::string format(const Bus& bus, const Access& a)
{
    char value[16];
    // Width is in bytes: 2 pads the value to four digits and prints as 16 bits.
    std::snprintf(value, sizeof value, "0x%0*X", a.width * 2, a.value);
    return std::string(a.write ? "W" : "R") + std::to_string(a.width * 8) + " " +
           bus.describe(a.address) + " " + value;
}

std::vector<std::string> trace(const Board& board, const std::function<bool(const Access&)>& keep)
{
    std::vector<std::string> lines;
    for (const Access& a : board.bus().log())
        if (!keep || keep(a))
            lines.push_back(format(board.bus(), a));
    return lines;
}

std::string call_label(const char* name, const char* function, const std::vector<uint32_t>& args)
{
    std::string label = name ? std::string(name) + ": " : std::string();
    label += function;
    label += '(';
    for (size_t k = 0; k < args.size(); ++k) {
        char arg[16];
        std::snprintf(arg, sizeof arg, "%s0x%X", k ? ", " : "", args[k]);
        label += arg;
    }
    return label + ')';
}

std::function<bool(const Access&)> within(uint32_t base, uint32_t size)
{
    // The unsigned subtraction wraps for addresses below base, giving a large number, so one
    // comparison checks both ends.
    return [=](const Access& a) { return a.address - base < size; };
}

}  // namespace vboard::test
