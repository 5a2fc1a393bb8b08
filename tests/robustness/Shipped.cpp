/*
 * Formats the six lines a run should print, from three IDs and three axis samples.
 */
#include "robustness/Shipped.h"

#include <cstdio>

namespace vboard::test {

std::string expected_console(uint8_t id0, uint8_t id1, uint8_t id2, uint16_t x, uint16_t y,
                             uint16_t z)
{
    // Fixed-width fields make 110 characters for any input, so nothing is cut.
    char text[160];
    std::snprintf(text, sizeof text,
                  "Vendor device ID: 0x%02X\nVendor MEMS device ID: 0x%02X\nPart ID: 0x%02X\n"
                  "X-Axis: 0x%04X\nY-Axis: 0x%04X\nZ-Axis: 0x%04X\n",
                  id0, id1, id2, x, y, z);
    return text;
}

}  // namespace vboard::test
