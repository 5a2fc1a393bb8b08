// The accelerometer model on its own: frames as the firmware will send them,
// driven here byte by byte the way the SPI controller drives a device.

#include <gtest/gtest.h>

#include "offchip/Accelerometer.h"

namespace vboard {
namespace {

using Bytes = std::vector<uint8_t>;

// One frame: select, exchange each byte, deselect. Returns MISO as seen.
Bytes frame(Accelerometer& a, const Bytes& mosi, Cycles start = 0)
{
    a.chip_select(true, start);
    Bytes miso;
    for (uint8_t b : mosi) {
        miso.push_back(a.shift_out().value_or(0xFF));
        a.shift_in(b);
    }
    a.chip_select(false, start + 100);
    return miso;
}

TEST(AccelerometerModel, ReadsAndWritesConsecutiveRegisters)
{
    struct Case {
        const char* name;
        Bytes mosi;
        Bytes miso;
    };
    Accelerometer a;
    a.set_register(0x00, 0xA1);
    a.set_register(0x01, 0x1D);
    a.set_sample(0x1234, 0xFFF0, 0x0001);
    const Case cases[] = {
        {"single read", {0x0B, 0x00, 0x00}, {0x00, 0x00, 0xA1}},
        {"burst read of the sample", {0x0B, 0x0E, 0, 0, 0, 0, 0, 0},
         {0x00, 0x00, 0x34, 0x12, 0xF0, 0xFF, 0x01, 0x00}},
        {"single write", {0x0A, 0x2C, 0x93}, {0x00, 0x00, 0x00}},
        {"burst write", {0x0A, 0x2D, 0x02, 0x03}, {0x00, 0x00, 0x00, 0x00}},
        {"read back the writes", {0x0B, 0x2C, 0, 0, 0}, {0x00, 0x00, 0x93, 0x02, 0x03}},
        {"address wraps after 0xFF", {0x0B, 0xFF, 0, 0}, {0x00, 0x00, 0x00, 0xA1}},
        {"unknown command reads and writes nothing", {0x55, 0x00, 0x77}, {0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame(a, c.mosi), c.miso);
    }
    EXPECT_EQ(a.register_value(0x00), 0xA1) << "the unknown command wrote nothing";
    ASSERT_EQ(a.frames().size(), std::size(cases));
    EXPECT_EQ(a.frames()[1].mosi, cases[1].mosi);
    EXPECT_EQ(a.frames()[1].miso, cases[1].miso);
}

TEST(AccelerometerModel, DeselectedDeviceDrivesNothingAndIgnoresTheBus)
{
    Accelerometer a;
    a.set_register(0x10, 0x42);
    EXPECT_FALSE(a.shift_out().has_value());
    a.shift_in(0x0A);
    EXPECT_EQ(a.ignored_bytes(), 1u);
    EXPECT_TRUE(a.frames().empty());
    // A frame started afterwards begins with its own command byte.
    EXPECT_EQ(frame(a, {0x0B, 0x10, 0x00}), (Bytes{0x00, 0x00, 0x42}));
}

TEST(AccelerometerModel, FrameRecordsChipSelectTimes)
{
    Accelerometer a;
    a.chip_select(true, 1000);
    a.chip_select(true, 1500);  // no edge: the same frame goes on
    a.shift_out();
    a.shift_in(0x0B);
    a.chip_select(false, 2000);
    a.chip_select(false, 2500);
    ASSERT_EQ(a.frames().size(), 1u);
    EXPECT_EQ(a.frames()[0].start, 1000u);
    EXPECT_EQ(a.frames()[0].end, 2000u);
}

}  // namespace
}  // namespace vboard
