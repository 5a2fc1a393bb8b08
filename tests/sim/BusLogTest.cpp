// The access log is what every firmware test trusts, so it is tested here on
// its own with hand-assembled Thumb code run from RAM, where each instruction
// and its access are known exactly.

#include <gtest/gtest.h>

#include <cstring>

#include "support/Firmware.h"
#include "support/Trace.h"
#include "text/Text.h"

namespace vboard::test {
namespace {

constexpr uint32_t kSpitx = 0x40004008;   // 8 bits
constexpr uint32_t kSpicon = 0x40004010;  // 16 bits
constexpr uint32_t kIser0 = 0xE000E100;   // 32 bits

// Thumb encodings
constexpr uint16_t kNop = 0xBF00;
constexpr uint16_t kBxLr = 0x4770;
constexpr uint16_t kStrbR1R0 = 0x7001;  // strb r1, [r0]
constexpr uint16_t kStrhR1R0 = 0x8001;  // strh r1, [r0]
constexpr uint16_t kStrR1R0 = 0x6001;   // str  r1, [r0]
constexpr uint16_t kLdrbR0R0 = 0x7800;  // ldrb r0, [r0]
constexpr uint16_t kLdrhR0R0 = 0x8800;  // ldrh r0, [r0]
constexpr uint16_t kLdrR0R0 = 0x6800;   // ldr  r0, [r0]
constexpr uint16_t kBranchToSelf = 0xE7FE;

class BusLog : public FirmwareTest {
protected:
    // Places the code in scratch RAM and returns its address.
    uint32_t code(std::initializer_list<uint16_t> halfwords) { return place_code(board, halfwords); }
};

struct WidthCase {
    const char* what;
    uint16_t store;
    uint16_t load;
    uint32_t address;
    uint32_t value;
    const char* store_line;
    const char* load_line;
};

TEST_F(BusLog, EachStoreAndLoadAppearsOnceWithItsWidthValuePcAndTime)
{
    // The register stored from holds more than a byte or a halfword store
    // carries: the access is only its low bits.
    const WidthCase cases[] = {
        {"byte", kStrbR1R0, kLdrbR0R0, kSpitx, 0xBAB, "W8 SPI0.SPITX 0xAB", "R8 SPI0.SPITX 0x00"},
        {"halfword", kStrhR1R0, kLdrhR0R0, kSpicon, 0x7A0043, "W16 SPI0.SPICON 0x0043",
         "R16 SPI0.SPICON 0x0043"},
        {"word", kStrR1R0, kLdrR0R0, kIser0, 0x00020000, "W32 NVIC.ISER0 0x00020000",
         "R32 NVIC.ISER0 0x00020000"},
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.what);
        board.bus().clear_log();
        // Two one-cycle instructions run before the store, which makes its
        // data access one cycle after it starts.
        const uint32_t store = code({kNop, kNop, c.store, kBxLr});
        const Cycles start = board.clock().now();
        board.call_at(store, {c.address, c.value});
        ASSERT_EQ(trace(board), (std::vector<std::string>{c.store_line}));
        const Access& a = board.bus().log().front();
        EXPECT_EQ(a.pc, store + 4);
        EXPECT_EQ(a.time, start + 3);

        board.bus().clear_log();
        const uint32_t load = code({c.load, kBxLr});
        const uint32_t got = board.call_at(load, {c.address});
        EXPECT_EQ(trace(board), (std::vector<std::string>{c.load_line}));
        EXPECT_EQ(got, board.bus().log().front().value);
    }
}

TEST_F(BusLog, BitBandStoreIsOneWordAccessThatChangesOneBit)
{
    const uint32_t enable_alias = 0x42000000 + (kSpicon - 0x40000000) * 32 + 0 * 4;
    board.call_at(code({kStrhR1R0, kBxLr}), {kSpicon, 0x0040});
    board.bus().clear_log();

    board.call_at(code({kStrR1R0, kBxLr}), {enable_alias, 1});
    const uint32_t bit = board.call_at(code({kLdrR0R0, kBxLr}), {enable_alias});
    const uint32_t spicon = board.call_at(code({kLdrhR0R0, kBxLr}), {kSpicon});

    EXPECT_EQ(trace(board), (std::vector<std::string>{
                                "W32 SPI0.SPICON bit 0 (alias) 0x00000001",
                                "R32 SPI0.SPICON bit 0 (alias) 0x00000001",
                                "R16 SPI0.SPICON 0x0041",
                            }));
    EXPECT_EQ(bit, 1u);
    EXPECT_EQ(spicon, 0x0041u);
}

struct FaultCase {
    const char* what;
    uint16_t instruction;
    uint32_t address;
    const char* message;  // must appear in the error
    uint8_t width;
    bool write;
    // A store the write buffer takes: the error that ends the call is
    // imprecise, naming no address, and comes at the next instruction.
    bool buffered = false;
};

// Each is reported twice: to whoever listens as it happens (vboard's
// --log-mmio), and in the error that ends the call.
TEST_F(BusLog, AccessNoModelAnswersIsABusErrorNamingPcAddressAndWidth)
{
    const FaultCase cases[] = {
        {"gap between registers", kLdrbR0R0, 0x40004001, "SPI0 has no register at offset 0x00000001", 1, false},
        {"wrong width", kStrhR1R0, kSpitx, "SPI0.SPITX is 8 bits wide, accessed with 16", 2, true, true},
        {"no peripheral", kLdrR0R0, 0x40010000, "no peripheral at 0x40010000", 4, false},
        {"unmapped memory", kLdrR0R0, 0x30000000, "no memory at 0x30000000", 4, false},
        {"flash is read-only", kStrR1R0, 0x00000100, "flash is read-only", 4, true},
        {"private bus where the absent trace port interface would be", kLdrR0R0, 0xE0040000,
         "no memory at 0xE0040000", 4, false},
        // RAM's alias past its 8 KiB: the core hands it to the bus, which has nothing there.
        {"RAM alias beyond RAM", kLdrR0R0, 0x22040004,
         "bit-band alias 0x22040004 stands for 0x20002000 bit 1, where there is no RAM", 4, false},
        // SPI0's byte at offset 2, bit 0: a gap after SPISTA.
        {"alias of a gap", kStrR1R0, 0x42080040, "bit-band alias 0x42080040 maps to no register", 4, true, true},
        // SPICON's bit 0 is the word at 0x42080200.
        {"alias word entered off its start", kLdrbR0R0, 0x42080201,
         "bit-band alias 0x42080201 maps to no register", 1, false},
    };
    std::vector<BusError> heard;
    board.bus().on_error([&heard](const BusError& e) { heard.push_back(e); });
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        heard.clear();
        // The faulting access is the first instruction's: its data phase is
        // one cycle after the call's start.
        board.clock().advance_to(board.clock().now() + 1000);
        const Cycles start = board.clock().now();
        const uint32_t at = code({c.instruction, kBxLr});
        char pc[32];
        std::snprintf(pc, sizeof pc, "PC 0x%08X", c.buffered ? at + 2 : at);
        try {
            board.call_at(at, {c.address, 0x1234});
            ADD_FAILURE() << "no bus error";
        } catch (const BoardError& e) {
            if (c.buffered) {
                EXPECT_NE(std::strstr(e.what(), "imprecise bus error"), nullptr) << e.what();
                EXPECT_EQ(std::strstr(e.what(), hex32(c.address).c_str()), nullptr) << e.what();
            } else {
                EXPECT_NE(std::strstr(e.what(), c.message), nullptr) << e.what();
            }
            EXPECT_NE(std::strstr(e.what(), pc), nullptr) << e.what();
        }
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].pc, at);
        EXPECT_EQ(heard[0].address, c.address);
        EXPECT_EQ(heard[0].width, c.width);
        EXPECT_EQ(heard[0].write, c.write);
        EXPECT_NE(heard[0].what.find(c.message), std::string::npos) << heard[0].what;
        EXPECT_EQ(heard[0].time, start + 1);
        EXPECT_FALSE(heard[0].debugger);
    }
}

// One register at SPI0's offset 0x08 with a value of its own.
class StandIn : public Peripheral {
public:
    StandIn() : Peripheral("SPI0", 0x40004000) {}
    std::span<const Register> registers() const override { return regs_; }
    void reset() override {}
    bool could_wake(const IrqEnables&) const override { return false; }
    uint32_t read(const Register&) override
    {
        ++reads;
        return value;
    }
    void write(const Register&, uint32_t v) override { written = v; }
    uint32_t value = 0x5C;
    uint32_t written = 0;
    unsigned reads = 0;

private:
    static constexpr Register regs_[] = {{0x08, 1, "SPITX"}};
};

TEST_F(BusLog, ModelAttachedInFrontAnswersItsRegistersOnly)
{
    StandIn stand_in;
    board.bus().attach_front(stand_in);
    EXPECT_EQ(board.call_at(code({kLdrbR0R0, kBxLr}), {kSpitx}), 0x5Cu);
    board.call_at(code({kStrbR1R0, kBxLr}), {kSpitx, 0xA7});
    EXPECT_EQ(stand_in.written, 0xA7u);
    // Past its last register the model behind answers again.
    board.call_at(code({kStrhR1R0, kBxLr}), {kSpicon, 0x0043});
    EXPECT_EQ(board.call_at(code({kLdrhR0R0, kBxLr}), {kSpicon}), 0x0043u);
    EXPECT_EQ(trace(board), (std::vector<std::string>{"R8 SPI0.SPITX 0x5C", "W8 SPI0.SPITX 0xA7",
                                                      "W16 SPI0.SPICON 0x0043",
                                                      "R16 SPI0.SPICON 0x0043"}));
    // Below it, the stand-in's own gap: no fall-through to the model behind.
    EXPECT_THROW(board.call_at(code({kLdrhR0R0, kBxLr}), {0x40004000}), BoardError);
}

TEST_F(BusLog, RegisterReadAgainIsRecordedAndHeardAsTheSettingsAreNow)
{
    // The first read decodes the register with nothing keeping or hearing
    // it; the second follows what is set by then. The model's value has
    // more bits than its byte register: the read gives the byte alone.
    struct Case {
        const char* what;
        bool recording;
        bool listener;
    };
    for (const Case c : {Case{"neither", false, false}, Case{"recorded", true, false},
                         Case{"heard", false, true}, Case{"both", true, true}}) {
        SCOPED_TRACE(c.what);
        Board b{firmware_test_image()};
        StandIn stand_in;
        stand_in.value = 0xFFFFA55C;
        b.bus().attach_front(stand_in);
        const uint32_t at = place_code(b, {kLdrbR0R0, kBxLr});
        b.bus().set_recording(false);
        EXPECT_EQ(b.call_at(at, {kSpitx}), 0x5Cu);
        b.bus().clear_log();
        b.bus().set_recording(c.recording);
        std::vector<Access> heard;
        if (c.listener)
            b.bus().on_access([&](const Access& a) { heard.push_back(a); });
        EXPECT_EQ(b.call_at(at, {kSpitx}), 0x5Cu);
        EXPECT_EQ(stand_in.reads, 2u);
        EXPECT_EQ(b.bus().log().size(), c.recording ? 1u : 0u);
        ASSERT_EQ(heard.size(), c.listener ? 1u : 0u);
        if (c.listener) {
            EXPECT_EQ(heard[0].address, kSpitx);
            EXPECT_EQ(heard[0].value, 0x5Cu);
            EXPECT_EQ(heard[0].pc, at);
        }
    }
}

TEST_F(BusLog, FunctionThatNeverReturnsFailsWithinItsBudget)
{
    const uint32_t at = code({kBranchToSelf});
    try {
        board.call_at(at, {}, 1000);
        ADD_FAILURE() << "returned";
    } catch (const BoardError& e) {
        EXPECT_NE(std::strstr(e.what(), "did not return within 1000 instructions"), nullptr)
            << e.what();
    }
    EXPECT_EQ(board.instructions(), 1000u);
}

}  // namespace
}  // namespace vboard::test
