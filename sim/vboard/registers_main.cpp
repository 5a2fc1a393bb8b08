// vboard-registers: writes the register reference (docs/registers.md) from
// the models' own register tables, to the file named, or to standard output.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "vboard/RegisterReference.h"

int main(int argc, char** argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "usage: vboard-registers [FILE]\n");
        return 2;
    }
    const std::string text = vboard::reference::markdown(
        vboard::reference::read_tables(vboard::reference::fresh_board));
    if (argc == 1)
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "vboard-registers: cannot write '%s': %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    return 0;
}
