#pragma once
// A file's bytes, and text as its lines: what the suites compare a log, a
// trace or a program's output by.

#include <filesystem>
#include <string>
#include <vector>

namespace vboard::test {

// The file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);
// The lines of the text, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);
// The lines of the file.
std::vector<std::string> file_lines(const std::filesystem::path& path);

}  // namespace vboard::test
