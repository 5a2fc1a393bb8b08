// Exception entry and return as the board does them for the core: the frame,
// EXC_RETURN, the vector, the unstacking, priorities. Runs a test image whose
// loop keeps live values in every register and in the flags.

#include <gtest/gtest.h>


#include "support/Firmware.h"

namespace vboard::test {
namespace {

constexpr unsigned kLine5 = 5, kLine6 = 6;

class Exceptions : public ::testing::Test {
protected:
    const ElfImage& image = test_image("interrupts");

    static void nvic_write(Board& b, uint32_t offset, uint32_t value)
    {
        b.nvic().write(*b.nvic().register_containing(offset), value);
    }

    static std::vector<uint8_t> results(Board& b)
    {
        return b.read_memory(b.symbol("results"), 14 * 4);
    }

    // A one-cycle pulse on the line at virtual time `at`.
    static void pulse(Board& b, unsigned line, Cycles at)
    {
        b.clock().schedule(at, [&b, line] {
            b.nvic().set_line(line, true);
            b.nvic().set_line(line, false);
        });
    }
};

TEST_F(Exceptions, InterruptAtEveryInstructionBoundaryReturnsWithRegistersAndFlagsIntact)
{
    Board reference(image);
    reference.call("loop_under_test");
    const std::vector<uint8_t> expected = results(reference);
    const uint64_t length = reference.instructions();
    ASSERT_GT(length, 50u);

    // The IT block's two conditional instructions: interrupted like any
    // other, the block's state goes with the frame and comes back.
    const uint32_t loop = image.symbol("loop_under_test").value() & ~1u;
    const uint32_t it_first = loop + 0x3A, it_last = loop + 0x3C;
    unsigned inside_it = 0;

    // A pulse at every cycle of the call reaches every instruction boundary.
    for (uint64_t k = 0; k < reference.cycles(); ++k) {
        SCOPED_TRACE(k);
        Board b(image);
        nvic_write(b, 0x100, 1u << kLine5);
        pulse(b, kLine5, b.clock().now() + k);
        b.call("loop_under_test");

        EXPECT_EQ(results(b), expected);
        EXPECT_EQ(symbol_word(b, "irq5_count"), 1u);
        ASSERT_EQ(b.exception_entries().size(), 1u);
        EXPECT_EQ(b.exception_returns(), 1u);
        const auto& entry = b.exception_entries().front();
        EXPECT_EQ(entry.exception, 16 + kLine5);
        inside_it += entry.return_address >= it_first && entry.return_address <= it_last;
        EXPECT_FALSE(b.nvic().active(kLine5));
        EXPECT_EQ(b.instructions(), length + 17) << "the handler runs 17 instructions";
    }
    EXPECT_GT(inside_it, 0u) << "no pulse fell inside the IT block";
}

TEST_F(Exceptions, PendingInsideAnItBlockIsTakenThereWithTheBlockStateStacked)
{
    // First pass of the loop: `ite hi` has run and `addhi` is next.
    const uint32_t loop = image.symbol("loop_under_test").value() & ~1u;
    Board b(image);
    nvic_write(b, 0x100, 1u << kLine5);
    bool pulsed = false;
    b.on_pc(loop + 0x3A, [&] {
        if (!pulsed) {
            b.nvic().set_line(kLine5, true);
            b.nvic().set_line(kLine5, false);
        }
        pulsed = true;
    });
    b.call("loop_under_test");
    ASSERT_EQ(b.exception_entries().size(), 1u);
    const auto& entry = b.exception_entries()[0];
    EXPECT_EQ(entry.return_address, loop + 0x3A);
    // ITSTATE in xPSR bits 15:10 and 26:25: the block's condition and the
    // two instructions still to run.
    constexpr uint32_t kItBits = (0x3Fu << 10) | (3u << 25);
    EXPECT_NE(entry.frame[7] & kItBits, 0u) << std::hex << entry.frame[7];
}

TEST_F(Exceptions, FrameIsEightWordsOnAnEightByteAlignedStack)
{
    struct Case {
        Cycles at;       // instructions into the call
        uint32_t frame;  // where the frame goes
        bool padded;     // xPSR bit 9 in the frame
    };
    const Case cases[] = {
        {0, Board::kCallStackTop - 32, false},
        // After push {r4-r11, lr} SP is 4 mod 8: a padding word goes above the frame.
        {1, Board::kCallStackTop - 72, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        Board b(image);
        nvic_write(b, 0x100, 1u << kLine5);
        pulse(b, kLine5, b.clock().now() + c.at);
        b.call("loop_under_test");
        ASSERT_EQ(b.exception_entries().size(), 1u);

        const auto& entry = b.exception_entries().front();
        EXPECT_EQ(entry.frame_address, c.frame);
        const auto& words = entry.frame;
        EXPECT_EQ(words[6], entry.return_address) << "stacked PC";
        EXPECT_EQ((words[7] & (1u << 9)) != 0, c.padded) << "stacked xPSR bit 9";
        EXPECT_EQ(words[7] & (1u << 24), 1u << 24) << "stacked Thumb bit";
    }
}

TEST_F(Exceptions, EqualPriorityWaitsForTheReturnHigherPriorityNests)
{
    struct Case {
        const char* name;
        bool nests;
    };
    const Case cases[] = {{"equal", false}, {"line 6 more urgent", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b(image);
        nvic_write(b, 0x100, (1u << kLine5) | (1u << kLine6));
        // IPR1 holds lines 4 to 7, a byte each; line 5 less urgent when nesting.
        nvic_write(b, 0x404, c.nests ? 0x00004000u : 0);
        const uint8_t on[4] = {1, 0, 0, 0};
        b.write_memory(b.symbol("pend_line6"), on);
        pulse(b, kLine5, b.clock().now() + 20);
        b.call("loop_under_test");

        ASSERT_EQ(b.exception_entries().size(), 2u);
        EXPECT_EQ(b.exception_entries()[0].exception, 16 + kLine5);
        EXPECT_EQ(b.exception_entries()[1].exception, 16 + kLine6);
        const uint32_t handler5 = image.symbol("irq5_handler").value() & ~1u;
        const uint32_t inside5 = b.exception_entries()[1].return_address - handler5;
        EXPECT_EQ(inside5 < 0x40, c.nests) << "line 6 taken inside line 5's handler";
        EXPECT_EQ(symbol_word(b, "irq6_count"), 1u);
        EXPECT_EQ(b.exception_returns(), 2u);
    }
}

TEST_F(Exceptions, LineHeldHighIsTakenAgainAfterItsHandlerReturns)
{
    Board b(image);
    nvic_write(b, 0x100, 1u << kLine5);
    b.clock().schedule(b.clock().now() + 10, [&b] { b.nvic().set_line(kLine5, true); });
    // Released once the handler has run three times.
    b.clock().schedule(b.clock().now() + 10 + 3 * 45, [&b] { b.nvic().set_line(kLine5, false); });
    b.call("loop_under_test");
    EXPECT_GE(symbol_word(b, "irq5_count"), 2u);
    EXPECT_EQ(b.exception_entries().size(), symbol_word(b, "irq5_count"));
}

TEST_F(Exceptions, PendingBeforeTheCallIsTakenBeforeItsFirstInstruction)
{
    Board b(image);
    nvic_write(b, 0x100, 1u << kLine5);
    b.nvic().set_line(kLine5, true);
    b.nvic().set_line(kLine5, false);
    // Pending before the call starts: taken before its first instruction.
    b.call("loop_under_test");
    ASSERT_EQ(b.exception_entries().size(), 1u);
    EXPECT_EQ(b.exception_entries()[0].return_address, image.symbol("loop_under_test").value() & ~1u);
}

}  // namespace
}  // namespace vboard::test

namespace vboard::test {
namespace {

// Faults while the image runs enter their handler from the vector table; a
// handler that spins ends the run with a report naming it, the faulting PC
// (for an imprecise bus error: the PC it was raised before) and the stacked
// frame.
TEST(RunningFaults, EnterTheirHandlerAndAHangIsReported)
{
    struct Case {
        const char* name;
        uint32_t scenario;
        const char* routine;        // where the fault is (none: at `offset` itself)
        uint32_t offset;            // of the faulting instruction in it
        unsigned exception;
        const char* handler;
        const char* report;         // in the detail
        const char* absent = nullptr;  // not in the detail
    };
    const Case cases[] = {
        {"bus error", 1, "bus_error", 4, 3, "hard_fault", "no peripheral at 0x40010000"},
        {"undefined instruction", 2, "undefined", 2, 3, "hard_fault", "undefined instruction"},
        {"interrupt with only a default handler", 3, nullptr, 0, 16, "line0_handler", "exception 16"},
        // The frame holds the address whose fetch failed, not the branch.
        {"fetch from no memory", 4, nullptr, 0x30000000, 3, "hard_fault",
         "instruction fetch from 0x30000000 failed"},
        // The store has completed as far as the core knows: the frame holds
        // the instruction after it, and the report no address.
        {"store bus error, imprecise", 5, "store_error", 6, 3, "hard_fault",
         "imprecise bus error (a buffered store) before", "no peripheral"},
    };
    const ElfImage& image = test_image("faults");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b(image);
        // The scenario word lives in flash, as constants do.
        const uint8_t word[4] = {static_cast<uint8_t>(c.scenario), 0, 0, 0};
        b.write_memory(b.symbol("scenario"), word);
        b.reset();
        const Board::RunResult r = b.run(kCoreClockHz);

        EXPECT_EQ(r.stop, Board::RunResult::Stop::HandlerHang) << r.detail;
        EXPECT_NE(r.detail.find(c.handler), std::string::npos) << r.detail;
        EXPECT_NE(r.detail.find(c.report), std::string::npos) << r.detail;
        if (c.absent) {
            EXPECT_EQ(r.detail.find(c.absent), std::string::npos) << r.detail;
        }
        ASSERT_FALSE(b.exception_entries().empty());
        const auto& entry = b.exception_entries().back();
        EXPECT_EQ(entry.exception, c.exception);
        if (c.routine || c.offset) {
            const uint32_t at = (c.routine ? b.symbol(c.routine) & ~1u : 0) + c.offset;
            EXPECT_EQ(entry.return_address, at) << "the stacked PC is the faulting instruction";
            char pc[16];
            std::snprintf(pc, sizeof pc, "0x%08X", at);
            EXPECT_NE(r.detail.find(pc), std::string::npos) << r.detail;
            static constexpr uint32_t kStackedR2[] = {0, 0x55, 0x66, 0, 0x77, 0x88};
            EXPECT_EQ(entry.frame[2], kStackedR2[c.scenario]) << "stacked r2";
        }
    }
}

// A called function's imprecise bus error ends the call with the same
// words, and no address: the chip has none to give.
TEST(RunningFaults, CallEndedByAnImpreciseBusErrorNamesNoAddress)
{
    Board b(test_image("faults"));
    try {
        b.call("store_error");
        ADD_FAILURE() << "the call returned";
    } catch (const BoardError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("store_error: imprecise bus error (a buffered store) before PC 0x"), std::string::npos)
            << what;
        EXPECT_EQ(what.find("0x40010000"), std::string::npos) << what;
    }
    EXPECT_TRUE(b.nvic().cfsr() & Nvic::kCfsrImpreciseBusError);
}

// Without the Thumb state the core cannot execute anything: the first
// instruction faults (INVSTATE, escalated to HardFault), whether the reset
// vector has bit 0 clear or a debugger cleared the T bit of xPSR.
TEST(RunningFaults, NoThumbStateFaultsOnTheNextInstruction)
{
    const ElfImage& image = test_image("faults");
    const uint32_t reset = image.symbol("reset").value() & ~1u;
    for (const bool by_debugger : {false, true}) {
        SCOPED_TRACE(by_debugger ? "xPSR.T cleared by a debugger" : "reset vector bit 0 clear");
        Board b(image);
        if (!by_debugger) {
            const uint8_t vector[4] = {static_cast<uint8_t>(reset), static_cast<uint8_t>(reset >> 8),
                                       0, 0};
            b.write_memory(4, vector);
        }
        b.reset();
        if (by_debugger)
            b.set_core_register(Board::kXpsr, b.core_register(Board::kXpsr) & ~(1u << 24));
        const Board::RunResult r = b.run(kCoreClockHz);

        EXPECT_EQ(r.stop, Board::RunResult::Stop::HandlerHang) << r.detail;
        EXPECT_NE(r.detail.find("Thumb"), std::string::npos) << r.detail;
        ASSERT_EQ(b.exception_entries().size(), 1u);
        EXPECT_EQ(b.exception_entries()[0].exception, Nvic::kHardFault);
        EXPECT_EQ(b.exception_entries()[0].return_address, reset);
        EXPECT_TRUE(b.nvic().cfsr() & Nvic::kCfsrInvalidState);
    }
}

}  // namespace
}  // namespace vboard::test
