#pragma once
// Runs programs for the suites that drive the vboard command or a tool
// beside it (sigrok-cli), as a user would from a shell.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vboard::test {

struct Outcome {
    int exit_code = -1;  // -1: ended by a signal, or still running at the deadline
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs the program with these arguments, no shell between. `watch` sees
// standard output as it grows and may signal the child. A child still
// running after `limit` is killed, and the outcome says so.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::function<void(pid_t, const std::string&)>& watch = {},
                    std::chrono::seconds limit = std::chrono::seconds(30));
// The same with the child's standard output on the descriptor given (a file
// that cannot be written, a pipe nobody reads), not captured: `watch` is
// called every 10 ms or so while the child runs, with no output.
Outcome run_program_with_stdout(int out_fd, const std::string& program,
                                const std::vector<std::string>& args,
                                const std::function<void(pid_t, const std::string&)>& watch = {},
                                std::chrono::seconds limit = std::chrono::seconds(30));

struct CommandOutput {
    int status;        // the exit status; -1 when the command did not exit
    std::string text;  // what it wrote to standard output
};

// A shell command line, for pipelines of tools.
CommandOutput run_command(const std::string& command);

}  // namespace vboard::test
