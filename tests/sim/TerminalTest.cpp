// The terminal on the UART's pins sends at its own 115200 baud, 8N1, from
// the moment it is told to, or once the firmware has set the UART up: what
// reaches the chip before the receive pin has its UART function is lost, and
// the rest arrives one frame after another. It hears what the UART sends,
// to the last byte the UART holds when the core stops for good.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "offchip/Terminal.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

constexpr uint32_t kGp0Gpcon = 0x40006000, kClkdis = 0x4000202C;
constexpr uint32_t kComlcr = 0x4000500C, kComdiv = 0x40005028, kComfbr = 0x40005024;

TEST_F(FirmwareTest, TerminalFramesKeepTheirOwnLineRateAndNeedTheReceivePin)
{
    auto poke = [&](uint32_t address, uint8_t width, uint32_t value) {
        ASSERT_TRUE(board.bus().write(address, width, value, 0, board.clock().now()));
    };
    // The UART at 115200 8N1 as bring-up sets it, its clock on; the pin not yet.
    poke(kClkdis, 2, 0xF4);
    poke(kComdiv, 2, 4);
    poke(kComfbr, 2, 0x88AE);
    poke(kComlcr, 1, 0x03);

    for (uint8_t b : {'a', 'b', 'c', 'd'})
        board.terminal_send(0, b);
    // Route the receive pin between the first frame's start and the second's.
    board.clock().schedule(700, [&] { poke(kGp0Gpcon, 2, 0x003C); });
    board.clock().advance_to(20000);

    // Frames start every 10 x 16 MHz / 115200 = 1388.9 cycles, from 0.
    const auto& in = board.uart().line_in();
    ASSERT_EQ(in.size(), 3u) << "the first frame went out before the pin was routed";
    const Cycles starts[] = {1389, 2778, 4167};
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(in[i].byte, "bcd"[i]);
        EXPECT_EQ(in[i].start, starts[i]);
    }
}

// Without a time of its own, a stream starts once the firmware has set the
// UART up to receive: its clock on, its line control written and the
// receive pin routed, in whatever order. Each is the last one in turn.
TEST(BoardTerminal, StreamWithoutATimeStartsOnceTheUartIsSetUp)
{
    struct Store {
        const char* what;
        uint32_t address;
        uint8_t width;
        uint32_t value;
    };
    constexpr Store kClock{"clock", kClkdis, 2, 0xF4}, kLineControl{"line control", kComlcr, 1, 0x03},
        kPin{"pin", kGp0Gpcon, 2, 0x3C};
    const Store orders[][3] = {
        {kPin, kLineControl, kClock},
        {kClock, kPin, kLineControl},
        {kLineControl, kClock, kPin},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(std::string(order[2].what) + " last");
        Board b(firmware_test_image());
        const uint32_t strb = place_code(b, {0x7001, 0x4770});  // strb r1, [r0]; bx lr
        const uint32_t strh = place_code(b, {0x8001, 0x4770});  // strh r1, [r0]; bx lr
        bool given = false;
        b.terminal_send_stream(std::nullopt, [&given](std::span<uint8_t> buffer) {
            if (given)
                return size_t{0};
            given = true;
            buffer[0] = 'a';
            buffer[1] = 'b';
            return size_t{2};
        });
        for (const Store& store : order) {
            EXPECT_FALSE(b.terminal().sending()) << "before the " << store.what;
            b.call_at(store.width == 1 ? strb : strh, {store.address, store.value});
        }
        EXPECT_TRUE(b.terminal().sending());
        const Cycles set_up = b.bus().log().back().time;
        b.clock().advance_to(set_up + 5000);
        const auto& in = b.uart().line_in();
        ASSERT_EQ(in.size(), 2u);
        EXPECT_EQ(in[0].byte, 'a');
        EXPECT_EQ(in[0].start, set_up);
        EXPECT_EQ(in[1].byte, 'b');
    }
}

// Once a run has ended with the core stopped for good, the UART's line goes
// on with what its holding and shift registers hold, the core standing
// still: here a HardFault handler printed "FAULT\n" and spins, 'T' in the
// shift register and '\n' held. Never past the limit, nor a byte that can
// no longer start, nor after a run that only stopped for a while.
TEST(BoardTerminal, WhatTheUartHoldsGoesOutOnceTheCoreHasStoppedForGood)
{
    constexpr Cycles kSecond = kCoreClockHz;
    const struct {
        const char* what;
        Cycles run_to;                          // the run's time limit
        std::function<void(Board&)> then;      // after the run
        std::optional<Cycles> limit_after;      // the drain's limit, from the end of the run
        std::string heard;
        Board::RunResult::Stop stop;
    } cases[] = {
        {"hang", kSecond, nullptr, std::nullopt, "FAULT\n", Board::RunResult::Stop::HandlerHang},
        {"hang, the UART's clock gated after it",
         kSecond,
         [](Board& b) { ASSERT_TRUE(b.bus().write(kClkdis, 2, 0xFFFF, 0, b.clock().now())); },
         std::nullopt,
         "FAULT",
         Board::RunResult::Stop::HandlerHang},
        {"hang, a limit a cycle after it", kSecond, nullptr, 1, "FAUL", Board::RunResult::Stop::HandlerHang},
        {"time limit while printing", 2000, nullptr, std::nullopt, "F", Board::RunResult::Stop::TimeLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board b(test_image("fault-print"));
        std::string heard;
        b.on_terminal_receive([&heard](const Uart::SentFrame& f) { heard += static_cast<char>(f.byte); });
        b.reset();
        const Board::RunResult result = b.run(c.run_to);
        ASSERT_EQ(result.stop, c.stop) << result.detail;
        if (c.then)
            c.then(b);
        const uint64_t cycles = b.cycles(), instructions = b.instructions();
        const Cycles ended = b.clock().now();
        const Cycles limit = c.limit_after ? ended + *c.limit_after : 10 * kSecond;

        b.finish_sending(limit);
        EXPECT_EQ(heard, c.heard);
        EXPECT_EQ(b.cycles(), cycles) << "the core stood still";
        EXPECT_EQ(b.instructions(), instructions);
        const Cycles last_end = b.uart().sent().back().end;
        EXPECT_EQ(b.clock().now(), c.limit_after ? limit : std::max(ended, last_end));
    }
}

// The terminal on its own: what it puts on its line, frame by frame.
struct TerminalRig {
    VirtualClock clock;
    std::string line;  // each byte sent; a line error as '!'
    std::vector<Cycles> at;
    Terminal terminal{clock, [this](uint8_t byte, std::optional<Uart::LineError> error) {
                          line += error ? '!' : static_cast<char>(byte);
                          at.push_back(clock.now());
                      }};
};

TEST(Terminal, StreamIsReadAChunkAtATimeAsTheLineTakesIt)
{
    TerminalRig rig;
    // A stream of many chunks, between bytes given before and after it.
    const size_t length = 5 * Terminal::kChunk + 123;
    std::string stream;
    for (size_t i = 0; i < length; ++i)
        stream += static_cast<char>('a' + i * 7 % 26);
    size_t read = 0;
    rig.terminal.send(0, '<');
    rig.terminal.send_stream(0, [&](std::span<uint8_t> buffer) {
        // Never more than a chunk ahead of the line.
        EXPECT_LE(read, rig.line.size() + Terminal::kChunk);
        const size_t n = std::min(buffer.size(), stream.size() - read);
        std::copy_n(stream.begin() + static_cast<ptrdiff_t>(read), n, buffer.begin());
        read += n;
        return n;
    });
    EXPECT_EQ(read, Terminal::kChunk) << "the first chunk, read at once";
    rig.terminal.send_error(0, Uart::LineError::Break);
    rig.terminal.send(0, '>');

    rig.clock.advance_to(uint64_t{length + 3} * Terminal::kFrameNinths / 9 + 1);
    EXPECT_EQ(rig.line, "<" + stream + "!>");
    EXPECT_FALSE(rig.terminal.sending());
    // Back to back from 0: frame k at the first cycle at or after k x 12500/9.
    ASSERT_EQ(rig.at.size(), length + 3);
    EXPECT_EQ(rig.at.back(), ((length + 2) * Terminal::kFrameNinths + 8) / 9);
}

TEST(Terminal, EmptyStreamLeavesNothingToSend)
{
    TerminalRig rig;
    rig.terminal.send_stream(100, [](std::span<uint8_t>) { return size_t{0}; });
    EXPECT_FALSE(rig.terminal.sending()) << "nothing keeps the board from idling";
    rig.terminal.send(100, 'x');
    rig.clock.advance_to(100);
    EXPECT_EQ(rig.line, "x");
    EXPECT_EQ(rig.at, std::vector<Cycles>{100});
}

}  // namespace
}  // namespace vboard::test
