// The core's data accesses beyond plain flash and RAM: RAM's bit-band alias,
// the private peripheral bus closed to unprivileged code, store bus errors
// made imprecise by the write buffer, and what CCR.UNALIGN_TRP and
// CCR.BFHFNMIGN change.

#include "CoreFixture.h"

namespace core_test {
namespace {

using namespace asm_t;
using vboard::Nvic;

// Offsets from the start of the System Control Space. nvic_read() and nvic_write() take them as
// they are; code that runs on the core needs the full address, so kScsBase is added there.
constexpr uint32_t kCcr = 0xD14, kActlr = 0x008, kShcsr = 0xD24, kShpr1 = 0xD18, kCfsr = 0xD28, kHfsr = 0xD2C,
                   kBfar = 0xD38;
// Positions in the whole 32-bit CFSR: BusFault status starts at bit 8 and UsageFault status at bit
// 16, so UNALIGNED, bit 8 of its own half, is bit 24 here.
constexpr uint32_t kPreciseErr = 1u << 9, kImpreciseErr = 1u << 10, kBfarValid = 1u << 15, kUnalignedBit = 1u << 24;
// SHCSR.BUSFAULTENA. While it is clear a BusFault escalates to HardFault, so tests that expect the
// BusFault handler itself set it first.
constexpr uint32_t kBusFaultEna = 1u << 17;

// The alias word of bit `bit` of the byte at `address`, as the architecture
// places it.
constexpr uint32_t alias(uint32_t address, unsigned bit)
{
    // Each RAM byte takes 32 alias bytes, a word for each of its bits. Byte 0x20000001, bit 3:
    // 0x22000000 + 1 * 32 + 3 * 4 = 0x2200002C.
    return 0x22000000 + (address - 0x20000000) * 32 + bit * 4;
}

// Two styles of test share these helpers. With fault handling set to Report, run() ends with
// Exit::Fault and the details are in last_fault(). Otherwise the core enters the exception, and a
// test that called stop_at_handler() looks at the state on arrival.
class MemoryAccess : public ExceptionCoreTest {
protected:
    // Read, then written back with the new bits added, so the CCR bits already set stay set.
    void set_ccr(uint32_t bits) { nvic_write(kCcr, nvic_read(kCcr) | bits); }
    // run() returns StopAddress both at the end of the code and at a handler given to
    // stop_at_handler(); comparing the PC tells the two apart.
    bool in_handler(unsigned exception) const { return core.reg(Core::kPc) == handler(exception); }
    // Runs one instruction with r1 = address and r0 = value, reporting a fault.
    Exit run_one(const Insn& insn, uint32_t address, uint32_t value = 0)
    {
        Asm a(kCode);
        a << insn;
        start(a);
        core.set_fault_handling(Core::FaultHandling::Report);
        core.set_reg(0, value);
        core.set_reg(1, address);
        return run();
    }
};

// --- RAM's bit-band alias -----------------------------------------------------

TEST_F(MemoryAccess, AliasLoadOfEachWidthGivesOneBitOfRam)
{
    poke32(kData, 0x0000A500);  // byte kData + 1 is 1010 0101
    const Insn loads[] = {ldr(0, 1), ldrh(0, 1), ldrb(0, 1)};
    for (const Insn& load_insn : loads) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            // The pointer difference is the index in loads: 0 is the word, 1 the halfword, 2 the
            // byte.
            SCOPED_TRACE("width " + std::to_string(&load_insn - loads) + ", bit " + std::to_string(bit));
            core.set_reg(0, 0xDEADBEEF);
            ASSERT_EQ(run_one(load_insn, alias(kData + 1, bit)), Exit::StopAddress) << last_words();
            // 0xA5 has bits 0, 2, 5 and 7 set, so those loads give 1 and the others 0. Comparing
            // the full register also shows that bits 1 to 31 come back as zero, whatever the
            // width.
            EXPECT_EQ(core.reg(0), (0xA5u >> bit) & 1);
        }
    }
    // Bit 3 of the byte at 0x20000001 is the word at 0x2200002C.
    poke32(vboard::kRamBase, 0x0800);
    // The address is written out rather than taken from alias(), so that a mistake in the helper
    // cannot hide the same mistake in the core. 0x0800 is bit 11 of the word, which is bit 3 of
    // its second byte.
    ASSERT_EQ(run_one(ldr(0, 1), 0x2200002C), Exit::StopAddress) << last_words();
    EXPECT_EQ(core.reg(0), 1u);
    EXPECT_TRUE(bus.log.empty()) << "the alias is the core's own, not a bus access";
}

TEST_F(MemoryAccess, AliasStoreChangesOnlyItsBit)
{
    struct Case {
        const char* name;
        Insn store;
        uint32_t before;
        unsigned bit;  // of the word at kData
        uint32_t value;  // only bit 0 counts
        uint32_t after;
    };
    // The values carry extra bits on purpose. 0xFFFFFFFE has bit 0 clear and so clears bit 17,
    // giving 0xFFFDFFFF; 0x0E likewise clears bit 3, turning 0x78 into 0x70; 0xFF sets a bit that
    // was already set and leaves the word as it was.
    const Case cases[] = {
        {"word clears", str(0, 1), 0xFFFFFFFF, 17, 0xFFFFFFFE, 0xFFFDFFFF},
        {"word sets", str(0, 1), 0x00000000, 31, 0x00000001, 0x80000000},
        {"halfword sets", strh(0, 1), 0x12345678, 0, 0x0003, 0x12345679},
        {"byte clears", strb(0, 1), 0x12345678, 3, 0x0E, 0x12345670},
        {"byte sets a set bit", strb(0, 1), 0x12345678, 4, 0xFF, 0x12345678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        poke32(kData, c.before);
        // Splits a bit number of the word into byte and bit: bit 17 is bit 1 of the byte at kData
        // + 2, RAM being little-endian.
        ASSERT_EQ(run_one(c.store, alias(kData + c.bit / 8, c.bit % 8), c.value), Exit::StopAddress)
            << last_words();
        EXPECT_EQ(peek32(kData), c.after);
        EXPECT_EQ(peek32(kData + 4), 0u) << "the next word is left alone";
    }
    EXPECT_TRUE(bus.log.empty());
}

// Code in RAM that a store through the alias rewrites runs as rewritten.
TEST_F(MemoryAccess, AliasStoreIntoRamCodeIsDecodedAgain)
{
    constexpr uint32_t kFunction = vboard::kRamBase + 0x400;
    Asm f(kFunction);
    // MOVS r0, #1 and BX lr: a function that returns its immediate, so r0 tells which version ran.
    f << movs(0, 1) << bx(14);
    load(f);

    Asm a(kCode);
    // The first call runs the function before it is changed, so a decoded form of it may already
    // be held. r5 keeps that first result, the store through r7 flips the bit, and the second call
    // must see the new instruction.
    a << blx(4) << mov(5, 0) << str(6, 7) << blx(4);
    start(a);
    // BLX takes the instruction set from bit 0 of the register; it has to be 1 for Thumb, the one
    // state a Cortex-M3 can run in.
    core.set_reg(4, kFunction | 1);
    core.set_reg(6, 1);
    // The immediate is the low byte of the encoding, so setting bit 1 turns 0x2001 into 0x2003. r6
    // holds 1, the value that sets the bit.
    core.set_reg(7, alias(kFunction, 1));  // MOVS r0, #1 becomes MOVS r0, #3
    run_to_end();
    EXPECT_EQ(core.reg(5), 1u);
    EXPECT_EQ(core.reg(0), 3u);
}

TEST_F(MemoryAccess, AliasBeyondRamIsABusError)
{
    // Bit 0 of the first byte after RAM, hence also the first alias word with nothing behind it.
    const uint32_t beyond = alias(vboard::kRamBase + vboard::kRamSize, 0);
    EXPECT_EQ(run_one(ldr(0, 1), beyond), Exit::Fault);
    ASSERT_TRUE(core.last_fault());
    // The report holds the cause bit alone and gives the address in a field of its own; BFAR is
    // checked separately.
    EXPECT_EQ(core.last_fault()->cfsr_bits, kPreciseErr);
    EXPECT_EQ(core.last_fault()->address, beyond);
    EXPECT_EQ(nvic_read(kBfar), beyond);
    // The last word that RAM backs is still RAM's.
    poke32(vboard::kRamBase + vboard::kRamSize - 4, 0x80000000);
    // One word lower is bit 31 of RAM's last word, the bit just set by the poke, so the load must
    // give 1.
    EXPECT_EQ(run_one(ldr(0, 1), beyond - 4), Exit::StopAddress) << last_words();
    EXPECT_EQ(core.reg(0), 1u);
}

// --- privilege ------------------------------------------------------------------

TEST_F(MemoryAccess, UnprivilegedCodeReachesOfThePrivateBusOnlyWhatItMay)
{
    constexpr uint32_t kStir = 0xE000EF00, kItmPort0 = 0xE0000000, kDwtCtrl = 0xE0001000,
                       kIser0 = 0xE000E100, kIcsr = 0xE000ED04;
    struct Case {
        const char* name;
        Insn insn;
        uint32_t address;
        bool unprivileged;  // thread mode with CONTROL.nPRIV set
        bool usersetmpend;
        bool reaches;  // the bus sees the access; else a BusFault at the address
    };
    // Privilege belongs to the access, not just to the mode: LDRT and STRT are refused from
    // privileged code as well. USERSETMPEND opens STIR to unprivileged stores but not to loads.
    // The ITM port is let through to the bus, where the model makes the choice.
    const Case cases[] = {
        {"SCS load", ldr(0, 1), kIcsr, true, false, false},
        {"SCS store", str(0, 1), kIser0, true, false, false},
        {"SCS store, privileged", str(0, 1), kIser0, false, false, true},
        {"LDRT privileged", ldrt(0, 1, 0), kIcsr, false, false, false},
        {"STRT privileged", strt(0, 1, 0), kIser0, false, false, false},
        {"STIR store", str(0, 1), kStir, true, false, false},
        {"STIR store with USERSETMPEND", str(0, 1), kStir, true, true, true},
        {"STIR load with USERSETMPEND", ldr(0, 1), kStir, true, true, false},
        {"DWT load", ldr(0, 1), kDwtCtrl, true, false, false},
        {"ITM port: the model decides", str(0, 1), kItmPort0, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        bus.system_words = {{kStir, 0}, {kItmPort0, 0}, {kDwtCtrl, 0}};
        if (c.usersetmpend)
            set_ccr(Nvic::kCcrUserSetMPend);
        Asm a(kCode);
        a << c.insn;
        start(a);
        core.set_fault_handling(Core::FaultHandling::Report);
        // Bit 0 of CONTROL is nPRIV: 1 makes thread mode unprivileged.
        core.set_reg(Core::kControl, c.unprivileged ? 1 : 0);
        // Written to ISER0, a 1 would enable interrupt 0, so a refused store that still got
        // through would show in nvic.enabled(0).
        core.set_reg(0, 1);
        core.set_reg(1, c.address);
        const Exit e = run();
        if (c.reaches) {
            EXPECT_EQ(e, Exit::StopAddress) << last_words();
            ASSERT_EQ(bus.log.size(), 1u);
            EXPECT_EQ(bus.log[0].address, c.address);
            continue;
        }
        ASSERT_EQ(e, Exit::Fault);
        EXPECT_TRUE(bus.log.empty()) << "refused before the bus";
        EXPECT_EQ(core.last_fault()->exception, Nvic::kBusFault);
        EXPECT_EQ(core.last_fault()->pc, kCode);
        // Unlike the report's cause bits, the register also has BFARVALID set, which says that
        // BFAR holds the address of this fault.
        EXPECT_EQ(nvic_read(kCfsr), kPreciseErr | kBfarValid);
        EXPECT_EQ(nvic_read(kBfar), c.address);
        EXPECT_FALSE(nvic.enabled(0)) << "the refused store changed nothing";
    }
}

// A model that decides for itself (the ITM's stimulus ports) asks the core
// whether the access is privileged: LDRT and STRT make theirs unprivileged
// from privileged code too.
TEST_F(MemoryAccess, ModelsSeeTheAccessesPrivilege)
{
    struct Case {
        const char* name;
        Insn insn;
        bool unprivileged_mode;
        bool privileged;  // as the model sees the access
    };
    const Case cases[] = {
        {"LDR, privileged", ldr(0, 1), false, true},
        {"LDRT, privileged", ldrt(0, 1, 0), false, false},
        {"STRT, privileged", strt(0, 1, 0), false, false},
        {"LDR, unprivileged", ldr(0, 1), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        std::vector<bool> seen;
        // The question is put while the access is under way, the one moment when LDRT and STRT
        // differ from the mode they run in.
        bus.on_access = [&] { seen.push_back(core.privileged()); };
        Asm a(kCode);
        a << c.insn;
        start(a);
        core.set_reg(Core::kControl, c.unprivileged_mode ? 1 : 0);
        core.set_reg(1, kPeriph);
        ASSERT_EQ(run(), Exit::StopAddress) << last_words();
        // Comparing with a vector of one element also requires that the bus saw exactly one
        // access.
        EXPECT_EQ(seen, std::vector<bool>{c.privileged});
        EXPECT_EQ(core.privileged(), !c.unprivileged_mode) << "the mode's own, after the access";
    }
}

// --- store bus errors: imprecise through the write buffer, or precise -------------

TEST_F(MemoryAccess, StoreBusErrorIsImpreciseWhereTheWriteBufferTakesIt)
{
    struct Case {
        const char* name;
        uint32_t address;
        bool disdefwbuf;
        bool imprecise;
    };
    // The memory type of the default map decides. Write-back and device regions are buffered, so
    // the error arrives late; write-through and strongly ordered ones are not, so it is precise.
    // DISDEFWBUF turns the buffer off and makes the same addresses precise.
    const Case cases[] = {
        {"peripheral hole", kPeriph + 0x100, false, true},
        {"peripheral hole, DISDEFWBUF", kPeriph + 0x100, true, false},
        {"SRAM beyond RAM", vboard::kRamBase + vboard::kRamSize, false, true},
        {"SRAM beyond RAM, DISDEFWBUF", vboard::kRamBase + vboard::kRamSize, true, false},
        {"RAM alias beyond RAM", alias(vboard::kRamBase + vboard::kRamSize, 2), false, true},
        {"peripheral alias", 0x42000000, false, true},
        {"external RAM, write-back", 0x60000000, false, true},
        {"external RAM, write-through", 0x80000000, false, false},
        {"external device", 0xA0000000, false, true},
        {"vendor system region", 0xE0100000, false, true},
        {"flash (write-through)", 0x200, false, false},
        {"private peripheral bus (strongly ordered)", 0xE0040000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Enabled so that the error is taken as a BusFault; otherwise it would arrive as a forced
        // HardFault.
        nvic_write(kShcsr, kBusFaultEna);
        if (c.disdefwbuf)
            nvic_write(kActlr, Nvic::kActlrDisDefWbuf);
        stop_at_handler(Nvic::kBusFault);
        Asm a(kCode);
        // MOVS r2, #7 is a marker: r2 starts at 0, and a 7 there at the handler would mean that
        // the core ran past the store before taking the fault.
        a << str(0, 1) << movs(2, 7);
        start(a);
        core.set_reg(1, c.address);
        core.set_reg(2, 0);
        ASSERT_EQ(run(), Exit::StopAddress) << last_words();
        ASSERT_TRUE(in_handler(Nvic::kBusFault)) << last_words();

        ASSERT_EQ(rec.entries.size(), 1u);
        EXPECT_EQ(core.reg(2), 0u) << "the next instruction has not run";
        if (c.imprecise) {
            // STR is a 16-bit instruction here, so the one after it is at kCode + 2. By then the
            // store counts as done, and returning from the handler would not repeat it.
            EXPECT_EQ(rec.entries[0].return_address, kCode + 2) << "stacked PC: the next instruction";
            // An exact match, so BFARVALID must be clear: an imprecise error leaves no address to
            // report.
            EXPECT_EQ(nvic_read(kCfsr), kImpreciseErr);
        } else {
            EXPECT_EQ(rec.entries[0].return_address, kCode) << "stacked PC: the store";
            EXPECT_EQ(nvic_read(kCfsr), kPreciseErr | kBfarValid);
            EXPECT_EQ(nvic_read(kBfar), c.address);
        }
    }
}

// The instruction completes first: its write-back, the rest of a multiple.
TEST_F(MemoryAccess, ImpreciseErrorComesAfterTheWholeInstruction)
{
    nvic_write(kShcsr, kBusFaultEna);
    stop_at_handler(Nvic::kBusFault);
    Asm a(kCode);
    // The list 0x0C is bits 2 and 3. From kPeriph - 4, r2 goes to the failing word and r3 to
    // kPeriph, and the write-back adds 8, leaving r1 at kPeriph + 4. A precise fault would have
    // stopped at the first transfer.
    a << stm(1, 0x0C);  // STM r1!, {r2, r3}: r2 where SRAM has no RAM, r3 to the first peripheral word
    start(a);
    core.set_reg(1, kPeriph - 4);
    core.set_reg(2, 0x22);
    core.set_reg(3, 0x33);
    ASSERT_EQ(run(), Exit::StopAddress) << last_words();
    ASSERT_TRUE(in_handler(Nvic::kBusFault)) << last_words();
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_EQ(rec.entries[0].return_address, kCode + 2);
    EXPECT_EQ(bus.words[kPeriph], 0x33u) << "the transfer after the failed one was made";
    EXPECT_EQ(core.reg(1), kPeriph + 4) << "r1 written back";
}

// An imprecise BusFault is pending until its priority lets it in, and goes
// to HardFault only when BusFault is disabled.
TEST_F(MemoryAccess, ImpreciseErrorWaitsForItsPriority)
{
    constexpr uint32_t kHole = kPeriph + 0x100;
    nvic_write(kShcsr, kBusFaultEna);
    nvic_write(kShpr1, 0x80u << 8);  // BusFault priority 0x80
    stop_at_handler(Nvic::kBusFault);
    Asm a(kCode);
    // r3 is 0, so the MSR lifts the mask. The offsets are 0 for STR, 2 for MOVS, 4 for the 32-bit
    // MSR and 8 for the last MOVS, which gives the stacked PC of kCode + 8.
    a << str(0, 1) << movs(2, 7) << msr(BASEPRI, 3) << movs(4, 9);
    start(a);
    // BASEPRI holds back priorities numerically equal to or above its value, so 0x40 masks the
    // BusFault at 0x80.
    core.set_reg(Core::kBasepri, 0x40);
    core.set_reg(1, kHole);
    core.set_reg(3, 0);
    ASSERT_EQ(run(), Exit::StopAddress) << last_words();
    ASSERT_TRUE(in_handler(Nvic::kBusFault)) << last_words();
    EXPECT_EQ(core.reg(2), 7u) << "masked by BASEPRI, the code goes on";
    EXPECT_EQ(core.reg(4), 0u) << "BASEPRI cleared, the BusFault comes before the next instruction";
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_EQ(rec.entries[0].return_address, kCode + 8);
    // Being masked is no reason to escalate: the error waited as a BusFault and HFSR records
    // nothing.
    EXPECT_EQ(nvic_read(kHfsr), 0u);
}

TEST_F(MemoryAccess, ImpreciseErrorWithBusFaultDisabledIsAForcedHardFault)
{
    // SHCSR is left alone here, so BusFault is disabled and the error has to escalate.
    stop_at_handler(Nvic::kHardFault);
    Asm a(kCode);
    a << str(0, 1) << movs(2, 7);
    start(a);
    core.set_reg(1, kPeriph + 0x100);
    ASSERT_EQ(run(), Exit::StopAddress) << last_words();
    ASSERT_TRUE(in_handler(Nvic::kHardFault)) << last_words();
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_EQ(rec.entries[0].return_address, kCode + 2);
    // Bit 30 is FORCED, an escalated fault. CFSR still names the original cause.
    EXPECT_EQ(nvic_read(kHfsr), 1u << 30);
    EXPECT_EQ(nvic_read(kCfsr), kImpreciseErr);
}

TEST_F(MemoryAccess, ImpreciseErrorIsReportedAtTheNextInstructionWithoutAnAddress)
{
    EXPECT_EQ(run_one(str(0, 1), kPeriph + 0x100), Exit::Fault);
    ASSERT_EQ(rec.faults.size(), 1u);
    EXPECT_EQ(rec.faults[0].exception, Nvic::kBusFault);
    EXPECT_EQ(rec.faults[0].cfsr_bits, kImpreciseErr);
    // With Report, too, the error shows up one instruction late: the PC given is that of the
    // instruction after the store, not of the store.
    EXPECT_EQ(rec.faults[0].pc, kCode + 2);
    EXPECT_FALSE(rec.faults[0].address);
    EXPECT_NE(rec.faults[0].what.find("imprecise"), std::string::npos) << rec.faults[0].what;
    EXPECT_EQ(core.reg(Core::kPc), kCode + 2);
}

// --- CCR.UNALIGN_TRP ------------------------------------------------------------

TEST_F(MemoryAccess, UnalignTrpFaultsUnalignedWordAndHalfwordAccesses)
{
    struct Case {
        const char* name;
        Insn insn;
        unsigned offset;  // from a word boundary
        bool traps;       // with UNALIGN_TRP set
        bool branches = false;  // TBH: goes where the halfword there sends it
    };
    // What counts is alignment to the access's own size: offset 2 traps a word but not a halfword,
    // and bytes never trap. The post-indexed STRH would change r1 if it completed, which gives the
    // check on write-back something to catch.
    const Case cases[] = {
        {"LDR", ldr(0, 1), 2, true},
        {"LDR.W", ls_imm12(W_LDR, 0, 1, 0), 1, true},
        {"LDR, aligned", ldr(0, 1), 0, false},
        {"LDRH", ldrh(0, 1), 1, true},
        {"LDRH, aligned", ldrh(0, 1), 2, false},
        {"LDRSH (register)", ls_reg(LDRSH_R, 0, 1, 6), 3, true},
        {"LDRB", ldrb(0, 1), 3, false},
        {"STR", str(0, 1), 1, true},
        {"STRH post-indexed", ls_imm8(W_STRH, 0, 1, 4, false, true), 3, true},
        {"STRB", strb(0, 1), 1, false},
        {"LDRT", ldrt(0, 1, 0), 2, true},
        {"STRT", strt(0, 1, 0), 2, true},
        {"TBH", tbh(1, 6), 1, true, true},
    };
    // The pass without the trap shows that the same accesses do not raise this fault on their own,
    // so the bit is what makes the difference.
    for (const bool trap : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (trap ? ", UNALIGN_TRP" : ""));
            fresh();
            if (trap)
                set_ccr(Nvic::kCcrUnalignTrp);
            poke32(kData, 0x44332211);
            poke32(kData + 4, 0x88776655);
            Asm a(kCode);
            a << c.insn;
            start(a);
            core.set_fault_handling(Core::FaultHandling::Report);
            // Zero differs from the pattern in memory, so a store that was made despite the fault
            // would show. r6 is the index of LDRSH and TBH, and at 0 it leaves r1 as the full
            // address.
            core.set_reg(0, 0);
            core.set_reg(1, kData + c.offset);
            core.set_reg(6, 0);
            const Exit e = run();
            if (trap && c.traps) {
                ASSERT_EQ(e, Exit::Fault);
                EXPECT_EQ(core.last_fault()->exception, Nvic::kUsageFault);
                EXPECT_EQ(core.last_fault()->cfsr_bits, kUnalignedBit);
                EXPECT_EQ(core.last_fault()->address, kData + c.offset);
                EXPECT_EQ(core.reg(1), kData + c.offset) << "nothing written back";
                EXPECT_EQ(peek32(kData), 0x44332211u) << "nothing stored";
            } else {
                // Worded as the absence of this one fault because of TBH. At offset 1 it reads
                // 0x3322 and branches 0x6644 bytes ahead, where the run may end in another way;
                // the other cases must reach the end.
                EXPECT_FALSE(e == Exit::Fault && core.last_fault()->cfsr_bits == kUnalignedBit) << last_words();
                if (!c.branches) {
                    EXPECT_EQ(e, Exit::StopAddress) << last_words();
                }
            }
        }
    }
}

TEST_F(MemoryAccess, UnalignedLoadWithoutTheTrapGivesTheBytesThere)
{
    poke32(kData, 0x44332211);
    poke32(kData + 4, 0x88776655);
    ASSERT_EQ(run_one(ldr(0, 1), kData + 3), Exit::StopAddress) << last_words();
    // Little-endian across the word boundary: 0x44 from kData + 3, then 0x55, 0x66 and 0x77 from
    // the next word.
    EXPECT_EQ(core.reg(0), 0x77665544u);
}

// Code that sets UNALIGN_TRP itself: the load that ran before it now faults.
TEST_F(MemoryAccess, UnalignTrpSetByTheCodeTakesEffectAtOnce)
{
    poke32(kData, 0x44332211);
    Asm a(kCode);
    // A loop: load, set the bit in CCR, branch back to the load. The second pass runs the same
    // instruction at the same address with the trap on, so nothing kept from the first pass may
    // skip the new check.
    a << ldr(0, 1) << str(2, 3) << b(kCode + 4, kCode);
    start(a);
    core.set_fault_handling(Core::FaultHandling::Report);
    core.set_reg(1, kData + 1);
    // Built from the current CCR, so the store adds the trap bit and changes no other.
    core.set_reg(2, nvic_read(kCcr) | Nvic::kCcrUnalignTrp);
    core.set_reg(3, vboard::kScsBase + kCcr);
    ASSERT_EQ(run(), Exit::Fault);
    EXPECT_EQ(core.last_fault()->pc, kCode);
    EXPECT_EQ(core.last_fault()->cfsr_bits, kUnalignedBit);
    // Load, store and branch make three; the load that faults on the second pass is not counted,
    // and r0 keeps what the first pass read.
    EXPECT_EQ(core.instructions(), 3u) << "the first pass ran";
    EXPECT_EQ(core.reg(0), 0x00443322u);
}

// --- CCR.BFHFNMIGN --------------------------------------------------------------

TEST_F(MemoryAccess, BfhfnmignIgnoresPreciseDataBusErrorsAtNegativePriority)
{
    constexpr uint32_t kNowhere = 0x30000000;
    struct Case {
        const char* name;
        Insn access;
        bool load;
        uint32_t address;
        bool faultmask;  // priority -1; else thread mode at its own priority
        bool ignored;    // with BFHFNMIGN set
    };
    // The store goes to flash because write-through makes its error precise. The last case shows
    // that BFHFNMIGN does nothing at thread priority.
    const Case cases[] = {
        {"load, FAULTMASK", ldr(0, 1), true, kNowhere, true, true},
        {"store to flash, FAULTMASK", str(0, 1), false, 0x200, true, true},
        {"load, thread priority", ldr(0, 1), true, kNowhere, false, false},
    };
    for (const bool ign : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ign ? ", BFHFNMIGN" : ""));
            fresh();
            if (ign)
                set_ccr(Nvic::kCcrBfhfnmign);
            stop_at_handler(Nvic::kHardFault);
            poke32(0x200, 0x12345678);
            Asm a(kCode);
            a << c.access << movs(2, 7);
            start(a);
            core.set_reg(Core::kFaultmask, c.faultmask);
            // Neither 0 nor the word in flash, so an ignored load that left r0 alone and a store
            // that reached flash would both be noticed.
            core.set_reg(0, 0xAAAA5555);
            core.set_reg(1, c.address);
            core.set_reg(2, 0);
            const Exit e = run();
            if (ign && c.ignored) {
                // The ignored access counts as executed: the code runs on to its end, with r2 set
                // by the instruction after it and no status left in CFSR.
                ASSERT_EQ(e, Exit::StopAddress) << last_words();
                EXPECT_EQ(core.reg(Core::kPc), end_);
                EXPECT_EQ(core.reg(2), 7u);
                if (c.load) {
                    EXPECT_EQ(core.reg(0), 0u) << "an ignored load gives 0";
                }
                EXPECT_EQ(peek32(0x200), 0x12345678u);
                EXPECT_EQ(nvic_read(kCfsr), 0u);
            } else if (c.faultmask) {
                // FAULTMASK raises the priority to -1, that of HardFault itself, so the escalated
                // fault cannot be taken and the core locks up.
                EXPECT_EQ(e, Exit::Lockup);
            } else {
                ASSERT_EQ(e, Exit::StopAddress) << last_words();
                // BusFault was not enabled, so at thread priority the error escalates to
                // HardFault, which can be taken; CFSR and BFAR still describe the bus error.
                EXPECT_TRUE(in_handler(Nvic::kHardFault)) << last_words();
                EXPECT_EQ(nvic_read(kCfsr), kPreciseErr | kBfarValid);
            }
        }
    }
}

}  // namespace
}  // namespace core_test
