// The clock control model: what its registers mean as divisors of the
// oscillator, on its own and wired into the board, where the core's pace and
// the SPI controllers' clocks follow it.

#include <gtest/gtest.h>

#include "devices/ClockControl.h"
#include "support/Firmware.h"

namespace vboard {
namespace {

constexpr uint32_t CLKCON0 = 0x000, CLKCON1 = 0x004, CLKDIS = 0x02C, XOSCCON = 0x410,
                   CLKSYSDIV = 0x444;
// The bare offsets serve the model on its own; writes that go over the board's bus need this
// added.
constexpr uint32_t kBase = 0x40002000;

using Divisor = std::optional<uint32_t>;
// A stopped clock is an empty optional, not a divisor of zero, so the expectations below compare
// it directly with what the model returns.
constexpr Divisor kGated = std::nullopt;

class ClockControlModel : public ::testing::Test {
protected:
    ClockControl clk;
    // The result of register_at is dereferenced unchecked, so the offset must be one at which a
    // register starts.
    void write(uint32_t offset, uint32_t value) { clk.write(*clk.register_at(offset), value); }
    uint32_t read(uint32_t offset) { return clk.read(*clk.register_at(offset)); }
};

TEST_F(ClockControlModel, RegistersStartAtTheirResetValuesWithTheirOwnWidths)
{
    struct Reg {
        uint32_t offset;
        uint8_t width;
        uint32_t reset;
    };
    // CLKDIS alone resets to ones: every gate bit is set, which is why the peripherals are stopped
    // until a test clears them.
    const Reg regs[] = {{CLKCON0, 2, 0}, {CLKCON1, 2, 0}, {CLKDIS, 2, 0xFFFF},
                        {XOSCCON, 1, 0}, {CLKSYSDIV, 2, 0}};
    for (const Reg& r : regs) {
        SCOPED_TRACE(r.offset);
        const Register* reg = clk.register_at(r.offset);
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(reg->width, r.width);
        EXPECT_EQ(clk.read(*reg), r.reset);
    }
    // The reserved space between them answers nothing.
    for (uint32_t gap : {0x002u, 0x006u, 0x02Au, 0x02Eu, 0x40Eu, 0x411u, 0x442u})
        EXPECT_EQ(clk.register_containing(gap), nullptr) << gap;
}

// The four register values are what a case writes; the core divisor and the three peripheral
// clocks are what the model must then give.
struct DivisorCase {
    const char* name;
    uint16_t clkcon0, clkcon1, clkdis, clksysdiv;
    uint32_t core;
    Divisor spi0, spi1, uart;
};

TEST_F(ClockControlModel, DivisorsAndGatingFollowTheRegisters)
{
    // A divider field n divides by 2 to the n. In CLKCON1, SPI0 has bits 2..0, SPI1 bits 5..3 and
    // UART bits 11..9, so fields 2, 5 and 7 give 4, 32 and 128. CLKSYSDIV bit 0 doubles these to
    // 8, 64 and 256.
    const DivisorCase cases[] = {
        {"reset: core undivided, every peripheral stopped", 0, 0, 0xFFFF, 0, 1, kGated, kGated,
         kGated},
        {"bring-up", 0x0000, 0x7000, 0x00F4, 0, 1, 1, 1, 1},
        {"core divider alone leaves the peripherals", 0x0003, 0, 0, 0, 8, 1, 1, 1},
        {"core divider is bits 2..0 only; the source is not modelled", 0xFFF9, 0, 0, 0, 2, 1, 1, 1},
        {"each peripheral its own divider", 0, (7u << 9) | (5u << 3) | 2u, 0, 0, 1, 4, 32, 128},
        {"I2C and PWM dividers are no one else's", 0, (7u << 12) | (7u << 6), 0, 0, 1, 1, 1, 1},
        {"halving doubles every divisor", 0x0007, (7u << 9) | (5u << 3) | 2u, 0, 1, 256, 8, 64,
         256},
        {"halving is bit 0 only", 0x0002, 0, 0, 0xFFFE, 4, 1, 1, 1},
        {"SPI0 gated", 0, 0, 0x0001, 0, 1, kGated, 1, 1},
        {"SPI1 gated", 0, 0, 0x0002, 0, 1, 1, kGated, 1},
        {"UART gated", 0, 0, 0x0008, 0, 1, 1, 1, kGated},
        {"the other gates stop none of them", 0, 0, 0xFFF4, 0, 1, 1, 1, 1},
    };
    // One model serves all the cases, so each writes all four registers and nothing carries over
    // from the case before.
    for (const DivisorCase& c : cases) {
        SCOPED_TRACE(c.name);
        write(CLKCON0, c.clkcon0);
        write(CLKCON1, c.clkcon1);
        write(CLKDIS, c.clkdis);
        write(CLKSYSDIV, c.clksysdiv);
        EXPECT_EQ(clk.core_divisor(), c.core);
        EXPECT_EQ(clk.spi0_clock(), c.spi0);
        EXPECT_EQ(clk.spi1_clock(), c.spi1);
        EXPECT_EQ(clk.uart_clock(), c.uart);
        // The whole value reads back, bits that no divisor uses included, as with 0xFFF9.
        EXPECT_EQ(read(CLKCON0), c.clkcon0);
        EXPECT_EQ(read(CLKSYSDIV), c.clksysdiv);
    }
}

TEST_F(ClockControlModel, ListenersHearEveryClockWriteWithTheNewValueInPlace)
{
    std::vector<uint32_t> seen_core;
    std::vector<Divisor> seen_spi0;
    // The listeners ask the model itself instead of being handed a value, so a write must be
    // stored before they are called.
    clk.on_change([&] { seen_core.push_back(clk.core_divisor()); });
    clk.on_change([&] { seen_spi0.push_back(clk.spi0_clock()); });

    write(CLKCON0, 0x0002);
    write(CLKDIS, 0x0000);
    write(CLKCON1, 0x0001);
    write(CLKSYSDIV, 0x0001);
    write(XOSCCON, 0x05);  // the crystal feeds nothing modelled

    // Four entries for five writes: XOSCCON calls no listener. CLKDIS and CLKCON1 are heard though
    // the core stays at 4, and the halving then makes it 8.
    EXPECT_EQ(seen_core, (std::vector<uint32_t>{4, 4, 4, 8}));
    // SPI0 is still gated at the first write, since CLKDIS holds its reset value; then it runs
    // undivided, by 2, and by 4 once halved.
    EXPECT_EQ(seen_spi0, (std::vector<Divisor>{kGated, 1, 2, 4}));
    EXPECT_EQ(read(XOSCCON), 0x05u);
}

// Thumb encodings
constexpr uint16_t kNop = 0xBF00;
constexpr uint16_t kBxLr = 0x4770;
constexpr uint16_t kStrhR1R0 = 0x8001;  // strh r1, [r0]

class ClockControlOnBoard : public test::FirmwareTest {
protected:
    // A failed ASSERT here returns from this helper only; the test that called it goes on.
    void write(uint32_t offset, uint32_t value)
    {
        ASSERT_TRUE(board.bus().write(kBase + offset, offset == XOSCCON ? 1 : 2, value, 0,
                                      board.clock().now()));
    }

    uint32_t code(std::initializer_list<uint16_t> halfwords) { return test::place_code(board, halfwords); }
};

TEST_F(ClockControlOnBoard, EachInstructionTakesTheCoreClockDivisorInOscillatorCycles)
{
    struct Pace {
        uint16_t clkcon0, clksysdiv;
        Cycles per_instruction;
    };
    // The last pace combines both dividers: 128 from CLKCON0, doubled by CLKSYSDIV, is 256.
    const Pace paces[] = {{0, 0, 1}, {1, 0, 2}, {3, 0, 8}, {7, 0, 128}, {0, 1, 2}, {7, 1, 256}};
    // Three one-cycle NOPs and the return, BX with its pipeline refill: 5 cycles.
    const uint32_t four = code({kNop, kNop, kNop, kBxLr});
    for (const Pace& p : paces) {
        SCOPED_TRACE(p.per_instruction);
        write(CLKCON0, p.clkcon0);
        write(CLKSYSDIV, p.clksysdiv);
        // Taken after both writes, so the whole call runs at the new pace.
        const Cycles start = board.clock().now();
        const uint64_t executed = board.instructions();
        board.call_at(four);
        // Pins the instruction count first, so that a wrong time below can only come from the
        // pace.
        ASSERT_EQ(board.instructions() - executed, 4u);
        // With CLKCON0 at 3, for example, the call takes 5 * 8 = 40 oscillator cycles.
        EXPECT_EQ(board.clock().now() - start, 5 * p.per_instruction);
    }
}

TEST_F(ClockControlOnBoard, NewCoreDividerPacesTheInstructionsAfterTheStore)
{
    // The store itself still runs at the old pace, its two cycles one
    // oscillator cycle each; then two NOPs and the return's two cycles at eight.
    const uint32_t at = code({kStrhR1R0, kNop, kNop, kBxLr});
    const Cycles start = board.clock().now();
    // The two arguments arrive in r0 and r1, the address and the value that the STRH uses.
    board.call_at(at, {kBase + CLKCON0, 3});
    // 34 in all. It would be 48 if the store itself were already slowed, and 6 if the new divider
    // were ignored.
    EXPECT_EQ(board.clock().now() - start, 2u + 4 * 8);
}

TEST_F(ClockControlOnBoard, SpiControllersTakeTheirOwnClocks)
{
    // SPIDIV 0: a serial clock period is two peripheral clocks.
    EXPECT_EQ(board.spi0().bit_time(), std::nullopt) << "stopped from reset";
    EXPECT_EQ(board.spi1().bit_time(), std::nullopt);

    // Both dividers are set while CLKDIS still stops the controllers; they show once a gate opens.
    write(CLKCON1, (3u << 3) | 2u);  // SPI0 by 4, SPI1 by 8
    write(CLKDIS, 0x0002);           // SPI1 stopped
    EXPECT_EQ(board.spi0().bit_time(), Cycles{2 * 4});
    EXPECT_EQ(board.spi1().bit_time(), std::nullopt);

    // The write replaces the whole register, so it stops SPI0 and starts SPI1 at once. SPI1 then
    // runs by the 8 set before, 16 oscillator cycles a bit.
    write(CLKDIS, 0x0001);  // SPI0 stopped
    EXPECT_EQ(board.spi0().bit_time(), std::nullopt);
    EXPECT_EQ(board.spi1().bit_time(), Cycles{2 * 8});
}

}  // namespace
}  // namespace vboard
