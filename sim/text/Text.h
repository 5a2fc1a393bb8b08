#pragma once
// Text from outside (a file name, a symbol name from the image) as a
// one-line message shows it, and the hexadecimal that messages and files
// are written in.

#include <cstdint>
#include <string>
#include <string_view>

namespace vboard {

// A control byte, a non-ASCII byte or a backslash as \xNN, so that the
// message stays one line and cannot drive the terminal; every other byte as
// it is.
std::string shown(std::string_view text);

// An address or a register's value as messages show it: 0x and eight
// upper-case digits.
std::string hex32(uint32_t value);

// The value of a hexadecimal digit of either case; -1 for any other byte.
int hex_digit(char c);

}  // namespace vboard
