// UART_Int_Handler, RecString and ReceiveFromUart as compiled: what the
// handler reads and stores for each identification, and which received bytes
// the foreground takes, with the terminal sending at chosen virtual times.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

using Lines = std::vector<std::string>;

constexpr uint32_t kUart = 0x40005000;
// The receiver has the byte at the middle of the stop bit: 9.5 bits in.
constexpr Cycles kArrival = 1319;
constexpr uint64_t kLongBudget = 40'000'000;

// Stands in for the UART with fixed COMLSR, COMIIR and COMRX values. The
// handler needs identifications the UART never gives it: 0x03, 0x05 and 0x07
// (no source pending and a source at once) cannot be reported, and a line
// status source (0x06) is gone by the time COMIIR is read, since the
// handler's first read, of COMLSR, clears the line errors behind it.
class FixedUart : public Peripheral {
public:
    FixedUart(uint8_t lsr, uint8_t iir, uint8_t rx)
        : Peripheral("UART", kUart), lsr_(lsr), iir_(iir), rx_(rx)
    {
    }
    std::span<const Register> registers() const override { return kRegisters; }
    void reset() override {}
    bool could_wake(const IrqEnables&) const override { return false; }
    uint32_t read(const Register& reg) override
    {
        return reg.offset == 0x14 ? lsr_ : reg.offset == 0x08 ? iir_ : rx_;
    }
    void write(const Register&, uint32_t) override { ++writes; }
    unsigned writes = 0;

private:
    static constexpr Register kRegisters[] = {
        {0x00, 1, "COMTX/COMRX"}, {0x08, 1, "COMIIR"}, {0x14, 1, "COMLSR"}};
    uint8_t lsr_, iir_, rx_;
};

struct Flags {
    uint8_t com_rx;
    uint8_t wait_for_rx;
    uint8_t tx_buffer_empty;
    bool operator==(const Flags&) const = default;
};

void PrintTo(const Flags& f, std::ostream* os)
{
    *os << "ucComRx 0x" << std::hex << int{f.com_rx} << ", ucWaitForRX " << int{f.wait_for_rx}
        << ", ucTxBufferEmpty " << int{f.tx_buffer_empty};
}

Flags flags(const Board& b)
{
    return {b.read_memory(b.symbol("ucComRx"), 1)[0], b.read_memory(b.symbol("ucWaitForRX"), 1)[0],
            b.read_memory(b.symbol("ucTxBufferEmpty"), 1)[0]};
}

void set_flags(Board& b, const Flags& f)
{
    b.write_memory(b.symbol("ucComRx"), std::vector<uint8_t>{f.com_rx});
    b.write_memory(b.symbol("ucWaitForRX"), std::vector<uint8_t>{f.wait_for_rx});
    b.write_memory(b.symbol("ucTxBufferEmpty"), std::vector<uint8_t>{f.tx_buffer_empty});
}

struct IdentificationCase {
    uint8_t iir;
    bool sets_tx_empty;
    bool takes_byte;
};

TEST(UartIntHandler, ActsOnBitsOneAndTwoOfTheIdentificationAlone)
{
    const IdentificationCase cases[] = {
        {0x01, false, false},  // nothing pending
        {0x00, false, false},  // modem status: COMMSR not read
        {0x02, true, false},   // transmit buffer empty
        {0x04, false, true},   // received data
        {0x06, true, true},    // receive line status: taken as a byte, and bit 1
        {0x03, true, false},   // bit 0 is not looked at
        {0x05, false, true},
        {0x07, true, true},
    };
    constexpr uint8_t kLsr = 0x61, kRx = 0xC3;
    for (const IdentificationCase& c : cases) {
        // From both values of ucTxBufferEmpty: once 1, nothing clears it.
        for (uint8_t tx_before : {0, 1}) {
            SCOPED_TRACE("COMIIR " + std::to_string(c.iir) + ", ucTxBufferEmpty " +
                         std::to_string(tx_before));
            FixedUart uart(kLsr, c.iir, kRx);
            Board b(firmware_test_image());
            b.bus().attach_front(uart);
            const Flags before{0x5A, 1, tx_before};
            set_flags(b, before);

            b.call("UART_Int_Handler");

            Lines accesses = {"R8 UART.COMLSR 0x61", "R8 UART.COMIIR 0x0" + std::to_string(c.iir)};
            if (c.takes_byte)
                accesses.push_back("R8 UART.COMTX/COMRX 0xC3");
            EXPECT_EQ(trace(b), accesses);
            EXPECT_EQ(uart.writes, 0u);
            const Flags after{c.takes_byte ? kRx : before.com_rx,
                              static_cast<uint8_t>(c.takes_byte ? 0 : before.wait_for_rx),
                              static_cast<uint8_t>(c.sets_tx_empty ? 1 : tx_before)};
            EXPECT_EQ(flags(b), after);
        }
    }
}

// After bring-up, with the UART interrupt live and the terminal on the pins.
class ConsoleInput : public FirmwareTest {
protected:
    void SetUp() override
    {
        board.call("BoardInitialise");
        board.bus().clear_log();
    }

    Cycles now() { return board.clock().now(); }

    // Instructions, and so cycles, of one Delay1(0x6000) at the undivided clock.
    static Cycles delay_cycles()
    {
        static const Cycles cycles = [] {
            Board b(firmware_test_image());
            const Cycles start = b.clock().now();
            b.call("Delay1", {0x6000});
            return b.clock().now() - start;
        }();
        return cycles;
    }
};

TEST_F(ConsoleInput, RecStringReturnsTheByteAfterTheCallNotOneCapturedBefore)
{
    board.terminal_send(now() + 100, 0x11);
    board.call("Delay1", {100});  // the handler takes 0x11 meanwhile
    ASSERT_EQ(flags(board).com_rx, 0x11);

    const Cycles sent = now() + 20000;
    board.terminal_send(sent, 0x22);
    EXPECT_EQ(board.call("RecString"), 0x22u);
    EXPECT_GE(now(), sent + kArrival);
    EXPECT_EQ(flags(board).wait_for_rx, 0);
}

TEST_F(ConsoleInput, ReceiveFromUartOfNothingReturnsZeroAtOnce)
{
    board.set_profiling(true);
    EXPECT_EQ(board.call("ReceiveFromUart", {0}), 0u);
    EXPECT_EQ(board.executions(board.symbol("Delay1")), 0u);
    EXPECT_EQ(board.executions(board.symbol("RecString")), 0u);
    EXPECT_TRUE(board.bus().log().empty());
}

struct ReceiveCase {
    std::vector<uint8_t> bytes;
    uint32_t value;
};

// Bytes sent one Delay1(0x6000) apart, plus a gap; and one more byte in the
// middle of each delay, which is captured but not counted.
TEST_F(ConsoleInput, ReceiveFromUartJoinsTheFirstByteAfterEachDelayFirstMostSignificant)
{
    const ReceiveCase cases[] = {
        {{0x5C}, 0x0000005C},
        {{0xAB, 0xCD}, 0x0000ABCD},
        {{0x12, 0x34, 0x56, 0x78}, 0x12345678},
    };
    constexpr Cycles kGap = 4000;
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        Board b(firmware_test_image());
        b.call("BoardInitialise");
        b.set_profiling(true);
        const Cycles t0 = b.clock().now();
        const Cycles period = delay_cycles() + kGap;
        for (size_t k = 0; k < c.bytes.size(); ++k) {
            b.terminal_send(t0 + k * period + delay_cycles() / 2, 0xEE);
            b.terminal_send(t0 + (k + 1) * period, c.bytes[k]);
        }
        EXPECT_EQ(b.call("ReceiveFromUart", {static_cast<uint32_t>(c.bytes.size())}, kLongBudget),
                  c.value);
        EXPECT_EQ(b.executions(b.symbol("RecString")), c.bytes.size());
        EXPECT_GE(b.clock().now(), t0 + c.bytes.size() * period + kArrival)
            << "returned before the last byte arrived";
        EXPECT_EQ(flags(b).com_rx, c.bytes.back());
    }
}

// Above four bytes the count goes on, but TempData has room for four: the
// stack above it must come out of a call of 5, 6 or 255 exactly as it does
// out of a call of 4. Delay1 is replaced by a bare return here, as 255 real
// delays would take some 800 million instructions; where the delays fall
// does not move anything on the stack.
TEST(ReceiveFromUartStack, MoreThanFourBytesNeverWriteAboveTempData)
{
    constexpr uint32_t kStackBytes = 0x200;
    constexpr uint32_t kBottom = Board::kCallStackTop - kStackBytes;
    constexpr Cycles kGap = 4000;
    struct Run {
        std::vector<uint8_t> stack;
        uint32_t value;
        uint64_t waits;
    };
    const auto receive = [&](uint32_t count) {
        Board b(firmware_test_image());
        const uint16_t bx_lr = 0x4770;
        b.write_memory(b.symbol("Delay1") & ~1u,
                       std::vector<uint8_t>{static_cast<uint8_t>(bx_lr), bx_lr >> 8});
        b.call("BoardInitialise");
        b.set_profiling(true);
        b.write_memory(kBottom, std::vector<uint8_t>(kStackBytes, 0xA5));
        const Cycles t0 = b.clock().now();
        for (uint32_t k = 0; k < count; ++k)
            b.terminal_send(t0 + (k + 1) * kGap, static_cast<uint8_t>(k + 1));
        const uint32_t value = b.call("ReceiveFromUart", {count}, kLongBudget);
        return Run{b.read_memory(kBottom, kStackBytes), value, b.executions(b.symbol("RecString"))};
    };

    // TempData is where the four bytes of a call of 4 lie, one per word.
    const Run four = receive(4);
    ASSERT_EQ(four.value, 0x01020304u);
    const uint32_t words[4] = {1, 2, 3, 4};
    std::vector<uint8_t> temp_data(16);
    std::memcpy(temp_data.data(), words, 16);
    const auto found = std::search(four.stack.begin(), four.stack.end(), temp_data.begin(),
                                   temp_data.end());
    ASSERT_NE(found, four.stack.end()) << "no TempData on the stack";
    const auto above = static_cast<size_t>(found - four.stack.begin()) + 16;

    struct Case {
        uint32_t count;
        uint32_t value;
    };
    for (const Case c : {Case{5, 0x02030405}, Case{6, 0x03040506}, Case{255, 0xFCFDFEFF}}) {
        SCOPED_TRACE(c.count);
        const Run run = receive(c.count);
        EXPECT_EQ(run.value, c.value);
        EXPECT_EQ(run.waits, c.count) << "every byte asked for is waited for";
        EXPECT_TRUE(std::equal(run.stack.begin() + static_cast<long>(above), run.stack.end(),
                               four.stack.begin() + static_cast<long>(above)))
            << "the stack above TempData (at 0x" << std::hex << kBottom + above - 16 << ") changed";
    }
}

}  // namespace
}  // namespace vboard::test
