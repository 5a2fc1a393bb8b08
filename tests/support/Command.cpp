/*
 * Forks a child, gathers what it writes through pipes until they close or a deadline passes, then
 * reaps it and reports how it ended. Both run_program variants share one private function and
 * differ only in where the child's standard output goes: into a pipe, or onto a descriptor the
 * caller supplies. run_command takes a separate path, handing a whole line to the shell and
 * collecting standard output alone.
 */
#include "support/Command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vboard::test {

namespace {

// out_fd < 0: standard output captured through a pipe.
Outcome run(int out_fd, const std::string& program, const std::vector<std::string>& args,
            const std::function<void(pid_t, const std::string&)>& watch, std::chrono::seconds limit)
{
    // The pair stays at -1 when standard output is not captured. poll ignores negative
    // descriptors, so the loop below can use the same two-entry array in both cases.
    int out[2] = {-1, -1}, err[2];
    if ((out_fd < 0 && pipe(out) != 0) || pipe(err) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd < 0 ? out[1] : out_fd, 1);
        dup2(err[1], 2);
        // No input, as a script gives none: a suite run from a terminal
        // would otherwise hand it to the child, and vboard take it for a
        // live console.
        if (const int null = open("/dev/null", O_RDONLY); null >= 0)
            dup2(null, 0);
        if (out_fd < 0)
            close(out[0]);
        close(err[0]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which exit
        // would run and flush a second time. 127 is what a shell reports for a command it cannot
        // find.
        _exit(127);
    }
    // The parent must drop its write ends: while one is open, read never reports end of file and
    // the loop would last until the deadline.
    if (out_fd < 0)
        close(out[1]);
    close(err[1]);

    Outcome o;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = out_fd < 0 ? 2 : 1;
    while (open_pipes > 0) {
        // The cast truncates, so with less than a millisecond left the count is 0 and the child is
        // timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            o.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // Standard output not captured: the watcher looks on its own.
        const int wait_ms = out_fd < 0 || !watch ? static_cast<int>(left.count())
                                                 : std::min(static_cast<int>(left.count()), 10);
        const int ready = poll(fds, 2, wait_ms);
        if (out_fd >= 0 && watch)
            watch(pid, o.out);
        if (ready <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A hangup counts as readable: the read then returns 0 once the pipe is drained, and
            // that is what retires the descriptor.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
                continue;
            }
            (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
            if (i == 0 && watch)
                watch(pid, o.out);
        }
    }
    for (const pollfd& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    // Reaps a killed child too. Death by a signal leaves exit_code at its initial -1.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        o.exit_code = WEXITSTATUS(status);
    return o;
}

}  // namespace

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::function<void(pid_t, const std::string&)>& watch,
                    std::chrono::seconds limit)
{
    return run(-1, program, args, watch, limit);
}

Outcome run_program_with_stdout(int out_fd, const std::string& program,
                                const std::vector<std::string>& args,
                                const std::function<void(pid_t, const std::string&)>& watch,
                                std::chrono::seconds limit)
{
    return run(out_fd, program, args, watch, limit);
}

CommandOutput run_command(const std::string& command)
{
    CommandOutput out{-1, {}};
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    // Reads to end of file before pclose, so the command can finish writing.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.text.append(buffer, n);
    const int status = pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

}  // namespace vboard::test
