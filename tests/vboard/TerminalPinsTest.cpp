// The terminal that `vboard` puts on the UART is wired through port 0's pins:
// it hears only what leaves while pin 2 has its UART function, and what it
// sends reaches the receiver only while pin 1 has its own.

#include <gtest/gtest.h>

#include "support/Command.h"
#include "support/Firmware.h"
#include "support/TempDir.h"

namespace {

TEST(VboardTerminal, HearsAndReachesTheUartOnlyThroughItsPins)
{
    // The image sends 'U' before routing pin 2, then, with pin 1 never
    // routed, reports whether the terminal's byte reached the receiver: 'R'
    // if it did, 'N' if not.
    const vboard::test::TempDir dir;
    const auto o = vboard::test::run_program(
        VBOARD_EXE, {"--uart-in", dir.write("in.bin", {'x'}), "--uart-in-at", "0.001",
                     vboard::test::test_image("terminal-pins").path()});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "N");
}

}  // namespace
