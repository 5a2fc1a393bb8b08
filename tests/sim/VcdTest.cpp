// The Value Change Dump of the wires: the file's own rules, then the edges of
// UART frames and SPI bytes at their exact times, drawn from the models as
// they ran.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <sstream>

#include "offchip/Accelerometer.h"
#include "support/Bench.h"
#include "support/Firmware.h"
#include "support/ScriptedSpiDevice.h"
#include "trace/Vcd.h"

namespace vboard {
namespace {

// One wire of a dump: its level under $dumpvars, then each change as
// "ns:level", for instance "=1 6250:0 14930:1".
std::string wave(const std::string& vcd, const std::string& name)
{
    std::istringstream in(vcd);
    std::string line;
    std::string id;
    while (std::getline(in, line) && line != "$enddefinitions $end") {
        std::istringstream words(line);
        std::string var, type, width, code, wire;
        if (words >> var >> type >> width >> code >> wire && var == "$var" && wire == name)
            id = code;
    }
    if (id.empty())
        return "no wire " + name;
    std::string out;
    std::string time;
    bool dumpvars = false;
    while (std::getline(in, line)) {
        if (line == "$dumpvars" || line == "$end") {
            dumpvars = line == "$dumpvars";
        } else if (line.starts_with('#')) {
            time = line.substr(1);
        } else if (line.substr(1) == id) {
            out += dumpvars ? "=" : " " + time + ":";
            out += line[0];
        }
    }
    return out;
}

std::string last_line(const std::string& text)
{
    const size_t end = text.find_last_not_of('\n');
    return text.substr(text.rfind('\n', end) + 1, end - text.rfind('\n', end));
}

TEST(VcdTime, NanosecondsToTheNearestWithHalvesUp)
{
    constexpr uint64_t kCycle = kSubCycles;
    constexpr uint64_t kSecond = 16'000'000 * kCycle;
    const std::pair<SubCycles, uint64_t> cases[] = {
        {0, 0},
        {1, 0},
        {kCycle / 2, 31},  // 31.25 ns
        {kCycle, 63},      // 62.5 ns
        {2 * kCycle, 125},
        {3 * kCycle, 188},  // 187.5 ns
        {kSecond, 1'000'000'000},
        {365ull * 24 * 3600 * kSecond, 365ull * 24 * 3600 * 1'000'000'000},  // past 64-bit products
    };
    for (const auto& [t, ns] : cases)
        EXPECT_EQ(to_ns(t), ns) << t;
}

TEST(VcdFile, HeaderInitialLevelsThenChangesInTimeOrder)
{
    constexpr SubCycles kCycle = kSubCycles;
    Vcd vcd("top");
    const size_t a = vcd.wire("a", false);
    const size_t b = vcd.wire("b", true);
    vcd.set(b, 0, false);           // at time 0: the initial level
    vcd.set(a, 20 * kCycle, false);  // 1250 ns, set before an earlier change
    vcd.set(a, 5 * kCycle, true);    // 312.5 ns
    vcd.set(a, 8 * kCycle, true);    // no change
    vcd.set(b, 5 * kCycle, true);    // the same time: the last one set wins
    vcd.set(b, 5 * kCycle, false);
    vcd.set(b, 12 * kCycle, true);       // 750 ns ...
    vcd.set(b, 12 * kCycle + 10, false);  // ... and back within the same nanosecond
    vcd.set(a, 40 * kCycle, true);        // after the end
    std::ostringstream out;
    vcd.write(out, 30 * kCycle);

    EXPECT_EQ(out.str(),
              "$version vboard $end\n"
              "$timescale 1 ns $end\n"
              "$scope module top $end\n"
              "$var wire 1 ! a $end\n"
              "$var wire 1 \" b $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n"
              "$dumpvars\n"
              "0!\n"
              "0\"\n"
              "$end\n"
              "#313\n"
              "1!\n"
              "#1250\n"
              "0!\n"
              "#1875\n");
}

// A UART on an undivided 16 MHz clock at 115200 baud: COMDIV 4, M 1, N 174,
// so a bit lasts 138.875 cycles, 8679.6875 ns.
struct UartRig {
    VirtualClock clock;
    std::optional<uint32_t> uart_clock = 1;
    Uart uart{clock, [this] { return uart_clock; }};

    explicit UartRig(uint8_t lcr)
    {
        write(0x28, 4);
        write(0x24, 0x88AE);
        write(0x0C, lcr);
    }
    void write(uint32_t offset, uint32_t value) { uart.write(*uart.register_at(offset), value); }
    std::string dump()
    {
        Vcd vcd("t");
        const size_t tx = vcd.wire("uart_tx", true);
        const size_t rx = vcd.wire("uart_rx", true);
        add_uart_lines(vcd, tx, rx, uart);
        std::ostringstream out;
        vcd.write(out, clock.now() * kSubCycles);
        return out.str();
    }
};

TEST(VcdUart, TransmitFramesBitByBitFromTheirExactStart)
{
    struct Case {
        const char* name;
        uint8_t lcr;
        uint8_t first, second;  // written together: the second follows back to back
        const char* tx;
    };
    const Case cases[] = {
        // The second frame starts 1388.75 cycles after the first, not at the
        // cycle its start was rounded down to.
        {"8N1", 0x03, 0x55, 0xA0,
         "=1 6250:0 14930:1 23609:0 32289:1 40969:0 49648:1 58328:0 67008:1 75688:0 84367:1 "
         "93047:0 145125:1 153805:0 162484:1"},
        // Seven data bits, even parity (0x43 has three ones, 0x01 one), two
        // stop bits: the second start bit comes eleven bits after the first.
        {"7E2", 0x1E, 0x43, 0x01,
         "=1 6250:0 14930:1 32289:0 67008:1 101727:0 110406:1 119086:0 171164:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UartRig rig(c.lcr);
        rig.clock.advance_to(100);  // 6250 ns
        rig.write(0x00, c.first);
        rig.write(0x00, c.second);
        rig.clock.advance_to(20'000);
        EXPECT_EQ(wave(rig.dump(), "uart_tx"), c.tx);
        EXPECT_EQ(wave(rig.dump(), "uart_rx"), "=1");
    }
}

TEST(VcdUart, ReceiveLineShowsWhatTheTerminalSent)
{
    struct Case {
        const char* name;
        std::vector<std::optional<Uart::LineError>> frames;  // each 0x0F, from 6250 ns
        const char* rx;
    };
    const Case cases[] = {
        {"clean", {std::nullopt}, "=1 6250:0 14930:1 49648:0 84367:1"},
        // The second start bit comes at the exact end of the first frame,
        // 93046.875 ns.
        {"back to back", {std::nullopt, std::nullopt},
         "=1 6250:0 14930:1 49648:0 84367:1 93047:0 101727:1 136445:0 171164:1"},
        {"framing error: the stop bit stays low", {Uart::LineError::Framing},
         "=1 6250:0 14930:1 49648:0 93047:1"},
        {"break: low for the whole frame", {Uart::LineError::Break}, "=1 6250:0 93047:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UartRig rig(0x03);
        for (const auto& error : c.frames) {
            if (error)
                rig.uart.inject_error(100, *error, 0x0F);
            else
                rig.uart.inject(100, 0x0F);
        }
        rig.clock.advance_to(20'000);
        EXPECT_EQ(wave(rig.dump(), "uart_rx"), c.rx);
    }
}

TEST(VcdUart, FrameOnTheLineWhenTheDumpEndsIsDrawnUpToThen)
{
    UartRig rig(0x03);
    rig.clock.advance_to(100);
    rig.write(0x00, 0x55);
    rig.clock.advance_to(600);  // 37500 ns, in the fourth data bit
    const std::string vcd = rig.dump();
    EXPECT_EQ(wave(vcd, "uart_tx"), "=1 6250:0 14930:1 23609:0 32289:1");
    EXPECT_EQ(last_line(vcd), "#37500");
}

using Answering = test::ScriptedSpiDevice;

// SPI0 as master on an undivided clock with SPIDIV 7: 16 cycles, 1000 ns, a
// bit.
struct SpiRig {
    static constexpr uint16_t kMaster = 0x0001 | 0x0002 | 0x0040;
    static constexpr uint16_t kCpha = 0x0004, kCpol = 0x0008, kLsb = 0x0020;

    VirtualClock clock;
    std::optional<uint32_t> pclk = 1;
    Spi spi{"SPI0", 0x40004000, clock, [this] { return pclk; }};
    Answering device;

    SpiRig()
    {
        spi.attach(&device);
        write(0x0C, 7);
    }
    void write(uint32_t offset, uint32_t value) { spi.write(*spi.register_at(offset), value); }
    std::string dump()
    {
        Vcd vcd("t");
        const size_t sclk = vcd.wire("spi0_sclk", false);
        const size_t mosi = vcd.wire("spi0_mosi", false);
        const size_t miso = vcd.wire("spi0_miso", true);
        add_spi_lines(vcd, sclk, mosi, miso, spi);
        std::ostringstream out;
        vcd.write(out, clock.now() * kSubCycles);
        return out.str();
    }
};

TEST(VcdSpi, ByteInEachClockModeAndBitOrder)
{
    // SCLK's edges sit at the same times in every mode: leading edges at
    // 1500, 2500 ... 8500 ns, trailing edges at 2000 ... 9000 ns.
    constexpr const char* kIdleLow =
        "=0 1500:1 2000:0 2500:1 3000:0 3500:1 4000:0 4500:1 5000:0 5500:1 6000:0 6500:1 7000:0 "
        "7500:1 8000:0 8500:1 9000:0";
    constexpr const char* kIdleHigh =
        "=0 500:1 1500:0 2000:1 2500:0 3000:1 3500:0 4000:1 4500:0 5000:1 5500:0 6000:1 6500:0 "
        "7000:1 7500:0 8000:1 8500:0 9000:1";
    struct Case {
        const char* name;
        uint16_t mode;
        uint8_t mosi_byte;
        const char* sclk;
        const char* mosi;  // 0xA5, 1010 0101, first bit first
        const char* miso;  // 0x3C, 0011 1100
    };
    const Case cases[] = {
        {"CPOL 0, CPHA 0: data from the start of each bit", 0, 0xA5, kIdleLow,
         "=0 1000:1 2000:0 3000:1 4000:0 6000:1 7000:0 8000:1", "=1 1000:0 3000:1 7000:0"},
        {"CPOL 0, CPHA 1: data from each leading edge", SpiRig::kCpha, 0xA5, kIdleLow,
         "=0 1500:1 2500:0 3500:1 4500:0 6500:1 7500:0 8500:1", "=1 1500:0 3500:1 7500:0"},
        {"CPOL 1, CPHA 0: idle high from the SPICON write", SpiRig::kCpol, 0xA5, kIdleHigh,
         "=0 1000:1 2000:0 3000:1 4000:0 6000:1 7000:0 8000:1", "=1 1000:0 3000:1 7000:0"},
        {"CPOL 1, CPHA 1", SpiRig::kCpol | SpiRig::kCpha, 0xA5, kIdleHigh,
         "=0 1500:1 2500:0 3500:1 4500:0 6500:1 7500:0 8500:1", "=1 1500:0 3500:1 7500:0"},
        // Least significant bit first: 0x01 leaves as 1000 0000.
        {"least significant bit first", SpiRig::kLsb, 0x01, kIdleLow, "=0 1000:1 2000:0",
         "=1 1000:0 3000:1 7000:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpiRig rig;
        rig.device.answers = {0x3C};
        rig.clock.advance_to(8);  // 500 ns
        rig.write(0x10, SpiRig::kMaster | c.mode);
        rig.clock.advance_to(16);  // 1000 ns
        rig.write(0x08, c.mosi_byte);
        rig.clock.advance_to(400);
        const std::string vcd = rig.dump();
        EXPECT_EQ(wave(vcd, "spi0_sclk"), c.sclk);
        EXPECT_EQ(wave(vcd, "spi0_mosi"), c.mosi);
        EXPECT_EQ(wave(vcd, "spi0_miso"), c.miso);
    }
}

TEST(VcdSpi, IdleLevelChangedDuringAByteShowsOnceItEnds)
{
    SpiRig rig;
    rig.clock.advance_to(8);
    rig.write(0x10, SpiRig::kMaster);
    rig.clock.advance_to(16);
    rig.write(0x08, 0xA5);
    rig.clock.advance_to(76);  // in the fourth bit
    rig.write(0x10, SpiRig::kMaster | SpiRig::kCpol);
    rig.clock.advance_to(400);
    // The byte keeps its clock; the last trailing edge gives way to the new
    // idle level.
    EXPECT_EQ(wave(rig.dump(), "spi0_sclk"),
              "=0 1500:1 2000:0 2500:1 3000:0 3500:1 4000:0 4500:1 5000:0 5500:1 6000:0 6500:1 "
              "7000:0 7500:1 8000:0 8500:1");
}

TEST(VcdSpi, ByteOnTheWireWhenTheDumpEndsIsDrawnUpToThen)
{
    SpiRig rig;
    rig.write(0x10, SpiRig::kMaster);
    rig.clock.advance_to(16);
    rig.write(0x08, 0xA5);
    rig.clock.advance_to(58);  // 3625 ns, in the third bit
    const std::string vcd = rig.dump();
    EXPECT_EQ(wave(vcd, "spi0_sclk"), "=0 1500:1 2000:0 2500:1 3000:0 3500:1");
    EXPECT_EQ(wave(vcd, "spi0_mosi"), "=0 1000:1 2000:0 3000:1");
    EXPECT_EQ(last_line(vcd), "#3625");
}

class BoardVcd : public test::FirmwareTest {};

TEST_F(BoardVcd, DeclaresTheBoardsWiresAndEachPinThatHasBeenAnOutput)
{
    board.reset();
    GpioPort& gp2 = board.gpio(2);
    board.clock().advance_to(100);             // 6250 ns
    gp2.write(*gp2.register_at(0x18), 0x08);  // GPOUT: pin 3's latch high
    gp2.write(*gp2.register_at(0x04), 0x09);  // GPOEN: pins 0 and 3 drive
    board.clock().advance_to(200);             // 12500 ns
    gp2.write(*gp2.register_at(0x04), 0x01);  // pin 3 an input again
    std::ostringstream out;
    write_board_vcd(out, board.traced_wires());
    const std::string vcd = out.str();

    std::vector<std::string> wires;
    std::istringstream in(vcd);
    for (std::string line; std::getline(in, line) && line != "$enddefinitions $end";) {
        std::istringstream words(line);
        std::string var, type, width, code, name;
        if (words >> var >> type >> width >> code >> name && var == "$var")
            wires.push_back(type + " " + width + " " + name);
    }
    EXPECT_EQ(wires, (std::vector<std::string>{"wire 1 uart_tx", "wire 1 uart_rx",
                                               "wire 1 spi0_sclk", "wire 1 spi0_mosi",
                                               "wire 1 spi0_miso", "wire 1 accel_cs_n",
                                               "wire 1 p2_0", "wire 1 p2_3"}));
    EXPECT_NE(vcd.find("$scope module board $end\n"), std::string::npos);
    // Port 2 pulls its inputs low; port 1's pull-up holds chip select high.
    EXPECT_EQ(wave(vcd, "p2_3"), "=0 6250:1 12500:0");
    EXPECT_EQ(wave(vcd, "p2_0"), "=0");
    EXPECT_EQ(wave(vcd, "accel_cs_n"), "=1");
}

// The dump recorded as the run goes, on a board that keeps no history, must
// be byte for byte the one drawn afterwards from the records of a board that
// kept them, for the same run.
using Run = std::function<void(Board&, Accelerometer&)>;

struct Dumps {
    std::string from_records;
    std::string recorded;
};

Dumps dump_both_ways(const ElfImage& image, const Run& run)
{
    Dumps d;
    {
        Board board(image);
        Accelerometer accel;
        run(board, accel);
        std::ostringstream out;
        write_board_vcd(out, board.traced_wires());
        d.from_records = out.str();
    }
    Board board(image);
    Accelerometer accel;
    board.keep_history(false);
    VcdRecorder recorder(board.traced_wires(), std::make_unique<std::stringstream>());
    run(board, accel);
    std::ostringstream out;
    recorder.write(out);
    d.recorded = out.str();
    return d;
}

TEST(VcdRecorder, ShippedImageWithTheTerminalTypingAsFromTheRecords)
{
    const Dumps d = dump_both_ways(test::firmware_image(), [](Board& board, Accelerometer& accel) {
        accel.set_sample(0x0012, 0xFFE0, 0x0400);
        board.attach_spi0_device(accel);
        board.reset();
        // From reset, so that some are lost before bring-up, and while the
        // image reports.
        for (const Cycles at : {Cycles{0}, Cycles{3000}, test::kSecond / 20})
            for (const uint8_t b : {0x00, 0x55, 0xFF})
                board.terminal_send(at, b);
        board.terminal_send_error(test::kSecond / 20, Uart::LineError::Break);
        board.terminal_send_error(test::kSecond / 20, Uart::LineError::Framing, 0x0F);
        ASSERT_EQ(board.run(2 * test::kSecond).stop, Board::RunResult::Stop::Idle);
    });
    for (const char* wire : {"uart_tx", "uart_rx", "spi0_sclk", "accel_cs_n"})
        EXPECT_GT(wave(d.from_records, wire).size(), 100u) << wire;
    EXPECT_EQ(d.recorded, d.from_records);
}

TEST(VcdRecorder, EdgesThatWaitOnLaterEventsAsFromTheRecords)
{
    constexpr uint32_t kClkdis = 0x4000202C, kGp0 = 0x40006000, kGp1 = 0x40006030,
                       kGp2 = 0x40006060, kUart = 0x40005000, kSpi0 = 0x40004000;
    constexpr uint32_t kGpcon = 0x00, kGpoen = 0x04, kGppul = 0x08, kGpout = 0x18,
                       kGpset = 0x1C, kGpclr = 0x20, kGptgl = 0x24;
    constexpr uint32_t kComtx = 0x00, kComlcr = 0x0C, kComfbr = 0x24, kComdiv = 0x28;
    constexpr uint32_t kSpitx = 0x08, kSpidiv = 0x0C, kSpicon = 0x10;
    constexpr uint16_t kMaster = 0x43, kIdleHigh = 0x4B;
    struct Step {
        Cycles at;
        uint32_t address;  // 0: SPI0 reset
        uint8_t width;
        uint32_t value;
    };
    const Step steps[] = {
        {0, kClkdis, 2, 0xF4},
        {0, kGp0 + kGpcon, 2, 0x3C},  // the UART's pins
        {0, kUart + kComdiv, 2, 4},
        {0, kUart + kComfbr, 2, 0x88AE},
        {0, kUart + kComlcr, 1, 0x03},
        {0, kGp2 + kGpoen, 1, 0x01},
        {0, kGp2 + kGptgl, 1, 0x01},  // within the first nanosecond: $dumpvars has it
        {10, kUart + kComtx, 1, 0x55},
        {10, kUart + kComtx, 1, 0xA0},  // back to back
        {300, kGp2 + kGptgl, 1, 0x01},  // pins move while a frame is on the line
        {400, kGp2 + kGptgl, 1, 0x01},
        {500, kUart + kComlcr, 1, 0x43},  // a break: the first frame is redrawn low
        {600, kUart + kComlcr, 1, 0x03},
        {800, kGp2 + kGptgl, 1, 0x01},  // twice in one cycle
        {800, kGp2 + kGptgl, 1, 0x01},
        {3000, kGp0 + kGppul, 1, 0x00},  // port 0's inputs fall ...
        {3200, kGp0 + kGppul, 1, 0x20},  // (pin 5, never an output, is no wire)
        {3500, kGp0 + kGpoen, 1, 0x01},  // ... and pin 0 is an output later
        {4000, kSpi0 + kSpidiv, 2, 1},
        {4000, kSpi0 + kSpicon, 2, kMaster},
        {4005, kGp1 + kGpout, 1, 0x80},
        {4005, kGp1 + kGpoen, 1, 0x80},
        {4008, kGp1 + kGpclr, 1, 0x80},  // chip select low
        {4010, kSpi0 + kSpitx, 1, 0xA5},
        {4020, kSpi0 + kSpicon, 2, kIdleHigh},  // during a byte: shows at its end
        {4030, kGp2 + kGptgl, 1, 0x01},         // and a pin moves before that
        {4100, kSpi0 + kSpicon, 2, kMaster},    // in the cycle a byte starts
        {4100, kGp2 + kGptgl, 1, 0x01},
        {4100, kSpi0 + kSpitx, 1, 0x3C},
        {4200, kSpi0 + kSpitx, 1, 0x11},
        {4200, kSpi0 + kSpitx, 1, 0x22},
        {4205, kGp2 + kGptgl, 1, 0x01},  // the pin's edges are final before the byte's
        {4210, kGp2 + kGptgl, 1, 0x01},
        {4232, kSpi0 + kSpicon, 2, kIdleHigh},  // as the first ends and the second starts
        {4270, kGp1 + kGpset, 1, 0x80},
        {4300, kSpi0 + kSpitx, 1, 0x33},
        {4305, kGp2 + kGptgl, 1, 0x01},
        {4310, 0, 0, 0},  // the byte on the wire dropped, the idle level back low
        {4400, kSpi0 + kSpicon, 2, kIdleHigh},  // no byte after it
        {4450, kUart + kComtx, 1, 0x0F},        // on the line when the dump ends
        {4500, kSpi0 + kSpitx, 1, 0x5A},        // on the wire when the dump ends
    };
    const Dumps d = dump_both_ways(test::firmware_test_image(), [&](Board& board, Accelerometer&) {
        board.terminal_send(100, 'x');
        board.terminal_send_error(100, Uart::LineError::Break);
        board.terminal_send_error(100, Uart::LineError::Framing, 0x0F);
        for (const Step& s : steps) {
            board.clock().advance_to(s.at);
            if (s.address == 0)
                board.spi0().reset();
            else
                ASSERT_TRUE(board.bus().write(s.address, s.width, s.value, 0, s.at)) << s.at;
        }
        board.clock().advance_to(4508);
    });
    // The first frame is low from its start bit to its end, where the second
    // one's start bit and five low data bits follow.
    EXPECT_TRUE(wave(d.from_records, "uart_tx").starts_with("=1 625:0 139500:1 ")) << d.from_records;
    EXPECT_EQ(wave(d.from_records, "p0_0"), "=1 187500:0") << "from before it was an output";
    EXPECT_EQ(d.recorded, d.from_records);
}

}  // namespace
}  // namespace vboard
