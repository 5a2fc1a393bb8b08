#include "text/Text.h"

#include <cstdio>

namespace vboard {

std::string shown(std::string_view text)
{
    std::string s;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && c != '\\') {
            s += c;
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", b);
            s += esc;
        }
    }
    return s;
}

}  // namespace vboard
