// The shipped image while the terminal floods its receive line for the
// whole run: every byte value, back to back at the full line rate, with
// framing and parity errors and breaks in between. Nothing the firmware
// prints may change, and the interrupt handler must take every byte that
// reaches the receive buffer before the next one lands on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "robustness/Shipped.h"

namespace vboard::test {
namespace {

constexpr uint32_t kComRx = Uart::kBase + 0x00;
constexpr uint32_t kComLsr = Uart::kBase + 0x14;
constexpr uint32_t kNvicIser0 = 0xE000E100;
constexpr uint8_t kLsrOverrun = 1u << 1, kLsrFraming = 1u << 3, kLsrBreak = 1u << 4;
// One 8N1 frame at 115200 baud, rounded up to whole cycles of 16 MHz.
constexpr Cycles kFrame = 1390;

struct Flood {
    Cycles burst_at;  // the first frame of the burst starts then, the rest follow back to back
    unsigned frames;
};

// Bursts of all 256 byte values, each followed at once by a framing error, a
// parity error and a break, from time 0 until `until`. The next burst starts
// as the last frame of the one before ends: the line never rests.
std::vector<Flood> flood(Board& board, Cycles until)
{
    std::vector<Flood> bursts;
    uint8_t first = 0;
    for (Cycles at = 0; at < until;) {
        for (unsigned i = 0; i < 256; ++i)
            board.terminal_send(at, static_cast<uint8_t>(first + i));
        board.terminal_send_error(at, Uart::LineError::Framing, 0xA5);
        board.terminal_send_error(at, Uart::LineError::Parity, 0x5A);
        board.terminal_send_error(at, Uart::LineError::Break);
        bursts.push_back({at, 259});
        at += 259 * kFrame;
        first = static_cast<uint8_t>(first + 37);  // a new order each burst
    }
    return bursts;
}

TEST(ReceiveFlood, SixLinesUnchangedAndTheHandlerTakesEveryByte)
{
    const uint8_t ids[3] = {0xAD, 0x1D, 0xF2};
    auto make = [&](ShippedBoard& b, Accelerometer& accel) {
        for (uint8_t r = 0; r < 3; ++r)
            accel.set_register(r, ids[r]);
        accel.set_sample(0x1234, 0xFFF0, 0x0001);
        b.board.attach_spi0_device(accel);
        b.board.reset();
    };

    ShippedBoard quiet;
    Accelerometer quiet_accel;
    make(quiet, quiet_accel);
    ASSERT_EQ(quiet.board.run(kRunLimit).stop, Board::RunResult::Stop::Idle);
    const Cycles quiet_end = quiet.board.clock().now();
    ASSERT_EQ(quiet.console(), expected_console(0xAD, 0x1D, 0xF2, 0x1234, 0xFFF0, 0x0001));

    ShippedBoard flooded;
    Accelerometer accel;
    make(flooded, accel);
    // Past the end of the quiet run: the interrupts stretch the foreground.
    const std::vector<Flood> bursts = flood(flooded.board, quiet_end + quiet_end / 2);
    const Board::RunResult result = flooded.board.run(kRunLimit);
    ASSERT_EQ(result.stop, Board::RunResult::Stop::Idle) << result.detail;

    EXPECT_EQ(flooded.console(), quiet.console());
    EXPECT_EQ(flooded.board.uart().sent().size(), quiet.console().size()) << "nothing else is written";
    EXPECT_EQ(accel.frames().size(), quiet_accel.frames().size());

    // What the handler saw: each entry reads COMLSR first, so an overrun
    // (a byte replaced before it was read) would show there.
    const auto& log = flooded.board.bus().log();
    const auto enabled = std::find_if(log.begin(), log.end(), [](const Access& a) {
        return a.write && a.address == kNvicIser0;
    });
    ASSERT_NE(enabled, log.end());
    const Cycles enabled_at = enabled->time;
    unsigned lsr_reads = 0, overruns = 0, framing = 0, breaks = 0, rx_reads = 0;
    for (const Access& a : log) {
        if (a.write || a.time < enabled_at)
            continue;
        if (a.address == kComRx)
            ++rx_reads;
        if (a.address != kComLsr || flooded.board.image().symbol_at(a.pc) == nullptr ||
            flooded.board.image().symbol_at(a.pc)->name != "UART_Int_Handler")
            continue;
        ++lsr_reads;
        overruns += (a.value & kLsrOverrun) != 0;
        framing += (a.value & kLsrFraming) != 0;
        breaks += (a.value & kLsrBreak) != 0;
    }
    // Bytes that came while bring-up was still setting the UART up may have
    // been lost; nothing reads them. From the interrupt's enable on, none is.
    unsigned frames_after_enable = 0;
    for (const Flood& f : bursts)
        if (f.burst_at >= enabled_at)
            frames_after_enable += f.frames;
    ASSERT_GT(frames_after_enable, 1000u);
    EXPECT_EQ(overruns, 0u) << "of " << lsr_reads << " handler entries";
    EXPECT_GE(rx_reads, frames_after_enable);
    EXPECT_GT(framing, 0u) << "the framing errors reached the handler";
    EXPECT_GT(breaks, 0u) << "the breaks reached the handler";
    // The last frame of the flood is a break, taken as a 0 byte.
    EXPECT_EQ(flooded.board.read_memory(flooded.board.symbol("ucComRx"), 1)[0], 0x00);
}

}  // namespace
}  // namespace vboard::test
