#pragma once
// Register accesses as readable lines, "W16 SPI0.SPICON 0xE9C3", so that a
// failing test prints the expected and the seen sequence side by side.

#include <functional>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "Board.h"

namespace vboard::test {

std::string format(const Bus& bus, const Access& a);

// Every recorded access, or those the filter keeps.
std::vector<std::string> trace(const Board& board,
                               const std::function<bool(const Access&)>& keep = {});

// Accesses whose address lies in [base, base + size).
std::function<bool(const Access&)> within(uint32_t base, uint32_t size);

// One row of a driver's access table: on a fresh board (every register at
// its reset value, then set up by `given` where the case has one), calling
// the function makes exactly these accesses and returns this result.
// The call as a failure names it: "DioCfg(0x40020000, 0x3C)", after the
// case's own name where it has one.
std::string call_label(const char* name, const char* function, const std::vector<uint32_t>& args);

template <typename Case>
void expect_accesses(const Case& c, const ElfImage& image)
{
    // One trace for the whole case, at function scope: inside an if's body
    // it would end with that body, before any check.
    const char* name = nullptr;
    if constexpr (requires { c.name; })
        name = c.name;
    SCOPED_TRACE(call_label(name, c.function, c.args));
    Board board(image);
    if constexpr (requires { c.given; }) {
        if (c.given)
            c.given(board);
        board.bus().clear_log();
    }
    EXPECT_EQ(board.call(c.function, c.args), c.result);
    EXPECT_EQ(trace(board), c.accesses);
}

}  // namespace vboard::test
