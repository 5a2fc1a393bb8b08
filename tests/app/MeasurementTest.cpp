// The whole image booted from reset, read from its wires as a user at the
// terminal and a logic analyser on the SPI bus would: six lines, six frames,
// then nothing, whatever arrives on the console and however long it idles.
// Both images run: the one that ships and the one the other suites call into.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "support/Bench.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

using Stop = Board::RunResult::Stop;


constexpr uint32_t kDataBuffer = 0x20000008;
constexpr unsigned kUartException = 16 + 17;
constexpr unsigned kWatchdogException = 16 + 9;
// Delay1(10000) spins 32 x 10000 times, each pass at least one instruction.
constexpr Cycles kDelayAtLeast = 32 * 10000;

struct Image {
    const char* name;
    const ElfImage& (*get)();
};
void PrintTo(const Image& image, std::ostream* os)
{
    *os << image.name;
}
const Image kImages[] = {{"shipped", firmware_image}, {"test", firmware_test_image}};

class Measurement : public ::testing::TestWithParam<Image> {
protected:
    Bench bench{GetParam().get()};
};

INSTANTIATE_TEST_SUITE_P(Images, Measurement, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Measurement, ReportPrintsIdentificationAndSampleDigitForDigit)
{
    struct Case {
        const char* name;
        uint8_t ids[3];     // registers 0x00, 0x01, 0x02
        uint8_t sample[6];  // registers 0x0E to 0x13: X, Y, Z, low byte first
        std::string text;
    };
    const Case cases[] = {
        {"no sign extension, high byte first", {0xAD, 0x1D, 0xF2}, {0xF0, 0xFF, 0x34, 0x12, 0x7F, 0x80},
         "Vendor device ID: 0xAD\n"
         "Vendor MEMS device ID: 0x1D\n"
         "Part ID: 0xF2\n"
         "X-Axis: 0xFFF0\n"
         "Y-Axis: 0x1234\n"
         "Z-Axis: 0x807F\n"},
        {"all zero", {0x00, 0x00, 0x00}, {0, 0, 0, 0, 0, 0}, expected_console(0, 0, 0, 0, 0, 0)},
        {"leading zeros", {0x01, 0x0A, 0x0F}, {0x01, 0x00, 0x00, 0x01, 0x0A, 0xB0},
         "Vendor device ID: 0x01\n"
         "Vendor MEMS device ID: 0x0A\n"
         "Part ID: 0x0F\n"
         "X-Axis: 0x0001\n"
         "Y-Axis: 0x0100\n"
         "Z-Axis: 0xB00A\n"},
        {"all ones", {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "Vendor device ID: 0xFF\n"
         "Vendor MEMS device ID: 0xFF\n"
         "Part ID: 0xFF\n"
         "X-Axis: 0xFFFF\n"
         "Y-Axis: 0xFFFF\n"
         "Z-Axis: 0xFFFF\n"},
        {"every other digit", {0x9C, 0xE7, 0x5B}, {0x89, 0x67, 0xCD, 0xAB, 0x45, 0x23},
         "Vendor device ID: 0x9C\n"
         "Vendor MEMS device ID: 0xE7\n"
         "Part ID: 0x5B\n"
         "X-Axis: 0x6789\n"
         "Y-Axis: 0xABCD\n"
         "Z-Axis: 0x2345\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(GetParam().get());
        for (uint8_t r = 0; r < 3; ++r)
            b.accel.set_register(r, c.ids[r]);
        for (uint8_t i = 0; i < 6; ++i)
            b.accel.set_register(static_cast<uint8_t>(0x0E + i), c.sample[i]);

        const auto result = b.boot();
        EXPECT_EQ(result.stop, Stop::Idle) << result.detail;
        EXPECT_EQ(b.console(), c.text);
        EXPECT_EQ(b.heard.size(), 110u);

        const std::vector<uint8_t> buffer = b.board.read_memory(kDataBuffer, 50);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 6),
                  std::vector<uint8_t>(c.sample, c.sample + 6));
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 6, buffer.end()), std::vector<uint8_t>(44, 0))
            << "DataBuffer beyond the sample stays 0";
    }
}

TEST_P(Measurement, AccelerometerSeesSixFramesOfTheProtocol)
{
    ASSERT_EQ(bench.boot().stop, Stop::Idle);

    const std::vector<std::vector<uint8_t>> expected = {
        {0x0B, 0x00, 0x00},
        {0x0B, 0x01, 0x00},
        {0x0B, 0x02, 0x00},
        {0x0A, 0x2C, 0x93},
        {0x0A, 0x2D, 0x02},
        {0x0B, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    std::vector<std::vector<uint8_t>> seen;
    for (const auto& frame : bench.accel.frames())
        seen.push_back(frame.mosi);
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(bench.accel.selected()) << "chip select left high";
    EXPECT_EQ(bench.accel.ignored_bytes(), 0u) << "no byte clocked outside a frame";
    EXPECT_EQ(bench.board.spi0().transfers().size(), 23u) << "nothing else on the bus";
}

// What the firmware did to SPI0 and the chip-select pin from the end of
// bring-up on: bytes queued, FIFO flushes (both flush bits raised and
// dropped again) and chip-select edges.
std::vector<std::string> spi_conversation(const Board& board)
{
    constexpr uint16_t kTflush = 0x2000, kRflush = 0x1000;

    std::vector<std::string> tokens;
    bool brought_up = false, tflush = false, rflush = false;
    char buf[32];
    for (const Access& a : board.bus().log()) {
        if (!a.write)
            continue;
        const std::string reg = board.bus().describe(a.address);
        if (reg == "NVIC.ISER0")
            brought_up = true;
        if (!brought_up)
            continue;
        if (reg == "SPI0.SPITX") {
            std::snprintf(buf, sizeof buf, "TX %02X", a.value);
            tokens.push_back(buf);
        } else if (reg == "SPI0.SPICON") {
            tflush |= (a.value & kTflush) != 0;
            rflush |= (a.value & kRflush) != 0;
            if (tflush && rflush && !(a.value & (kTflush | kRflush))) {
                tokens.push_back("FLUSH");
                tflush = rflush = false;
            }
        } else if (reg == "GP1.GPCLR" || reg == "GP1.GPSET") {
            std::snprintf(buf, sizeof buf, "%s 0x%02X", reg == "GP1.GPCLR" ? "CS low" : "CS high", a.value);
            tokens.push_back(buf);
        }
    }
    return tokens;
}

TEST_P(Measurement, BurstReadFlushesAfterItsHeaderAndBeforeEveryByteOnly)
{
    ASSERT_EQ(bench.boot().stop, Stop::Idle);
    const std::vector<std::string> expected = {
        "CS low 0x80", "TX 0B", "TX 00", "TX 00", "CS high 0x80",
        "CS low 0x80", "TX 0B", "TX 01", "TX 00", "CS high 0x80",
        "CS low 0x80", "TX 0B", "TX 02", "TX 00", "CS high 0x80",
        "CS low 0x80", "TX 0A", "TX 2C", "TX 93", "CS high 0x80",
        "CS low 0x80", "TX 0A", "TX 2D", "TX 02", "CS high 0x80",
        "CS low 0x80", "TX 0B", "TX 0E", "FLUSH",
        "FLUSH", "TX 00", "FLUSH", "TX 00", "FLUSH", "TX 00",
        "FLUSH", "TX 00", "FLUSH", "TX 00", "FLUSH", "TX 00", "CS high 0x80",
    };
    EXPECT_EQ(spi_conversation(bench.board), expected);
}

// Each register is read before its line goes out; the configuration and the
// sample come after the third line; each wait separates what it should.
TEST_P(Measurement, FramesAndLinesFollowEachOtherInScriptOrder)
{
    ASSERT_EQ(bench.boot().stop, Stop::Idle);
    ASSERT_EQ(bench.heard.size(), 110u);
    const auto& frames = bench.accel.frames();
    ASSERT_EQ(frames.size(), 6u);

    struct Span {
        Cycles start, end;
        std::string what;
    };
    std::vector<Span> spans;
    for (size_t k = 0; k < frames.size(); ++k)
        spans.push_back({frames[k].start, frames[k].end, "frame " + std::to_string(k + 1)});
    size_t first = 0;
    for (int line = 1; line <= 6; ++line) {
        size_t last = first;
        while (bench.heard[last].byte != '\n')
            ++last;
        spans.push_back({bench.heard[first].start, bench.heard[last].end, "line " + std::to_string(line)});
        first = last + 1;
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });

    std::vector<std::string> order;
    for (size_t i = 0; i < spans.size(); ++i) {
        order.push_back(spans[i].what);
        if (i + 1 < spans.size()) {
            EXPECT_LT(spans[i].end, spans[i + 1].start) << spans[i].what << " overlaps " << spans[i + 1].what;
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"frame 1", "line 1", "frame 2", "line 2", "frame 3", "line 3",
                                               "frame 4", "frame 5", "frame 6", "line 4", "line 5", "line 6"}));

    // The first wait: from the UART interrupt's enable, bring-up's last act,
    // to the first byte on SPI0. The second: from the end of the second
    // configuration write to the burst's first byte.
    const auto& log = bench.board.bus().log();
    const auto enable = std::find_if(log.begin(), log.end(), [&](const Access& a) {
        return a.write && bench.board.bus().describe(a.address) == "NVIC.ISER0";
    });
    ASSERT_NE(enable, log.end());
    const auto& bytes = bench.board.spi0().transfers();
    ASSERT_EQ(bytes.size(), 23u);
    EXPECT_GE(bytes[0].start - enable->time, kDelayAtLeast);
    EXPECT_GE(bytes[15].start - frames[4].end, kDelayAtLeast);
}

// Bytes from the terminal reach the interrupt handler, during the report and
// while main idles, and change nothing that is printed.
TEST_P(Measurement, ConsoleInputIsServedButNeverPrinted)
{
    const uint8_t bytes[] = {'\n', 'X', 0x00, 0xFF, '0', 0x0B, 0x7F, 0xA5};
    constexpr Cycles kSpacing = 2000;  // a frame at 115200 baud takes 1389

    struct Case {
        const char* name;
        bool throughout;  // the stream starts at reset and runs on past the report
    };
    for (const Case c : {Case{"after the report", false}, Case{"during the whole run", true}}) {
        SCOPED_TRACE(c.name);
        Bench b(GetParam().get());
        unsigned sent_after = 0;
        uint8_t last_sent = 0;
        if (c.throughout) {
            // Longer than the whole run: it ends well after the report.
            for (Cycles k = 0; k < 2 * kSecond / 5 / kSpacing; ++k) {
                last_sent = bytes[k % std::size(bytes)];
                b.board.terminal_send(k * kSpacing, last_sent);
            }
            ASSERT_EQ(b.boot().stop, Stop::Idle);
            ASSERT_LT(b.heard.back().end, b.board.clock().now() - kSecond / 10);
        } else {
            ASSERT_EQ(b.boot().stop, Stop::Idle);
            const Cycles idle = b.board.clock().now();
            for (size_t k = 0; k < std::size(bytes); ++k)
                b.board.terminal_send(idle + kSecond / 100 + k * kSpacing, bytes[k]);
            sent_after = static_cast<unsigned>(std::size(bytes));
            last_sent = bytes[std::size(bytes) - 1];
            const auto result = b.board.run(b.board.clock().now() + kSecond);
            EXPECT_EQ(result.stop, Stop::Idle) << result.detail;
        }
        EXPECT_EQ(b.console(), expected_console(0, 0, 0, 0, 0, 0));

        const Cycles last_out = b.heard.back().end;
        const auto& entries = b.board.exception_entries();
        const auto after = std::count_if(entries.begin(), entries.end(), [&](const Board::ExceptionEntry& e) {
            return e.exception == kUartException && e.time > last_out;
        });
        if (sent_after) {
            EXPECT_EQ(after, sent_after) << "one interrupt per byte received";
        } else {
            EXPECT_GT(after, 0) << "the handler still runs while main idles";
        }
        EXPECT_EQ(b.board.read_memory(b.board.symbol("ucComRx"), 1)[0], last_sent);
    }
}

TEST_P(Measurement, WatchdogNeverResetsTheChipInAnHourOfIdle)
{
    ASSERT_EQ(bench.boot().stop, Stop::Idle);
    // The idle loop is a branch to itself, 2 cycles a pass: the board skips
    // whole passes up to each event (8 watchdog time-outs a second) and
    // counts them as the chip executes them.
    const uint64_t report_instructions = bench.board.instructions();
    const Cycles report_end = bench.board.clock().now();
    const auto idle_passes = [&] { return (bench.board.clock().now() - report_end) / 2; };
    ASSERT_EQ(bench.board.run(report_end + kSecond, false).stop, Stop::TimeLimit);
    ASSERT_EQ(bench.board.instructions() - report_instructions, idle_passes());

    const auto result = bench.board.run(3600 * kSecond, false);
    EXPECT_EQ(result.stop, Stop::TimeLimit) << result.detail;
    // The run ends at the first boundary of the loop at or after the limit.
    EXPECT_GE(bench.board.clock().now(), 3600 * kSecond);
    EXPECT_LT(bench.board.clock().now(), 3600 * kSecond + 2);
    EXPECT_EQ(bench.board.instructions() - report_instructions, idle_passes());
    EXPECT_EQ(bench.console(), expected_console(0, 0, 0, 0, 0, 0)) << "printed once: no second boot";
    // It did keep counting and time out, in the mode bring-up chose, and its
    // interrupt, never enabled, was not taken.
    EXPECT_TRUE(bench.board.watchdog().irq());
    EXPECT_TRUE(std::none_of(bench.board.exception_entries().begin(), bench.board.exception_entries().end(),
                             [](const Board::ExceptionEntry& e) { return e.exception == kWatchdogException; }));
}

// The counterpart of the hour above: with the watchdog left as reset leaves
// it, its time-out (0x1000 ticks of 32768 Hz / 256: 32 s) resets the chip
// and the report comes again.
TEST(MeasurementVariant, WatchdogLeftInResetModeStartsTheReportAgain)
{
    Bench bench(test_image("watchdog-untouched"));
    const auto result = bench.boot(40 * kSecond, false);
    EXPECT_EQ(result.stop, Stop::TimeLimit) << result.detail;
    EXPECT_EQ(bench.console(), std::string(expected_console(0, 0, 0, 0, 0, 0)) + expected_console(0, 0, 0, 0, 0, 0));
    ASSERT_EQ(bench.heard.size(), 220u);
    EXPECT_GE(bench.heard[110].start, 32 * kSecond);
    EXPECT_LT(bench.heard[110].start, 33 * kSecond);
}

}  // namespace
}  // namespace vboard::test
