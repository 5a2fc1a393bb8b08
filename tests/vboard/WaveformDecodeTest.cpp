// `vboard --vcd` over a whole run of the shipped image, read back by a
// decoder written elsewhere: sigrok's VCD input and its UART and SPI protocol
// decoders must find on the dumped wires exactly the report, the bytes the
// terminal typed and the frames that the image exchanged with the
// accelerometer.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/Firmware.h"
#include "support/TempDir.h"

namespace {

using vboard::test::run_command;

// The accelerometer's answers, as `make run` gives them.
constexpr const char* kAccel =
    "--accel-reg 0x00=0x4A --accel-reg 0x01=0x53 --accel-reg 0x02=0x31 "
    "--accel-xyz 0x0012,0xFFE0,0x0400";

constexpr const char* kReport =
    "Vendor device ID: 0x4A\n"
    "Vendor MEMS device ID: 0x53\n"
    "Part ID: 0x31\n"
    "X-Axis: 0x0012\n"
    "Y-Axis: 0xFFE0\n"
    "Z-Axis: 0x0400\n";

class WaveformDecode : public ::testing::Test {
protected:
    const vboard::test::TempDir dir;
    const std::string vcd = dir.file("run.vcd");
    const std::string typed = dir.file("typed.in");
    std::string report;

    void SetUp() override
    {
        ASSERT_EQ(std::system("command -v sigrok-cli >/dev/null 2>&1"), 0)
            << "sigrok-cli is not installed: scripts/install-deps installs it (Debian package "
               "sigrok-cli)";
        // The terminal also types a few bytes, well after bring-up; the image
        // takes them in its interrupt handler and reports the same lines.
        dir.write("typed.in", {'\x00', '\x55', '\xFF', 'h', 'i'});
        const auto board = run_command(std::string(VBOARD_EXE) + " " + kAccel + " --uart-in '" +
                                       typed + "' --uart-in-at 0.1 --vcd '" + vcd + "' '" +
                                       vboard::test::firmware_image().path() + "'");
        ASSERT_EQ(board.status, 0) << board.text;
        report = board.text;
    }
    // One line of sigrok-cli's output per annotation, "uart-1: 4A" or
    // "spi-1: 0B 00 00": the text after the decoder's name.
    std::vector<std::string> decode(const std::string& decoder, const std::string& annotation)
    {
        // The input module cuts stretches over 1 ms in which no wire moves
        // down to 1 ms: the run's long waits would otherwise be fed to the
        // decoders as 170 million samples. Every edge of every frame keeps
        // its time relative to the others.
        const auto o = run_command("sigrok-cli -I vcd:compress=1000000 -i '" + vcd + "' -P " +
                             decoder + " -A " + annotation + " 2>&1");
        EXPECT_EQ(o.status, 0) << o.text;
        std::vector<std::string> lines;
        std::istringstream in(o.text);
        for (std::string line; std::getline(in, line);) {
            const size_t colon = line.find(": ");
            lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
        }
        return lines;
    }
};

TEST_F(WaveformDecode, UartDecoderReadsTheWholeReport)
{
    ASSERT_EQ(report, kReport);
    std::string decoded;
    for (const std::string& byte : decode("uart:baudrate=115200:data_bits=8:parity=none:"
                                          "stop_bits=1.0:bit_order=lsb-first:tx=uart_tx",
                                          "uart=tx-data"))
        decoded += static_cast<char>(std::stoi(byte, nullptr, 16));
    EXPECT_EQ(decoded, kReport);
}

TEST_F(WaveformDecode, UartDecoderReadsWhatTheTerminalTyped)
{
    EXPECT_EQ(decode("uart:baudrate=115200:data_bits=8:parity=none:stop_bits=1.0:rx=uart_rx",
                     "uart=rx-data"),
              (std::vector<std::string>{"00", "55", "FF", "68", "69"}));
}

TEST_F(WaveformDecode, SpiDecoderReadsEachFrameBothWays)
{
    const std::string spi =
        "spi:cpol=0:cpha=0:bitorder=msb-first:wordsize=8:cs_polarity=active-low:"
        "clk=spi0_sclk:mosi=spi0_mosi:miso=spi0_miso:cs=accel_cs_n";
    // Identification reads of registers 0x00 to 0x02, the two configuration
    // writes, the burst read of the six sample registers from 0x0E.
    EXPECT_EQ(decode(spi, "spi=mosi-transfer"),
              (std::vector<std::string>{"0B 00 00", "0B 01 00", "0B 02 00", "0A 2C 93", "0A 2D 02",
                                        "0B 0E 00 00 00 00 00 00"}));
    EXPECT_EQ(decode(spi, "spi=miso-transfer"),
              (std::vector<std::string>{"00 00 4A", "00 00 53", "00 00 31", "00 00 00", "00 00 00",
                                        "00 00 12 00 E0 FF 00 04"}));
}

}  // namespace
