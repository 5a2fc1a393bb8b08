// A status register polled: while nothing records or listens, the core
// reads COMLSR and SPI0.SPISTA itself, past the bus. Whichever way the
// reads go, a wait must take the same reads at the same times, see the same
// flags, and leave the poll tracker with the same poll.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "offchip/Accelerometer.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

constexpr uint32_t kComlsr = Uart::kBase + 0x14;
constexpr uint32_t kShcsr = 0xE000ED24;
constexpr uint32_t kSysTickActive = 1u << 11;

// How a board is set to watch its accesses: from the start, or switched on
// after a first wait has gone by quietly.
enum class Watching { Recorded, Quiet, Heard, QuietThenRecorded, QuietThenHeard };

struct Setting {
    const char* what;
    Watching watching;
};

constexpr Setting kSettings[] = {
    {"recorded", Watching::Recorded},
    {"quiet", Watching::Quiet},
    {"heard", Watching::Heard},
    {"quiet, then recorded", Watching::QuietThenRecorded},
    {"quiet, then heard", Watching::QuietThenHeard},
};

// What a wait leaves behind, to compare between settings: the times from
// the wait's start. `poll` at the level the wait ran at, `thread_poll` with
// no exception active after it.
struct Outcome {
    uint32_t result;
    uint64_t cycles;
    Cycles time;
    std::optional<Board::Poll> poll, thread_poll;
};

void expect_same(const std::optional<Board::Poll>& got, const std::optional<Board::Poll>& want)
{
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
        EXPECT_EQ(got->address, want->address);
        EXPECT_EQ(got->pc, want->pc);
        EXPECT_EQ(got->first, want->first);
        EXPECT_EQ(got->last, want->last);
        EXPECT_EQ(got->reads, want->reads);
    }
}

void expect_same(const Outcome& got, const Outcome& want)
{
    EXPECT_EQ(got.result, want.result);
    EXPECT_EQ(got.cycles, want.cycles);
    EXPECT_EQ(got.time, want.time);
    expect_same(got.poll, want.poll);
    expect_same(got.thread_poll, want.thread_poll);
}

class PolledRead : public ::testing::Test {
protected:
    // Runs `wait` twice on a fresh board set as `s` is (the second time
    // after the switch, if any), `before` called ahead of each: what the
    // second left, and in `seen` the COMLSR reads that the log or the
    // listener had of it.
    Outcome twice(const Setting& s, const char* wait, const std::vector<uint32_t>& args,
                  const std::function<void(Board&)>& before, uint64_t& seen)
    {
        Board b(test_image("poll-status"));
        std::vector<Access> heard;
        const auto listen = [&b, &heard] { b.bus().on_access([&heard](const Access& a) { heard.push_back(a); }); };
        b.keep_history(s.watching == Watching::Recorded);
        if (s.watching == Watching::Heard)
            listen();
        before(b);
        b.call(wait, args);
        if (s.watching == Watching::QuietThenRecorded)
            b.keep_history(true);
        if (s.watching == Watching::QuietThenHeard)
            listen();
        b.bus().clear_log();
        heard.clear();
        before(b);
        const uint64_t cycles = b.cycles();
        const Cycles start = b.clock().now();
        Outcome o{b.call(wait, args), b.cycles() - cycles, b.clock().now() - start, b.current_poll(), {}};
        EXPECT_TRUE(b.bus().write(kShcsr, 4, 0, 0, b.clock().now(), Bus::kDebugger));
        o.thread_poll = b.current_poll();
        for (std::optional<Board::Poll>* poll : {&o.poll, &o.thread_poll}) {
            if (*poll) {
                (*poll)->first -= start;
                (*poll)->last -= start;
            }
        }
        seen = 0;
        for (const std::vector<Access>* accesses : {&b.bus().log(), static_cast<const std::vector<Access>*>(&heard)})
            for (const Access& a : *accesses)
                seen += !a.write && a.address == kComlsr;
        return o;
    }
};

TEST_F(PolledRead, AWaitForTheTransmitterTakesTheSameReadsWhoeverMakesThem)
{
    // The byte leaves by a clock event: whatever read falls at or after
    // it, at each of the six places of the wait's loop against it, must
    // see it gone.
    const auto nothing = [](Board&) {};
    for (uint32_t delay = 0; delay < 6; ++delay) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        uint64_t seen = 0;
        const Outcome want = twice(kSettings[0], "wait_sent", {0x55, delay}, nothing, seen);
        ASSERT_GT(want.result, 100u) << "a frame at 115200 baud is a few hundred passes";
        ASSERT_TRUE(want.poll.has_value());
        EXPECT_EQ(want.poll->address, kComlsr);
        EXPECT_EQ(want.poll->reads, want.result);
        EXPECT_EQ(seen, want.result);
        for (const Setting& s : kSettings) {
            SCOPED_TRACE(s.what);
            const Outcome got = twice(s, "wait_sent", {0x55, delay}, nothing, seen);
            expect_same(got, want);
            EXPECT_EQ(seen, s.watching == Watching::Quiet ? 0 : got.result);
        }
    }
}

TEST_F(PolledRead, AReadThatClearsAnErrorFlagGoesTheGeneralWayAndIsCountedOnce)
{
    // A byte with a framing error arrives during the wait: the read that
    // sees DR sees FE too, and clears it for the next.
    constexpr uint32_t kDr = 1u << 0, kFe = 1u << 3;
    uint64_t seen = 0;
    const auto framing_error = [](Board& b) {
        b.uart().inject_error(b.clock().now() + 5000, Uart::LineError::Framing, 0x41);
    };
    const Outcome want = twice(kSettings[0], "wait_received", {}, framing_error, seen);
    const uint32_t reads = want.result >> 16, last = want.result & 0xFF, next = (want.result >> 8) & 0xFF;
    EXPECT_EQ(last & (kDr | kFe), kDr | kFe);
    EXPECT_EQ(next & (kDr | kFe), kDr);
    EXPECT_GT(reads, 100u);
    EXPECT_EQ(seen, reads + 1) << "and COMRX read";
    EXPECT_FALSE(want.poll.has_value()) << "the read after the wait is another instruction's";
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(s.what);
        expect_same(twice(s, "wait_received", {}, framing_error, seen), want);
    }
}

TEST_F(PolledRead, AWaitWithAnExceptionActiveIsAPollOfThatLevelOnly)
{
    // SysTick marked active, as for a wait in its handler: the reads count
    // at that level, and with it no longer active there is no poll.
    uint64_t seen = 0;
    const auto systick_active = [](Board& b) {
        ASSERT_TRUE(b.bus().write(kShcsr, 4, kSysTickActive, 0, b.clock().now(), Bus::kDebugger));
    };
    const Outcome want = twice(kSettings[0], "wait_sent", {0x55, 0}, systick_active, seen);
    ASSERT_TRUE(want.poll.has_value());
    EXPECT_EQ(want.poll->reads, want.result);
    EXPECT_FALSE(want.thread_poll.has_value());
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(s.what);
        expect_same(twice(s, "wait_sent", {0x55, 0}, systick_active, seen), want);
    }
}

TEST_F(PolledRead, TheShippedImageRunsToIdleAlikeWhoeverReadsItsStatusRegisters)
{
    // Its waits poll SPI0.SPISTA for each byte to the accelerometer and
    // COMLSR for each byte of the report.
    struct Run {
        uint64_t cycles;
        std::vector<Uart::SentFrame> frames;
    };
    const auto run = [](bool history) {
        Board b(firmware_image());
        Accelerometer accel;
        accel.set_register(0x00, 0x4A);
        accel.set_register(0x01, 0x53);
        accel.set_register(0x02, 0x31);
        accel.set_sample(0x0012, 0xFFE0, 0x0400);
        b.attach_spi0_device(accel);
        b.keep_history(history);
        Run r{};
        b.on_terminal_receive([&r](const Uart::SentFrame& f) { r.frames.push_back(f); });
        b.reset();
        const Board::RunResult result = b.run(100'000'000);
        EXPECT_EQ(result.stop, Board::RunResult::Stop::Idle) << result.detail;
        r.cycles = b.cycles();
        return r;
    };
    const Run recorded = run(true), quiet = run(false);
    EXPECT_EQ(quiet.cycles, recorded.cycles);
    ASSERT_GT(recorded.frames.size(), 100u);
    ASSERT_EQ(quiet.frames.size(), recorded.frames.size());
    for (size_t i = 0; i < recorded.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(quiet.frames[i].byte, recorded.frames[i].byte);
        EXPECT_EQ(quiet.frames[i].start, recorded.frames[i].start);
        EXPECT_EQ(quiet.frames[i].end, recorded.frames[i].end);
    }
}

}  // namespace
}  // namespace vboard::test
