#pragma once
// Register accesses as readable lines, "W16 SPI0.SPICON 0xE9C3", so that a
// failing test prints the expected and the seen sequence side by side.

#include <functional>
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

}  // namespace vboard::test
