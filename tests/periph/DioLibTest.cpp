// The GPIO port driver's real ARM code, called by symbol inside the virtual
// board: each function's register accesses, their widths, order and values,
// and what the pins do as a result.

#include <gtest/gtest.h>

#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

// The bases lie 0x30 apart, and port_at depends on that even spacing.
constexpr uint32_t kGp0 = 0x40006000;
constexpr uint32_t kGp1 = 0x40006030;
constexpr uint32_t kGp2 = 0x40006060;
// Byte offsets from a port's base, for the registers that the tests preset or look for.
constexpr uint32_t GPCON = 0x00, GPOEN = 0x04, GPPUL = 0x08, GPOCE = 0x0C, GPOUT = 0x18;
using Lines = std::vector<std::string>;

// Each test gets a fresh fixture, but the rows of a table inside one test share its board. Such
// rows therefore preset the register they depend on and clear the log before their call.
class DioLib : public FirmwareTest {
protected:
    // Turns a base address into the board's port index: kGp2 - kGp0 is 0x60, and 0x60 / 0x30 is 2.
    // The base must be one of the three above, since a lower one would wrap to a huge unsigned
    // index.
    GpioPort& port_at(uint32_t base) { return board.gpio((base - kGp0) / 0x30); }

    // Puts a value in a port register behind the firmware's back: nothing
    // appears in the access log.
    void given(uint32_t base, uint32_t offset, uint32_t value)
    {
        GpioPort& port = port_at(base);
        // The result of register_at is dereferenced unchecked, so the offset must name a real
        // register of the port.
        port.write(*port.register_at(offset), value);
    }
};

struct AccessCase {
    const char* function;
    std::vector<uint32_t> args;
    Lines accesses;
    uint32_t result;
};

// Several arguments are wider than their register, to pin down the cut: DioCfg keeps 16 bits, so
// 0x1B400 is stored as 0xB400, while DioDrv's 0x180, 0x2FF and 0x301 shrink to the bytes 0x80,
// 0xFF and 0x01.
TEST_F(DioLib, WholePortFunctionsStoreTheirRegistersInOrderAtTheirWidth)
{
    const AccessCase cases[] = {
        {"DioCfg", {kGp0, 0x003C}, {"W16 GP0.GPCON 0x003C"}, 1},
        {"DioCfg", {kGp1, 0x1B400}, {"W16 GP1.GPCON 0xB400"}, 1},
        {"DioDrv", {kGp1, 0x180, 0x2FF, 0x301},
         {"W8 GP1.GPOEN 0x80", "W8 GP1.GPPUL 0xFF", "W8 GP1.GPOCE 0x01"}, 1},
        {"DioOen", {kGp1, 0x80}, {"W8 GP1.GPOEN 0x80"}, 1},
        {"DioOen", {kGp1, 0x37F}, {"W8 GP1.GPOEN 0x7F"}, 1},
        {"DioPul", {kGp2, 0x10F}, {"W8 GP2.GPPUL 0x0F"}, 1},
        {"DioOce", {kGp0, 0x44}, {"W8 GP0.GPOCE 0x44"}, 1},
        {"DioTriState", {kGp2}, {"W8 GP2.GPOCE 0xFF", "W8 GP2.GPOEN 0xFF", "W8 GP2.GPOUT 0xFF"}, 1},
        {"DioRd", {kGp0}, {"R8 GP0.GPIN 0xFF"}, 0xFF},
        {"DioRd", {kGp2}, {"R8 GP2.GPIN 0x00"}, 0x00},
    };
    // The helper is handed the image and not the fixture's board, so nothing set on that board
    // reaches these cases.
    for (const AccessCase& c : cases)
        expect_accesses(c, firmware_test_image());
}

// One read-modify-write of a single pin's field, with the register's content before the call
// chosen so that both the kept bits and any carry show.
struct PinCase {
    const char* name;
    const char* function;
    uint32_t port;
    uint32_t pin;
    uint32_t value;
    // Must equal the value in the row's expected read, as it is what the driver loads.
    uint32_t before;  // the register the function changes
    Lines accesses;
};

// Maps a per-pin function to the offset of the register it changes, so that the test can preset
// it. Names not matched here fall through to GPOCE, so a new function in the table needs its own
// branch unless it changes that register.
uint32_t register_of(const std::string& function)
{
    if (function == "DioCfgPin")
        return GPCON;
    if (function == "DioOenPin")
        return GPOEN;
    if (function == "DioPulPin")
        return GPPUL;
    return GPOCE;
}

// The expected store is the old value with the pin's field cleared, plus the value shifted to the
// pin and not masked to the field. Pin 0 code 4 over 0x000F: clearing bits 1..0 leaves 0x000C, and
// adding 4 gives 0x0010, so pins 1 and 2 change too. Where the sum passes the top of the register
// it is cut: pin 7 value 2 over 0x81 is 0x01 + 0x100, stored as 0x01.
TEST_F(DioLib, PerPinFunctionsClearTheFieldAndAddTheValue)
{
    const PinCase cases[] = {
        {"pin 7 code 2 from 0", "DioCfgPin", kGp1, 7, 2, 0x0000,
         {"R16 GP1.GPCON 0x0000", "W16 GP1.GPCON 0x8000"}},
        {"pin 7 code 2 leaves bits 13..0", "DioCfgPin", kGp1, 7, 2, 0x5555,
         {"R16 GP1.GPCON 0x5555", "W16 GP1.GPCON 0x9555"}},
        {"pin 7 code 2 over code 3", "DioCfgPin", kGp1, 7, 2, 0xFFFF,
         {"R16 GP1.GPCON 0xFFFF", "W16 GP1.GPCON 0xBFFF"}},
        {"pin 4 to SPI0 as bring-up does", "DioCfgPin", kGp1, 4, 2, 0x0000,
         {"R16 GP1.GPCON 0x0000", "W16 GP1.GPCON 0x0200"}},
        {"pin 7 code 0 clears only its field", "DioCfgPin", kGp1, 7, 0, 0xEA00,
         {"R16 GP1.GPCON 0xEA00", "W16 GP1.GPCON 0x2A00"}},
        {"pin 0 code 4 lands in pin 1", "DioCfgPin", kGp0, 0, 4, 0x0003,
         {"R16 GP0.GPCON 0x0003", "W16 GP0.GPCON 0x0004"}},
        {"pin 0 code 4 adds to pin 1's code", "DioCfgPin", kGp0, 0, 4, 0x0007,
         {"R16 GP0.GPCON 0x0007", "W16 GP0.GPCON 0x0008"}},
        {"pin 0 code 4 carries through pin 1 into pin 2", "DioCfgPin", kGp0, 0, 4, 0x000F,
         {"R16 GP0.GPCON 0x000F", "W16 GP0.GPCON 0x0010"}},
        {"pin 7 code 4 carries out of the register", "DioCfgPin", kGp2, 7, 4, 0x7FFF,
         {"R16 GP2.GPCON 0x7FFF", "W16 GP2.GPCON 0x3FFF"}},
        {"pin 3 value 2, bit 4 clear", "DioOenPin", kGp1, 3, 2, 0x0F,
         {"R8 GP1.GPOEN 0x0F", "W8 GP1.GPOEN 0x17"}},
        {"pin 3 value 2, bit 4 set carries into bit 5", "DioOenPin", kGp1, 3, 2, 0x18,
         {"R8 GP1.GPOEN 0x18", "W8 GP1.GPOEN 0x20"}},
        {"pin 3 value 2, carry runs on through bit 5", "DioOenPin", kGp1, 3, 2, 0x30,
         {"R8 GP1.GPOEN 0x30", "W8 GP1.GPOEN 0x40"}},
        {"pin 7 on", "DioOenPin", kGp1, 7, 1, 0x00, {"R8 GP1.GPOEN 0x00", "W8 GP1.GPOEN 0x80"}},
        {"pin 7 off", "DioOenPin", kGp1, 7, 0, 0xFF, {"R8 GP1.GPOEN 0xFF", "W8 GP1.GPOEN 0x7F"}},
        {"pin 7 value 2 carries out of the register", "DioOenPin", kGp1, 7, 2, 0x81,
         {"R8 GP1.GPOEN 0x81", "W8 GP1.GPOEN 0x01"}},
        {"pull of pin 2 off", "DioPulPin", kGp0, 2, 0, 0xFF, {"R8 GP0.GPPUL 0xFF", "W8 GP0.GPPUL 0xFB"}},
        {"pull of pin 1 on", "DioPulPin", kGp2, 1, 1, 0x00, {"R8 GP2.GPPUL 0x00", "W8 GP2.GPPUL 0x02"}},
        {"open circuit on pin 5", "DioOcePin", kGp2, 5, 1, 0x00, {"R8 GP2.GPOCE 0x00", "W8 GP2.GPOCE 0x20"}},
        {"open circuit off pin 0", "DioOcePin", kGp1, 0, 0, 0x81, {"R8 GP1.GPOCE 0x81", "W8 GP1.GPOCE 0x80"}},
    };
    for (const PinCase& c : cases) {
        SCOPED_TRACE(c.name);
        given(c.port, register_of(c.function), c.before);
        // Drops the previous row's accesses, so the trace compared below holds this call's alone.
        board.bus().clear_log();
        EXPECT_EQ(board.call(c.function, {c.port, c.pin, c.value}), 1u);
        EXPECT_EQ(trace(board), c.accesses);
    }
}

// A pin number beyond 7 must select no bits at all: the driver still reads and writes, but each
// store has to repeat the value just read.
TEST_F(DioLib, PinPastThePortStoresTheOldValueBack)
{
    const char* functions[] = {"DioCfgPin", "DioOenPin", "DioPulPin", "DioOcePin", "DioTriStatePin"};
    // 8 to 15 reach past an 8-bit register or shift GPCON's field out of 16
    // bits; larger numbers, and negative ones, must not be undefined shifts.
    const uint32_t pins[] = {8, 9, 12, 15, 16, 31, 32, 255, 0xFFFFFFFF};
    for (const char* function : functions) {
        for (uint32_t pin : pins) {
            // The cast makes 0xFFFFFFFF appear as -1 in a failure message.
            SCOPED_TRACE(std::string(function) + " pin " + std::to_string(static_cast<int>(pin)));
            // All five registers are refilled for every pin, whichever function runs, so one bad
            // store cannot spoil the cases after it.
            for (uint32_t reg : {GPCON, GPOEN, GPPUL, GPOCE, GPOUT})
                given(kGp1, reg, 0x5A);
            board.bus().clear_log();
            // The value 3 fills a two-bit GPCON field, so a shift that wrapped round into the
            // register would show in the store.
            board.call(function, {kGp1, pin, 3});
            const auto& log = board.bus().log();
            ASSERT_FALSE(log.empty());
            // The loop reads entries i and i + 1 together, so an odd count has to end the test
            // here. The number of pairs is left open because DioTriStatePin changes three
            // registers and the others one.
            ASSERT_EQ(log.size() % 2, 0u);
            for (size_t i = 0; i < log.size(); i += 2) {
                EXPECT_FALSE(log[i].write);
                EXPECT_TRUE(log[i + 1].write);
                EXPECT_EQ(log[i + 1].address, log[i].address);
                EXPECT_EQ(log[i + 1].value, 0x5Au) << format(board.bus(), log[i + 1]);
            }
        }
    }
}

// Each register starts with a different bit set, so the trace shows that every store is built from
// its own register's read: 0x10, 0x80 and 0x01 become 0x14, 0x84 and 0x05 once bit 2 is added.
TEST_F(DioLib, TriStatePinSetsItsBitInOpenCircuitThenOutputEnableThenLatch)
{
    given(kGp1, GPOCE, 0x10);
    given(kGp1, GPOEN, 0x80);
    given(kGp1, GPOUT, 0x01);
    board.bus().clear_log();
    EXPECT_EQ(board.call("DioTriStatePin", {kGp1, 2}), 1u);
    EXPECT_EQ(trace(board), (Lines{"R8 GP1.GPOCE 0x10", "W8 GP1.GPOCE 0x14", "R8 GP1.GPOEN 0x80",
                                   "W8 GP1.GPOEN 0x84", "R8 GP1.GPOUT 0x01", "W8 GP1.GPOUT 0x05"}));
    // Pin 2 is now an open-circuit output at 1: the port lets go of it and
    // its pull-up holds it high.
    EXPECT_TRUE(board.gpio(1).level(2));
}

struct OutputCase {
    const char* function;
    uint32_t port;
    // Preset through GPOUT even for the rows that store to GPSET, GPCLR or GPTGL, as all of them
    // act on that one latch.
    uint32_t latch_before;
    uint32_t arg;
    Lines accesses;
    uint32_t result;
};

// The result is the whole latch after the store: DioSet with 0x80 over 0x01 returns 0x81, and
// DioTgl with 0x81 over 0x01 returns 0x80. Arguments are cut to a byte first, so DioSet with 0x100
// sets nothing.
TEST_F(DioLib, OutputFunctionsStoreThenReturnOneReadOfTheSameRegister)
{
    // The port reads its output latch back through GPSET, GPCLR and GPTGL,
    // so the result differs from the argument whenever other pins are high.
    const OutputCase cases[] = {
        {"DioWr", kGp1, 0x00, 0x1A5, {"W8 GP1.GPOUT 0xA5", "R8 GP1.GPOUT 0xA5"}, 0xA5},
        {"DioSet", kGp1, 0x01, 0x80, {"W8 GP1.GPSET 0x80", "R8 GP1.GPSET 0x81"}, 0x81},
        {"DioSet", kGp0, 0x00, 0x100, {"W8 GP0.GPSET 0x00", "R8 GP0.GPSET 0x00"}, 0x00},
        {"DioClr", kGp1, 0x81, 0x80, {"W8 GP1.GPCLR 0x80", "R8 GP1.GPCLR 0x01"}, 0x01},
        {"DioClr", kGp2, 0xFF, 0x00, {"W8 GP2.GPCLR 0x00", "R8 GP2.GPCLR 0xFF"}, 0xFF},
        {"DioTgl", kGp1, 0x01, 0x81, {"W8 GP1.GPTGL 0x81", "R8 GP1.GPTGL 0x80"}, 0x80},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.function);
        given(c.port, GPOUT, c.latch_before);
        board.bus().clear_log();
        EXPECT_EQ(board.call(c.function, {c.port, c.arg}), c.result);
        EXPECT_EQ(trace(board), c.accesses);
    }
}

TEST_F(DioLib, OenWithOnlyPin7MakesEveryOtherPinAnInputAgain)
{
    GpioPort& gp1 = board.gpio(1);
    board.call("DioOen", {kGp1, 0xFF});  // all outputs, the latch all 0
    gp1.drive(0, true);                  // outvoted while pin 0 is an output
    EXPECT_EQ(board.call("DioRd", {kGp1}), 0x00u);

    board.call("DioOen", {kGp1, 0x80});
    // Pin 0 follows the outside, pins 1 to 6 their pull-ups, pin 7 its latch.
    EXPECT_EQ(board.call("DioRd", {kGp1}), 0x7Fu);
    // With the outside now low, only bit 0 may fall. This tells a pin that follows its driver from
    // one merely held high by a pull-up, which the read of 0x7F could not.
    gp1.drive(0, false);
    EXPECT_EQ(board.call("DioRd", {kGp1}), 0x7Eu);
}

// Four stores can move the line but only three edges are expected, each stamped with the cycle of
// the store that caused it.
TEST_F(DioLib, ChipSelectPinMovesAtTheStoresOfClrAndSet)
{
    // Its GPCON store is left out of the list collected below, so stores[0] is DioOen's.
    board.call("DioCfgPin", {kGp1, 7, 0});
    board.call("DioOen", {kGp1, 0x80});  // the latch still holds 0: the line goes low
    board.call("DioClr", {kGp1, 0x80});  // already low: no edge
    board.call("DioSet", {kGp1, 0x80});
    board.call("DioClr", {kGp1, 0x80});

    std::vector<Cycles> stores;
    // The log also holds the read that DioSet and DioClr make after storing, hence the test for
    // writes. Offsets 0x1C and 0x20 are the set and clear registers.
    for (const Access& a : board.bus().log())
        if (a.write && (a.address == kGp1 + GPOEN || a.address == kGp1 + 0x1C || a.address == kGp1 + 0x20))
            stores.push_back(a.time);
    // Guards the indexing up to stores[3] just below.
    ASSERT_EQ(stores.size(), 4u);
    // stores[1] is absent because clearing a latch that is already 0 makes no edge. The first
    // event exists because pin 7 was high until DioOen made it an output.
    const std::vector<PinEvent> expected = {
        {stores[0], 7, false}, {stores[2], 7, true}, {stores[3], 7, false}};
    EXPECT_EQ(board.gpio(1).events(), expected);
}

}  // namespace
}  // namespace vboard::test
