/*
 * Makes a uniquely named directory for a test, writes files into it, and removes the whole tree on
 * destruction.
 */
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vboard::test {

TempDir::TempDir()
{
    std::string name = "vboard";
    // Outside a running test there is no test info, and the name stays plain "vboard".
    if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info())
        name += std::string("-") + test->test_suite_name() + "." + test->name();
    // A parameterised test's name has a '/' in it.
    for (char& c : name)
        if (c == '/')
            c = '_';
    std::string templ = (std::filesystem::path(::testing::TempDir()) / (name + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in place, so templ then holds the real path.
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("cannot make a temporary directory " + templ);
    path_ = templ;
}

TempDir::~TempDir()
{
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const
{
    return (path_ / name).string();
}

std::string TempDir::write(std::string_view name, const std::vector<char>& bytes) const
{
    const std::string path = file(name);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here also reveals a failed open or write.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace vboard::test
