#pragma once
// What a call of the command's code gives, for tests that look at its
// refusals: its value, or the line of the Error it throws.

#include <string>
#include <variant>

#include "vboard/Error.h"

namespace vboard::test {

template <typename F>
auto outcome(F&& f) -> std::variant<decltype(f()), std::string>
{
    try {
        return f();
    } catch (const cli::Error& e) {
        return std::string(e.what());
    }
}

}  // namespace vboard::test
