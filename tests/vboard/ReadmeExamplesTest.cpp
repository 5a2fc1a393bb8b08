// The README's examples are what their commands print: each block of
// `    $ command` lines is run by the shell in a directory of its own (with
// `build` and `scenarios` there leading to the tree's), and what it prints,
// standard output and standard error together, must be the lines shown
// under it. Line breaks and runs of spaces are not compared: the README
// wraps long messages. Examples of make targets are left to the tests of
// what they run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/TempDir.h"

namespace {

struct Example {
    int line;  // of the first command in the README
    std::vector<std::string> commands;
    std::vector<std::string> shown;
};

std::vector<Example> examples_of(const std::string& path)
{
    std::ifstream in(path);
    std::vector<Example> examples;
    Example* open = nullptr;
    bool in_output = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.starts_with("    $ ") && !(open && in_output)) {
            if (!open) {
                examples.push_back(Example{number, {}, {}});
                open = &examples.back();
            }
            open->commands.push_back(line.substr(6));
        } else if (open && line.starts_with("    ") && line.find_first_not_of(' ') != std::string::npos) {
            open->shown.push_back(line.substr(4));
            in_output = true;
        } else {
            open = nullptr;
            in_output = false;
        }
    }
    return examples;
}

std::string words(const std::string& text)
{
    std::istringstream in(text);
    std::string all, word;
    while (in >> word)
        all += (all.empty() ? "" : " ") + word;
    return all;
}

TEST(ReadmeExamples, PrintWhatTheReadmeShows)
{
    const std::vector<Example> examples = examples_of(README_PATH);
    ASSERT_FALSE(examples.empty());
    int run = 0;
    for (const Example& e : examples) {
        if (e.commands.front().starts_with("make "))
            continue;
        SCOPED_TRACE("README.md line " + std::to_string(e.line) + ": " + e.commands.front());
        const vboard::test::TempDir dir;
        std::filesystem::create_directory_symlink(std::filesystem::path(FIRMWARE_DIR).parent_path(),
                                                  dir.path() / "build");
        std::filesystem::create_directory_symlink(std::filesystem::path(README_PATH).parent_path() / "scenarios",
                                                  dir.path() / "scenarios");
        std::string script = "cd '" + dir.path().string() + "' && exec 2>&1";
        for (const std::string& c : e.commands)
            script += "\n" + c;
        const vboard::test::Outcome o = vboard::test::run_program("/bin/sh", {"-c", script});
        ASSERT_FALSE(o.timed_out) << o.out;
        std::string shown;
        for (const std::string& l : e.shown)
            shown += l + "\n";
        EXPECT_EQ(words(o.out), words(shown)) << "printed:\n" << o.out;
        ++run;
    }
    EXPECT_GT(run, 0) << "no example ran";
}

}  // namespace
