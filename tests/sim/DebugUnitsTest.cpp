// The core's debug and trace components on the board, run by a test image:
// the ITM's stimulus ports and their gating, the DWT's profiling counters
// against the cycle model, PCSR, a data comparator taken as DebugMonitor,
// FPB breakpoints, the debug control block, and the ROM table walked as a
// debugger walks it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/Firmware.h"

namespace vboard::test {
namespace {

// Both are bits of DEMCR at 0xE000EDFC. TRCENA turns on the trace units, the ITM and the DWT,
// while MON_EN lets a debug event be taken as the DebugMonitor exception.
constexpr uint32_t kTrcEna = DebugControl::kTrcEna, kMonEn = DebugControl::kMonEn;

// Each test, and each row of a table of cases, builds its own Board from this one image, so
// registers, locks and sticky flags left by one case cannot reach the next. The helpers are static
// and take the board they act on.
class DebugUnits : public ::testing::Test {
protected:
    const ElfImage& image = test_image("debug-units");

    // A word as a debugger reads it: through the bus, as a probe would.
    static uint32_t probe(Board& b, uint32_t address)
    {
        const std::vector<uint8_t> bytes = b.debugger().read(address, 4);
        EXPECT_EQ(bytes.size(), 4u) << "nothing answers at " << std::hex << address;
        uint32_t v = 0;
        // The copy is bounded by what came back, so a short read fails the expectation above and
        // leaves the missing bytes zero instead of running past the vector. Bytes are taken in
        // host order, which matches the board's words on a little-endian host.
        std::memcpy(&v, bytes.data(), std::min<size_t>(bytes.size(), 4));
        return v;
    }

    // The tests that leave the core asleep call this before they run it. An ASSERT in a helper
    // returns only from the helper, so a failed write marks the test failed but does not stop it.
    static void stop_watchdog(Board& b)
    {
        const uint8_t zero[2] = {};
        ASSERT_EQ(b.debugger().write(0x40002588, zero), 2u);
    }

    // One stimulus port write as the ITM reports it, with its width in bytes. The defaulted
    // comparison lets whole vectors be compared, so the number and order of writes are checked
    // along with their contents.
    struct Written {
        unsigned port;
        uint32_t value;
        uint8_t width;
        bool operator==(const Written&) const = default;
    };
    static void listen(Board& b, std::vector<Written>& out)
    {
        // The callback keeps a reference to the vector, which must therefore outlive every run of
        // the board. Only writes made after this call are recorded, so it comes before the
        // firmware functions that write.
        b.itm().on_write(
            [&out](unsigned port, uint32_t value, uint8_t width) { out.push_back({port, value, width}); });
    }

    // A word written as a debugger writes it.
    static void put(Board& b, uint32_t address, uint32_t value)
    {
        uint8_t bytes[4];
        std::memcpy(bytes, &value, 4);
        ASSERT_EQ(b.debugger().write(address, bytes), 4u) << "nothing answers at " << std::hex << address;
    }
};

// One working setup, then the same setup with one of the three gates closed at a time, so a
// failing row points at the gate that was ignored.
TEST_F(DebugUnits, SendCharReachesPortZeroOnlyWithTerTcrAndTrcEna)
{
    struct Case {
        const char* what;
        uint32_t ter, tcr, demcr;
        bool sent;
    };
    // In the TER row the value 2 enables port 1 alone, which shows that the enable is looked up
    // per port and not as a single switch.
    const Case cases[] = {
        {"all three set", 1, Itm::kItmEna, kTrcEna, true},
        {"TRCENA clear", 1, Itm::kItmEna, 0, false},
        {"port 0 not enabled in TER", 2, Itm::kItmEna, kTrcEna, false},
        {"ITMENA clear", 1, 0, kTrcEna, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b(image);
        std::vector<Written> heard;
        listen(b, heard);
        b.call("itm_setup", {c.ter, c.tcr, c.demcr});
        b.call("itm_send_char", {'A'});
        // A sent character must arrive as exactly one byte-wide write on port 0. A blocked one
        // must leave no record at all.
        const std::vector<Written> expected = c.sent ? std::vector<Written>{{0, 'A', 1}} : std::vector<Written>{};
        EXPECT_EQ(heard, expected);
    }
}

TEST_F(DebugUnits, StimulusWritesKeepTheirWidthAndPort)
{
    Board b(image);
    std::vector<Written> heard;
    listen(b, heard);
    b.call("itm_setup", {0xFFFFFFFF, Itm::kItmEna, kTrcEna});
    // The arguments are value, width in bytes and port. The three calls cover each access width
    // and both ends of the port range, 0 and 31, with TER all ones so that no port is closed.
    b.call("itm_write", {0x44332211, 4, 0});
    b.call("itm_write", {0x6655, 2, 0});
    b.call("itm_write", {0x77, 1, 31});
    EXPECT_EQ(heard, (std::vector<Written>{{0, 0x44332211, 4}, {0, 0x6655, 2}, {31, 0x77, 1}}));
    // Reading a stimulus port does not give back the data written to it. Bit 0 says whether the
    // port can take another write.
    EXPECT_EQ(probe(b, Itm::kBase), 1u) << "a port reads FIFO ready";
}

// TPR bit 0 keeps ports 0-7 from unprivileged code; port 8 stays open.
TEST_F(DebugUnits, UnprivilegedCodeReachesOnlyThePortsTprLeavesOpen)
{
    struct Case {
        uint32_t port;
        bool open;
    };
    // Port 8 is the first one governed by TPR bit 1, so the two cases sit on either side of the
    // boundary that bit 0 draws.
    for (const Case c : {Case{0, false}, Case{8, true}}) {
        SCOPED_TRACE("port " + std::to_string(c.port));
        Board b(image);
        std::vector<Written> heard;
        listen(b, heard);
        b.call("itm_setup", {0xFFFFFFFF, Itm::kItmEna, kTrcEna});
        // Written after itm_setup and through the debugger, which the ITM's lock does not hold
        // back.
        put(b, 0xE0000E40, 1);  // TPR
        // The image hands back what its unprivileged read of the port gave: 1 for ready on an open
        // port, 0 on a closed one. The write of 'u' is judged separately, by what was heard.
        EXPECT_EQ(b.call("itm_unprivileged", {c.port, 'u'}), c.open ? 1u : 0u) << "the port's read";
        const std::vector<Written> expected =
            c.open ? std::vector<Written>{{c.port, 'u', 1}} : std::vector<Written>{};
        EXPECT_EQ(heard, expected);
    }
}

// The lock keeps software from TER, TPR and TCR, not a debugger.
TEST_F(DebugUnits, LockedItmTakesControlWritesOnlyFromADebugger)
{
    Board b(image);
    // LSR bit 0 says that a lock exists and bit 1 that it is closed, so 3 is locked and 1 is
    // unlocked.
    EXPECT_EQ(probe(b, 0xE0000FB4), 3u) << "LSR: locked from reset";
    // store_word makes the core do the store, so the lock applies. The same address written with
    // put() would count as a debugger's access.
    b.call("store_word", {0xE0000E00, 1});
    EXPECT_EQ(probe(b, 0xE0000E00), 0u) << "firmware's TER write while locked";
    b.call("itm_setup", {1, Itm::kItmEna, kTrcEna});
    EXPECT_EQ(probe(b, 0xE0000FB4), 1u) << "unlocked by the key";
    EXPECT_EQ(probe(b, 0xE0000E00), 1u) << "TER written once unlocked";
    b.call("store_word", {0xE0000FB0, 0});
    EXPECT_EQ(probe(b, 0xE0000FB4), 3u) << "locked by any other value";
    // The value differs from the 1 already in TER, so the read back can only succeed if the write
    // went through the closed lock.
    put(b, 0xE0000E00, 3);
    EXPECT_EQ(probe(b, 0xE0000E00), 3u) << "a debugger's write";
}

// The counters over one stretch, as the image's comments count it from the
// cycle table: CYCCNT's change is the instructions plus the small counters.
TEST_F(DebugUnits, CountersShareOutTheCyclesOfAMixedSequence)
{
    Board b(image);
    uint64_t on = 0, off = 0;
    // The hooks note the instruction count as the PC reaches each label. Their difference is an
    // instruction count taken independently of the DWT, against which the counters are checked.
    b.on_pc(b.symbol("counters_on"), [&] { on = b.instructions(); });
    b.on_pc(b.symbol("counters_off"), [&] { off = b.instructions(); });
    // Six words, in the order they are read back: CYCCNT, CPICNT, EXCCNT, SLEEPCNT, LSUCNT,
    // FOLDCNT.
    const uint32_t out = b.alloc(24);
    b.call("counters_measure", {out});
    const uint32_t cyccnt = memory_word(b, out), cpi = memory_word(b, out + 4), exc = memory_word(b, out + 8),
                   sleep = memory_word(b, out + 12), lsu = memory_word(b, out + 16), fold = memory_word(b, out + 20);
    EXPECT_EQ(off - on, 16u) << "instructions from the enabling store to the disabling one";
    // The parts add up as 16 instructions + 7 CPI + 21 exception + 0 sleep + 8 LSU - 0 folded =
    // 52.
    EXPECT_EQ(cyccnt, 52u);
    EXPECT_EQ(cpi, 7u) << "udiv 3, mla 1, the refills of b, bl and pop {pc} 1 each";
    // Entry takes 12 cycles, of which one is counted as the SVC instruction's own, and the return
    // takes 10, so 11 + 10 = 21.
    EXPECT_EQ(exc, 21u) << "SVC's entry but its own cycle, and the return";
    EXPECT_EQ(sleep, 0u);
    EXPECT_EQ(lsu, 8u) << "the unpipelined store and load 1 each, push and pop of two 2 each, of one 1 each";
    EXPECT_EQ(fold, 0u);
    // The identity is checked apart from the fixed numbers: if the image's sequence is changed,
    // those need recounting, but this must still hold.
    EXPECT_EQ(cyccnt, (off - on) + cpi + exc + sleep + lsu - fold);
}

TEST_F(DebugUnits, SleepCyclesGoToSleepCountNotToCpiCount)
{
    Board b(image);
    stop_watchdog(b);
    const uint32_t out = b.alloc(24);
    // A reload value of 199 gives a period of 200 cycles, since the timer counts from 199 down
    // through 0.
    b.call("sleep_measure", {out, 199});
    const uint32_t cyccnt = memory_word(b, out), cpi = memory_word(b, out + 4), exc = memory_word(b, out + 8),
                   sleep = memory_word(b, out + 12), lsu = memory_word(b, out + 16);
    // The enabling store, WFI, the handler (a literal load, movs, a store,
    // bx lr), the movs: nothing takes more than its cycle but the loads and
    // stores, none of them pipelined, and the exception.
    EXPECT_EQ(cpi, 0u);
    // One extra cycle each for the enabling store, the handler's literal load and the handler's
    // store.
    EXPECT_EQ(lsu, 3u);
    EXPECT_EQ(exc, 22u) << "an interrupt's entry, 12, and its return, 10";
    // Only a lower bound, because the exact figure depends on how much of the period has gone by
    // when WFI runs. The sum below ties it to CYCCNT exactly.
    EXPECT_GT(sleep, 150u) << "asleep for most of the timer's 200-cycle period";
    EXPECT_EQ(cyccnt, 7u + cpi + exc + sleep + lsu) << "7 instructions";
}

TEST_F(DebugUnits, CountersHoldUnlessEnabledWithTrcEna)
{
    Board b(image);
    // Leaves CPICNT at 7, the figure worked out for this sequence in
    // CountersShareOutTheCyclesOfAMixedSequence, which is the baseline for the checks that follow.
    b.call("counters_measure", {b.alloc(24)});
    const auto cpicnt = [&b] { return probe(b, Dwt::kBase + 0x8); };
    // itm_write takes a branch: its refill is a CPI cycle.
    b.call("itm_write", {0, 4, 0});
    EXPECT_EQ(cpicnt(), 7u) << "CPIEVTENA clear";
    // TRCENA goes off before CPIEVTENA goes on, so there is no moment between the two writes when
    // both are set and the counter could move.
    put(b, 0xE000EDFC, 0);
    put(b, Dwt::kBase, Dwt::kCpiEvtEna);
    b.call("itm_write", {0, 4, 0});
    EXPECT_EQ(cpicnt(), 7u) << "TRCENA clear";
    put(b, 0xE000EDFC, kTrcEna);
    b.call("itm_write", {0, 4, 0});
    // The test asks only that the counter moved, so it does not depend on how many CPI cycles
    // itm_write costs.
    EXPECT_GT(cpicnt(), 7u) << "both set";
    // The number of comparators is in the top four bits, and 4 << 28 is 0x40000000. Equality over
    // the whole word also shows that no other enable is set.
    EXPECT_EQ(probe(b, Dwt::kBase), 0x40000000u | Dwt::kCpiEvtEna) << "NUMCOMP 4";
}

TEST_F(DebugUnits, PcsrGivesTheReadingInstructionOrAllOnesWhileHalted)
{
    Board b(image);
    // The sample is the address of the load that reads PCSR, not of the instruction after it.
    EXPECT_EQ(b.call("pcsr_read"), b.symbol("pcsr_at"));
    EXPECT_EQ(probe(b, 0xE000101C), 0xFFFFFFFFu) << "a debugger's read while the core stands";
}

// A match and a taken exception are checked separately: a match always shows in DFSR and in
// MATCHED, but it reaches the monitor only with MON_EN set.
TEST_F(DebugUnits, DataComparatorMatchTakesDebugMonitorWithMonEn)
{
    constexpr uint32_t kRead = 5, kWrite = 6, kAccess = 7;
    struct Case {
        const char* what;
        uint32_t demcr, mask, function, access;  // access 1: a write
        bool matched;
        uint32_t hits;
        const char* returns_to;  // with a hit
    };
    // The mask is the number of low address bits ignored. With 2 the comparator covers a whole
    // word, and with 0 a single byte address, so an access to another byte of the same word does
    // not match.
    const Case cases[] = {
        {"write watched, written", kMonEn, 2, kWrite, 1, true, 1, "watch_write_next"},
        {"write watched, read", kMonEn, 2, kWrite, 0, false, 0, nullptr},
        {"read watched, read", kMonEn, 2, kRead, 0, true, 1, "watch_read_next"},
        {"byte outside the unmasked range", kMonEn, 0, kAccess, 1, false, 0, nullptr},
        {"no monitor: nothing taken", 0, 2, kAccess, 1, true, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b(image);
        EXPECT_EQ(b.call("watch_access", {c.demcr, c.mask, c.function, c.access}), c.hits);
        // The monitor's record: the word at +4 is the address it returns to, and the word at +8 is
        // FUNCTION0 as the handler read it.
        const uint32_t hits = b.symbol("monitor_hits");
        EXPECT_EQ((b.nvic().dfsr() & Nvic::kDfsrDwtTrap) != 0, c.matched) << "DFSR.DWTTRAP";
        if (c.hits) {
            EXPECT_EQ(memory_word(b, hits + 4), b.symbol(c.returns_to)) << "taken after the access";
            EXPECT_EQ(memory_word(b, hits + 8) & Dwt::kMatched, Dwt::kMatched) << "FUNCTION0.MATCHED";
        } else if (c.matched) {
            // The order of these two reads matters, since the first clears the flag. When the
            // monitor ran, its own read has already cleared it, which is why the branch above
            // looks at the saved copy instead.
            EXPECT_EQ(probe(b, Dwt::kBase + 0x28) & Dwt::kMatched, Dwt::kMatched) << "FUNCTION0.MATCHED";
            EXPECT_EQ(probe(b, Dwt::kBase + 0x28) & Dwt::kMatched, 0u) << "cleared by the read";
        }
    }
}

TEST_F(DebugUnits, DataComparatorHaltsTheRunForAnAttachedDebugger)
{
    Board b(image);
    b.debugger().set_attached(true);
    // The reset comes before the comparator is set up, so that the reset path runs with the watch
    // already in place.
    b.reset();
    // Comparator 0 watches the greeting's first byte, which the reset path reads.
    const uint32_t greeting = b.symbol("greeting");
    // The address goes in first, because the comparator becomes active as soon as FUNCTION0 is not
    // zero.
    put(b, Dwt::kBase + 0x20, greeting);  // COMP0
    put(b, Dwt::kBase + 0x28, 5);         // FUNCTION0: data reads
    const Board::RunResult r = b.run(16'000'000);
    EXPECT_EQ(r.stop, Board::RunResult::Stop::Watchpoint) << r.detail;
    EXPECT_NE(r.detail.find("DWT comparator"), std::string::npos) << r.detail;
}

// Unlike a data match, which is taken after the access, a PC match returns to the matched
// instruction itself, so that instruction has not yet run when the monitor is entered.
TEST_F(DebugUnits, PcMatchTakesDebugMonitorBeforeTheInstruction)
{
    Board b(image);
    EXPECT_EQ(b.call("pc_match"), 1u);
    const uint32_t hits = b.symbol("monitor_hits");
    EXPECT_EQ(memory_word(b, hits + 4), b.symbol("pc_match_target"));
    // Function 4 is the PC match. The comparison covers the whole register, so no other bit may be
    // set.
    EXPECT_EQ(memory_word(b, hits + 8), 4u | Dwt::kMatched) << "FUNCTION0 with MATCHED";
    EXPECT_NE(b.nvic().dfsr() & Nvic::kDfsrDwtTrap, 0u) << "DFSR.DWTTRAP";
}

// CYCCNT counts from the store's data phase; the match is the cycle the
// count reaches COMP0, an instruction boundary within the NOPs.
TEST_F(DebugUnits, CycleCountMatchTakesDebugMonitorAtThatCycle)
{
    constexpr uint32_t kComp = 20;
    Board b(image);
    EXPECT_EQ(b.call("cycle_match", {kComp}), 1u);
    Cycles started = 0;
    // The time of the store that started CYCCNT comes from the bus log. If several such stores
    // were logged, the last one counts, and zero means that none was found.
    for (const Access& a : b.bus().log())
        if (a.write && a.address == Dwt::kBase && a.value == Dwt::kCycCntEna)
            started = a.time;
    ASSERT_NE(started, 0u);
    std::vector<Cycles> entries;
    for (const auto& e : b.exception_entries())
        if (e.exception == Nvic::kDebugMonitor)
            entries.push_back(e.time);
    ASSERT_EQ(entries.size(), 1u);
    // An exact cycle, not a range: with a compare value of 20, the exception is entered 20 cycles
    // after the store.
    EXPECT_EQ(entries[0], started + kComp);
    const uint32_t hits = b.symbol("monitor_hits");
    // The store's second cycle and kComp - 1 NOPs had run.
    EXPECT_EQ(memory_word(b, hits + 4), b.symbol("cycle_match_sled") + 2 * (kComp - 1));
    EXPECT_EQ(memory_word(b, hits + 8) & Dwt::kMatched, Dwt::kMatched);
}

// The return address is the breakpointed instruction, so leaving the unit on would hit the same
// breakpoint again. The count of 1 depends on the handler turning it off first.
TEST_F(DebugUnits, FpbBreakpointTakenByTheMonitorReturnsToTheInstruction)
{
    Board b(image);
    EXPECT_EQ(b.call("fpb_monitor"), 1u) << "taken once; the monitor turned the unit off";
    EXPECT_EQ(memory_word(b, b.symbol("monitor_hits") + 4), b.symbol("fpb_target"));
    EXPECT_NE(b.nvic().dfsr() & Nvic::kDfsrBkpt, 0u) << "DFSR.BKPT";
    EXPECT_EQ(b.core_register(0), 1u) << "the breakpointed adds ran after the return";
}

TEST_F(DebugUnits, FpbBreakpointHaltsForADebuggerElseIsAHardFault)
{
    for (const bool attached : {true, false}) {
        SCOPED_TRACE(attached ? "debugger attached" : "no debugger");
        Board b(image);
        b.debugger().set_attached(attached);
        b.reset();
        // Set after reset(), which loads the PC from the vector table. The code is entered
        // directly and not through call(), because neither case returns: one halts and the other
        // ends in a fault handler.
        b.set_core_register(15, b.symbol("fpb_unhandled"));
        const Board::RunResult r = b.run(16'000'000);
        if (attached) {
            EXPECT_EQ(r.stop, Board::RunResult::Stop::DebugBreakpoint) << r.detail;
            // The PC still points at the breakpointed instruction, so the halt came before it ran.
            EXPECT_EQ(b.core_register(15), b.symbol("fpb_unhandled_target"));
            EXPECT_NE(r.detail.find("FPB breakpoint"), std::string::npos) << r.detail;
        } else {
            EXPECT_EQ(r.stop, Board::RunResult::Stop::HandlerHang) << r.detail;
            EXPECT_EQ(b.core().current_exception(), Nvic::kHardFault);
            EXPECT_EQ(b.nvic().hfsr() & (1u << 31), 1u << 31) << "HFSR.DEBUGEVT";
        }
        // The event is recorded in DFSR whichever way it is handled, so this check is shared by
        // both branches.
        EXPECT_NE(b.nvic().dfsr() & Nvic::kDfsrBkpt, 0u) << "DFSR.BKPT";
    }
}

TEST_F(DebugUnits, DhcsrHaltsOnlyWithTheKeyAndADebuggerAttached)
{
    // The key belongs in the upper halfword, and a write without it is ignored. The full value
    // comes to 0xA05F0003, with C_DEBUGEN in bit 0 and C_HALT in bit 1.
    constexpr uint32_t kKey = 0xA05F0000, kHalt = DebugControl::kCHalt | DebugControl::kCDebugEn;
    struct Case {
        const char* what;
        bool attached;
        uint32_t value;
        bool halts;
    };
    const Case cases[] = {
        {"with the key, attached", true, kKey | kHalt, true},
        {"without the key", true, kHalt, false},
        {"no debugger: C_DEBUGEN clear", false, kKey | kHalt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b(image);
        b.debugger().set_attached(c.attached);
        b.reset();
        stop_watchdog(b);
        b.set_core_register(0, c.value);
        // Where the write does not halt the core, dhcsr_write returns into sleep_forever and the
        // run ends as Idle. The low bit keeps the return in Thumb state.
        b.set_core_register(14, b.symbol("sleep_forever") | 1);
        b.set_core_register(15, b.symbol("dhcsr_write"));
        const Board::RunResult r = b.run(16'000'000);
        using Stop = Board::RunResult::Stop;
        EXPECT_EQ(r.stop, c.halts ? Stop::HaltRequest : Stop::Idle) << r.detail;
        // C_DEBUGEN follows the debugger's attachment and not what software stored: the second row
        // reads it set though its write was ignored, and the third reads it clear though it wrote
        // a one.
        EXPECT_EQ((probe(b, DebugControl::kBase) & DebugControl::kCDebugEn) != 0, c.attached) << "C_DEBUGEN";
    }
}

// S_RESET_ST and S_RETIRE_ST say what happened since the last read of DHCSR.
TEST_F(DebugUnits, DhcsrStickyStatusClearsOnRead)
{
    Board b(image);
    b.reset();
    // Every call is a real read that clears the sticky bits, so the expectations below depend on
    // their order and on reading exactly once each.
    const auto dhcsr = [&b] { return probe(b, DebugControl::kBase); };
    EXPECT_NE(dhcsr() & DebugControl::kSResetSt, 0u) << "reset since the board was made";
    EXPECT_EQ(dhcsr() & (DebugControl::kSResetSt | DebugControl::kSRetireSt), 0u) << "cleared by the read";
    b.call("store_word", {b.symbol("scratch"), 0});
    EXPECT_NE(dhcsr() & DebugControl::kSRetireSt, 0u) << "instructions retired";
    EXPECT_EQ(dhcsr() & DebugControl::kSRetireSt, 0u);
}

TEST_F(DebugUnits, MonPendSetsDebugMonitorPending)
{
    Board b(image);
    const uint32_t demcr = kMonEn | DebugControl::kMonPend;
    // The core is not run afterwards, so the exception stays pending and can be seen both in the
    // NVIC and in DEMCR.
    put(b, 0xE000EDFC, demcr);
    EXPECT_TRUE(b.nvic().exception_pending(Nvic::kDebugMonitor));
    EXPECT_EQ(probe(b, 0xE000EDFC), demcr) << "MON_PEND reads the pending state";
}

// The debugger's own halts are debug events too, as DFSR records them.
TEST_F(DebugUnits, DebuggerHaltsSetTheirDfsrBits)
{
    enum class How { Request, Breakpoint, Step };
    struct Case {
        const char* what;
        How how;
        uint32_t dfsr;
    };
    const Case cases[] = {
        {"halt request", How::Request, Nvic::kDfsrHalted},
        {"breakpoint", How::Breakpoint, Nvic::kDfsrBkpt},
        {"step", How::Step, Nvic::kDfsrHalted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b(image);
        b.debugger().set_attached(true);
        b.reset();
        switch (c.how) {
        case How::Request:
            // The request is made before the run, which then stops on it.
            b.debugger().request_halt();
            b.run(16'000'000);
            break;
        case How::Breakpoint:
            // For this case to pass, the run from reset has to reach itm_send_char.
            b.debugger().add_breakpoint(b.symbol("itm_send_char"));
            b.run(16'000'000);
            break;
        case How::Step: b.debugger().step(16'000'000); break;
        }
        // Compared as a whole register, so a halt that also set some other event bit would fail.
        EXPECT_EQ(b.nvic().dfsr(), c.dfsr);
    }
}

TEST_F(DebugUnits, CoreRegisterTransferThroughDcrsrAndDcrdr)
{
    Board b(image);
    b.set_core_register(5, 0x12345678);
    // Writing DCRSR starts the transfer, and bit 16 gives its direction. A read therefore selects
    // the register first and then looks in DCRDR, while a write has to load DCRDR beforehand.
    put(b, 0xE000EDF4, 5);  // read r5
    EXPECT_EQ(probe(b, 0xE000EDF8), 0x12345678u);
    EXPECT_NE(probe(b, 0xE000EDF0) & DebugControl::kSRegRdy, 0u) << "S_REGRDY";
    put(b, 0xE000EDF8, 0xCAFE);
    put(b, 0xE000EDF4, 0x10000 | 6);  // write r6
    EXPECT_EQ(b.core_register(6), 0xCAFEu);
    b.set_core_register(Board::kBasepri, 0x40);
    b.set_core_register(Board::kPrimask, 1);
    put(b, 0xE000EDF4, 20);  // CONTROL, FAULTMASK, BASEPRI, PRIMASK
    // The four registers share one word, a byte each, with CONTROL at the top and PRIMASK at the
    // bottom. BASEPRI 0x40 lands in bits 15 to 8 and PRIMASK 1 in bit 0, giving 0x4001.
    EXPECT_EQ(probe(b, 0xE000EDF8), 0x00004001u);
}

// As a debugger finds the components: the table's entries up to the end
// marker, each present one's address, and at its top the identification.
TEST_F(DebugUnits, RomTableWalkFindsEachComponentByItsIds)
{
    Board b(image);
    constexpr uint32_t kRom = 0xE00FF000;
    struct Found {
        uint32_t base;
        bool present;
    };
    std::vector<Found> found;
    for (uint32_t at = kRom;; at += 4) {
        const uint32_t entry = probe(b, at);
        if (entry == 0)
            break;
        ASSERT_EQ(entry & 2u, 2u) << "32-bit entry format";
        // Offsets are relative to the table and wrap modulo 2^32, which is how a component below
        // it is reached: 0xE00FF000 + 0xFFF0F000 gives 0xE000E000.
        found.push_back({kRom + (entry & 0xFFFFF000u), (entry & 1u) != 0});
        // Keeps a table without an end marker from sending the walk on without limit.
        ASSERT_LT(found.size(), 16u) << "no end marker";
    }
    const std::vector<std::pair<uint32_t, bool>> expected = {
        {0xE000E000, true}, {0xE0001000, true}, {0xE0002000, true},
        {0xE0000000, true}, {0xE0040000, false}, {0xE0041000, false}};
    // The sizes must agree before the loop indexes both vectors.
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].base, expected[i].first) << i;
        EXPECT_EQ(found[i].present, expected[i].second) << i;
    }
    EXPECT_EQ(probe(b, kRom + 0xFCC) & 1u, 1u) << "MEMTYPE.SYSMEM";

    // Four registers carry one byte each, lowest first. The component class is bits 15 to 12 of
    // the assembled word, so 0xB105100D is class 1 and 0xB105E00D is class 0xE.
    const auto cid = [&](uint32_t base) {
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i)
            v |= (probe(b, base + 0xFF0 + 4 * i) & 0xFF) << (8 * i);
        return v;
    };
    // The part number is split over two registers: the low eight bits in the first and the top
    // four in the low nibble of the second. For the table, 0xC3 and 0x4 make 0x4C3.
    const auto part = [&](uint32_t base) {
        return (probe(b, base + 0xFE0) & 0xFF) | (probe(b, base + 0xFE4) & 0xF) << 8;
    };
    EXPECT_EQ(cid(kRom), 0xB105100Du) << "the table: class 1";
    EXPECT_EQ(part(kRom), 0x4C3u);
    // The system control space's identification is its own block's.
    const std::pair<uint32_t, uint32_t> components[] = {
        {0xE0000000, 0x001}, {0xE0001000, 0x002}, {0xE0002000, 0x003}};  // ITM, DWT, FPB
    for (const auto& [base, number] : components) {
        SCOPED_TRACE(std::to_string(base));
        EXPECT_EQ(cid(base), 0xB105E00Du) << "a debug component: class 0xE";
        EXPECT_EQ(part(base), number);
        EXPECT_EQ(probe(b, base + 0xFD0) & 0xFF, 0x04u) << "PID4: one 4 KB block";
    }
}

}  // namespace
}  // namespace vboard::test
