// SpiFunction, the board's byte exchange over SPI0, run as compiled: the
// order of its accesses and what crosses the wire.

#include <gtest/gtest.h>

#include <deque>

#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

constexpr uint32_t kSpi0 = 0x40004000;
constexpr uint32_t kGp1 = 0x40006030;

// The answer does not depend on what arrives: it counts up from 0xC0, so an answer's value tells
// its place in the order, while received keeps the board's bytes as they came.
class EchoPlusOne : public SpiDevice {
public:
    std::vector<uint8_t> received;
    uint8_t next = 0xC0;
    void chip_select(bool, Cycles) override {}
    std::optional<uint8_t> shift_out() override { return next++; }
    void shift_in(uint8_t mosi) override { received.push_back(mosi); }
};

class SpiFunction : public FirmwareTest {
protected:
    EchoPlusOne device;

    void SetUp() override
    {
        board.spi0().attach(&device);
        // As bring-up leaves SPI0: clock on, pins routed, master, divider 7, FIFOs empty.
        board.call("ClkDis", {0xF4});
        for (uint32_t pin : {4u, 5u, 6u})
            board.call("DioCfgPin", {kGp1, pin, 2});
        board.call("SpiBaud", {kSpi0, 7, 0x80});
        board.call("SpiCfg", {kSpi0, 0xC000, 2, 0x9C1});
        board.call("SpiFifoFlush", {kSpi0, 0x2000, 0x1000});
        // The set-up's own register accesses are dropped, because the tests index the log from 0
        // as SpiFunction's first access.
        board.bus().clear_log();
    }

    uint32_t buffer(const std::vector<uint8_t>& bytes)
    {
        const uint32_t at = board.alloc(static_cast<uint32_t>(bytes.size()));
        board.write_memory(at, bytes);
        return at;
    }
};

TEST_F(SpiFunction, QueuesEveryByteThenPollsAndReadsOneAnswerPerByte)
{
    for (uint32_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        // The board and the device live through all four passes, so the record, the counter and
        // the log start afresh; otherwise the second pass would be answered from 0xC1.
        device.received.clear();
        device.next = 0xC0;
        board.bus().clear_log();
        const std::vector<uint8_t> out = {0x0B, 0x2C, 0x93, 0x5A};
        const uint32_t tx = buffer(out);
        // One byte longer than the largest n, so that a store past the end shows as a lost 0xEE.
        const uint32_t rx = buffer({0xEE, 0xEE, 0xEE, 0xEE, 0xEE});

        board.call("SpiFunction", {tx, rx, n});

        // n stores to SPITX, before any look at SPISTA ...
        const auto& log = board.bus().log();
        // At least n stores and n reads; it also keeps the indexing below inside the log.
        ASSERT_GE(log.size(), 2 * n);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(format(board.bus(), log[i]),
                      "W8 SPI0.SPITX 0x" + std::string(1, "0123456789ABCDEF"[out[i] >> 4]) +
                          "0123456789ABCDEF"[out[i] & 15]);
        // ... then, per byte, polls of SPISTA until a byte waits, and one SPIRX.
        uint32_t reads = 0;
        // Cleared after each SPIRX read, so one poll cannot vouch for two reads.
        bool polled_since_read = false;
        for (size_t i = n; i < log.size(); ++i) {
            const std::string line = format(board.bus(), log[i]);
            if (line.starts_with("R16 SPI0.SPISTA")) {
                polled_since_read = true;
                continue;
            }
            ASSERT_TRUE(line.starts_with("R8 SPI0.SPIRX")) << line;
            EXPECT_TRUE(polled_since_read) << "SPIRX read without a poll before it";
            // The entry before is the latest poll, and i is at least n, so i - 1 is a valid index.
            // Polls that see these bits at zero are allowed, but not directly before a read.
            EXPECT_NE(log[i - 1].value & 0x700u, 0u) << "the poll before SPIRX saw a byte waiting";
            polled_since_read = false;
            ++reads;
        }
        EXPECT_EQ(reads, n);

        // What crossed the wire, and what came back in order; nothing past n.
        EXPECT_EQ(device.received, std::vector<uint8_t>(out.begin(), out.begin() + n));
        std::vector<uint8_t> expected = {0xC0, 0xC1, 0xC2, 0xC3};
        // For n = 2 the list is cut to C0 C1, then filled up to C0 C1 EE EE EE.
        expected.resize(n);
        expected.resize(5, 0xEE);
        EXPECT_EQ(board.read_memory(rx, 5), expected);
    }
}

// A wait that ended on any non-zero status would read SPIRX too early here, since other bits are
// set while nothing has been received.
TEST_F(SpiFunction, PollKeepsGoingWhileOnlyOtherStatusBitsAreSet)
{
    const uint32_t tx = buffer({1, 2, 3});
    const uint32_t rx = buffer({0, 0, 0});
    board.call("SpiFunction", {tx, rx, 3});
    // The first polls see the transmit FIFO busy and the receive FIFO empty.
    const auto& log = board.bus().log();
    // Entries 0 to 2 are the three stores, so entry 3 is the first poll.
    ASSERT_GT(log.size(), 3u);
    EXPECT_NE(log[3].value & 0x00Eu, 0u);
    EXPECT_EQ(log[3].value & 0x700u, 0u);
    EXPECT_EQ(board.read_memory(rx, 3), (std::vector<uint8_t>{0xC0, 0xC1, 0xC2}));
}

TEST_F(SpiFunction, ReturnsOnlyOnceTheLastByteHasLeftTheWire)
{
    const uint32_t tx = buffer({1, 2, 3});
    const uint32_t rx = buffer({0, 0, 0});
    board.call("SpiFunction", {tx, rx, 3});
    ASSERT_EQ(board.spi0().transfers().size(), 3u);
    // The log ends with the read of the last answer, so that read must not come before the end of
    // the third transfer.
    EXPECT_LE(board.spi0().transfers().back().end, board.bus().log().back().time);
}

// A count of zero must skip the polling too: with nothing sent, no answer would come to end the
// wait.
TEST_F(SpiFunction, ZeroBytesTouchesNothing)
{
    const uint32_t tx = buffer({1});
    const uint32_t rx = buffer({0xEE});
    board.call("SpiFunction", {tx, rx, 0});
    EXPECT_TRUE(board.bus().log().empty());
    EXPECT_TRUE(device.received.empty());
    EXPECT_EQ(board.read_memory(rx, 1), (std::vector<uint8_t>{0xEE}));
}

// One buffer can serve both ways because all bytes are queued before the first answer is stored,
// so answers overwrite only bytes already handed over.
TEST_F(SpiFunction, SameBufferInAndOut)
{
    const uint32_t buf = buffer({0x0B, 0x00, 0x00});
    board.call("SpiFunction", {buf, buf, 3});
    EXPECT_EQ(device.received, (std::vector<uint8_t>{0x0B, 0x00, 0x00}));
    EXPECT_EQ(board.read_memory(buf, 3), (std::vector<uint8_t>{0xC0, 0xC1, 0xC2}));
}

}  // namespace
}  // namespace vboard::test
