/*
 * Turns strings and numbers into printable text for messages, and a hex digit back into its value.
 */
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
            // Room for four characters, as in \x0A, and the NUL. A backslash is escaped too, so
            // plain text cannot pass for an escape.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", b);
            s += esc;
        }
    }
    return s;
}

std::string hex32(uint32_t value)
{
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace vboard
