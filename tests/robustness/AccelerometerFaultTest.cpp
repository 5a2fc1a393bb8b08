// The shipped image with the accelerometer missing or its data line stuck.
// The firmware validates nothing and has no time-out: each read simply
// returns what the line gave, so the run must still complete with six lines,
// printing 00 or FF, and reach its idle loop.

#include <gtest/gtest.h>

#include <optional>

#include "robustness/Shipped.h"

namespace vboard::test {
namespace {

constexpr unsigned kMisoPin = 4;  // port 1

// Selected like any device, but never drives MISO.
class SilentDevice : public SpiDevice {
public:
    void chip_select(bool, Cycles) override {}
    std::optional<uint8_t> shift_out() override { return std::nullopt; }
    void shift_in(uint8_t) override { ++bytes; }
    unsigned bytes = 0;  // clocked in while selected or not
};

struct Case {
    const char* name;
    bool device;                     // a silent device on the bus
    std::optional<bool> miso_held;   // the data line held at a level
    uint8_t line;                    // what every byte reads
};

TEST(AccelerometerFault, RunCompletesAndPrintsWhatTheLineGives)
{
    const Case cases[] = {
        {"absent", false, std::nullopt, 0xFF},  // MISO floats to the pin's pull-up
        {"miso_held_low", false, false, 0x00},
        {"miso_held_high", false, true, 0xFF},
        {"never_answers", true, std::nullopt, 0xFF},
        {"never_answers_miso_held_low", true, false, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShippedBoard b;
        SilentDevice device;
        if (c.device)
            b.board.attach_spi0_device(device);
        b.board.gpio(1).drive(kMisoPin, c.miso_held);
        b.board.reset();
        const Board::RunResult result = b.board.run(kRunLimit);
        EXPECT_EQ(result.stop, Board::RunResult::Stop::Idle) << result.detail;

        const uint16_t word = static_cast<uint16_t>(c.line * 0x0101);
        EXPECT_EQ(b.console(), expected_console(c.line, c.line, c.line, word, word, word));
        // Three reads, two writes and the six-byte burst: 3 + 3 + 3 + 3 + 3 + 8 bytes.
        ASSERT_EQ(b.board.spi0().transfers().size(), 23u);
        for (const Spi::Transfer& t : b.board.spi0().transfers()) {
            EXPECT_FALSE(t.driven);
            EXPECT_EQ(t.miso, c.line);
        }
        if (c.device) {
            EXPECT_EQ(device.bytes, 23u) << "the silent device was on the bus";
        }
    }
}

}  // namespace
}  // namespace vboard::test
