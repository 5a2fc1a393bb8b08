// The SPI controller model on its own, for what the firmware cannot show:
// FIFO counts as bytes move, overflow, the serial clock against virtual time.

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "devices/Spi.h"
#include "support/ScriptedSpiDevice.h"

namespace vboard {
namespace {

// Each test loads SPIDIV and SPICON, writes bytes to SPITX and moves the virtual clock by hand,
// then compares the status, the received bytes and the transfer log with figures worked out from
// the clock rate. The model and its scripted device share one clock, so nothing shifts until a
// test advances it. Order matters: reading SPISTA clears its overflow flag, and a flush bit acts
// until SPICON is written again without it.
constexpr uint32_t STA = 0x00, RX = 0x04, TX = 0x08, DIV = 0x0C, CON = 0x10, CNT = 0x18;

// SPICON: enabled master, a transfer per write to SPITX.
constexpr uint16_t kMaster = 0x0001 | 0x0002 | 0x0040;
// Decides which byte a full receive FIFO loses: the oldest when set, the arriving one when clear.
constexpr uint16_t kRxOverwrite = 0x0100;
constexpr uint16_t kLsbFirst = 0x0020;
constexpr uint16_t kTxFlush = 0x2000;
constexpr uint16_t kRxFlush = 0x1000;

using ScriptedDevice = test::ScriptedSpiDevice;

class SpiModel : public ::testing::Test {
protected:
    VirtualClock clock;
    std::optional<uint32_t> pclk_divisor = 1;
    // The divisor is fetched through the lambda, so a test can change it, or empty it to gate the
    // clock, after the model is built.
    Spi spi{"SPI0", 0x40004000, clock, [this] { return pclk_divisor; }};
    ScriptedDevice device;

    void SetUp() override { spi.attach(&device); }
    void write(uint32_t offset, uint32_t value) { spi.write(*spi.register_at(offset), value); }
    uint32_t read(uint32_t offset) { return spi.read(*spi.register_at(offset)); }
    void run_for(Cycles n) { clock.advance_to(clock.now() + n); }
    // The counts are three-bit fields of SPISTA, bits 1 to 3 here and 8 to 10 for receive. Either
    // helper is a real read of the register, so it also clears the flags that reading clears.
    unsigned tx_count() { return (read(STA) >> 1) & 7; }
    unsigned rx_count() { return (read(STA) >> 8) & 7; }
};

TEST_F(SpiModel, FifoCountsFollowEachByteOnTheWire)
{
    write(DIV, 7);  // 2 x (1 + 7) = 16 core cycles a bit, 128 a byte
    write(CON, kMaster);
    for (uint8_t b : {0x0B, 0x00, 0x00})
        write(TX, b);

    struct Step {
        Cycles at;
        unsigned tx, rx;
    };
    // The first byte goes to the shift register at once.
    const Step steps[] = {{0, 2, 0}, {127, 2, 0}, {128, 1, 1}, {256, 0, 2}, {384, 0, 3}, {1000, 0, 3}};
    // With three bytes written at 0, one is shifting and two are queued. At 128 the first has
    // arrived and the second leaves the queue, giving 1 and 1; cycle 127 pins the change to the
    // exact end of the byte.
    for (const Step& s : steps) {
        clock.advance_to(s.at);
        SCOPED_TRACE(s.at);
        EXPECT_EQ(tx_count(), s.tx);
        EXPECT_EQ(rx_count(), s.rx);
    }
    EXPECT_EQ(read(CNT), 3u);
}

TEST_F(SpiModel, SerialClockComesFromSpidivAndThePeripheralClock)
{
    struct Rate {
        uint16_t spidiv;
        uint32_t pclk_divisor;
        Cycles byte_cycles;
    };
    // A byte takes 8 x 2 x (1 + SPIDIV) x divisor cycles: 7 with divisor 4 gives 16 x 8 x 4 = 512.
    // 0x87 must time like 7, so bit 7 has no part in the rate.
    const Rate rates[] = {{0, 1, 16}, {7, 1, 128}, {0x3F, 1, 1024}, {7, 4, 512}, {0x87, 1, 128}};
    for (const Rate& r : rates) {
        SCOPED_TRACE(r.spidiv);
        pclk_divisor = r.pclk_divisor;
        write(DIV, r.spidiv);
        write(CON, kMaster);
        write(TX, 0x5A);
        // Longer than the slowest byte here, 1024 cycles, so the transfer has ended before the log
        // is read.
        run_for(2000);
        ASSERT_FALSE(spi.transfers().empty());
        const auto& t = spi.transfers().back();
        EXPECT_EQ(t.end - t.start, r.byte_cycles);
        // Empties the receive FIFO so that no byte carries over into the next rate.
        read(RX);
    }
}

TEST_F(SpiModel, GatedClockShiftsNothing)
{
    // An empty divisor stands for a stopped peripheral clock.
    pclk_divisor.reset();
    write(CON, kMaster);
    write(TX, 0x5A);
    run_for(100000);
    EXPECT_TRUE(spi.transfers().empty());
    EXPECT_EQ(rx_count(), 0u);
}

TEST_F(SpiModel, DeviceSeesMosiAndAnswersOnMisoFirstByteFirst)
{
    device.answers = {0x11, 0x22};
    write(CON, kMaster);
    write(TX, 0xA5);
    write(TX, 0x3C);
    write(TX, 0x7E);  // nothing left to answer: MISO idles high
    run_for(1000);
    EXPECT_EQ(device.received, (std::vector<uint8_t>{0xA5, 0x3C, 0x7E}));
    EXPECT_EQ(read(RX), 0x11u);
    EXPECT_EQ(read(RX), 0x22u);
    EXPECT_EQ(read(RX), 0xFFu);
    EXPECT_FALSE(spi.transfers().back().driven);
}

TEST_F(SpiModel, LsbFirstReversesTheBitsOnTheWire)
{
    device.answers = {0x80};
    write(CON, kMaster | kLsbFirst);
    write(TX, 0x01);
    run_for(1000);
    // The device sees bytes in wire order, most significant bit first, so 0x01 reaches it as 0x80,
    // and its 0x80 is turned back into 0x01 on receipt.
    EXPECT_EQ(device.received, (std::vector<uint8_t>{0x80}));
    EXPECT_EQ(read(RX), 0x01u);
}

TEST_F(SpiModel, ReceiveOverflowKeepsOldestOrNewestAsSpiconSays)
{
    struct Case {
        uint16_t con;
        std::vector<uint8_t> kept;
    };
    const Case cases[] = {{kMaster, {1, 2, 3, 4}}, {kMaster | kRxOverwrite, {2, 3, 4, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.con);
        // Flushes what the previous case left, then writes SPICON again without the flush bit,
        // which would otherwise keep the FIFO empty.
        write(CON, c.con | kRxFlush);
        write(CON, c.con);
        device.answers = {1, 2, 3, 4, 5};
        for (int i = 0; i < 4; ++i)
            write(TX, 0);
        run_for(1000);
        read(STA);  // clears the flags of the first four bytes
        // The fifth byte meets a FIFO already holding four: answer 5 is lost in the first case,
        // and answer 1 gives way to it in the second.
        write(TX, 0);
        run_for(1000);
        const uint32_t sta = read(STA);
        EXPECT_TRUE(sta & 0x80) << "SPISTA_RXOF";
        std::vector<uint8_t> kept;
        for (int i = 0; i < 4; ++i)
            kept.push_back(static_cast<uint8_t>(read(RX)));
        EXPECT_EQ(kept, c.kept);
        EXPECT_FALSE(read(STA) & 0x80) << "SPISTA_RXOF clears when read";
    }
}

TEST_F(SpiModel, PlainReadOfSpistaIsItsRead)
{
    // A twin driven alike reads SPISTA the general way, at each step twice:
    // counts moving, flags held and cleared, an overflow.
    VirtualClock twin_clock;
    // The twin has its own clock and device, so reads that clear flags in one model leave the
    // other alone.
    Spi twin{"SPI0", 0x40004000, twin_clock, [this] { return pclk_divisor; }};
    ScriptedDevice twin_device;
    twin.attach(&twin_device);
    const Register& sta = *spi.register_at(STA);
    const Peripheral::PlainRead plain = spi.plain_read(sta);
    ASSERT_NE(plain, nullptr);
    for (uint32_t other : {RX, TX, DIV, CON, CNT})
        EXPECT_EQ(spi.plain_read(*spi.register_at(other)), nullptr) << other;
    const auto both = [&](const std::function<void(Spi&)>& step) {
        step(spi);
        step(twin);
    };
    both([](Spi& m) { m.write(*m.register_at(DIV), 7); });
    both([](Spi& m) { m.write(*m.register_at(CON), kMaster); });
    // One byte shifts and four queue. At 128 cycles each the fifth ends at 640, overflowing the
    // unread receive FIFO before the check at 700.
    for (int i = 0; i < 5; ++i)
        both([](Spi& m) { m.write(*m.register_at(TX), 0x33); });
    for (Cycles at : {0, 100, 128, 300, 700, 1000}) {
        SCOPED_TRACE(at);
        clock.advance_to(at);
        twin_clock.advance_to(at);
        // The second read shows whether the plain read cleared the same flags as the general one.
        for (int n = 0; n < 2; ++n)
            EXPECT_EQ(plain(static_cast<Peripheral*>(&spi)), twin.read(*twin.register_at(STA)));
    }
}

TEST_F(SpiModel, FlushBitHoldsItsFifoEmpty)
{
    write(DIV, 7);
    write(CON, kMaster);
    write(TX, 1);  // shifting
    write(TX, 2);
    write(TX, 3);  // queued
    // Drops the queued 2 and 3, but byte 1 is already in the shift register and still goes out.
    write(CON, kMaster | kTxFlush);
    EXPECT_EQ(tx_count(), 0u);
    write(TX, 4);  // dropped while the flush bit is 1
    EXPECT_EQ(tx_count(), 0u);
    write(CON, kMaster);
    run_for(1000);
    EXPECT_EQ(device.received, (std::vector<uint8_t>{1}));

    // Byte 1's exchange left one received byte, which this flush removes.
    write(CON, kMaster | kRxFlush);
    EXPECT_EQ(rx_count(), 0u);
}

}  // namespace
}  // namespace vboard
