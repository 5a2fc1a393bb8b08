#pragma once
// Text from outside (a file name, a symbol name from the image) as a
// one-line message shows it.

#include <string>
#include <string_view>

namespace vboard {

// A control byte, a non-ASCII byte or a backslash as \xNN, so that the
// message stays one line and cannot drive the terminal; every other byte as
// it is.
std::string shown(std::string_view text);

}  // namespace vboard
