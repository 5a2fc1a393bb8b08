#pragma once
// Runs a shell command, for the suites that run the vboard command or a tool
// beside it.

#include <string>

namespace vboard::test {

struct CommandOutput {
    int status;  // the exit status; -1 when the command did not exit
    std::string text;  // what it wrote to standard output
};

CommandOutput run_command(const std::string& command);

}  // namespace vboard::test
