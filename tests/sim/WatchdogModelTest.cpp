// The watchdog model on its own: the count and its time-outs against virtual
// time, what a time-out does, the busy bits of T3STA, and, on the board, where
// its interrupt and its reset request lead.
//
// Slow-clock edge n falls at cycle ceil(n x 15625 / 32): edge 1 at 489, edge
// 2 at 977, edge 3 at 1465, edge 4096 at exactly 2000000.

#include <gtest/gtest.h>

#include <cstring>

#include "devices/Watchdog.h"
#include "support/Firmware.h"

namespace vboard {
namespace {

constexpr uint32_t T3LD = 0x00, T3VAL = 0x04, T3CON = 0x08, T3CLRI = 0x0C, T3STA = 0x18;

// T3CON
constexpr uint16_t kPeriodic = 0x40;
constexpr uint16_t kEnable = 0x20;
constexpr uint16_t kDiv1 = 0x0, kDiv16 = 0x4, kDiv256 = 0x8, kDiv4096 = 0xC;
constexpr uint16_t kIrq = 0x02;
// T3STA
constexpr uint16_t kStaCon = 0x08, kStaLd = 0x04, kStaClri = 0x02, kStaIrq = 0x01;

constexpr uint16_t kClear = 0xCCCC;

// A watchdog on a clock of its own, with what crosses its interrupt line and
// its reset request recorded.
struct Rig {
    VirtualClock clock;
    Watchdog wdt{clock};
    std::vector<bool> irq_levels;
    std::vector<Cycles> reset_requests;

    Rig()
    {
        wdt.set_irq_line([this](bool level) { irq_levels.push_back(level); });
        wdt.on_reset_request([this] { reset_requests.push_back(clock.now()); });
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void write(uint32_t offset, uint32_t value) { wdt.write(*wdt.register_at(offset), value); }
    uint32_t read(uint32_t offset) { return wdt.read(*wdt.register_at(offset)); }
    void at(Cycles t) { clock.advance_to(t); }

    // Counting from `load` from now on, as configured.
    void start(uint16_t con, uint16_t load)
    {
        write(T3CON, con);
        write(T3LD, load);
        write(T3CLRI, kClear);
    }
};

TEST(WatchdogModel, RegistersStartAtTheirResetValues)
{
    Rig r;
    struct Reg {
        uint32_t offset;
        uint32_t reset;
    };
    for (const Reg& reg : {Reg{T3LD, 0x1000}, Reg{T3VAL, 0x1000}, Reg{T3CON, 0x00E9},
                           Reg{T3CLRI, 0}, Reg{T3STA, 0x0020}}) {
        SCOPED_TRACE(reg.offset);
        ASSERT_NE(r.wdt.register_at(reg.offset), nullptr);
        EXPECT_EQ(r.wdt.register_at(reg.offset)->width, 2);
        EXPECT_EQ(r.read(reg.offset), reg.reset);
    }
    for (uint32_t gap : {0x02u, 0x06u, 0x0Au, 0x0Eu, 0x16u})
        EXPECT_EQ(r.wdt.register_containing(gap), nullptr) << gap;
}

struct PeriodCase {
    const char* name;
    uint16_t prescaler;
    uint16_t load;
    Cycles timeout;
};

TEST(WatchdogModel, TimeOutComesAfterLoadTimesPrescalerSlowClockEdgesExactly)
{
    const PeriodCase cases[] = {
        {"prescaler 1, 4096 edges", kDiv1, 0x1000, 2'000'000},
        {"prescaler 1, 3 edges, between oscillator cycles", kDiv1, 3, 1465},
        {"prescaler 16, 48 edges", kDiv16, 3, 23438},
        {"prescaler 256, 256 edges", kDiv256, 1, 125'000},
        {"prescaler 4096, 8192 edges", kDiv4096, 2, 4'000'000},
        {"reset configuration, 32 s", kDiv256, 0x1000, 512'000'000},
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.start(kPeriodic | kEnable | kIrq | c.prescaler, c.load);
        r.at(c.timeout - 1);
        EXPECT_TRUE(r.irq_levels.empty());
        EXPECT_EQ(r.read(T3VAL), 1u);
        r.at(c.timeout);
        EXPECT_EQ(r.irq_levels, (std::vector<bool>{true}));
        EXPECT_EQ(r.read(T3STA) & kStaIrq, kStaIrq);
    }
}

TEST(WatchdogModel, CountDropsOnceEveryPrescalerEdges)
{
    Rig r;
    r.start(kPeriodic | kEnable | kIrq | kDiv16, 0x100);
    struct Reading {
        Cycles t;
        uint32_t count;
    };
    // Edge 16 at 7813, edge 32 at 15625.
    for (const Reading& x : {Reading{0, 0x100}, Reading{7812, 0x100}, Reading{7813, 0xFF},
                             Reading{15624, 0xFF}, Reading{15625, 0xFE}}) {
        r.at(x.t);
        EXPECT_EQ(r.read(T3VAL), x.count) << "at " << x.t;
    }
}

TEST(WatchdogModel, PeriodicTimeOutsStayOnTheSlowClockWithoutDrift)
{
    Rig r;
    r.start(kPeriodic | kEnable | kDiv1, 3);  // a time-out every 3 edges, asking for a reset
    r.at(46875);                              // edge 96
    ASSERT_EQ(r.reset_requests.size(), 32u);
    EXPECT_EQ(r.reset_requests[0], 1465u);
    EXPECT_EQ(r.reset_requests[1], 2930u);
    EXPECT_EQ(r.reset_requests[31], 46875u);
    EXPECT_EQ(r.read(T3VAL), 3u) << "reloaded from T3LD at the time-out";
}

struct ModeCase {
    const char* name;
    uint16_t mode;
    uint32_t at_timeout;  // T3VAL at the edge of the time-out (edge 2)
    uint32_t edge_after;  // and one edge later
    Cycles next_timeout;
};

TEST(WatchdogModel, PeriodicReloadsWhileFreeRunningGoesOnThroughZero)
{
    const ModeCase cases[] = {
        {"periodic", kPeriodic, 2, 1, 1954},         // edge 4
        {"free-running", 0, 0, 0xFFFF, 32'000'977},  // edge 2 + 65536
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.start(c.mode | kEnable | kDiv1, 2);
        r.at(977);
        EXPECT_EQ(r.read(T3VAL), c.at_timeout);
        r.at(1465);
        EXPECT_EQ(r.read(T3VAL), c.edge_after);
        r.at(c.next_timeout);
        EXPECT_EQ(r.reset_requests, (std::vector<Cycles>{977, c.next_timeout}));
    }
}

struct ActionCase {
    const char* name;
    uint16_t irq_bit;
    std::vector<bool> irq_levels;  // the time-out's, then the clear's
    std::vector<Cycles> reset_requests;
};

TEST(WatchdogModel, TimeOutRaisesTheInterruptOrRequestsAResetAsT3conSays)
{
    const ActionCase cases[] = {
        {"interrupt", kIrq, {true, false}, {}},
        {"reset", 0, {}, {489}},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.start(kPeriodic | kEnable | kDiv1 | c.irq_bit, 1);
        r.at(489);
        EXPECT_EQ(r.wdt.irq(), c.irq_bit != 0);
        EXPECT_EQ(r.read(T3STA) & kStaIrq, c.irq_bit ? kStaIrq : 0u);
        r.at(900);  // before the next time-out, at edge 2
        r.write(T3CLRI, kClear);
        EXPECT_FALSE(r.wdt.irq());
        EXPECT_EQ(r.read(T3STA) & kStaIrq, 0u);
        EXPECT_EQ(r.irq_levels, c.irq_levels);
        EXPECT_EQ(r.reset_requests, c.reset_requests);
    }
}

struct ClearCase {
    uint32_t value;
    uint32_t count_after;
    Cycles timeout;
};

TEST(WatchdogModel, OnlyTheKeyRestartsTheCountFromTheLoadValue)
{
    // Counting from 16 at one edge each; at 5000 ten edges have passed.
    const ClearCase cases[] = {
        {kClear, 16, 12696},  // edge 10 + 16
        {0x1234, 6, 7813},    // edge 16, as if nothing was written
        {0xCCCD, 6, 7813},
    };
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(c.value);
        Rig r;
        r.start(kPeriodic | kEnable | kIrq | kDiv1, 16);
        r.at(5000);
        ASSERT_EQ(r.read(T3VAL), 6u);
        r.write(T3CLRI, c.value);
        EXPECT_EQ(r.read(T3VAL), c.count_after);
        r.at(c.timeout - 1);
        EXPECT_TRUE(r.irq_levels.empty());
        r.at(c.timeout);
        EXPECT_EQ(r.irq_levels, (std::vector<bool>{true}));
    }
}

TEST(WatchdogModel, StoppedCountHoldsAndGoesOnFromWhereItStood)
{
    Rig r;
    r.start(kPeriodic | kEnable | kIrq | kDiv1, 16);
    r.at(5000);
    r.write(T3CON, kPeriodic | kIrq | kDiv1);  // enable cleared with 6 to go
    r.at(100'000);
    EXPECT_EQ(r.read(T3VAL), 6u);
    EXPECT_TRUE(r.irq_levels.empty());

    r.write(T3CON, kPeriodic | kEnable | kIrq | kDiv1);  // at edge 204
    r.at(102'539);
    EXPECT_TRUE(r.irq_levels.empty());
    r.at(102'540);  // edge 210
    EXPECT_EQ(r.irq_levels, (std::vector<bool>{true}));
}

TEST(WatchdogModel, ReconfiguringWhileRunningMovesTheTimeOut)
{
    // Bring-up's change from the reset state: prescaler 1 and an interrupt,
    // with the count still at 0x1000 when it comes at edge 2.
    Rig r;
    r.at(1000);
    r.write(T3CON, 0x62);
    r.at(2'000'976);
    EXPECT_TRUE(r.irq_levels.empty());
    r.at(2'000'977);  // edge 2 + 4096
    EXPECT_EQ(r.irq_levels, (std::vector<bool>{true}));
    r.at(600'000'000);  // well past the 32 s the reset configuration had set
    EXPECT_TRUE(r.reset_requests.empty());
}

TEST(WatchdogModel, ModeChangeAloneLeavesTheCountAndItsPrescalerRunning)
{
    // Two ticks of 16 edges: the time-out falls on edge 32, at 15625, and a
    // write between ticks must not start the prescaler over.
    Rig r;
    r.start(kPeriodic | kEnable | kIrq | kDiv16, 2);
    r.at(5000);                                // edge 10
    r.write(T3CON, kEnable | kIrq | kDiv16);  // free-running from here
    EXPECT_EQ(r.read(T3VAL), 2u);
    r.at(15624);
    EXPECT_TRUE(r.irq_levels.empty());
    r.at(15625);
    EXPECT_EQ(r.irq_levels, (std::vector<bool>{true}));
    EXPECT_EQ(r.read(T3VAL), 0u) << "free-running: no reload";
}

struct BusyCase {
    const char* name;
    uint32_t offset;
    uint32_t value;
    uint16_t bit;
};

struct BusyTime {
    Cycles write;
    Cycles clear;  // the second slow-clock edge after the write
};

TEST(WatchdogModel, BusyBitHoldsFromTheWriteToTheSecondSlowClockEdgeAfter)
{
    const BusyCase regs[] = {
        {"T3CON", T3CON, 0x00E9, kStaCon},
        {"T3LD", T3LD, 0x1000, kStaLd},
        {"T3CLRI", T3CLRI, kClear, kStaClri},
        {"T3CLRI, not the key", T3CLRI, 0, kStaClri},
    };
    const BusyTime times[] = {
        {5000, 5860},  // edges 11 and 12 to come
        {5371, 5860},  // one cycle before edge 11
        {5372, 6348},  // on edge 11: it does not count
    };
    for (const BusyCase& reg : regs) {
        for (const BusyTime& t : times) {
            SCOPED_TRACE(std::string(reg.name) + " written at " + std::to_string(t.write));
            Rig r;
            r.at(t.write);
            r.write(reg.offset, reg.value);
            EXPECT_EQ(r.read(T3STA), 0x20u | reg.bit) << "only its own busy bit";
            r.at(t.clear - 1);
            EXPECT_EQ(r.read(T3STA), 0x20u | reg.bit);
            r.at(t.clear);
            EXPECT_EQ(r.read(T3STA), 0x20u);
        }
    }
}

// On the board: the interrupt reaches its NVIC line, and a reset request
// ends the firmware call that is running.

constexpr uint32_t kWdtBase = 0x40002580;
constexpr uint16_t kBranchToSelf = 0xE7FE;

class WatchdogOnBoard : public test::FirmwareTest {
protected:
    void write(uint32_t offset, uint32_t value)
    {
        ASSERT_TRUE(board.bus().write(kWdtBase + offset, 2, value, 0, board.clock().now()));
    }

    // A time-out every slow-clock edge from now on.
    void every_edge(uint16_t irq_bit)
    {
        write(T3CON, kPeriodic | kEnable | kDiv1 | irq_bit);
        write(T3LD, 1);
        write(T3CLRI, kClear);
    }

    uint32_t spin()
    {
        const uint32_t at = board.alloc(2);
        board.write_memory(at, std::vector<uint8_t>{kBranchToSelf & 0xFF, kBranchToSelf >> 8});
        return at;
    }
};

TEST_F(WatchdogOnBoard, InterruptMakesNvicLineNinePending)
{
    every_edge(kIrq);
    EXPECT_FALSE(board.nvic().pending(9));
    board.clock().advance_to(489);
    EXPECT_TRUE(board.nvic().pending(9));
}

TEST_F(WatchdogOnBoard, ResetRequestStopsTheRunningCall)
{
    every_edge(0);
    const uint32_t at = spin();
    try {
        board.call_at(at, {}, 10'000, "spin");
        ADD_FAILURE() << "the call ran to its budget";
    } catch (const BoardError& e) {
        EXPECT_NE(std::strstr(e.what(), "spin: the watchdog reset the chip at cycle 489"), nullptr)
            << e.what();
    }
    EXPECT_LT(board.instructions(), 10'000u);
}

TEST_F(WatchdogOnBoard, ResetRequestWhileNoCodeRunsIsReportedByTheNextCall)
{
    every_edge(0);
    board.clock().advance_to(500);
    write(T3CON, kPeriodic | kDiv1);  // stopped, so the next call may run
    try {
        board.call("WdtSta");
        ADD_FAILURE() << "the reset went unreported";
    } catch (const BoardError& e) {
        EXPECT_NE(std::strstr(e.what(), "the watchdog reset the chip at cycle 489"), nullptr)
            << e.what();
    }
    EXPECT_EQ(board.call("WdtSta") & 0x20u, 0x20u) << "reported once";
}

}  // namespace
}  // namespace vboard
