// What the board gives a debugger: halts at instruction boundaries (steps,
// breakpoints, watchpoints, requests from another thread), register writes,
// and memory access that reaches the peripherals through their models.
// Hand-assembled Thumb code runs from RAM where each instruction's effect
// must be known exactly.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "bus/MemoryMap.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

using Stop = Board::RunResult::Stop;

constexpr Cycles kFarAway = Cycles{1} << 40;
constexpr uint32_t kGp1Oen = 0x40006034, kGp1Out = 0x40006048, kGp1Set = 0x4000604C;
constexpr uint32_t kGp1Con = 0x40006030;  // 16 bits, then a gap

// Thumb encodings
constexpr uint16_t kBranchToSelf = 0xE7FE;
// Ends the hand-assembled programs: a run stops there (Stop::Breakpoint)
// before the board's watchdog, counting since reset, could end it.
constexpr uint16_t kBkpt = 0xBE00;
constexpr uint16_t kStrR0R1 = 0x6008;      // str  r0, [r1]
constexpr uint16_t kLdrbR2R1_1 = 0x784A;   // ldrb r2, [r1, #1]
constexpr uint16_t kStrhR0R1_6 = 0x80C8;   // strh r0, [r1, #6]
constexpr uint16_t kStrbR0R3 = 0x7018;     // strb r0, [r3]
constexpr uint16_t kAddsR0_1 = 0x3001;     // adds r0, #1
constexpr uint16_t kBranchBack2 = 0xE7FD;  // b to the instruction before
constexpr uint16_t kMovsR0_1 = 0x2001, kMovsR0_2 = 0x2002, kBxLr = 0x4770;

std::vector<uint8_t> bytes_of(std::initializer_list<uint16_t> halfwords)
{
    std::vector<uint8_t> bytes;
    for (uint16_t h : halfwords) {
        bytes.push_back(static_cast<uint8_t>(h));
        bytes.push_back(static_cast<uint8_t>(h >> 8));
    }
    return bytes;
}

// Places code in scratch RAM and points the core at it, on the stack the
// board gives called functions.
uint32_t load_and_point(Board& b, std::initializer_list<uint16_t> halfwords)
{
    const uint32_t at = b.alloc(static_cast<uint32_t>(halfwords.size() * 2));
    b.write_memory(at, bytes_of(halfwords));
    b.set_core_register(13, Board::kCallStackTop);
    b.set_core_register(15, at);
    return at;
}

class BoardDebug : public FirmwareTest {};

// Points the core at a function as a call would, returning to a breakpoint
// instruction; returns the breakpoint's address.
uint32_t start_at(Board& b, const char* function)
{
    const uint32_t end = b.alloc(2);
    b.write_memory(end, bytes_of({kBkpt}));
    b.set_core_register(13, Board::kCallStackTop);
    b.set_core_register(14, end | 1);
    b.set_core_register(15, b.symbol(function));
    return end;
}

TEST(BoardDebugStep, EveryBoundaryOfALoopWithAnItBlockGivesTheResultsOfAPlainCall)
{
    const ElfImage& image = test_image("interrupts");
    Board reference(image);
    reference.call("loop_under_test");
    const uint64_t length = reference.instructions();

    Board b(image);
    const uint32_t end = start_at(b, "loop_under_test");
    for (uint64_t steps = 0; b.core_register(15) != end; ++steps) {
        ASSERT_LE(steps, length);
        const uint32_t pc = b.core_register(15);
        const uint64_t before = b.instructions();
        const Board::RunResult r = b.debugger().step(kFarAway);
        ASSERT_EQ(r.stop, Stop::Step) << r.detail;
        // An IT block's instructions are stepped one by one, a failed one too.
        ASSERT_EQ(b.instructions() - before, 1u) << "step " << steps << " at " << pc;
    }
    EXPECT_EQ(b.instructions(), length);
    EXPECT_EQ(b.read_memory(b.symbol("results"), 14 * 4),
              reference.read_memory(reference.symbol("results"), 14 * 4));

    // A step on a branch to itself runs it once; virtual time does not skip
    // ahead as a run's spin loop would.
    const uint32_t spin = b.alloc(2);
    b.write_memory(spin, bytes_of({kBranchToSelf}));
    b.set_core_register(15, spin);
    const Cycles now = b.clock().now();
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(b.debugger().step(kFarAway).stop, Stop::Step);
    EXPECT_EQ(b.core_register(15), spin);
    EXPECT_EQ(b.clock().now(), now + 2 * 2) << "each pass a taken branch: 1 + P cycles";
}

TEST(BoardDebugBreakpoint, HaltsBeforeItsInstructionEachTimeAndResumesThroughIt)
{
    const ElfImage& image = test_image("interrupts");
    Board b(image);
    const uint32_t end = start_at(b, "loop_under_test");
    // The loop's first instruction, adds r4, r4, r5, with r5 counting 12 down to 1.
    const uint32_t loop = (b.symbol("loop_under_test") & ~1u) + 0x34;
    b.debugger().add_breakpoint(loop);

    std::vector<uint32_t> r5_at_hits;
    Board::RunResult r{};
    for (int guard = 0; guard < 20; ++guard) {
        r = b.run(kFarAway);
        if (r.stop != Stop::DebugBreakpoint)
            break;
        EXPECT_EQ(b.core_register(15), loop);
        r5_at_hits.push_back(b.core_register(5));
    }
    EXPECT_EQ(r.stop, Stop::Breakpoint) << r.detail;
    EXPECT_EQ(b.core_register(15), end);
    EXPECT_EQ(r5_at_hits, (std::vector<uint32_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));

    // Lifted, it no longer halts anything.
    b.debugger().remove_breakpoint(loop);
    b.set_core_register(15, b.symbol("loop_under_test"));
    b.set_core_register(13, Board::kCallStackTop);
    b.set_core_register(14, end | 1);
    EXPECT_EQ(b.run(kFarAway).stop, Stop::Breakpoint);
    EXPECT_EQ(b.core_register(15), end);
}

TEST_F(BoardDebug, WatchpointsHaltAfterTheAccessThatOverlapsThem)
{
    struct Case {
        const char* what;
        Watch kind;
        int32_t offset;  // from the data buffer; < 0: GP1.GPOUT
        uint32_t length;
        int halt_after;  // index of the instruction that hits, -1 for none
        int32_t reported;  // offset of the address in the report
    };
    const Case cases[] = {
        {"a word store covers the watched byte", Watch::Write, 1, 1, 0, 1},
        {"a halfword store into a watched word", Watch::Write, 4, 4, 2, 6},
        {"a byte load", Watch::Read, 1, 1, 1, 1},
        {"no load touches byte 0", Watch::Read, 0, 1, -1, 0},
        {"access: the halfword store", Watch::Access, 6, 2, 2, 6},
        {"stores are not reads", Watch::Read, 4, 4, -1, 0},
        {"a store to a peripheral register", Watch::Write, -1, 1, 3, -1},
        {"the peripheral is never read", Watch::Read, -1, 1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b(firmware_test_image());
        const uint32_t data = b.alloc(16);
        const uint32_t code =
            load_and_point(b, {kStrR0R1, kLdrbR2R1_1, kStrhR0R1_6, kStrbR0R3, kBkpt});
        b.set_core_register(0, 0x11223344);
        b.set_core_register(1, data);
        b.set_core_register(3, kGp1Out);
        const uint32_t watched = c.offset < 0 ? kGp1Out : data + static_cast<uint32_t>(c.offset);
        b.debugger().add_watchpoint(watched, c.length, c.kind);

        const Board::RunResult r = b.run(kFarAway);
        if (c.halt_after < 0) {
            EXPECT_EQ(r.stop, Stop::Breakpoint) << r.detail;
            EXPECT_EQ(b.core_register(15), code + 8);
            continue;
        }
        ASSERT_EQ(r.stop, Stop::Watchpoint) << r.detail;
        EXPECT_EQ(b.core_register(15), code + 2 * static_cast<uint32_t>(c.halt_after + 1));
        ASSERT_TRUE(r.watch.has_value());
        EXPECT_EQ(r.watch->address, c.reported < 0 ? kGp1Out : data + static_cast<uint32_t>(c.reported));
        EXPECT_EQ(r.watch->kind, c.kind);

        // Lifted, the run goes on to the end.
        EXPECT_TRUE(b.debugger().remove_watchpoint(watched, c.length, c.kind));
        EXPECT_EQ(b.run(kFarAway).stop, Stop::Breakpoint);
        EXPECT_EQ(b.core_register(15), code + 8);
    }
}

TEST_F(BoardDebug, HaltRequestFromAnotherThreadStopsABusyLoopOnlyWhileAttached)
{
    const uint32_t code = load_and_point(board, {kAddsR0_1, kBranchBack2});
    board.debugger().set_attached(true);
    std::thread requester([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        board.debugger().request_halt();
    });
    const Board::RunResult r = board.run(kFarAway);
    requester.join();
    ASSERT_EQ(r.stop, Stop::HaltRequest) << r.detail;
    const uint32_t pc = board.core_register(15);
    EXPECT_TRUE(pc == code || pc == code + 2) << std::hex << pc;
    EXPECT_GT(board.core_register(0), 0u);

    // Detached, a request is no halt: the run ends at its time limit.
    board.debugger().set_attached(false);
    board.debugger().request_halt();
    EXPECT_EQ(board.run(board.clock().now() + 1000).stop, Stop::TimeLimit);
}

TEST_F(BoardDebug, RegistersReadBackAsWrittenAndMspIsTheStackInUse)
{
    board.reset();
    for (unsigned n = 0; n <= 12; ++n)
        board.set_core_register(n, 0x01010101u * n);
    board.set_core_register(13, 0x20000800);
    board.set_core_register(14, 0x00000123);
    board.set_core_register(Board::kPsp, 0x20000400);
    board.set_core_register(Board::kXpsr, 0xF1000000);  // N Z C V and the Thumb bit
    for (unsigned n = 0; n <= 12; ++n)
        EXPECT_EQ(board.core_register(n), 0x01010101u * n) << "r" << n;
    EXPECT_EQ(board.core_register(13), 0x20000800u);
    EXPECT_EQ(board.core_register(Board::kMsp), 0x20000800u);
    EXPECT_EQ(board.core_register(Board::kPsp), 0x20000400u);
    EXPECT_EQ(board.core_register(14), 0x123u);
    EXPECT_EQ(board.core_register(Board::kXpsr), 0xF1000000u);
    board.set_core_register(Board::kMsp, 0x20000700);
    EXPECT_EQ(board.core_register(13), 0x20000700u);

    // The exception masks, and CONTROL, whose SPSEL bit makes sp the
    // process stack in thread mode.
    const std::pair<unsigned, uint32_t> masks[] = {
        {Board::kPrimask, 1}, {Board::kBasepri, 0xA0}, {Board::kFaultmask, 1}};
    for (const auto& [n, value] : masks) {
        board.set_core_register(n, value);
        EXPECT_EQ(board.core_register(n), value) << n;
        board.set_core_register(n, 0);
        EXPECT_EQ(board.core_register(n), 0u) << n;
    }
    board.set_core_register(Board::kControl, 2);
    EXPECT_EQ(board.core_register(Board::kControl), 2u);
    EXPECT_EQ(board.core_register(13), 0x20000400u) << "the process stack";
    board.set_core_register(Board::kControl, 0);
    EXPECT_EQ(board.core_register(13), 0x20000700u);

    // A PC written without bit 0 still runs Thumb code.
    const uint32_t code = board.alloc(4);
    board.write_memory(code, bytes_of({kMovsR0_2, kBkpt}));
    board.set_core_register(15, code);
    EXPECT_EQ(board.core_register(15), code);
    EXPECT_EQ(board.run(kFarAway).stop, Stop::Breakpoint);
    EXPECT_EQ(board.core_register(15), code + 2);
    EXPECT_EQ(board.core_register(0), 2u);
}

TEST_F(BoardDebug, CodeRewrittenAfterItRanRunsAsWritten)
{
    // The engine caches its translation of code; a write must drop it.
    const uint32_t code = board.alloc(4);
    board.write_memory(code, bytes_of({kMovsR0_1, kBxLr}));
    EXPECT_EQ(board.call_at(code), 1u);
    board.write_memory(code, bytes_of({kMovsR0_2, kBxLr}));
    EXPECT_EQ(board.call_at(code), 2u);
    board.debugger().write(code, bytes_of({kMovsR0_1}));
    EXPECT_EQ(board.call_at(code), 1u);
}

TEST_F(BoardDebug, DebugAccessReachesMemoryAndThePeripheralsThroughTheirModels)
{
    board.reset();
    const uint32_t ram = board.alloc(8);
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(board.debugger().write(ram, bytes), 8u);
    EXPECT_EQ(board.debugger().read(ram, 8), bytes);
    EXPECT_EQ(board.debugger().read(0, 8), board.read_memory(0, 8));  // the vector table

    // Pin 7 of port 1 made an output, then set: the model's pin follows,
    // and the bus log shows each access with its register's own width,
    // marked as the debugger's.
    std::vector<BusError> misses;
    board.bus().on_error([&misses](const BusError& e) { misses.push_back(e); });
    board.bus().clear_log();
    EXPECT_EQ(board.debugger().write(kGp1Oen, std::vector<uint8_t>{0x80}), 1u);
    EXPECT_FALSE(board.gpio(1).level(7));
    EXPECT_EQ(board.debugger().write(kGp1Set, std::vector<uint8_t>{0x80}), 1u);
    EXPECT_TRUE(board.gpio(1).level(7));
    const std::vector<uint8_t> con = board.debugger().read(kGp1Con, 4);  // GPCON, then a gap
    EXPECT_EQ(con.size(), 2u);
    ASSERT_EQ(board.bus().log().size(), 3u);
    EXPECT_EQ(board.bus().log()[2].width, 2);
    EXPECT_FALSE(board.bus().log()[2].write);
    for (const Access& a : board.bus().log())
        EXPECT_TRUE(a.debugger);
    EXPECT_FALSE(board.bus().error().has_value()) << "a debugger's miss is not the core's bus error";
    ASSERT_EQ(misses.size(), 1u) << "yet it is heard, as the debugger's";
    EXPECT_EQ(misses[0].address, kGp1Con + 2);
    EXPECT_TRUE(misses[0].debugger);

    // The core's own accesses are not marked.
    const uint32_t at = place_code(board, {0x7808, kBxLr});  // ldrb r0, [r1]
    board.bus().clear_log();
    board.call_at(at, {0, kGp1Oen});
    ASSERT_EQ(board.bus().log().size(), 1u);
    EXPECT_FALSE(board.bus().log()[0].debugger);

    // Flash and RAM end where they end; nothing answers past them.
    EXPECT_EQ(board.debugger().read(kRamBase + kRamSize - 2, 4).size(), 2u);
    EXPECT_TRUE(board.debugger().read(0x30000000, 4).empty());
    EXPECT_EQ(board.debugger().write(0x30000000, bytes), 0u);
}

// The peripherals sit behind a bridge without byte strobes: a debugger's
// access to part of a register is one access to the whole register, a read
// giving the bytes asked for, a write putting zeros in the lanes it does
// not drive. Registers with byte lanes (the priorities) take narrow
// accesses as such.
TEST_F(BoardDebug, PartOfARegisterIsReachedThroughTheWholeRegister)
{
    constexpr uint32_t kIpr0 = 0xE000E400, kVtor = 0xE000ED08;
    board.reset();
    ASSERT_EQ(board.debugger().write(kGp1Con, std::vector<uint8_t>{0x34, 0x12}), 2u);
    ASSERT_EQ(board.debugger().write(kIpr0, std::vector<uint8_t>{0x10, 0x20, 0x30, 0x40}), 4u);
    struct Case {
        const char* what;
        uint32_t address;
        std::vector<uint8_t> written;  // empty: a read
        uint32_t length;               // of a read
        std::vector<uint8_t> read;     // what a read gives
        Access access;                 // the one bus access it makes (time and PC not compared)
        uint32_t reg, after;           // a register's value afterwards, read whole
    };
    const Case cases[] = {
        {"GPCON's high byte", kGp1Con + 1, {}, 1, {0x12}, {0, 0, kGp1Con, 0x1234, 2, false}, kGp1Con, 0x1234},
        {"GPCON's low byte", kGp1Con, {}, 1, {0x34}, {0, 0, kGp1Con, 0x1234, 2, false}, kGp1Con, 0x1234},
        {"from GPCON's high byte into the gap", kGp1Con + 1, {}, 3, {0x12}, {0, 0, kGp1Con, 0x1234, 2, false},
         kGp1Con, 0x1234},
        {"GPCON's high byte written", kGp1Con + 1, {0xAB}, 0, {}, {0, 0, kGp1Con, 0xAB00, 2, true}, kGp1Con,
         0xAB00},
        {"GPCON's low byte written", kGp1Con, {0xCD}, 0, {}, {0, 0, kGp1Con, 0x00CD, 2, true}, kGp1Con, 0x00CD},
        {"VTOR's upper half written", kVtor + 2, {0x00, 0x20}, 0, {}, {0, 0, kVtor, 0x20000000, 4, true}, kVtor,
         0x20000000},
        {"VTOR's upper half", kVtor + 2, {}, 2, {0x00, 0x20}, {0, 0, kVtor, 0x20000000, 4, false}, kVtor,
         0x20000000},
        {"a priority byte written, with byte lanes", kIpr0 + 1, {0x80}, 0, {}, {0, 0, kIpr0 + 1, 0x80, 1, true},
         kIpr0, 0x40308010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.bus().clear_log();
        if (c.written.empty())
            EXPECT_EQ(board.debugger().read(c.address, c.length), c.read);
        else
            EXPECT_EQ(board.debugger().write(c.address, c.written), c.written.size());
        ASSERT_EQ(board.bus().log().size(), 1u);
        const Access& a = board.bus().log()[0];
        EXPECT_EQ(a.address, c.access.address);
        EXPECT_EQ(a.width, c.access.width);
        EXPECT_EQ(a.value, c.access.value);
        EXPECT_EQ(a.write, c.access.write);
        const std::vector<uint8_t> whole = board.debugger().read(c.reg, 4);
        ASSERT_GE(whole.size(), 2u);
        uint32_t value = 0;
        for (size_t i = 0; i < whole.size() && i < 4; ++i)
            value |= uint32_t{whole[i]} << (8 * i);
        EXPECT_EQ(value & (c.reg == kGp1Con ? 0xFFFFu : ~0u), c.after);
        EXPECT_FALSE(board.bus().error().has_value());
    }
}

}  // namespace
}  // namespace vboard::test
