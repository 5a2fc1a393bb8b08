// The UART driver's real ARM code, called by symbol inside the virtual board:
// each function's register accesses, their widths, their order and results.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

constexpr uint32_t kUart = 0x40005000;
// Transmit and receive data share offset 0, which is why the log names that address COMTX/COMRX
// for loads and stores alike.
constexpr uint32_t kComtx = kUart + 0x00, kComien = kUart + 0x04, kComlcr = kUart + 0x0C,
                   kComdiv = kUart + 0x28;
constexpr uint32_t kClkcon1 = 0x40002004, kClkdis = 0x4000202C, kClksysdiv = 0x40002444;
using Lines = std::vector<std::string>;

// Puts a register into a state through the bus, as a store of the core would.
void poke(Board& board, uint32_t address, uint8_t width, uint32_t value)
{
    // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test runs
    // on.
    ASSERT_TRUE(board.bus().write(address, width, value, 0, board.clock().now()))
        << board.bus().describe(address);
}

struct AccessCase {
    const char* name;
    // Prepares the board before the call; left empty where the reset state will do.
    std::function<void(Board&)> given;
    const char* function;
    std::vector<uint32_t> args;
    Lines accesses;
    uint32_t result;
};

TEST(UrtLib, EachFunctionMakesExactlyItsAccesses)
{
    // These helpers return a closure that holds the value by copy, so the table can be built
    // before there is a board to poke.
    const auto lcr = [](uint32_t v) { return [v](Board& b) { poke(b, kComlcr, 1, v); }; };
    const auto ien = [](uint32_t v) { return [v](Board& b) { poke(b, kComien, 1, v); }; };
    // The low four bits of COMMSR flag input changes: raising 0x30 reads back as 0x33. Raising
    // 0xF0 gives 0xFB, not 0xFF, because the flag in bit 2 stays clear when its input rises.
    const auto modem_inputs = [](uint8_t v) {
        return [v](Board& b) { b.uart().set_modem_inputs(v); };
    };
    // A slow divisor keeps the first byte on the line while the second waits.
    // The UART moves nothing while its clock is gated, as it is at reset.
    const auto clock_on = [](Board& b) { poke(b, kClkdis, 2, 0xF4); };
    // The byte moves on to the line at once and frees the holding register, so COMLSR falls from
    // 0x60 to 0x20: ready for another byte, but not idle.
    const auto byte_on_the_line = [=](Board& b) {
        clock_on(b);
        poke(b, kComdiv, 2, 0xFFFF);
        poke(b, kComtx, 1, 0x11);
    };
    // The second byte has to wait in the holding register, so COMLSR reads 0x00 and UrtTx must
    // refuse.
    const auto holding_register_full = [=](Board& b) {
        clock_on(b);
        poke(b, kComdiv, 2, 0xFFFF);
        poke(b, kComtx, 1, 0x11);
        poke(b, kComtx, 1, 0x22);
    };
    // Captures by copy, clock_on included, because the inner closure runs after this call has
    // returned. The word length is set before the byte arrives, so that all eight bits of 0xC5 are
    // kept.
    const auto received = [=](uint8_t byte) {
        return [=](Board& b) {
            clock_on(b);
            poke(b, kComlcr, 1, 0x03);  // 8-bit words
            b.uart().inject(b.clock().now(), byte);
            // Lets the injected frame finish before UrtRx reads it, since the driver does not wait
            // for one.
            b.clock().advance_to(b.clock().now() + 100000);
        };
    };

    // UrtBrk is not symmetric: 0 clears bits 6 and 7, while any other value only sets bit 6, so
    // 0x9B becomes 0xDB with bit 7 kept. UrtDma clears bits 4 and 5 and then ORs in its argument:
    // 0x3F with 0x10 gives 0x0F, then 0x1F. Flags such as 0x100 count as true, so the driver must
    // test more than the low byte.
    const AccessCase cases[] = {
        {"UrtLinSta", {}, "UrtLinSta", {kUart}, {"R8 UART.COMLSR 0x60"}, 0x60},
        {"UrtTx, holding register free: low 8 bits written", {}, "UrtTx", {kUart, 0x1AB},
         {"R8 UART.COMLSR 0x60", "W8 UART.COMTX/COMRX 0xAB"}, 1},
        {"UrtTx, holding register free behind a byte on the line", byte_on_the_line, "UrtTx",
         {kUart, 0x41}, {"R8 UART.COMLSR 0x20", "W8 UART.COMTX/COMRX 0x41"}, 1},
        {"UrtTx, holding register occupied: nothing written", holding_register_full, "UrtTx",
         {kUart, 0x1AB}, {"R8 UART.COMLSR 0x00"}, 0},
        {"UrtRx, zero-extended", received(0xC5), "UrtRx", {kUart}, {"R8 UART.COMTX/COMRX 0xC5"},
         0xC5},
        {"UrtMod, iWr 0: only the status read", modem_inputs(0x30), "UrtMod", {kUart, 1, 0},
         {"R8 UART.COMMSR 0x33"}, 0x33},
        {"UrtMod, iWr 1", {}, "UrtMod", {kUart, 3, 1},
         {"W8 UART.COMMCR 0x03", "R8 UART.COMMSR 0x00"}, 0},
        {"UrtMod, iWr non-zero above its low byte", {}, "UrtMod", {kUart, 0x103, 0x100},
         {"W8 UART.COMMCR 0x03", "R8 UART.COMMSR 0x00"}, 0},
        {"UrtModSta, zero-extended", modem_inputs(0xF0), "UrtModSta", {kUart},
         {"R8 UART.COMMSR 0xFB"}, 0xFB},
        {"UrtBrk 0 clears bits 6 and 7", lcr(0xC3), "UrtBrk", {kUart, 0},
         {"R8 UART.COMLCR 0xC3", "W8 UART.COMLCR 0x03", "R8 UART.COMLSR 0x60"}, 0x60},
        {"UrtBrk 5 sets COMLCR_BRK", lcr(0x03), "UrtBrk", {kUart, 5},
         {"R8 UART.COMLCR 0x03", "W8 UART.COMLCR 0x43", "R8 UART.COMLSR 0x60"}, 0x60},
        {"UrtBrk, iBrk non-zero above its low byte", lcr(0x9B), "UrtBrk", {kUart, 0x100},
         {"R8 UART.COMLCR 0x9B", "W8 UART.COMLCR 0xDB", "R8 UART.COMLSR 0x60"}, 0x60},
        {"UrtDma keeps the transmit request only", ien(0x3F), "UrtDma", {kUart, 0x10},
         {"R8 UART.COMIEN 0x3F", "W8 UART.COMIEN 0x1F"}, 1},
        {"UrtDma 0 drops both requests", ien(0x3F), "UrtDma", {kUart, 0},
         {"R8 UART.COMIEN 0x3F", "W8 UART.COMIEN 0x0F"}, 1},
        {"UrtDma ORs in other bits unmasked", ien(0x02), "UrtDma", {kUart, 0xC1},
         {"R8 UART.COMIEN 0x02", "W8 UART.COMIEN 0xC3"}, 1},
        {"UrtIntCfg replaces COMIEN with the low 8 bits", ien(0xC0), "UrtIntCfg", {kUart, 0x13F},
         {"W8 UART.COMIEN 0x3F"}, 1},
        {"UrtIntSta, nothing pending", {}, "UrtIntSta", {kUart}, {"R8 UART.COMIIR 0x01"}, 0x01},
        {"UrtIntSta, transmit holding register empty", ien(0x02), "UrtIntSta", {kUart},
         {"R8 UART.COMIIR 0x02"}, 0x02},
    };
    for (const AccessCase& c : cases)
        expect_accesses(c, firmware_test_image());
}

// UrtCfg reads the clock control block, which needs its model on the bus.
class UrtLibCfg : public FirmwareTest {
protected:
    void SetUp() override
    {
        // An address that no model claims is described as a bare hex number instead of a register
        // name. Skipping in SetUp keeps the test body from running.
        if (board.bus().describe(kClkcon1).starts_with("0x"))
            GTEST_SKIP() << "needs the clock control model";
    }
};

struct CfgCase {
    const char* name;
    // Bits 9 to 11 hold the UART divider as a power of two, and bit 0 of clksysdiv halves the
    // clock once more: 0x0E00 with 0x0001 is 16 MHz / 128 / 2 = 62500 Hz.
    uint16_t clkcon1;
    uint16_t clksysdiv;
    std::vector<uint32_t> args;  // iBaud, iBits, iFormat
    Lines uart_accesses;         // after the two clock register reads
};

// The driver's order is part of the expectation: divisors, interrupts off, line format, then the
// status read that supplies the result.
Lines config(uint16_t comdiv, uint16_t comfbr, uint8_t comlcr)
{
    char div[40], fbr[40], lcr[40];
    std::snprintf(div, sizeof div, "W16 UART.COMDIV 0x%04X", comdiv);
    std::snprintf(fbr, sizeof fbr, "W16 UART.COMFBR 0x%04X", comfbr);
    // COMLCR takes bits 2 to 5 from iFormat and bits 0 and 1 from iBits: 0x1C and 2 give 0x1E.
    std::snprintf(lcr, sizeof lcr, "W8 UART.COMLCR 0x%02X", comlcr);
    return {div, fbr, "W8 UART.COMIEN 0x00", lcr, "R8 UART.COMLSR 0x60"};
}

// Where no divisor fits, the divisor registers are not written.
Lines config_without_divisors(uint8_t comlcr)
{
    char lcr[40];
    std::snprintf(lcr, sizeof lcr, "W8 UART.COMLCR 0x%02X", comlcr);
    return {"W8 UART.COMIEN 0x00", lcr, "R8 UART.COMLSR 0x60"};
}

// COMDIV is clock / 32 / baud rounded down, and the COMFBR fraction makes up for the rounding. At
// 250000 Hz and 1000 baud, 7812 / 1000 = 7, then 64 x 250000 / 7 / 1000 = 2285 = 2048 + 237, so
// COMFBR is 0x8000 + 0x0800 + 0xED = 0x88ED. A quotient of 0 or above 65535 leaves both divisor
// registers alone, but the rest of the configuration is still done.
TEST_F(UrtLibCfg, DivisorsComeFromTheUartClockAtTheTimeOfTheCall)
{
    // Call arguments are unsigned words, so the negative rate is passed as its 32-bit pattern.
    const uint32_t kNegative9600 = static_cast<uint32_t>(-9600);
    const CfgCase cases[] = {
        // 500000 / 115200 = 4; 64 x 16 MHz / 4 / 115200 = 2222 = 2048 + 174.
        {"115200 from the undivided clock, as at bring-up", 0x7000, 0, {115200, 3, 0},
         config(4, 0x88AE, 0x03)},
        {"system clock halved: COMDIV halves, N stays", 0x7000, 0x0001, {115200, 3, 0},
         config(2, 0x88AE, 0x03)},
        {"other fields of both clock registers ignored", 0xF1FF, 0xFFFE, {115200, 3, 0},
         config(4, 0x88AE, 0x03)},
        {"UART clock / 64, 1000 baud", 0x0C00, 0, {1000, 3, 0}, config(7, 0x88ED, 0x03)},
        {"UART clock / 256, 300 baud", 0x0E00, 0x0001, {300, 3, 0}, config(6, 0x88AE, 0x03)},
        // 3906 / 2400 = 1, and the fraction 3333/2048 still gives 2400 baud
        // (taking 2048 / (128 x 32) first would give 0 and N = 0xF800).
        {"UART clock / 128, 2400 baud", 0x0E00, 0, {2400, 3, 0}, config(1, 0x8D05, 0x03)},
        {"slowest rate a divisor expresses: COMDIV 62500", 0, 0, {8, 3, 0},
         config(0xF424, 0x8800, 0x03)},
        {"fastest: COMDIV 1", 0, 0, {500000, 3, 0}, config(1, 0x8800, 0x03)},
        {"7 baud would need a divisor above 65535", 0, 0, {7, 3, 0}, config_without_divisors(0x03)},
        {"500001 baud would need a divisor of 0", 0, 0, {500001, 3, 0},
         config_without_divisors(0x03)},
        {"0 baud", 0, 0, {0, 3, 0}, config_without_divisors(0x03)},
        {"negative baud", 0, 0, {kNegative9600, 3, 0}, config_without_divisors(0x03)},
        {"COMLCR: iFormat bits 6, 7 and iBits bit 2 dropped", 0, 0, {115200, 7, 0xFF},
         config(4, 0x88AE, 0x3F)},
        {"COMLCR: iFormat bits 0, 1 dropped", 0, 0, {115200, 4, 0xC3}, config(4, 0x88AE, 0x00)},
        {"COMLCR: stop bits and parity from iFormat", 0, 0, {115200, 2, 0x1C},
         config(4, 0x88AE, 0x1E)},
    };
    for (const CfgCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board for each case keeps the clock and UART settings of earlier ones out; the
        // fixture's own board serves only the check in SetUp.
        Board board(firmware_test_image());
        poke(board, kClkcon1, 2, c.clkcon1);
        poke(board, kClksysdiv, 2, c.clksysdiv);
        // The two pokes went through the bus and were logged too.
        board.bus().clear_log();
        std::vector<uint32_t> args{kUart};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(board.call("UrtCfg", args), 0x60u) << "COMLSR";
        char clkcon1[40], clksysdiv[40];
        std::snprintf(clkcon1, sizeof clkcon1, "R16 CLKCTL.CLKCON1 0x%04X", c.clkcon1);
        std::snprintf(clksysdiv, sizeof clksysdiv, "R16 CLKCTL.CLKSYSDIV 0x%04X", c.clksysdiv);
        // Both clock registers must be read once, in this order and before any UART access, with
        // exactly the values poked above.
        Lines expected{clkcon1, clksysdiv};
        expected.insert(expected.end(), c.uart_accesses.begin(), c.uart_accesses.end());
        EXPECT_EQ(trace(board), expected);
    }
}

TEST_F(UrtLibCfg, CharacterTakesOneFrameAt115200)
{
    // Without this clock UrtTx would still accept the byte, but no frame would ever leave.
    poke(board, kClkdis, 2, 0x00F4);  // the UART clock on, as at bring-up
    board.call("UrtCfg", {kUart, 115200, 3, 0});
    ASSERT_EQ(board.call("UrtTx", {kUart, 0x41}), 1u);
    board.clock().advance_to(board.clock().now() + 100000);
    // Has to be fatal, because the next line indexes the first frame.
    ASSERT_EQ(board.uart().sent().size(), 1u);
    // A bit lasts 32 x 4 x 2222 / 2048 = 138.875 cycles. Start bit, eight data bits and stop bit
    // make 1388.75, which shows as 1388 whole cycles.
    const auto& frame = board.uart().sent()[0];
    // Ten bits of 138.875 cycles: 115211 baud, 0.01 % fast.
    EXPECT_EQ(frame.end - frame.start, 1388u);
    EXPECT_EQ(frame.byte, 0x41);
}

}  // namespace
}  // namespace vboard::test
