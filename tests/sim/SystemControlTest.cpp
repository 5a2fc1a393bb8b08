// The system control space as firmware and debuggers reach it through the
// bus: each register's reset value, what a write does to it, the words that
// read as zero for lines and units the chip lacks, the reserved words that
// still answer with a bus error, ICSR's view of the running exception, and
// a test image whose start-up moves the vector table to RAM.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "support/Firmware.h"
#include "support/Trace.h"

namespace vboard::test {
namespace {

constexpr uint32_t kIctr = 0xE000E004, kActlr = 0xE000E008, kIser0 = 0xE000E100, kIcer0 = 0xE000E180,
                   kIspr0 = 0xE000E200, kIcpr0 = 0xE000E280, kIabr0 = 0xE000E300, kIpr0 = 0xE000E400,
                   kCpuid = 0xE000ED00, kIcsr = 0xE000ED04, kVtor = 0xE000ED08, kAircr = 0xE000ED0C,
                   kScr = 0xE000ED10, kCcr = 0xE000ED14, kShpr1 = 0xE000ED18, kShpr2 = 0xE000ED1C,
                   kShpr3 = 0xE000ED20, kShcsr = 0xE000ED24, kCfsr = 0xE000ED28, kHfsr = 0xE000ED2C,
                   kDfsr = 0xE000ED30, kMmfar = 0xE000ED34, kBfar = 0xE000ED38, kAfsr = 0xE000ED3C,
                   kCpacr = 0xE000ED88, kMpuType = 0xE000ED90, kMpuCtrl = 0xE000ED94, kMpuRnr = 0xE000ED98,
                   kMpuRasrA3 = 0xE000EDB8, kStir = 0xE000EF00, kDemcr = 0xE000EDFC, kSystCsr = 0xE000E010;

// ICSR's fields.
uint32_t icsr(unsigned vectactive, bool rettobase, unsigned vectpending, bool isrpending, bool isrpreempt = false)
{
    return vectactive | (rettobase ? 1u << 11 : 0) | vectpending << 12 | (isrpending ? 1u << 22 : 0) |
           (isrpreempt ? 1u << 23 : 0);
}

class SystemControl : public ::testing::Test {
protected:
    const ElfImage& image = test_image("system-control");

    static std::optional<uint32_t> read(Board& b, uint32_t address, uint8_t width = 4)
    {
        return b.bus().read(address, width, 0, b.clock().now());
    }
    static uint32_t read_ok(Board& b, uint32_t address, uint8_t width = 4)
    {
        const auto v = read(b, address, width);
        EXPECT_TRUE(v.has_value()) << "bus error reading " << std::hex << address;
        return v.value_or(0xDEADBEEF);
    }
    static void write(Board& b, uint32_t address, uint32_t value, uint8_t width = 4)
    {
        EXPECT_TRUE(b.bus().write(address, width, value, 0, b.clock().now()))
            << "bus error writing " << std::hex << address;
    }
};

TEST_F(SystemControl, RegistersReadTheirResetValues)
{
    struct Case {
        const char* name;
        uint32_t address;
        uint32_t value;
    };
    const Case cases[] = {
        {"ICTR: 64 lines' worth of words", kIctr, 1},
        {"ACTLR", kActlr, 0},
        {"CPUID: r2p1", kCpuid, 0x412FC231},
        {"ICSR", kIcsr, 0},
        {"VTOR", kVtor, 0},
        {"AIRCR: VECTKEYSTAT, little-endian, PRIGROUP 0", kAircr, 0xFA050000},
        {"SCR", kScr, 0},
        {"CCR: STKALIGN", kCcr, 0x00000200},
        {"SHPR1", kShpr1, 0},
        {"SHPR3", kShpr3, 0},
        {"SHCSR", kShcsr, 0},
        {"CFSR", kCfsr, 0},
        {"HFSR", kHfsr, 0},
        {"DFSR", kDfsr, 0},
        {"AFSR", kAfsr, 0},
        {"ID_PFR0", 0xE000ED40, 0x00000030},
        {"ID_PFR1", 0xE000ED44, 0x00000200},
        {"ID_DFR0", 0xE000ED48, 0x00100000},
        {"ID_AFR0", 0xE000ED4C, 0},
        {"ID_MMFR0", 0xE000ED50, 0x00000030},
        {"ID_MMFR3", 0xE000ED5C, 0},
        {"ID_ISAR0", 0xE000ED60, 0x01141110},
        {"ID_ISAR1", 0xE000ED64, 0x02111000},
        {"ID_ISAR2", 0xE000ED68, 0x21112231},
        {"ID_ISAR3", 0xE000ED6C, 0x01111110},
        {"ID_ISAR4", 0xE000ED70, 0x01310102},
        {"CPACR", kCpacr, 0},
        {"MPU_TYPE: no regions", kMpuType, 0},
        {"PID4", 0xE000EFD0, 0x04},
        {"PID7", 0xE000EFDC, 0},
        {"PID0", 0xE000EFE0, 0x00},
        {"PID1", 0xE000EFE4, 0xB0},
        {"PID2", 0xE000EFE8, 0x0B},
        {"PID3", 0xE000EFEC, 0},
        {"CID0", 0xE000EFF0, 0x0D},
        {"CID1", 0xE000EFF4, 0xE0},
        {"CID2", 0xE000EFF8, 0x05},
        {"CID3", 0xE000EFFC, 0xB1},
    };
    Board b(image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_ok(b, c.address), c.value) << std::hex << read_ok(b, c.address);
    }
}

// Each case on a fresh board: one write, then one register read whole.
TEST_F(SystemControl, WritesTakeEffectAsTheArchitectureSays)
{
    struct Case {
        const char* name;
        uint32_t address;
        uint32_t value;
        uint8_t width;
        uint32_t read_at;  // read as a word
        uint32_t expected;
    };
    const Case cases[] = {
        {"VTOR keeps TBLOFF, bits 29 to 7", kVtor, ~0u, 4, kVtor, 0x3FFFFF80},
        {"ACTLR keeps its three bits", kActlr, ~0u, 4, kActlr, 0x7},
        {"SCR keeps SLEEPONEXIT, SLEEPDEEP, SEVONPEND", kScr, ~0u, 4, kScr, 0x16},
        {"CCR keeps its six bits", kCcr, ~0u, 4, kCcr, 0x31B},
        {"CCR's STKALIGN clears", kCcr, 0, 4, kCcr, 0},
        {"AIRCR without the key is ignored", kAircr, 0x00000700, 4, kAircr, 0xFA050000},
        {"AIRCR with the key sets PRIGROUP", kAircr, 0x05FA0300, 4, kAircr, 0xFA050300},
        {"AIRCR's key is not read back; VECTCLRACTIVE is ignored", kAircr, 0x05FA8702, 4, kAircr, 0xFA050700},
        {"SHPR1: no byte for number 7", kShpr1, ~0u, 4, kShpr1, 0x00FFFFFF},
        {"SHPR2: SVCall's byte only", kShpr2, ~0u, 4, kShpr2, 0xFF000000},
        {"SHPR3: no byte for number 13", kShpr3, ~0u, 4, kShpr3, 0xFFFF00FF},
        {"SHPR3's PendSV byte alone", kShpr3 + 2, 0xA0, 1, kShpr3, 0x00A00000},
        {"IPR9: lines 36 to 39, all eight bits", kIpr0 + 36, ~0u, 4, kIpr0 + 36, 0xFFFFFFFF},
        {"IPR10: no lines", kIpr0 + 40, ~0u, 4, kIpr0 + 40, 0},
        {"IPR123: no lines", kIpr0 + 492, ~0u, 4, kIpr0 + 492, 0},
        {"line 39's priority byte", kIpr0 + 39, 0xAB, 1, kIpr0 + 36, 0xAB000000},
        {"a halfword of IPR9", kIpr0 + 38, 0x1234, 2, kIpr0 + 36, 0x12340000},
        {"ISER1: lines 32 to 39 only", kIser0 + 4, ~0u, 4, kIser0 + 4, 0x000000FF},
        {"ICER1 reads the enables", kIser0 + 4, ~0u, 4, kIcer0 + 4, 0x000000FF},
        {"ISER2: no lines", kIser0 + 8, ~0u, 4, kIser0 + 8, 0},
        {"ISER15: no lines", kIser0 + 60, ~0u, 4, kIser0 + 60, 0},
        {"ISPR1 pends lines 32 to 39", kIspr0 + 4, ~0u, 4, kIcpr0 + 4, 0x000000FF},
        {"ISPR15: no lines", kIspr0 + 60, ~0u, 4, kIspr0 + 60, 0},
        {"IABR is read-only", kIabr0, ~0u, 4, kIabr0, 0},
        {"STIR pends line 38", kStir, 38, 4, kIspr0 + 4, 1u << 6},
        {"STIR takes INTID's nine bits only", kStir, 0xFFFFFE00 | 38, 4, kIspr0 + 4, 1u << 6},
        {"STIR past the last line", kStir, 40, 4, kIspr0 + 4, 0},
        {"STIR reads zero", kStir, 5, 4, kStir, 0},
        {"ICSR.PENDSVSET", kIcsr, 1u << 28, 4, kIcsr, 1u << 28 | icsr(0, false, 14, false, true)},
        {"ICSR.PENDSTSET", kIcsr, 1u << 26, 4, kIcsr, 1u << 26 | icsr(0, false, 15, false, true)},
        {"ICSR.NMIPENDSET", kIcsr, 1u << 31, 4, kIcsr, 1u << 31 | icsr(0, false, 2, false, true)},
        {"ICSR's read-only fields ignore writes", kIcsr, 0x00FFFFFF & ~(3u << 22), 4, kIcsr, 0},
        {"SHCSR: the enables", kShcsr, 7u << 16, 4, kShcsr, 7u << 16},
        {"SHCSR: every active and pended bit", kShcsr, 0xFFFFFFFF, 4, kShcsr, 0x0007FD8B},
        {"CPUID is read-only", kCpuid, 0, 4, kCpuid, 0x412FC231},
        {"ICTR is read-only", kIctr, 0xF, 4, kIctr, 1},
        {"ID_ISAR0 is read-only", 0xE000ED60, 0, 4, 0xE000ED60, 0x01141110},
        {"CPACR: no coprocessor to enable", kCpacr, 0x00F00000, 4, kCpacr, 0},
        {"MPU_CTRL: no MPU to enable", kMpuCtrl, 7, 4, kMpuCtrl, 0},
        {"MPU_RNR: no region", kMpuRnr, 3, 4, kMpuRnr, 0},
        {"MPU_RASR_A3", kMpuRasrA3, ~0u, 4, kMpuRasrA3, 0},
        {"AFSR", kAfsr, ~0u, 4, kAfsr, 0},
        {"MMFAR is writable", kMmfar, 0x20000123, 4, kMmfar, 0x20000123},
        {"BFAR is writable", kBfar, 0x40001000, 4, kBfar, 0x40001000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b(image);
        write(b, c.address, c.value, c.width);
        EXPECT_EQ(read_ok(b, c.read_at), c.expected) << std::hex << read_ok(b, c.read_at);
    }
}

TEST_F(SystemControl, SetAndClearBitsMoveTheHandlersState)
{
    Board b(image);
    write(b, kIcsr, (1u << 28) | (1u << 26));  // PENDSVSET, PENDSTSET
    write(b, kIcsr, 1u << 27);                 // PENDSVCLR
    EXPECT_FALSE(b.nvic().exception_pending(Nvic::kPendSv));
    EXPECT_TRUE(b.nvic().exception_pending(Nvic::kSysTick));
    write(b, kIcsr, 1u << 25);  // PENDSTCLR
    EXPECT_FALSE(b.nvic().exception_pending(Nvic::kSysTick));

    write(b, kShcsr, (1u << 7) | (1u << 10) | (1u << 13));  // SVCALLACT, PENDSVACT, MEMFAULTPENDED
    EXPECT_TRUE(b.nvic().exception_active(Nvic::kSvcall));
    EXPECT_TRUE(b.nvic().exception_active(Nvic::kPendSv));
    EXPECT_TRUE(b.nvic().exception_pending(Nvic::kMemManage));
    EXPECT_EQ(read_ok(b, kIcsr) & (1u << 11), 0u) << "two active: RETTOBASE clear";
    write(b, kShcsr, 1u << 10);
    EXPECT_FALSE(b.nvic().exception_active(Nvic::kSvcall));
    EXPECT_FALSE(b.nvic().exception_pending(Nvic::kMemManage));
    EXPECT_NE(read_ok(b, kIcsr) & (1u << 11), 0u) << "one active: RETTOBASE set";
}

// Status bits set by the core's faults and the debug logic: a one written
// clears that bit and no other, also when the write is a byte or halfword
// of CFSR, whose other lanes must not be written back as ones.
TEST_F(SystemControl, StatusRegistersClearTheBitsWrittenWithOne)
{
    constexpr uint32_t kFaults = 0x00058201;  // IACCVIOL, PRECISERR, BFARVALID, UNDEFINSTR, INVPC
    struct Case {
        const char* name;
        uint32_t address;
        uint8_t width;
        uint32_t value;
        uint32_t read_at;
        uint32_t expected;
    };
    const Case cases[] = {
        {"CFSR by word", kCfsr, 4, 1u << 16, kCfsr, kFaults & ~(1u << 16)},
        {"MMFSR by byte", kCfsr, 1, 0xFF, kCfsr, kFaults & ~0xFFu},
        {"BFSR by byte: BFARVALID", kCfsr + 1, 1, 0x80, kCfsr, kFaults & ~(1u << 15)},
        {"UFSR by halfword: INVPC", kCfsr + 2, 2, 0x0004, kCfsr, kFaults & ~(1u << 18)},
        {"UFSR by halfword, nothing written", kCfsr + 2, 2, 0, kCfsr, kFaults},
        {"BFSR read alone", kCfsr + 1, 1, 0, kCfsr + 1, 0x82},
        {"HFSR.FORCED", kHfsr, 4, 1u << 30, kHfsr, 0},
        {"HFSR, other bits", kHfsr, 4, ~(1u << 30), kHfsr, 1u << 30},
        {"DFSR.BKPT", kDfsr, 4, Nvic::kDfsrBkpt, kDfsr, 0x1F & ~Nvic::kDfsrBkpt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b(image);
        b.nvic().record_fault(kFaults & ~(1u << 15), 0x40001234);
        b.nvic().record_forced_hard_fault();
        b.nvic().record_debug_event(0xFF);
        ASSERT_EQ(read_ok(b, kCfsr), kFaults);
        ASSERT_EQ(read_ok(b, kBfar), 0x40001234u);
        ASSERT_EQ(read_ok(b, kDfsr), 0x1Fu) << "five bits";
        write(b, c.address, c.value, c.width);
        EXPECT_EQ(read_ok(b, c.read_at, c.read_at == kCfsr + 1 ? 1 : 4), c.expected)
            << std::hex << read_ok(b, c.read_at, c.read_at == kCfsr + 1 ? 1 : 4);
    }
}

// What the architecture leaves reserved answers with a bus error, as any
// wrong offset on this board; so does a word register read in part.
TEST_F(SystemControl, ReservedWordsAndNarrowAccessesToWordRegistersAreBusErrors)
{
    struct Case {
        const char* name;
        uint32_t address;
        uint8_t width;
    };
    const Case cases[] = {
        {"the word below ICTR", 0xE000E000, 4},
        {"between ACTLR and SysTick", 0xE000E00C, 4},
        {"below ISER0", 0xE000E0FC, 4},
        {"after ISER15", 0xE000E140, 4},
        {"after IABR15", 0xE000E340, 4},
        {"after IPR123", 0xE000E5F0, 4},
        {"below CPUID", 0xE000ECFC, 4},
        {"after ID_ISAR4", 0xE000ED74, 4},
        {"between CPACR and MPU_TYPE", 0xE000ED8C, 4},
        {"after the MPU", 0xE000EDBC, 4},
        {"after STIR", 0xE000EF04, 4},
        {"below PID4", 0xE000EFCC, 4},
        {"a byte of CPUID", kCpuid, 1},
        {"a halfword of ICSR", kIcsr + 2, 2},
        {"a byte of ISER0", kIser0, 1},
    };
    Board b(image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read(b, c.address, c.width).has_value());
        EXPECT_FALSE(b.bus().write(c.address, c.width, 0, 0, 0));
    }
    // The system timer and the debug control block inside the space still
    // answer as themselves.
    EXPECT_TRUE(read(b, kSystCsr).has_value());
    write(b, kDemcr, 1u << 24);
    EXPECT_EQ(read_ok(b, kDemcr), 1u << 24);
}

// VECTPENDING is the most urgent pending exception that BASEPRI and
// FAULTMASK let through, PRIMASK or not; ISRPREEMPT says whether it would
// be taken now, with PRIMASK as well.
TEST_F(SystemControl, IcsrPendingFieldsFollowTheCoreMasks)
{
    struct Case {
        const char* name;
        uint32_t primask, basepri, faultmask;
        uint32_t expected;
    };
    const Case cases[] = {
        {"no mask", 0, 0, 0, icsr(0, false, 17, true, true)},
        {"BASEPRI above line 1", 0, 0x60, 0, icsr(0, false, 17, true, true)},
        {"BASEPRI at line 1's priority", 0, 0x40, 0, icsr(0, false, 0, true, false)},
        {"PRIMASK", 1, 0, 0, icsr(0, false, 17, true, false)},
        {"FAULTMASK", 0, 0, 1, icsr(0, false, 0, true, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b(image);
        write(b, kIpr0, 0x4080);  // line 0 at 0x80, line 1 at 0x40
        write(b, kIser0, 3);
        write(b, kIspr0, 3);
        b.set_core_register(core::Core::kPrimask, c.primask);
        b.set_core_register(core::Core::kBasepri, c.basepri);
        b.set_core_register(core::Core::kFaultmask, c.faultmask);
        EXPECT_EQ(read_ok(b, kIcsr), c.expected) << std::hex << read_ok(b, kIcsr);
    }
    // A pending line that is not enabled counts for ISRPENDING only.
    Board b(image);
    write(b, kIspr0 + 4, 1);
    EXPECT_EQ(read_ok(b, kIcsr), icsr(0, false, 0, true));
}

// Line 0 preempted by PendSV, then line 1 tail-chained: VECTACTIVE is the
// exception that runs, not the highest-numbered active one, and RETTOBASE
// is set only where one exception is active.
TEST_F(SystemControl, IcsrShowsTheRunningExceptionThroughPreemptionAndTailChaining)
{
    Board b(image);
    b.call("preemption_probe");
    const uint32_t expected[] = {
        icsr(0, false, 0, false),   // thread mode
        icsr(16, true, 17, true),   // line 0, line 1 pending behind it
        icsr(14, false, 17, true),  // PendSV over line 0
        icsr(16, true, 17, true),   // line 0 again
        icsr(17, true, 0, false),   // line 1, tail-chained
    };
    for (unsigned i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(symbol_word(b, "icsr", i), expected[i]) << "read " << i << std::hex << ": " << symbol_word(b, "icsr", i);
    EXPECT_EQ(symbol_word(b, "pendsv_shcsr"), 1u << 10) << "PENDSVACT alone";
    EXPECT_FALSE(b.nvic().any_active());
}

// The image's own start-up from reset: table to RAM, VTOR, PRIGROUP with
// the key, CCR, SCR, all sixteen words of ICER and ICPR; then main takes
// line 3 through the handler it put in the RAM table.
TEST_F(SystemControl, StartUpMovesTheVectorTableToRamAndClearsEveryLine)
{
    Board b(image);
    b.reset();
    // Set before the start-up runs, as a debugger may leave them: the
    // start-up must clear them.
    write(b, kIser0 + 4, 1u << 3);  // line 35 enabled
    write(b, kIspr0 + 4, 1u << 4);  // line 36 pending
    const auto r = b.run(10'000'000);
    ASSERT_EQ(r.stop, Board::RunResult::Stop::Idle) << r.detail;

    EXPECT_EQ(symbol_word(b, "ram_irq3_count"), 1u) << "line 3 through the RAM table";
    EXPECT_EQ(symbol_word(b, "flash_irq3_count"), 0u);
    EXPECT_EQ(symbol_word(b, "results", 0), 0x412FC231u);             // CPUID
    EXPECT_EQ(symbol_word(b, "results", 1), 1u);                      // ICTR
    EXPECT_EQ(symbol_word(b, "results", 2), b.symbol("ram_vectors"));  // VTOR
    EXPECT_EQ(symbol_word(b, "results", 3), 0xFA050500u);             // AIRCR: PRIGROUP 5
    EXPECT_EQ(symbol_word(b, "results", 4), 0x00000210u);             // CCR: DIV_0_TRP, STKALIGN
    EXPECT_EQ(symbol_word(b, "results", 5), 0x00000010u);             // SCR: SEVONPEND
    EXPECT_EQ(b.nvic().prigroup(), 5u);
    EXPECT_FALSE(b.nvic().enabled(35));
    EXPECT_FALSE(b.nvic().pending(36));
    const auto writes = trace(b, [](const Access& a) { return a.write && !a.debugger; });
    for (const char* w : {"W32 NVIC.ICER15 0xFFFFFFFF", "W32 NVIC.ICPR15 0xFFFFFFFF"})
        EXPECT_NE(std::ranges::find(writes, w), writes.end()) << w;
}

// SYSRESETREQ written with the key resets the chip as its reset pin does:
// the start-up runs again (RAM keeps the count), here from a debugger's
// write while the board stands still.
TEST_F(SystemControl, SysResetReqResetsTheChipAndAWriteWithoutTheKeyDoesNot)
{
    Board b(image);
    b.reset();
    ASSERT_EQ(b.run(10'000'000).stop, Board::RunResult::Stop::Idle);
    ASSERT_EQ(symbol_word(b, "ram_irq3_count"), 1u);

    ASSERT_TRUE(b.bus().write(kAircr, 4, 0x00000004, 0, b.clock().now(), Bus::kDebugger));
    ASSERT_EQ(b.run(b.clock().now() + 10'000'000).stop, Board::RunResult::Stop::Idle);
    EXPECT_EQ(symbol_word(b, "ram_irq3_count"), 1u) << "no key, no reset";

    ASSERT_TRUE(b.bus().write(kAircr, 4, 0x05FA0004, 0, b.clock().now(), Bus::kDebugger));
    ASSERT_EQ(b.run(b.clock().now() + 10'000'000).stop, Board::RunResult::Stop::Idle);
    EXPECT_EQ(symbol_word(b, "ram_irq3_count"), 2u) << "the start-up and main ran again";
    EXPECT_EQ(read_ok(b, kVtor), b.symbol("ram_vectors"));
}

}  // namespace
}  // namespace vboard::test
