#pragma once
// A directory of its own for the files one test writes, so that tests run
// at once, by one suite or by suites of two build trees, never meet in the
// shared temporary directory. Removed, with what it holds, when it goes.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::test {

class TempDir {
public:
    // A new directory under the system's temporary one, named after the
    // running test.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of a file in it, whether or not the file exists.
    std::string file(std::string_view name) const;
    // Writes a file of these bytes in it; returns its path.
    std::string write(std::string_view name, const std::vector<char>& bytes) const;

private:
    std::filesystem::path path_;
};

}  // namespace vboard::test
