// The watchdog driver's real ARM code, called by symbol inside the virtual
// board: block accesses and alias-word accesses, their widths, values and
// order, from the states that change what the functions do.

#include <gtest/gtest.h>

#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

using Lines = std::vector<std::string>;

constexpr uint32_t kT3conOffset = 0x08;

class WdtLib : public FirmwareTest {
protected:
    uint32_t t3con() { return board.watchdog().read(*board.watchdog().register_at(kT3conOffset)); }
};

struct CfgCase {
    const char* name;
    bool enabled_before;
    std::vector<uint32_t> args;
    Lines accesses;
};

TEST_F(WdtLib, CfgKeepsOnlyTheEnableBitAndAddsPeriodicModeAndTheArguments)
{
    const CfgCase cases[] = {
        {"from reset, enabled: bits 7 and 0 dropped", true, {0, 0, 0},
         {"R16 WDT.T3CON 0x00E9", "W16 WDT.T3CON 0x0060"}},
        {"stopped first", false, {0, 0, 0},
         {"W32 WDT.T3CON bit 5 (alias) 0x00000000", "R16 WDT.T3CON 0x00C9",
          "W16 WDT.T3CON 0x0040"}},
        {"bring-up: interrupt instead of reset", true, {0, 2, 0},
         {"R16 WDT.T3CON 0x00E9", "W16 WDT.T3CON 0x0062"}},
        {"prescaler 4096, interrupt, power-down", true, {0xC, 0x2, 0x1},
         {"R16 WDT.T3CON 0x00E9", "W16 WDT.T3CON 0x006F"}},
        {"an argument carrying the enable bit sets it", false, {0x20, 0, 0},
         {"W32 WDT.T3CON bit 5 (alias) 0x00000000", "R16 WDT.T3CON 0x00C9",
          "W16 WDT.T3CON 0x0060"}},
    };
    for (const CfgCase& c : cases) {
        SCOPED_TRACE(c.name);
        Board fresh(firmware_test_image());  // T3CON at its reset value
        if (!c.enabled_before)
            fresh.call("WdtGo", {0});
        EXPECT_EQ(fresh.call("WdtCfg", c.args), 1u);
        EXPECT_EQ(trace(fresh), c.accesses);
    }
}

struct GoCase {
    uint32_t enable;
    uint32_t t3con_before;
    const char* access;
    uint32_t t3con_after;
};

TEST_F(WdtLib, GoStoresOneOrZeroToTheEnableAliasWordAndTouchesNoOtherBit)
{
    const GoCase cases[] = {
        {0, 0x00E9, "W32 WDT.T3CON bit 5 (alias) 0x00000000", 0x00C9},
        {5, 0x00C9, "W32 WDT.T3CON bit 5 (alias) 0x00000001", 0x00E9},
        {0x100, 0x00E9, "W32 WDT.T3CON bit 5 (alias) 0x00000001", 0x00E9},
        {0, 0x00E9, "W32 WDT.T3CON bit 5 (alias) 0x00000000", 0x00C9},
        {0xFFFFFFFF, 0x00C9, "W32 WDT.T3CON bit 5 (alias) 0x00000001", 0x00E9},
    };
    for (const GoCase& c : cases) {
        SCOPED_TRACE(c.enable);
        ASSERT_EQ(t3con(), c.t3con_before);
        board.bus().clear_log();
        EXPECT_EQ(board.call("WdtGo", {c.enable}), 1u);
        EXPECT_EQ(trace(board), (Lines{c.access}));
        EXPECT_EQ(t3con(), c.t3con_after);
    }
}

TEST_F(WdtLib, LoadValueAndStatusAreOneHalfwordAccessEach)
{
    // Read long before the prescaler of 256 lets the restarted count move,
    // and while both writes are still syncing.
    EXPECT_EQ(board.call("WdtLd", {0x1FFFF}), 1u);
    EXPECT_EQ(board.call("WdtClrInt"), 1u);
    EXPECT_EQ(board.call("WdtVal"), 0xFFFFu) << "zero-extended";
    EXPECT_EQ(board.call("WdtSta"), 0x0026u);
    EXPECT_EQ(trace(board), (Lines{"W16 WDT.T3LD 0xFFFF", "R32 WDT.T3STA bit 1 (alias) 0x00000000",
                                   "W16 WDT.T3CLRI 0xCCCC", "R16 WDT.T3VAL 0xFFFF",
                                   "R16 WDT.T3STA 0x0026"}));
}

TEST_F(WdtLib, ClearIsWrittenOnlyWhenNoEarlierClearIsStillSyncing)
{
    EXPECT_EQ(board.call("WdtClrInt"), 1u);
    EXPECT_EQ(trace(board), (Lines{"R32 WDT.T3STA bit 1 (alias) 0x00000000",
                                   "W16 WDT.T3CLRI 0xCCCC"}));

    // Straight after, the first clear has not reached the slow clock yet.
    board.bus().clear_log();
    EXPECT_EQ(board.call("WdtClrInt"), 0u);
    EXPECT_EQ(trace(board), (Lines{"R32 WDT.T3STA bit 1 (alias) 0x00000001"}));

    // Two 32 kHz periods later it has, and the next clear goes through.
    board.clock().advance_to(board.clock().now() + 2 * 489);
    board.bus().clear_log();
    EXPECT_EQ(board.call("WdtClrInt"), 1u);
    EXPECT_EQ(trace(board), (Lines{"R32 WDT.T3STA bit 1 (alias) 0x00000000",
                                   "W16 WDT.T3CLRI 0xCCCC"}));
}

}  // namespace
}  // namespace vboard::test
