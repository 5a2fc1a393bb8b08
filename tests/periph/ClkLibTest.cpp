// The clock control driver's real ARM code, called by symbol inside the
// virtual board: each function's stores, their widths, values and order.

#include <gtest/gtest.h>

#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

using Lines = std::vector<std::string>;

// One call and everything it must do on the bus: the accesses are a complete list in order, so a
// missing or extra one is a mismatch just as a wrong value is.
struct AccessCase {
    const char* name;
    const char* function;
    // In parameter order, and often wider than the register field they end in, to show where the
    // driver cuts them.
    std::vector<uint32_t> args;
    // Each line gives direction with width in bits, register and value: "W8" is a byte store, "R8"
    // a byte load.
    Lines accesses;
    // XOSCCfg returns what its closing read gave, so 0xFF yields 5; the other functions return 1.
    uint32_t result;
};

TEST(ClkLib, EachFunctionMakesExactlyItsAccesses)
{
    // ClkSel puts its first code in bits 2..0 and again in 5..3, the rest in 8..6, 11..9 and
    // 14..12: {1, 2, 3, 4} is 1 + 8 + 0x80 + 0x600 + 0x4000 = 0x4689. ClkCfg packs its first,
    // second and fourth arguments at bits 2..0, 4..3 and 7..5, so {5, 2, 1, 6} is 5 + 0x10 + 0xC0
    // = 0xD5; the third goes to CLKSYSDIV, stored second.
    const AccessCase cases[] = {
        {"bring-up peripheral dividers", "ClkSel", {0, 0, 0, 7}, {"W16 CLKCTL.CLKCON1 0x7000"}, 1},
        {"SPI0 and SPI1 share the divider", "ClkSel", {5, 0, 0, 0},
         {"W16 CLKCTL.CLKCON1 0x002D"}, 1},
        {"a code keeps only its low three bits", "ClkSel", {9, 0, 0, 0},
         {"W16 CLKCTL.CLKCON1 0x0009"}, 1},
        {"each divider in its own field", "ClkSel", {1, 2, 3, 4}, {"W16 CLKCTL.CLKCON1 0x4689"}, 1},
        {"no code reaches bit 15", "ClkSel", {0xFF, 0xFF, 0xFF, 0xFF},
         {"W16 CLKCTL.CLKCON1 0x7FFF"}, 1},
        {"bring-up system clock", "ClkCfg", {0, 0, 0, 0},
         {"W16 CLKCTL.CLKCON0 0x0000", "W16 CLKCTL.CLKSYSDIV 0x0000"}, 1},
        {"source 7 is 3 in bits 4..3, bit 5 untouched", "ClkCfg", {0, 7, 0, 0},
         {"W16 CLKCTL.CLKCON0 0x0018", "W16 CLKCTL.CLKSYSDIV 0x0000"}, 1},
        {"CLKSYSDIV is stored unmasked", "ClkCfg", {0, 0, 0x0101, 0},
         {"W16 CLKCTL.CLKCON0 0x0000", "W16 CLKCTL.CLKSYSDIV 0x0101"}, 1},
        {"each field in place", "ClkCfg", {5, 2, 1, 6},
         {"W16 CLKCTL.CLKCON0 0x00D5", "W16 CLKCTL.CLKSYSDIV 0x0001"}, 1},
        {"codes cut to their fields, CLKSYSDIV to 16 bits", "ClkCfg", {0xF, 0xF, 0x12345, 0xF},
         {"W16 CLKCTL.CLKCON0 0x00FF", "W16 CLKCTL.CLKSYSDIV 0x2345"}, 1},
        {"bring-up gating", "ClkDis", {0xF4}, {"W16 CLKCTL.CLKDIS 0x00F4"}, 1},
        {"gating image cut to 16 bits", "ClkDis", {0x1FFFE}, {"W16 CLKCTL.CLKDIS 0xFFFE"}, 1},
        {"crystal: only enable and divide-by-2", "XOSCCfg", {0xFF},
         {"W8 CLKCTL.XOSCCON 0x05", "R8 CLKCTL.XOSCCON 0x05"}, 5},
        {"crystal: other bits write 0", "XOSCCfg", {0x02},
         {"W8 CLKCTL.XOSCCON 0x00", "R8 CLKCTL.XOSCCON 0x00"}, 0},
    };
    for (const AccessCase& c : cases)
        expect_accesses(c, firmware_test_image());
}

}  // namespace
}  // namespace vboard::test
