/*
 * Reads files whole in binary mode, leaving line endings untouched, and splits text with getline.
 */
#include "support/Lines.h"

#include <fstream>
#include <sstream>

namespace vboard::test {

std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> file_lines(const std::filesystem::path& path)
{
    return lines_of(slurp(path));
}

}  // namespace vboard::test
