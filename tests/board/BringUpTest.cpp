// BoardInitialise run as compiled on a board fresh from reset: the register
// state it leaves, the order of its steps in the access log, and the moment
// the UART interrupt goes live.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

using Lines = std::vector<std::string>;

constexpr unsigned kUartIrq = 17;
constexpr uint32_t kNvicBase = 0xE000E000;

class BringUp : public FirmwareTest {
protected:
    Board fresh{firmware_test_image()};  // never run: every register at its reset value

    void SetUp() override { board.call("BoardInitialise"); }

    static std::vector<Peripheral*> models(Board& b)
    {
        return {&b.nvic(), &b.clock_control(), &b.watchdog(), &b.spi0(), &b.spi1(),
                &b.gpio(0), &b.gpio(1), &b.gpio(2), &b.uart()};
    }

    static std::string name(const Peripheral& m, const Register& r)
    {
        return std::string(m.name()) + "." + std::string(r.name);
    }

    // Index of the first access whose line starts with `prefix`, or the log's size.
    size_t first(const std::string& prefix) const
    {
        const auto& log = board.bus().log();
        for (size_t i = 0; i < log.size(); ++i)
            if (format(board.bus(), log[i]).starts_with(prefix))
                return i;
        return log.size();
    }
};

TEST_F(BringUp, WritesEveryStepInOrderAndNothingElse)
{
    const Lines writes = trace(board, [](const Access& a) { return a.write; });
    EXPECT_EQ(writes, (Lines{
                          // Watchdog: interrupt on time-out, enable bit kept.
                          "W16 WDT.T3CON 0x0062",
                          // Clock gating, then the dividers.
                          "W16 CLKCTL.CLKDIS 0x00F4",
                          "W16 CLKCTL.CLKCON0 0x0000",
                          "W16 CLKCTL.CLKSYSDIV 0x0000",
                          "W16 CLKCTL.CLKCON1 0x7000",
                          // Port 1 pins 4, 5, 6 to SPI0, one at a time; pin 7 plain.
                          "W16 GP1.GPCON 0x0200",
                          "W16 GP1.GPCON 0x0A00",
                          "W16 GP1.GPCON 0x2A00",
                          "W16 GP1.GPCON 0x2A00",
                          "W8 GP1.GPOEN 0x80",
                          // SPI0: divider, master, then both FIFOs flushed.
                          "W16 SPI0.SPIDIV 0x0087",
                          "W16 SPI0.SPICON 0xC9C3",
                          "W16 SPI0.SPICON 0xE9C3",
                          "W16 SPI0.SPICON 0xC9C3",
                          "W16 SPI0.SPICON 0xD9C3",
                          "W16 SPI0.SPICON 0xC9C3",
                          // UART pins: the whole-field OR, then each pin again.
                          "W16 GP0.GPCON 0x003C",
                          "W16 GP0.GPCON 0x003C",
                          "W16 GP0.GPCON 0x003C",
                          // 115200 baud, 8N1; COMMCR never written.
                          "W16 UART.COMDIV 0x0004",
                          "W16 UART.COMFBR 0x88AE",
                          "W8 UART.COMIEN 0x00",
                          "W8 UART.COMLCR 0x03",
                          "W8 UART.COMIEN 0x3F",
                          "W32 NVIC.ISER0 0x00020000",
                      }));
}

TEST_F(BringUp, LeavesTheTableValuesAndResetValuesEverywhereElse)
{
    const std::map<std::string, uint32_t> written = {
        {"WDT.T3CON", 0x0062},     {"CLKCTL.CLKDIS", 0x00F4}, {"CLKCTL.CLKCON0", 0x0000},
        {"CLKCTL.CLKSYSDIV", 0},   {"CLKCTL.CLKCON1", 0x7000}, {"GP1.GPCON", 0x2A00},
        {"GP1.GPOEN", 0x80},       {"SPI0.SPIDIV", 0x0087},    {"SPI0.SPICON", 0xC9C3},
        {"GP0.GPCON", 0x003C},     {"UART.COMDIV", 4},         {"UART.COMFBR", 0x88AE},
        {"UART.COMLCR", 0x03},     {"UART.COMIEN", 0x3F},      {"NVIC.ISER0", 0x00020000},
        // The clear-enable word reads the same enable bits.
        {"NVIC.ICER0", 0x00020000},
    };
    // Not configuration: inputs, FIFOs, counters and status that move on
    // their own or change when read.
    const std::set<std::string> not_state = {
        "WDT.T3VAL",   "WDT.T3CLRI",  "WDT.T3STA",   "SPI0.SPISTA", "SPI0.SPIRX",
        "SPI0.SPITX",  "SPI1.SPISTA", "SPI1.SPIRX",  "SPI1.SPITX",  "GP0.GPIN",
        "GP1.GPIN",    "GP2.GPIN",    "UART.COMTX/COMRX", "UART.COMIIR", "UART.COMLSR",
        "UART.COMMSR", "NVIC.ISPR0",  "NVIC.ICPR0",  "NVIC.IABR0",  "NVIC.ICSR",
    };
    std::set<std::string> seen;
    const auto after = models(board), before = models(fresh);
    for (size_t m = 0; m < after.size(); ++m) {
        for (const Register& r : after[m]->registers()) {
            const std::string reg = name(*after[m], r);
            if (not_state.contains(reg))
                continue;
            SCOPED_TRACE(reg);
            const auto it = written.find(reg);
            const uint32_t expected = it != written.end() ? it->second : before[m]->read(r);
            EXPECT_EQ(after[m]->read(r), expected) << std::hex << "0x" << after[m]->read(r);
            seen.insert(reg);
        }
    }
    for (const auto& [reg, value] : written)
        EXPECT_TRUE(seen.contains(reg)) << reg << " is not a register of the board";
    // The registers the hardware says bring-up leaves alone, by name.
    for (const char* reg : {"GP0.GPOUT", "GP1.GPOUT", "GP0.GPPUL", "GP1.GPPUL", "GP0.GPOCE",
                            "GP1.GPOCE", "WDT.T3LD", "UART.COMMCR", "NVIC.ISER1"})
        EXPECT_TRUE(seen.contains(reg) && !written.contains(reg)) << reg;
}

TEST_F(BringUp, ClockDividersAreSetBeforeTheUartReadsThemAndTheNvicStoreComesLast)
{
    const auto& log = board.bus().log();
    const Lines all = trace(board);

    // UrtCfg computes the divisors from CLKCON1 and CLKSYSDIV: both reads
    // come after the last write of the clock block, and see the final values.
    const size_t con1_read = first("R16 CLKCTL.CLKCON1");
    const size_t sysdiv_read = first("R16 CLKCTL.CLKSYSDIV");
    ASSERT_LT(con1_read, log.size());
    ASSERT_LT(sysdiv_read, log.size());
    EXPECT_EQ(all[con1_read], "R16 CLKCTL.CLKCON1 0x7000");
    EXPECT_EQ(all[sysdiv_read], "R16 CLKCTL.CLKSYSDIV 0x0000");
    size_t last_clock_write = 0;
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].write && all[i].starts_with("W16 CLKCTL."))
            last_clock_write = i;
    EXPECT_LT(last_clock_write, std::min(con1_read, sysdiv_read));
    EXPECT_LT(con1_read, first("W16 UART.COMDIV"));

    // The UART's own sources are enabled before its NVIC line.
    const size_t ien = first("W8 UART.COMIEN 0x3F");
    const size_t iser = first("W32 NVIC.ISER0");
    ASSERT_LT(iser, log.size());
    EXPECT_LT(ien, iser);

    // The NVIC store is bring-up's last access: everything after it is the
    // UART interrupt it has just let in (the transmitter is empty, and its
    // source was enabled), taken before BoardInitialise returns.
    ASSERT_EQ(board.exception_entries().size(), 1u);
    const auto& entry = board.exception_entries().front();
    EXPECT_EQ(entry.exception, 16 + kUartIrq);
    EXPECT_GT(entry.time, log[iser].time);
    for (size_t i = iser + 1; i < log.size(); ++i)
        EXPECT_GE(log[i].time, entry.time) << all[i] << " by the foreground after the NVIC store";
    EXPECT_EQ(Lines(all.begin() + static_cast<long>(iser) + 1, all.end()),
              (Lines{"R8 UART.COMLSR 0x60", "R8 UART.COMIIR 0x02"}));
}

TEST_F(BringUp, NvicReceivesOneStoreEnablingTheUartLineOnly)
{
    EXPECT_EQ(trace(board, within(kNvicBase, 0x1000)), (Lines{"W32 NVIC.ISER0 0x00020000"}));
    for (unsigned line = 0; line < Nvic::kLines; ++line)
        EXPECT_EQ(board.nvic().enabled(line), line == kUartIrq) << "line " << line;
}

TEST_F(BringUp, PortOneCarriesSpiZeroAndDrivesChipSelectLow)
{
    GpioPort& port = board.gpio(1);
    for (unsigned pin = 0; pin < GpioPort::kPins; ++pin)
        EXPECT_EQ(port.function(pin), pin >= 4 && pin <= 6 ? 2u : 0u) << "pin " << pin;
    EXPECT_EQ(port.read(*port.register_at(0x04)), 0x80u) << "GPOEN";
    EXPECT_FALSE(port.level(7));

    // The latch still holds its reset 0, so the line falls at the GPOEN store.
    const auto& log = board.bus().log();
    const auto oen = std::find_if(log.begin(), log.end(), [&](const Access& a) {
        return format(board.bus(), a) == "W8 GP1.GPOEN 0x80";
    });
    ASSERT_NE(oen, log.end());
    EXPECT_EQ(port.events(), (std::vector<PinEvent>{{oen->time, 7, false}}));
}

TEST_F(BringUp, WatchdogKeepsRunningAndInterruptsInsteadOfResetting)
{
    // Found enabled, as after any reset, and left enabled.
    EXPECT_TRUE(fresh.watchdog().counting());
    EXPECT_TRUE(board.watchdog().counting());
    EXPECT_FALSE(board.watchdog().resets_on_timeout());
}

}  // namespace
}  // namespace vboard::test
