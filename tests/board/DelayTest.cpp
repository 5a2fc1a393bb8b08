// Delay1 as compiled: how many passes of its inner loop really execute,
// counted from the board's per-address profile, and that the loop stays in
// registers.

#include <gtest/gtest.h>

#include <optional>

#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

constexpr uint32_t kStackBytes = 0x200;

struct Branch {
    uint32_t at;
    uint32_t target;
};

int32_t sign_extend(uint32_t value, unsigned bits)
{
    const uint32_t sign = 1u << (bits - 1);
    return static_cast<int32_t>((value ^ sign) - sign);
}

// The Thumb branches (B and B<cond>, 16 and 32 bits) of a function's code.
std::vector<Branch> branches(const Board& board, const std::string& function)
{
    const ElfImage& image = board.image();
    const Symbol* fn = nullptr;
    for (const Symbol& s : image.symbols())
        if (s.name == function && s.function)
            fn = &s;
    if (!fn)
        throw BoardError("no function " + function);
    const uint32_t start = fn->value & ~1u;
    const std::vector<uint8_t> code = board.read_memory(start, fn->size);
    const auto half = [&](uint32_t i) { return static_cast<uint32_t>(code[i] | code[i + 1] << 8); };

    std::vector<Branch> found;
    for (uint32_t i = 0; i + 1 < code.size();) {
        const uint32_t hw = half(i);
        const uint32_t at = start + i;
        if ((hw & 0xF800) >= 0xE800) {  // a 32-bit instruction
            if (i + 3 >= code.size())
                break;
            const uint32_t hw2 = half(i + 2);
            const uint32_t s = (hw >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
            if ((hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x9000) {  // B.W
                const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
                const uint32_t imm = s << 24 | i1 << 23 | i2 << 22 | (hw & 0x3FF) << 12 |
                                     (hw2 & 0x7FF) << 1;
                found.push_back({at, at + 4 + static_cast<uint32_t>(sign_extend(imm, 25))});
            } else if ((hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x8000 &&
                       ((hw >> 7) & 0x7) != 0x7) {  // B<cond>.W
                const uint32_t imm = s << 20 | j2 << 19 | j1 << 18 | (hw & 0x3F) << 12 |
                                     (hw2 & 0x7FF) << 1;
                found.push_back({at, at + 4 + static_cast<uint32_t>(sign_extend(imm, 21))});
            }
            i += 4;
            continue;
        }
        if ((hw & 0xF000) == 0xD000 && (hw & 0x0E00) != 0x0E00)  // B<cond>
            found.push_back({at, at + 4 + static_cast<uint32_t>(sign_extend((hw & 0xFF) << 1, 9))});
        else if ((hw & 0xF800) == 0xE000)  // B
            found.push_back(
                {at, at + 4 + static_cast<uint32_t>(sign_extend((hw & 0x7FF) << 1, 12))});
        i += 2;
    }
    return found;
}

class Delay : public FirmwareTest {
protected:
    // The innermost loop's back-branch: the backward branch spanning the
    // least code. Whichever way the loop is laid out, it runs once per pass.
    uint32_t inner_back_branch()
    {
        std::optional<Branch> inner;
        for (const Branch& b : branches(board, "Delay1"))
            if (b.target <= b.at && (!inner || b.at - b.target < inner->at - inner->target))
                inner = b;
        if (!inner)
            throw BoardError("Delay1 has no loop");
        return inner->at;
    }

    uint32_t entry() { return board.symbol("Delay1") & ~1u; }

    // The call stack below its top, filled with a pattern.
    void fill_stack()
    {
        board.write_memory(Board::kCallStackTop - kStackBytes,
                           std::vector<uint8_t>(kStackBytes, 0xA5));
    }
    bool stack_untouched()
    {
        return board.read_memory(Board::kCallStackTop - kStackBytes, kStackBytes) ==
               std::vector<uint8_t>(kStackBytes, 0xA5);
    }
};

TEST_F(Delay, RunsThirtyTwoInnerPassesPerCountAndNothingElse)
{
    const uint32_t back_branch = inner_back_branch();
    board.set_profiling(true);
    struct Run {
        uint32_t count;
        uint64_t instructions;
    };
    std::vector<Run> runs;
    for (uint32_t count : {0u, 1u, 2u, 7u, 100u}) {
        SCOPED_TRACE(count);
        const uint64_t before_passes = board.executions(back_branch);
        const uint64_t before = board.instructions();
        fill_stack();
        board.bus().clear_log();
        board.call("Delay1", {count});
        EXPECT_EQ(board.executions(back_branch) - before_passes, 32u * count);
        EXPECT_TRUE(board.bus().log().empty()) << trace(board).front();
        EXPECT_TRUE(stack_untouched());
        runs.push_back({count, board.instructions() - before});
    }
    // Every count costs the same instructions: no pass is skipped or folded.
    const uint64_t per_count = runs[1].instructions - runs[0].instructions;
    for (const Run& r : runs)
        EXPECT_EQ(r.instructions, runs[0].instructions + r.count * per_count) << r.count;
}

// What the loop costs on the chip, cycle for cycle, as it is compiled:
//   cbnz r0, body      1, or 2 taken (the refill of a 16-bit target)
//   bx lr              2
// body:
//   movs r3, #0        1
// inner:
//   adds r3, #1        1
//   and.w r3, #255     1
//   cmp r3, #31        1
//   bls inner          2 taken, 1 the last time
//   subs r0, #1        1
//   b Delay1           2
// A count: 2 + 1 + (31 x 5 + 4) + 1 + 2 = 165 cycles; the last test and the
// return 3.
TEST_F(Delay, EachCountTakesItsCyclesOnTheChip)
{
    for (uint32_t count : {0u, 1u, 2u, 100u, 10000u}) {
        SCOPED_TRACE(count);
        const uint64_t before = board.cycles();
        const Cycles start = board.clock().now();
        board.call("Delay1", {count}, 100'000'000);
        EXPECT_EQ(board.cycles() - before, 165u * count + 3);
        EXPECT_EQ(board.clock().now() - start, 165u * count + 3) << "the core clock undivided";
    }
}

TEST_F(Delay, LargestCountRunsOnPastAnyBudgetCountingDownOnePerThirtyTwoPasses)
{
    const uint32_t back_branch = inner_back_branch();
    const uint64_t start = board.instructions();
    board.call("Delay1", {1});
    const uint64_t one = board.instructions() - start;
    const uint64_t mid = board.instructions();
    board.call("Delay1", {2});
    const uint64_t per_count = board.instructions() - mid - one;

    // Stopped after exactly n whole counts, the call stands at the loop's
    // test again; the count came in r0 and goes down there.
    for (uint64_t n : {1000u, 25000u}) {
        SCOPED_TRACE(n);
        Board b(firmware_test_image());
        b.set_profiling(true);
        b.write_memory(Board::kCallStackTop - kStackBytes, std::vector<uint8_t>(kStackBytes, 0xA5));
        EXPECT_THROW(b.call("Delay1", {0xFFFFFFFF}, n * per_count), BoardError);
        EXPECT_EQ(b.core_register(15), entry());
        EXPECT_EQ(b.core_register(0), 0xFFFFFFFFu - n);
        EXPECT_EQ(b.executions(back_branch), 32u * n);
        EXPECT_EQ(b.core_register(13), Board::kCallStackTop) << "nothing pushed";
        EXPECT_TRUE(b.bus().log().empty());
        EXPECT_EQ(b.read_memory(Board::kCallStackTop - kStackBytes, kStackBytes),
                  std::vector<uint8_t>(kStackBytes, 0xA5));
    }
}

}  // namespace
}  // namespace vboard::test
