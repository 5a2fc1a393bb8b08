// The README's tables of options and of scenario steps list what the code
// has: an option or a step added on one side only fails here.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vboard/Options.h"
#include "vboard/Scenario.h"

namespace {

// The first cell of each row of the README's table under the header line
// that starts with `header`.
std::vector<std::string> first_cells(const std::string& header)
{
    std::ifstream in(README_PATH);
    std::vector<std::string> cells;
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(header)) {
            in_table = true;
            std::getline(in, line);  // |---|---|
            continue;
        }
        if (!in_table)
            continue;
        if (!line.starts_with("| "))
            break;
        cells.push_back(line.substr(2, line.find(" |", 2) - 2));
    }
    return cells;
}

// The `...` spans of a cell.
std::vector<std::string> quoted(const std::string& cell)
{
    std::vector<std::string> spans;
    for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
        const size_t close = cell.find('`', open + 1);
        if (close == std::string::npos)
            break;
        spans.push_back(cell.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return spans;
}

// Each option with its argument's name ("" for a flag), the README's rows
// holding one or two options such as `--uart-in FILE`, `--uart-in-at SECONDS`.
TEST(ReadmeTables, OptionTableListsEveryOptionWithItsArgument)
{
    std::map<std::string, std::string> readme;
    for (const std::string& cell : first_cells("| Option |"))
        for (const std::string& span : quoted(cell)) {
            const size_t space = span.find(' ');
            const std::string name = span.substr(0, space);
            EXPECT_TRUE(readme.emplace(name, space == std::string::npos ? "" : span.substr(space + 1)).second)
                << name << " twice in the README";
        }
    std::map<std::string, std::string> code;
    for (const vboard::cli::OptionSpec& o : vboard::cli::option_table())
        code.emplace(std::string(o.name), std::string(o.argument));
    ASSERT_FALSE(readme.empty()) << "no option table in " << README_PATH;
    EXPECT_EQ(readme, code);
}

// Each step kind by the name its example starts with: `delay: 10ms`, `reset`.
TEST(ReadmeTables, StepTableListsEveryStepKind)
{
    std::vector<std::string> readme;
    for (const std::string& cell : first_cells("| Step |")) {
        const std::vector<std::string> spans = quoted(cell);
        ASSERT_FALSE(spans.empty()) << cell;
        readme.push_back(spans.front().substr(0, spans.front().find(':')));
    }
    const std::vector<std::string_view> names = vboard::scenario::kind_names();
    ASSERT_FALSE(readme.empty()) << "no step table in " << README_PATH;
    EXPECT_EQ(readme, std::vector<std::string>(names.begin(), names.end()));
}

// --help names the steps too, in the same order.
TEST(ReadmeTables, HelpListsEveryStepKind)
{
    const std::string help = vboard::cli::usage(), before = "timed steps (";
    const size_t open = help.find(before);
    ASSERT_NE(open, std::string::npos) << help;
    const size_t close = help.find(')', open);
    std::vector<std::string> listed;
    std::string name;
    for (size_t at = open + before.size(); at <= close; ++at) {
        const char c = help[at];
        if (c == ',' || c == ')') {
            listed.push_back(name);
            name.clear();
        } else if (c != ' ' && c != '\n') {
            name += c;
        }
    }
    const std::vector<std::string_view> names = vboard::scenario::kind_names();
    EXPECT_EQ(listed, std::vector<std::string>(names.begin(), names.end())) << help;
}

}  // namespace
