// The start-up as the chip meets it: the vector table read word by word from
// the image's flash, the RAM layout from the image's symbols, and the state
// the reset path hands to main. Both images are checked, the one that ships
// and the one the other suites call into: one linker script lays out both.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>

#include "support/Bench.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

// Sixteen system words and then device interrupts 0 to 39 make 56, so the table takes 56 x 4 = 224
// = 0xE0 bytes, the end and size expected of the __Vectors symbols below.
constexpr unsigned kWords = 56;
// This is one past the last stack byte: Stack_Mem at 0x200002A0 plus its 1024 bytes.
constexpr uint32_t kStackTop = 0x200006A0;
constexpr uint32_t kRamBase = 0x20000000, kRamBytes = 8 * 1024;
constexpr uint16_t kBranchToSelf = 0xE7FE;  // b .

// What each word of the table must hold, by the handler's name; nullptr
// where the word is 0. Word 0, the stack pointer, is checked on its own.
constexpr std::array<const char*, kWords> kTable = {
    nullptr, "Reset_Handler", "NMI_Handler", "HardFault_Handler", "MemManage_Handler",
    "BusFault_Handler", "UsageFault_Handler", nullptr, nullptr, nullptr, nullptr, "SVC_Handler",
    "DebugMon_Handler", nullptr, "PendSV_Handler", "SysTick_Handler",
    // Device interrupts 0 to 39.
    "WakeUp_Int_Handler", "Ext_Int0_Handler", "Ext_Int1_Handler", "Ext_Int2_Handler",
    "Ext_Int3_Handler", "Ext_Int4_Handler", "Ext_Int5_Handler", "Ext_Int6_Handler",
    "Ext_Int7_Handler", "WDog_Tmr_Int_Handler", nullptr, "GP_Tmr0_Int_Handler",
    "GP_Tmr1_Int_Handler", "ADC0_Int_Handler", "ADC1_Int_Handler", "SINC2_Int_Handler",
    "Flsh_Int_Handler", "UART_Int_Handler", "SPI0_Int_Handler", "SPI1_Int_Handler",
    "I2C0_Slave_Int_Handler", "I2C0_Master_Int_Handler", "DMA_Err_Int_Handler",
    "DMA_SPI1_TX_Int_Handler", "DMA_SPI1_RX_Int_Handler", "DMA_UART_TX_Int_Handler",
    "DMA_UART_RX_Int_Handler", "DMA_I2C0_STX_Int_Handler", "DMA_I2C0_SRX_Int_Handler",
    "DMA_I2C0_MTX_Int_Handler", "DMA_I2C0_MRX_Int_Handler", "DMA_DAC_Out_Int_Handler",
    "DMA_ADC0_Int_Handler", "DMA_ADC1_Int_Handler", "DMA_SINC2_Int_Handler",
    "PWMTRIP_Int_Handler", "PWM0_Int_Handler", "PWM1_Int_Handler", "PWM2_Int_Handler", nullptr,
};
// These are indices into kTable. Word 1, the reset handler, is left out because it runs on to main
// instead of spinning, and so are the reserved words.
constexpr unsigned kSystemHandlerWords[] = {2, 3, 4, 5, 6, 11, 12, 14, 15};
// Device interrupt n sits at word 16 + n, which gives 33 and 34 here. The word index is also the
// exception number, and the hang test compares it as such.
constexpr unsigned kUartWord = 16 + 17, kSpi0Word = 16 + 18;

// The table is read from address 0, where the core looks for it at reset. The bytes are copied as
// they lie, so the words come out right on a host that is little-endian like the image.
std::array<uint32_t, kWords> vectors(const Board& board)
{
    std::array<uint32_t, kWords> words;
    const std::vector<uint8_t> bytes = board.read_memory(0, kWords * 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// A handler's address carries the Thumb bit, so bit 0 is masked off to reach the code: 0x101 reads
// from 0x100. The low byte comes first, so the bytes FE E7 give 0xE7FE.
uint16_t first_halfword(const Board& board, uint32_t handler)
{
    const std::vector<uint8_t> code = board.read_memory(handler & ~1u, 2);
    return static_cast<uint16_t>(code[0] | code[1] << 8);
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

struct Image {
    const char* name;
    // Holding a function instead of a reference means the image is fetched when a test's fixture
    // is built, not while the static table below is initialised.
    const ElfImage& (*get)();
};
// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// the struct would be printed as raw bytes.
void PrintTo(const Image& image, std::ostream* os)
{
    *os << image.name;
}
const Image kImages[] = {{"shipped", firmware_image}, {"test", firmware_test_image}};

class Startup : public ::testing::TestWithParam<Image> {
protected:
    // Members are initialised in declaration order, so image must stay ahead of the board that is
    // built from it.
    const ElfImage& image = GetParam().get();
    Board board{image};
};

INSTANTIATE_TEST_SUITE_P(Images, Startup, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Startup, VectorTableHoldsStackTopAndEachHandlerByName)
{
    const auto words = vectors(board);
    EXPECT_EQ(hex(words[0]), hex(kStackTop));
    for (unsigned k = 1; k < kWords; ++k) {
        SCOPED_TRACE("word " + std::to_string(k) + " " + (kTable[k] ? kTable[k] : "reserved"));
        // The symbol's value is compared whole, Thumb bit included, so a table entry that had lost
        // bit 0 would fail here too.
        const uint32_t expected = kTable[k] ? board.symbol(kTable[k]) : 0;
        EXPECT_EQ(hex(words[k]), hex(expected));
        if (kTable[k]) {
            EXPECT_EQ(words[k] & 1u, 1u) << "a Thumb handler has bit 0 set";
        }
    }
    EXPECT_EQ(board.symbol("__Vectors"), 0u);
    EXPECT_EQ(board.symbol("__Vectors_End"), 0xE0u);
    EXPECT_EQ(board.symbol("__Vectors_Size"), 0xE0u);
}

TEST_P(Startup, EachSystemExceptionSpinsInALoopOfItsOwn)
{
    const auto words = vectors(board);
    std::set<uint32_t> handlers;
    for (unsigned k : kSystemHandlerWords) {
        SCOPED_TRACE(kTable[k]);
        EXPECT_EQ(first_halfword(board, words[k]), kBranchToSelf);
        handlers.insert(words[k]);
    }
    // The set drops duplicates, so nine handlers leave nine entries only if no two share an
    // address.
    EXPECT_EQ(handlers.size(), std::size(kSystemHandlerWords)) << "every one at its own address";
    EXPECT_FALSE(handlers.contains(words[16])) << "none is the device interrupts' default";
}

TEST_P(Startup, DeviceInterruptsShareOneDefaultLoopAllButTheUart)
{
    const auto words = vectors(board);
    std::set<uint32_t> defaults;
    unsigned count = 0;
    for (unsigned k = 16; k < kWords; ++k) {
        if (kTable[k] && k != kUartWord) {
            defaults.insert(words[k]);
            ++count;
        }
    }
    // Forty device words, less the two reserved ones (26 and 55) and the UART's, leave 37.
    EXPECT_EQ(count, 37u);
    // Asserted rather than expected, because the lines below dereference the set's first element.
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(first_halfword(board, *defaults.begin()), kBranchToSelf);
    EXPECT_NE(words[kUartWord], *defaults.begin());
    EXPECT_NE(first_halfword(board, words[kUartWord]), kBranchToSelf);
}

TEST(StartupVariant, HandlerUnderOneWeakNameChangesOnlyItsOwnWord)
{
    const Board plain(firmware_test_image());
    const Board variant(test_image("spi0-handler"));
    const auto before = vectors(plain);
    const auto after = vectors(variant);
    for (unsigned k = 0; k < kWords; ++k) {
        SCOPED_TRACE("word " + std::to_string(k));
        if (k == kSpi0Word) {
            EXPECT_EQ(hex(after[k]), hex(variant.symbol("SPI0_Int_Handler")));
            EXPECT_NE(after[k], before[k]);
            EXPECT_NE(first_halfword(variant, after[k]), kBranchToSelf);
        } else {
            // Equal words mean equal addresses, so the added handler must not shift any other
            // handler's code either.
            EXPECT_EQ(hex(after[k]), hex(before[k]));
        }
    }
}

// An interrupt nothing expects, raised once the report is out: the default
// handler holds the core for good, a handler of the image's own returns.
TEST(StartupVariant, UnexpectedInterruptHangsInTheDefaultHandlerOnly)
{
    struct Case {
        const char* image;
        Board::RunResult::Stop stop;
    };
    // "plain" is not passed to test_image; the loop below turns it into the ordinary test image.
    const Case cases[] = {
        {"plain", Board::RunResult::Stop::HandlerHang},
        {"spi0-handler", Board::RunResult::Stop::Idle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        Bench bench(std::string(c.image) == "plain" ? firmware_test_image() : test_image(c.image));
        ASSERT_EQ(bench.boot().stop, Board::RunResult::Stop::Idle);

        Nvic& nvic = bench.board.nvic();
        constexpr unsigned kSpi0Line = 18;
        nvic.write(*nvic.register_containing(0x100), 1u << kSpi0Line);  // ISER0
        nvic.write(*nvic.register_containing(0x200), 1u << kSpi0Line);  // ISPR0
        const auto result = bench.board.run(bench.board.clock().now() + kSecond);
        EXPECT_EQ(result.stop, c.stop) << result.detail;
        ASSERT_FALSE(bench.board.exception_entries().empty());
        EXPECT_EQ(bench.board.exception_entries().back().exception, kSpi0Word);
    }
}

TEST_P(Startup, RamLayoutFromTheSymbols)
{
    struct Case {
        const char* symbol;
        uint32_t address;
        uint32_t size;  // 0: a bare address
    };
    // The blocks adjoin: the heap's 0x200000A0 + 512 is where the stack starts, and 0x200002A0 +
    // 1024 is the initial stack pointer.
    const Case cases[] = {
        {"__data_start", 0x20000000, 0}, {"DataBuffer", 0x20000008, 50},
        {"Heap_Mem", 0x200000A0, 512},   {"Stack_Mem", 0x200002A0, 1024},
        {"__initial_sp", kStackTop, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        const auto s = std::find_if(image.symbols().begin(), image.symbols().end(),
                                    [&](const Symbol& s) { return s.name == c.symbol; });
        ASSERT_NE(s, image.symbols().end());
        EXPECT_EQ(hex(s->value), hex(c.address));
        if (c.size) {
            EXPECT_EQ(s->size, c.size);
        }
    }
    // The console flags are the initialised data, in its first 8 bytes.
    for (const char* flag : {"ucComRx", "ucWaitForRX", "ucTxBufferEmpty"}) {
        SCOPED_TRACE(flag);
        // The subtraction is unsigned, so an address below the start of RAM wraps to a huge value
        // and fails as well.
        EXPECT_LT(board.symbol(flag) - 0x20000000u, 8u);
    }
}

TEST_P(Startup, UserInitialStackheapHandsOverHeapAndStackBounds)
{
    board.call("__user_initial_stackheap");
    // In order: heap base, stack top, heap limit, stack limit. The last two are equal because the
    // heap ends where the stack begins.
    const uint32_t expected[] = {0x200000A0, kStackTop, 0x200002A0, 0x200002A0};
    for (unsigned n = 0; n < 4; ++n)
        EXPECT_EQ(hex(board.core_register(n)), hex(expected[n])) << "r" << n;
}

// From reset to the first instruction of main, with RAM as it was left.
TEST_P(Startup, MainStartsOnZeroedRamAndTheFullStack)
{
    struct Case {
        const char* name;
        std::function<void(Bench&)> before;
    };
    std::vector<uint8_t> garbage(kRamBytes);
    // Setting bit 0 makes every byte non-zero, so any byte the start-up fails to clear shows up.
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 37 + 11) | 1;
    const Case cases[] = {
        {"power-on", [](Bench&) {}},
        {"garbage in every byte of RAM", [&](Bench& b) { b.board.write_memory(kRamBase, garbage); }},
        // The flags and DataBuffer hold what the report left in them.
        {"reset after a report",
         [](Bench& b) {
             b.accel.set_sample(0x1234, 0xFFF0, 0x8001);
             ASSERT_EQ(b.boot().stop, Board::RunResult::Stop::Idle);
             // Checks that the report really left something in DataBuffer; on zeros this case
             // would prove no more than power-on does.
             ASSERT_NE(b.board.read_memory(0x20000008, 6), std::vector<uint8_t>(6, 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(image);
        c.before(bench);
        // Both snapshots are taken after the case's preparation, so what that wrote to RAM or did
        // on the bus is not held against the start-up.
        const std::vector<uint8_t> ram_before = bench.board.read_memory(kRamBase, kRamBytes);
        const size_t accesses_before = bench.board.bus().log().size();
        // Set only now, because the report case has to boot right through main during its
        // preparation.
        bench.break_at("main");

        // The stack pointer at every instruction boundary up to main.
        std::set<uint32_t> sp_seen;
        // Each call books the next one a cycle later, so the sampling keeps itself going for as
        // long as the clock runs. It is a named std::function because it has to pass itself on.
        std::function<void()> watch = [&] {
            sp_seen.insert(bench.board.core_register(13));
            bench.board.clock().schedule(bench.board.clock().now() + 1, watch);
        };
        bench.board.clock().schedule(bench.board.clock().now(), watch);

        const auto result = bench.boot();
        ASSERT_EQ(result.stop, Board::RunResult::Stop::Breakpoint) << result.detail;
        // The closing bracket straight after the name matters: a stop further into main would
        // carry an offset and not match.
        ASSERT_NE(result.detail.find(" <main>"), std::string::npos) << result.detail;

        EXPECT_EQ(hex(bench.board.core_register(13)), hex(kStackTop));
        // A single push would lower the stack pointer and add a second value to the set, even if
        // it were popped again before main.
        EXPECT_EQ(sp_seen, std::set<uint32_t>{kStackTop}) << "nothing pushed before main";
        EXPECT_EQ(bench.board.bus().log().size(), accesses_before) << "no peripheral touched";

        const std::vector<uint8_t> ram = bench.board.read_memory(kRamBase, kRamBytes);
        // This is 0x6A0 = 1696 bytes, which must all be zero; the remaining 6496 of the 8192 must
        // match the snapshot.
        const uint32_t used = kStackTop - kRamBase;
        EXPECT_EQ(std::vector<uint8_t>(ram.begin(), ram.begin() + used), std::vector<uint8_t>(used, 0))
            << "data, DataBuffer, library space, heap and stack all zero";
        EXPECT_EQ(std::vector<uint8_t>(ram.begin() + used, ram.end()),
                  std::vector<uint8_t>(ram_before.begin() + used, ram_before.end()))
            << "nothing above the stack top written";
    }
}

TEST(StartupVariant, MainReturningEndsInABreakpoint)
{
    Bench bench(test_image("main-returns"));
    const auto result = bench.boot();
    // No breakpoint is set in this test, so the stop comes from the image's own code, at an offset
    // inside _start.
    EXPECT_EQ(result.stop, Board::RunResult::Stop::Breakpoint);
    EXPECT_NE(result.detail.find(" <_start+0x"), std::string::npos) << result.detail;
    EXPECT_EQ(bench.console(), "");
}

}  // namespace
}  // namespace vboard::test
