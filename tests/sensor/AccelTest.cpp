// The accelerometer's register protocol as compiled, after bring-up, with the
// accelerometer on SPI0 and its chip select on port 1 pin 7: the frames on
// the wire, the chip-select edges around them, and the exchanges and FIFO
// flushes inside them in the access log.

#include <gtest/gtest.h>

#include <string>

#include "offchip/Accelerometer.h"
#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr unsigned kChipSelect = 7;

// A frame's skeleton from the access log, a letter per access that makes
// it: L chip select driven low (GPCLR 0x80), H driven high (GPSET 0x80),
// x a byte queued (SPITX), v a byte taken (SPIRX), F one flush of both FIFOs
// (the transmit flush bit raised and dropped, then the receive one). Any
// other store is a '?'; other reads (status polls, read-backs) are left out.
std::string shape(const Board& b)
{
    std::string s;
    for (const Access& a : b.bus().log()) {
        const std::string line = format(b.bus(), a);
        if (line == "W8 GP1.GPCLR 0x80")
            s += 'L';
        else if (line == "W8 GP1.GPSET 0x80")
            s += 'H';
        else if (line.starts_with("W8 SPI0.SPITX "))
            s += 'x';
        else if (line.starts_with("R8 SPI0.SPIRX "))
            s += 'v';
        else if (line == "W16 SPI0.SPICON 0xE9C3")
            s += 'T';
        else if (line == "W16 SPI0.SPICON 0xD9C3")
            s += 'R';
        else if (line == "W16 SPI0.SPICON 0xC9C3")
            s += '-';
        else if (a.write)
            s += '?';
    }
    for (size_t at; (at = s.find("T-R-")) != std::string::npos;)
        s.replace(at, 4, "F");
    return s;
}

std::string repeat(const std::string& part, unsigned n)
{
    std::string s;
    for (unsigned i = 0; i < n; ++i)
        s += part;
    return s;
}

class AccelProtocol : public FirmwareTest {
protected:
    Accelerometer accel;

    void SetUp() override
    {
        // On the board from power-up, as it is wired.
        board.attach_spi0_device(accel);
        board.call("BoardInitialise");
        for (unsigned r = 0; r < 256; ++r)
            accel.set_register(static_cast<uint8_t>(r), static_cast<uint8_t>(r ^ 0x5A));
    }

    uint32_t buffer(const Bytes& bytes)
    {
        const uint32_t at = board.alloc(static_cast<uint32_t>(bytes.size()));
        board.write_memory(at, bytes);
        return at;
    }

    struct Seen {
        size_t transfers;
        size_t frames;
        size_t events;
        Cycles start;
    };

    // Runs one operation with the log cleared; remembers what was on the
    // wires before it.
    uint32_t run(const char* function, const std::vector<uint32_t>& args)
    {
        board.bus().clear_log();
        seen_ = {board.spi0().transfers().size(), accel.frames().size(),
                 board.gpio(1).events().size(), board.clock().now()};
        return board.call(function, args);
    }

    // The operation made exactly one frame, with these bytes from the
    // master: chip select fell at the GPCLR store and rose at the GPSET
    // store after the last byte had ended, and no byte crossed the wire
    // outside it.
    void expect_one_frame(const Bytes& mosi)
    {
        ASSERT_EQ(accel.frames().size(), seen_.frames + 1);
        const Accelerometer::Frame& frame = accel.frames().back();
        EXPECT_EQ(frame.mosi, mosi);
        expect_bytes_inside(frame, mosi.size());
        const auto& log = board.bus().log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(format(board.bus(), log.front()), "W8 GP1.GPCLR 0x80") << "first access";
        EXPECT_EQ(pin_events(), (std::vector<PinEvent>{{log.front().time, kChipSelect, false},
                                                        {frame.end, kChipSelect, true}}));
    }

    void expect_bytes_inside(const Accelerometer::Frame& frame, size_t count)
    {
        const auto& transfers = board.spi0().transfers();
        ASSERT_EQ(transfers.size() - seen_.transfers, count);
        for (size_t i = seen_.transfers; i < transfers.size(); ++i) {
            EXPECT_GE(transfers[i].start, frame.start) << "byte " << i - seen_.transfers;
            EXPECT_LE(transfers[i].end, frame.end) << "byte " << i - seen_.transfers;
        }
        EXPECT_EQ(accel.ignored_bytes(), 0u);
        EXPECT_FALSE(accel.selected());
        EXPECT_TRUE(board.gpio(1).level(kChipSelect));
        const auto& log = board.bus().log();
        ASSERT_FALSE(log.empty());
        // Chip select rises at the GPSET store, the last store of the call.
        size_t last_store = log.size();
        while (last_store > 0 && !log[last_store - 1].write)
            --last_store;
        ASSERT_GT(last_store, 0u);
        EXPECT_EQ(format(board.bus(), log[last_store - 1]), "W8 GP1.GPSET 0x80");
        EXPECT_EQ(frame.end, log[last_store - 1].time);
    }

    std::vector<PinEvent> pin_events()
    {
        const auto& events = board.gpio(1).events();
        std::vector<PinEvent> on_pin;
        for (size_t i = seen_.events; i < events.size(); ++i)
            if (events[i].pin == kChipSelect)
                on_pin.push_back(events[i]);
        return on_pin;
    }

    Seen seen_{};
};

TEST_F(AccelProtocol, FirstFrameFindsChipSelectAlreadyLowAndLeavesItHigh)
{
    // Bring-up made the pin an output while its latch held 0.
    ASSERT_FALSE(board.gpio(1).level(kChipSelect));
    ASSERT_EQ(accel.frames().size(), 1u);
    ASSERT_TRUE(accel.selected());

    EXPECT_EQ(run("AccelRegisterRead", {0x00}), 0x5Au);

    // The DioClr changed nothing on the line; the frame bring-up opened
    // ends at the first rising edge.
    ASSERT_EQ(accel.frames().size(), 1u);
    const Accelerometer::Frame& frame = accel.frames().front();
    EXPECT_EQ(frame.mosi, (Bytes{0x0B, 0x00, 0x00}));
    EXPECT_LT(frame.start, seen_.start);
    EXPECT_EQ(pin_events(), (std::vector<PinEvent>{{frame.end, kChipSelect, true}}));
    expect_bytes_inside(frame, 3);

    // Every later operation takes the line down and up again.
    EXPECT_EQ(run("AccelRegisterRead", {0x01}), 0x5Bu);
    expect_one_frame({0x0B, 0x01, 0x00});
}

class AccelAfterFirstFrame : public AccelProtocol {
protected:
    void SetUp() override
    {
        AccelProtocol::SetUp();
        board.call("AccelRegisterRead", {0x00});
    }
};

TEST_F(AccelAfterFirstFrame, SingleReadSendsReadCommandAddressZeroAndReturnsTheThirdByte)
{
    for (uint32_t address : {0x00u, 0x02u, 0x0Eu, 0x2Cu, 0x7Fu, 0x80u, 0xFFu}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(run("AccelRegisterRead", {address}), address ^ 0x5A);
        expect_one_frame({0x0B, static_cast<uint8_t>(address), 0x00});
        EXPECT_EQ(accel.frames().back().miso[2], address ^ 0x5A);
    }
}

// Answers a frame's bytes with 0xF0, 0x0F, 0x3C: no two of them share a bit.
class ThreeAnswers : public SpiDevice {
public:
    void chip_select(bool selected, Cycles) override
    {
        if (selected)
            next_ = 0;
    }
    std::optional<uint8_t> shift_out() override { return kAnswers[next_++ % 3]; }
    void shift_in(uint8_t) override {}

private:
    static constexpr uint8_t kAnswers[3] = {0xF0, 0x0F, 0x3C};
    unsigned next_ = 0;
};

TEST(AccelRegisterRead, ResultIsTheThirdByteReceivedWhateverTheFirstTwoWere)
{
    ThreeAnswers device;
    Board b(firmware_test_image());
    b.attach_spi0_device(device);
    b.call("BoardInitialise");
    for (uint32_t address : {0x00u, 0x0Bu}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(b.call("AccelRegisterRead", {address}), 0x3Cu);
    }
}

struct WriteCase {
    uint8_t address;
    uint8_t value;
};

TEST_F(AccelAfterFirstFrame, SingleWriteSendsWriteCommandAddressValueAndNothingElse)
{
    const WriteCase cases[] = {{0x2C, 0x93}, {0x2D, 0x02}, {0x00, 0x00}, {0xFF, 0xFF}};
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.address);
        run("AccelRegisterWrite", {c.address, c.value});
        expect_one_frame({0x0A, c.address, c.value});
        EXPECT_EQ(accel.register_value(c.address), c.value);
    }
}

struct ShapeCase {
    const char* name;
    const char* function;
    uint32_t count;  // registers, for the burst operations
    std::string shape;
};

TEST_F(AccelAfterFirstFrame, EachOperationMakesItsExchangesAndFlushes)
{
    const ShapeCase cases[] = {
        {"single read: one 3-byte exchange", "AccelRegisterRead", 0, "LxxxvvvH"},
        {"single write: one 3-byte exchange", "AccelRegisterWrite", 0, "LxxxvvvH"},
        // The header's two answers are flushed away, then every data byte
        // has a flush of its own: two flushes before the first.
        {"burst read of 0", "AccelBurstRead", 0, "LxxvvFH"},
        {"burst read of 1", "AccelBurstRead", 1, "LxxvvFFxvH"},
        {"burst read of 6", "AccelBurstRead", 6, "LxxvvF" + repeat("Fxv", 6) + "H"},
        {"burst write of 0", "AccelBurstWrite", 0, "LxxvvH"},
        {"burst write of 6: never a flush", "AccelBurstWrite", 6, "Lxxvv" + repeat("xv", 6) + "H"},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t data = buffer(Bytes(8, 0x33));
        const std::string function = c.function;
        if (function == "AccelRegisterRead")
            run(c.function, {0x0E});
        else if (function == "AccelRegisterWrite")
            run(c.function, {0x20, 0x44});
        else
            run(c.function, {0x0E, c.count, data});
        EXPECT_EQ(shape(board), c.shape);
        // Each flush bit went back to 0: the configuration is as bring-up left it.
        EXPECT_EQ(board.spi0().read(*board.spi0().register_at(0x10)), 0xC9C3u) << "SPICON";
    }
}

struct BurstCase {
    uint8_t address;
    uint32_t count;
};

TEST_F(AccelAfterFirstFrame, BurstReadFillsExactlyCountBytesFromConsecutiveRegisters)
{
    accel.set_sample(0x0012, 0xFFE0, 0x0400);
    const BurstCase cases[] = {{0x0E, 6}, {0x40, 0}, {0x20, 1}, {0x01, 255}};
    for (const BurstCase& c : cases) {
        SCOPED_TRACE(c.count);
        const uint32_t data = buffer(Bytes(c.count + 4, 0xEE));  // four guard bytes
        run("AccelBurstRead", {c.address, c.count, data});

        Bytes mosi = {0x0B, c.address};
        mosi.resize(2 + c.count, 0x00);
        expect_one_frame(mosi);
        Bytes expected(c.count + 4, 0xEE);
        for (uint32_t k = 0; k < c.count; ++k)
            expected[k] = accel.register_value(static_cast<uint8_t>(c.address + k));
        EXPECT_EQ(board.read_memory(data, c.count + 4), expected);
    }
    // The X, Y and Z samples, low byte first, as the measurement reads them.
    const uint32_t sample = buffer(Bytes(6));
    run("AccelBurstRead", {0x0E, 6, sample});
    EXPECT_EQ(board.read_memory(sample, 6), (Bytes{0x12, 0x00, 0xE0, 0xFF, 0x00, 0x04}));
}

TEST_F(AccelAfterFirstFrame, BurstWriteSendsExactlyCountBytesToConsecutiveRegisters)
{
    const BurstCase cases[] = {{0x20, 3}, {0x40, 0}, {0x00, 255}};
    for (const BurstCase& c : cases) {
        SCOPED_TRACE(c.count);
        Bytes values(c.count);
        for (uint32_t k = 0; k < c.count; ++k)
            values[k] = static_cast<uint8_t>(0xC0 + k);
        const Bytes before = [&] {
            Bytes r(256);
            for (unsigned a = 0; a < 256; ++a)
                r[a] = accel.register_value(static_cast<uint8_t>(a));
            return r;
        }();
        run("AccelBurstWrite", {c.address, c.count, buffer(values)});

        Bytes mosi = {0x0A, c.address};
        mosi.insert(mosi.end(), values.begin(), values.end());
        expect_one_frame(mosi);
        for (unsigned a = 0; a < 256; ++a) {
            const uint32_t k = static_cast<uint8_t>(a - c.address);
            const uint8_t expected = k < c.count ? values[k] : before[a];
            EXPECT_EQ(accel.register_value(static_cast<uint8_t>(a)), expected) << "register " << a;
        }
    }
}

}  // namespace
}  // namespace vboard::test
