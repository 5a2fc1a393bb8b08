// PutChar, PutString and PutData after bring-up: the bytes the terminal
// receives on the UART's transmit pin, and when each call lets go of them.

#include <gtest/gtest.h>

#include <string>

#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

constexpr uint32_t kUart = 0x40005000;
constexpr uint32_t kComtx = kUart + 0x00, kComlsr = kUart + 0x14;
constexpr uint32_t kThre = 0x20, kTemt = 0x40;
// Ten bits of 2222/2048 x 4 x 32 oscillator cycles: the 8N1 frame at 115200.
constexpr Cycles kFrameCycles = 1388;

class ConsoleOutput : public FirmwareTest {
protected:
    std::vector<Uart::SentFrame> heard;

    void SetUp() override
    {
        board.on_terminal_receive([this](const Uart::SentFrame& f) { heard.push_back(f); });
        board.call("BoardInitialise");
        board.bus().clear_log();
    }

    std::string text() const
    {
        std::string s;
        for (const auto& f : heard)
            s += static_cast<char>(f.byte);
        return s;
    }

    uint32_t string_at(const std::string& s)
    {
        const uint32_t at = board.alloc(static_cast<uint32_t>(s.size() + 1));
        std::vector<uint8_t> bytes(s.begin(), s.end());
        bytes.push_back(0);
        board.write_memory(at, bytes);
        return at;
    }

    // Each byte went out whole and alone: 8N1 frames of the full length, one
    // after the other, every one handed over only when the transmitter had
    // emptied (THRE and TEMT seen by UrtTx's check before its COMTX store).
    void expect_frames_one_at_a_time()
    {
        const auto& log = board.bus().log();
        size_t stores = 0;
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].address != kComtx || !log[i].write)
                continue;
            ++stores;
            ASSERT_GT(i, 0u);
            EXPECT_EQ(log[i - 1].address, kComlsr);
            EXPECT_EQ(log[i - 1].value & (kThre | kTemt), kThre | kTemt) << "store " << stores;
        }
        EXPECT_EQ(stores, heard.size());
        for (size_t k = 0; k < heard.size(); ++k) {
            EXPECT_EQ(heard[k].data_bits, 8u);
            EXPECT_FALSE(heard[k].parity.has_value());
            EXPECT_EQ(heard[k].end - heard[k].start, kFrameCycles);
            if (k > 0) {
                EXPECT_GE(heard[k].start, heard[k - 1].end) << "frame " << k;
            }
        }
    }
};

TEST_F(ConsoleOutput, PutCharReturnsAtTheFirstLineStatusShowingTheTransmitterEmpty)
{
    for (uint32_t byte : {0x41u, 0x00u, 0xFFu, 0x0Au}) {
        SCOPED_TRACE(byte);
        heard.clear();
        board.bus().clear_log();
        board.call("PutChar", {byte});

        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].byte, byte);
        const auto& log = board.bus().log();
        const Access& last = log.back();
        EXPECT_EQ(format(board.bus(), last), "R8 UART.COMLSR 0x60") << "the call's last access";
        EXPECT_GE(last.time, heard[0].end) << "the stop bit had ended";
        // Every earlier poll after the store saw the byte still going out.
        bool stored = false;
        for (size_t i = 0; i + 1 < log.size(); ++i) {
            stored = stored || (log[i].address == kComtx && log[i].write);
            if (stored && log[i].address == kComlsr) {
                EXPECT_EQ(log[i].value & kTemt, 0u) << "poll at " << log[i].time;
            }
        }
        EXPECT_TRUE(stored);
        expect_frames_one_at_a_time();
    }
}

struct DataCase {
    uint32_t value;
    uint32_t digits;
    std::string text;
};

TEST_F(ConsoleOutput, PutDataPrintsTheLowDigitsInUpperCaseHex)
{
    const DataCase cases[] = {
        {0x1AB, 2, "AB"},          // the digit above is dropped
        {0x1AB, 4, "01AB"},        // leading zero
        {0x5, 4, "0005"},
        {0x5, 1, "5"},
        {0xFEDCBA98, 8, "FEDCBA98"},  // top digit first, no sign
        {0x01234567, 8, "01234567"},
        {0xABCDEF, 6, "ABCDEF"},   // never lower case
        {0x1AB, 0, ""},
        {0x1AB, 9, ""},
        {0x1AB, 255, ""},
    };
    for (const DataCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " with " + std::to_string(c.digits));
        heard.clear();
        board.bus().clear_log();
        board.call("PutData", {c.value, c.digits});
        EXPECT_EQ(text(), c.text);
        expect_frames_one_at_a_time();
    }
}

struct StringCase {
    const char* name;
    std::string bytes;
};

TEST_F(ConsoleOutput, PutStringSendsEachByteUnchangedAndCountsThem)
{
    const StringCase cases[] = {
        {"empty", ""},
        {"one byte", "X"},
        {"a label", "0x"},
        {"line feed alone, no carriage return added", "A\nB\n"},
        {"bytes with the top bit set are not the end", "\x80\xFF"},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        const uint32_t at = string_at(c.bytes);
        board.bus().clear_log();
        EXPECT_EQ(board.call("PutString", {at}), c.bytes.size());
        EXPECT_EQ(text(), c.bytes);
        expect_frames_one_at_a_time();
    }
}

}  // namespace
}  // namespace vboard::test
