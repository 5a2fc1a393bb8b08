// The SPI driver's real ARM code, called by symbol inside the virtual board:
// each function's register accesses, their widths and their order.

#include <gtest/gtest.h>

#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

constexpr uint32_t kSpi0 = 0x40004000;
constexpr uint32_t kSpi1 = 0x40004400;
using Lines = std::vector<std::string>;

class SpiLib : public FirmwareTest {
protected:
    // SPICON holds `value`, set through the driver; the log starts empty.
    void given_spicon(uint32_t value)
    {
        // With the last two arguments zero, SPICON receives `value` alone, because SpiCfg merges
        // all three: 0xC000, 2 and 0x9C1 become 0xC9C3.
        board.call("SpiCfg", {kSpi0, value, 0, 0});
        // The setup call logs its own SPICON store, which would otherwise head every expected
        // list.
        board.bus().clear_log();
    }
};

struct AccessCase {
    const char* function;
    std::vector<uint32_t> args;
    Lines accesses;
    uint32_t result;
};

TEST_F(SpiLib, EachFunctionMakesExactlyItsAccesses)
{
    // Arguments wider than the register are cut by the store width: 0x1C000 becomes 0xC000 in a
    // halfword and 0x1AB becomes 0xAB in a byte. Separate arguments merge into one store, as 7 and
    // 0x80 give 0x87. Writers return 1, readers the register's value.
    const AccessCase cases[] = {
        {"SpiCfg", {kSpi0, 0xC000, 2, 0x9C1}, {"W16 SPI0.SPICON 0xC9C3"}, 1},
        {"SpiCfg", {kSpi0, 0, 0, 0}, {"W16 SPI0.SPICON 0x0000"}, 1},
        {"SpiCfg", {kSpi0, 0x1C000, 0, 0}, {"W16 SPI0.SPICON 0xC000"}, 1},
        {"SpiBaud", {kSpi0, 7, 0x80}, {"W16 SPI0.SPIDIV 0x0087"}, 1},
        {"SpiTx", {kSpi0, 0x1AB}, {"W8 SPI0.SPITX 0xAB"}, 1},
        {"SpiDma", {kSpi0, 4, 2, 1}, {"W16 SPI0.SPIDMA 0x0007"}, 1},
        {"SpiRx", {kSpi0}, {"R8 SPI0.SPIRX 0x00"}, 0},
        {"SpiSta", {kSpi0}, {"R16 SPI0.SPISTA 0x0000"}, 0},
        {"SpiCountRd", {kSpi0}, {"R16 SPI0.SPICNT 0x0000"}, 0},
        {"SpiBaud", {kSpi1, 3, 0}, {"W16 SPI1.SPIDIV 0x0003"}, 1},
    };
    for (const AccessCase& c : cases)
        expect_accesses(c, firmware_test_image());
}

TEST_F(SpiLib, ReadersReturnTheRegisterZeroExtended)
{
    board.call("ClkDis", {0xF4});  // the SPI0 clock runs, as after bring-up
    board.call("SpiBaud", {kSpi0, 7, 0x80});
    board.call("SpiCfg", {kSpi0, 0xC000, 2, 0x9C1});
    board.call("SpiTx", {kSpi0, 0x5A});
    board.call("SpiTx", {kSpi0, 0xA5});
    board.clock().advance_to(board.clock().now() + 1000);  // both bytes done
    // Cleared after the transfers, so that the next logged access belongs to SpiSta.
    board.bus().clear_log();

    const uint32_t status = board.call("SpiSta", {kSpi0});
    // This must come before the next driver call, since back() is the SPISTA read only while that
    // is the latest access. Equality shows that the function hands on the bus value unaltered.
    EXPECT_EQ(status, board.bus().log().back().value);
    // The mask isolates bits 8 to 10, where two received bytes read as 2 << 8 = 0x200.
    EXPECT_EQ(status & 0x700u, 0x200u) << "two bytes received";
    // MISO idles high with nothing attached.
    EXPECT_EQ(board.call("SpiRx", {kSpi0}), 0xFFu);
    // SpiRx has taken one byte by now, yet the count is still 2: SPICNT does not fall when a
    // received byte is read.
    EXPECT_EQ(board.call("SpiCountRd", {kSpi0}), 2u);
}

struct FlushCase {
    const char* name;
    const char* function;
    // Only what follows the SPI base address; the loop puts kSpi0 in front.
    std::vector<uint32_t> flush_args;
    uint32_t spicon_before;
    Lines accesses;
};

// SpiFifoFlush pulses a bit with two read-modify-write pairs, one setting and one clearing it, so
// a flush leaves the bit clear even if it was set before. The single-FIFO functions make one pair
// and leave the bit as asked, so a caller that holds a flush needs a second call to release it.
TEST_F(SpiLib, FlushFunctionsTouchOnlyTheirBitsAsAskedFor)
{
    // Bit 0x2000 flushes transmit and 0x1000 receive, so 0xC9C3 has neither set, 0xE9C3 the first,
    // 0xD9C3 the second and 0xF9C3 both. Starting from 0xF9C3 shows that releasing one side keeps
    // the other held. Each argument acts only when it equals its own mask.
    const FlushCase cases[] = {
        {"both: pulse transmit, then receive", "SpiFifoFlush", {0x2000, 0x1000}, 0xC9C3,
         {"R16 SPI0.SPICON 0xC9C3", "W16 SPI0.SPICON 0xE9C3", "R16 SPI0.SPICON 0xE9C3",
          "W16 SPI0.SPICON 0xC9C3", "R16 SPI0.SPICON 0xC9C3", "W16 SPI0.SPICON 0xD9C3",
          "R16 SPI0.SPICON 0xD9C3", "W16 SPI0.SPICON 0xC9C3"}},
        {"transmit only", "SpiFifoFlush", {0x2000, 0}, 0xC9C3,
         {"R16 SPI0.SPICON 0xC9C3", "W16 SPI0.SPICON 0xE9C3", "R16 SPI0.SPICON 0xE9C3",
          "W16 SPI0.SPICON 0xC9C3"}},
        {"receive only", "SpiFifoFlush", {0, 0x1000}, 0xC9C3,
         {"R16 SPI0.SPICON 0xC9C3", "W16 SPI0.SPICON 0xD9C3", "R16 SPI0.SPICON 0xD9C3",
          "W16 SPI0.SPICON 0xC9C3"}},
        {"transmit bit already set ends clear", "SpiFifoFlush", {0x2000, 0}, 0xE9C3,
         {"R16 SPI0.SPICON 0xE9C3", "W16 SPI0.SPICON 0xE9C3", "R16 SPI0.SPICON 0xE9C3",
          "W16 SPI0.SPICON 0xC9C3"}},
        {"neither", "SpiFifoFlush", {0, 0}, 0xC9C3, {}},
        {"ones are not the masks", "SpiFifoFlush", {1, 1}, 0xC9C3, {}},
        {"masks swapped", "SpiFifoFlush", {0x1000, 0x2000}, 0xC9C3, {}},
        {"hold transmit", "SpiTxFifoFlush", {0x2000}, 0xC9C3,
         {"R16 SPI0.SPICON 0xC9C3", "W16 SPI0.SPICON 0xE9C3"}},
        {"release transmit", "SpiTxFifoFlush", {0}, 0xE9C3,
         {"R16 SPI0.SPICON 0xE9C3", "W16 SPI0.SPICON 0xC9C3"}},
        {"transmit, any other value releases", "SpiTxFifoFlush", {1}, 0xE9C3,
         {"R16 SPI0.SPICON 0xE9C3", "W16 SPI0.SPICON 0xC9C3"}},
        {"transmit, receive mask releases", "SpiTxFifoFlush", {0x1000}, 0xF9C3,
         {"R16 SPI0.SPICON 0xF9C3", "W16 SPI0.SPICON 0xD9C3"}},
        {"hold receive", "SpiRxFifoFlush", {0x1000}, 0xC9C3,
         {"R16 SPI0.SPICON 0xC9C3", "W16 SPI0.SPICON 0xD9C3"}},
        {"release receive", "SpiRxFifoFlush", {0}, 0xD9C3,
         {"R16 SPI0.SPICON 0xD9C3", "W16 SPI0.SPICON 0xC9C3"}},
        {"receive, transmit mask releases", "SpiRxFifoFlush", {0x2000}, 0xF9C3,
         {"R16 SPI0.SPICON 0xF9C3", "W16 SPI0.SPICON 0xE9C3"}},
    };
    for (const FlushCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one board, so SPICON is set again for each; otherwise a held flush bit
        // would carry over into the next case.
        given_spicon(c.spicon_before);
        std::vector<uint32_t> args{kSpi0};
        args.insert(args.end(), c.flush_args.begin(), c.flush_args.end());
        // The result is 1 even where the arguments match no mask and no register is touched.
        EXPECT_EQ(board.call(c.function, args), 1u);
        EXPECT_EQ(trace(board), c.accesses);
    }
}

}  // namespace
}  // namespace vboard::test
