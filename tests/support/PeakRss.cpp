// peak_rss FILE PROGRAM [ARGS...]: runs the program as its child and, once
// it has ended, writes the child's peak resident memory, in kB, to FILE;
// exits as the child did.
//
// A child's peak counts the pages it shared with its parent between fork and
// exec, so a test process, which may have grown large, cannot weigh a child
// of its own: this small process in between forks the program instead.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_rss FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return 2;
    std::FILE* f = std::fopen(argv[1], "w");
    if (!f || std::fprintf(f, "%ld\n", usage.ru_maxrss) < 0 || std::fclose(f) != 0)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
