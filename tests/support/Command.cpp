#include "support/Command.h"

#include <sys/wait.h>

#include <cstdio>

namespace vboard::test {

CommandOutput run_command(const std::string& command)
{
    CommandOutput out{-1, {}};
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.text.append(buffer, n);
    const int status = pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

}  // namespace vboard::test
