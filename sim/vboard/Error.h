#pragma once
// How vboard's failures reach the user: each is an Error, the one line that
// says what is wrong and the exit status it ends with, thrown where it is
// found and said by main. The line is written without "vboard: ": line()
// adds it, for standard error and the JUnit report alike.

#include <stdexcept>
#include <string>
#include <string_view>

namespace vboard::cli {

// The exit statuses (README's table); 128 + N for signal N.
inline namespace exits {
constexpr int kExitIdle = 0, kExitHang = 1, kExitUsage = 2, kExitTimeLimit = 3, kExitKilled = 4,
              kExitOutputLost = 5, kExitExpectation = 6;
}  // namespace exits

class Error : public std::runtime_error {
public:
    Error(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// "vboard: " and the text: the line as the user sees it.
inline std::string line(std::string_view what)
{
    return "vboard: " + std::string(what);
}

}  // namespace vboard::cli
