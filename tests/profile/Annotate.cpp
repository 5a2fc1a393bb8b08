#include "profile/Annotate.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/Command.h"

namespace vboard::test {

namespace {

// "3,423,037" at the start of the text, commas dropped; the rest after it.
bool leading_number(const std::string& text, uint64_t& value, size_t& end)
{
    size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[i])))
        return false;
    value = 0;
    for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ','); ++i)
        if (text[i] != ',')
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    end = i;
    return true;
}

}  // namespace

Annotated annotate(const std::string& file, bool inclusive, const std::string& more)
{
    Annotated a;
    // Every function, not only the first 99% of the cycles.
    std::vector<std::string> args{inclusive ? "--inclusive=yes" : "--inclusive=no", "--threshold=100"};
    if (!more.empty())
        args.push_back(more);
    args.push_back(file);
    const Outcome o = run_program(CALLGRIND_ANNOTATE, args);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    a.text = o.out;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
        uint64_t value;
        size_t end;
        if (!leading_number(line, value, end))
            continue;
        if (line.find("PROGRAM TOTALS") != std::string::npos) {
            a.total = value;
            continue;
        }
        // "  1,234 (12.34%)  ???:name [object]"; a tree's lines of callers
        // and callees ("< ???:name") are not the function's own.
        const size_t name_at = line.find("???:", end);
        if (name_at == std::string::npos || line.find_first_of("<>*", end) < name_at)
            continue;
        std::string name = line.substr(name_at + 4);
        if (const size_t object = name.rfind(" ["); object != std::string::npos)
            name.erase(object);
        a.cycles[name] = value;
    }
    return a;
}

}  // namespace vboard::test
