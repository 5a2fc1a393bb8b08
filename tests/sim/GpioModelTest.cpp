// The GPIO port model on its own, for what the driver tests do not show: the
// level of each pin from its drivers, pulls and the outside, the set, clear
// and toggle registers, and the pin events with their times.

#include <gtest/gtest.h>

#include <optional>

#include "devices/Gpio.h"

namespace vboard {
namespace {

constexpr uint32_t GPCON = 0x00, GPOEN = 0x04, GPPUL = 0x08, GPOCE = 0x0C, GPIN = 0x14,
                   GPOUT = 0x18, GPSET = 0x1C, GPCLR = 0x20, GPTGL = 0x24;

// Each test gets a new clock and a new port, so no register value or event passes from one test to
// the next. The clock has to stay declared ahead of the port: members are built in order of
// declaration, and the port's constructor takes the clock.
class GpioModel : public ::testing::Test {
protected:
    VirtualClock clock;
    // The last argument is the level that pulled pins read: GPPUL resets to 0xFF whether it is
    // 0xFF or 0x00, yet GPIN then reads 0xFF for the one and 0 for the other.
    GpioPort port{"GP1", 0x40006030, clock, 0xFF};

    // The offset must be that of a register, since the result of the lookup is dereferenced
    // unchecked.
    void write(uint32_t offset, uint32_t value) { port.write(*port.register_at(offset), value); }
    uint32_t read(uint32_t offset) { return port.read(*port.register_at(offset)); }
    // Takes an absolute time, not a step, so the calls within a test go upward.
    void at(Cycles t) { clock.advance_to(t); }
};

TEST_F(GpioModel, ResetValuesWithThePortsOwnPullLevel)
{
    GpioPort gp2{"GP2", 0x40006060, clock, 0x00};
    struct Reset {
        uint32_t offset;
        uint32_t pulled_up;  // ports 0 and 1
        uint32_t port2;
    };
    const Reset values[] = {{GPCON, 0, 0},    {GPOEN, 0, 0}, {GPPUL, 0xFF, 0xFF},
                            {GPOCE, 0, 0},    {GPIN, 0xFF, 0}, {GPOUT, 0, 0},
                            {GPSET, 0, 0},    {GPCLR, 0, 0}, {GPTGL, 0, 0}};
    for (const Reset& r : values) {
        SCOPED_TRACE(port.register_at(r.offset)->name);
        EXPECT_EQ(read(r.offset), r.pulled_up);
        EXPECT_EQ(gp2.read(*gp2.register_at(r.offset)), r.port2);
    }
    EXPECT_TRUE(port.events().empty()) << "reset is where time starts, not a change";
}

// The cases fill this by position, and four bools stand side by side, so a changed field order
// would still compile and test something else. The bools are the pin's bits in GPOEN, GPPUL, GPOCE
// and GPOUT; an `outside` of nullopt means that nothing outside drives the pin.
struct LevelCase {
    const char* name;
    unsigned function;
    bool output, pull, open_circuit, latch;
    std::optional<bool> outside;
    bool level;
};

TEST_F(GpioModel, PinLevelFromItsDriversPullAndTheOutside)
{
    // The order of precedence in these rows: with function 0 an enabled output drives its latch,
    // except that open circuit releases a 1. A released pin follows the outside, then its pull,
    // and otherwise reads 0. So "open circuit 1 and the outside low" has a latch of 1 that drives
    // nothing, and the outside's 0 beats the pull.
    const LevelCase cases[] = {
        {"input, pulled up", 0, false, true, false, false, std::nullopt, true},
        {"input, no pull", 0, false, false, false, true, std::nullopt, false},
        {"input, driven low over the pull", 0, false, true, false, true, false, false},
        {"input, driven high", 0, false, false, false, false, true, true},
        {"output drives its latch 1", 0, true, false, false, true, std::nullopt, true},
        {"output drives its latch 0 over the pull", 0, true, true, false, false, std::nullopt, false},
        {"output wins over the outside", 0, true, false, false, false, true, false},
        {"open circuit drives a 0", 0, true, true, true, false, std::nullopt, false},
        {"open circuit lets go of a 1: pull", 0, true, true, true, true, std::nullopt, true},
        {"open circuit lets go of a 1: no pull", 0, true, false, true, true, std::nullopt, false},
        {"open circuit 1 and the outside low", 0, true, true, true, true, false, false},
        {"open circuit without output enable", 0, false, false, true, false, true, true},
        {"peripheral function: latch ignored", 2, true, false, false, true, std::nullopt, false},
        {"peripheral function: the peripheral drives", 2, true, true, false, false, true, true},
        {"peripheral function: pull when released", 3, true, true, false, false, std::nullopt, true},
    };
    constexpr unsigned kPin = 3;
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A port per case, as drive() and the registers would otherwise carry over from the case
        // before.
        GpioPort p{"GP1", 0x40006030, clock, 0xFF};
        // Changes the bit of pin 3 alone and keeps the reset value of the others: for GPPUL, 0xFF
        // with the pull off becomes 0xF7.
        auto set_bit = [&](uint32_t offset, bool on) {
            const uint32_t reset = p.read(*p.register_at(offset));
            p.write(*p.register_at(offset), on ? reset | 1u << kPin : reset & ~(1u << kPin));
        };
        // GPCON has two bits for each pin, so function 2 on pin 3 is 2 << 6 = 0x80, with the other
        // pins left at function 0.
        p.write(*p.register_at(GPCON), c.function << (2 * kPin));
        set_bit(GPOEN, c.output);
        set_bit(GPPUL, c.pull);
        set_bit(GPOCE, c.open_circuit);
        set_bit(GPOUT, c.latch);
        p.drive(kPin, c.outside);
        // The other pins stay inputs at reset, pulled up.
        const uint32_t expected = 0xF7u | (c.level ? 1u << kPin : 0u);
        EXPECT_EQ(p.read(*p.register_at(GPIN)), expected);
        EXPECT_EQ(p.level(kPin), c.level);
    }
}

TEST_F(GpioModel, WritingGpinChangesNothing)
{
    // Zero is the opposite of what the pulled-up pins read, so a write that got through would
    // show.
    write(GPIN, 0x00);
    EXPECT_EQ(read(GPIN), 0xFFu);
}

struct LatchCase {
    uint32_t offset;
    uint32_t before, written, after;
};

TEST_F(GpioModel, SetClearAndToggleActOnTheLatchWhereOnesAreWritten)
{
    // Worked through: GPOUT keeps the low eight bits of 0x1A5, 0xA5; 0x0F | 0x90 = 0x9F; 0x0F &
    // ~0x81 = 0x0E; 0x0F ^ 0x3C = 0x33. A zero written to the set, clear or toggle register leaves
    // 0x0F alone.
    const LatchCase cases[] = {
        {GPOUT, 0x0F, 0x1A5, 0xA5}, {GPSET, 0x0F, 0x90, 0x9F}, {GPSET, 0x0F, 0x00, 0x0F},
        {GPCLR, 0x0F, 0x81, 0x0E},  {GPCLR, 0x0F, 0x00, 0x0F}, {GPTGL, 0x0F, 0x3C, 0x33},
        {GPTGL, 0x0F, 0x00, 0x0F},
    };
    for (const LatchCase& c : cases) {
        SCOPED_TRACE(port.register_at(c.offset)->name);
        // GPOUT replaces the whole latch, so the result of the case before does not matter.
        write(GPOUT, c.before);
        write(c.offset, c.written);
        EXPECT_EQ(read(GPOUT), c.after);
        EXPECT_EQ(read(c.offset), c.after) << "reads back the latch";
    }
}

TEST_F(GpioModel, FunctionCodeOfEachPin)
{
    write(GPCON, 0xE41B);  // pins 0 to 7: 3 2 1 0 0 1 2 3
    const unsigned expected[] = {3, 2, 1, 0, 0, 1, 2, 3};
    for (unsigned pin = 0; pin < GpioPort::kPins; ++pin)
        EXPECT_EQ(port.function(pin), expected[pin]) << "pin " << pin;
    EXPECT_THROW(port.function(8), std::out_of_range);
    EXPECT_THROW(port.drive(8, true), std::out_of_range);
}

TEST_F(GpioModel, EveryRealChangeIsOneEventAtItsTimeAndNothingElseIs)
{
    std::vector<PinEvent> heard;
    // The listener stores the time it is handed, not one read from the clock, so comparing with
    // events() checks that argument too.
    port.on_change(7, [&](bool level, Cycles t) { heard.push_back({t, 7, level}); });
    unsigned other_pin_calls = 0;
    port.on_change(6, [&](bool, Cycles) { ++other_pin_calls; });

    at(10);
    write(GPOEN, 0x80);  // the latch holds 0: pulled high to driven low
    at(20);
    write(GPCLR, 0x80);  // already low
    at(30);
    write(GPSET, 0x80);
    at(40);
    write(GPSET, 0x80);  // already high
    write(GPOUT, 0x80);  // the same again
    port.drive(7, false);  // outvoted by the port
    at(50);
    write(GPTGL, 0x80);
    at(60);
    write(GPOUT, 0x7F);  // pins 0 to 6 are inputs: the latch moves no wire
    write(GPOEN, 0x00);  // released: the outside holds it low
    at(70);
    port.drive(7, std::nullopt);  // and lets go: the pull-up
    at(80);
    write(GPPUL, 0x7F);  // the pull-up goes: undriven reads low

    // Nothing at 20, 40 or 60: the level stays the same there, even at 60, where the driver
    // changes from the port to the outside.
    const std::vector<PinEvent> expected = {{10, 7, false}, {30, 7, true}, {50, 7, false},
                                            {70, 7, true},  {80, 7, false}};
    EXPECT_EQ(port.events(), expected);
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(other_pin_calls, 0u);
}

TEST_F(GpioModel, OneWriteMovingSeveralPinsGivesAnEventPerPinInPinOrder)
{
    std::vector<unsigned> order;
    for (unsigned pin = 0; pin < GpioPort::kPins; ++pin)
        port.on_change(pin, [&order, pin](bool, Cycles) { order.push_back(pin); });
    // All pins are still inputs, so filling the latch makes no event. When outputs are enabled,
    // pins 0 and 2 drive 1s onto wires already pulled high, and stay silent as well.
    write(GPOUT, 0x0F);
    at(5);
    write(GPOEN, 0xA5);  // outputs 0, 2, 5, 7; of them 5 and 7 drive their 0s

    const std::vector<PinEvent> expected = {{5, 5, false}, {5, 7, false}};
    EXPECT_EQ(port.events(), expected);
    EXPECT_EQ(order, (std::vector<unsigned>{5, 7}));
}

TEST_F(GpioModel, ListenerMayDriveAPinInTurn)
{
    // A device that follows the select line on another pin of the port.
    port.on_change(7, [&](bool level, Cycles) { port.drive(0, level); });
    write(GPOEN, 0x80);
    at(5);
    write(GPSET, 0x80);
    // Pin 7 comes ahead of pin 0 in each pair: the change that called the listener is logged
    // before the one the listener makes, and both carry the time of the write.
    const std::vector<PinEvent> expected = {{0, 7, false}, {0, 0, false}, {5, 7, true}, {5, 0, true}};
    EXPECT_EQ(port.events(), expected);
}

}  // namespace
}  // namespace vboard
