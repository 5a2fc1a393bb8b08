// The UART model on its own, in virtual time: frame edges at the fractional
// baud rate, the transmit status bits, the receive buffer and its errors, and
// the interrupt sources with their priorities and acknowledgements.

#include <gtest/gtest.h>

#include <functional>

#include "devices/Uart.h"

namespace vboard {
namespace {

// Drives one UART through its registers on a virtual clock that moves when a test advances it, so
// an edge can be checked on its exact cycle and on the cycle before. Rig holds the clock, the
// clock divisor and the UART; tests on the UartModel fixture use its inherited Rig, and table
// tests that need clean state build another for each row. A typical test sets the divisors and
// line format, writes or injects a byte, advances time, then compares status bits, interrupt codes
// or the frames in sent(). Reads are part of the stimulus, since reading COMLSR, COMRX, COMIIR or
// COMMSR can clear what it reports; the order of reads and steps therefore matters.
constexpr uint32_t TX = 0x00, IEN = 0x04, IIR = 0x08, LCR = 0x0C, MCR = 0x10, LSR = 0x14,
                   MSR = 0x18, FBR = 0x24, DIV = 0x28, CON = 0x30;

// COMLSR
constexpr uint32_t kDr = 0x01, kOe = 0x02, kPe = 0x04, kFe = 0x08, kBi = 0x10, kThre = 0x20,
                   kTemt = 0x40;
// COMIEN
constexpr uint32_t kErbfi = 0x01, kEtbei = 0x02, kElsi = 0x04, kEdssi = 0x08;

// A UART on its own clock; a test that wants a fresh one per case makes a Rig.
struct Rig {
    // Declared ahead of the UART because members are built in this order and the UART's
    // constructor is handed the clock.
    VirtualClock clock;
    // The divisor of the UART's input clock: 1 is undivided and 4 a quarter of the rate. An empty
    // optional means the clock input is gated.
    std::optional<uint32_t> uart_clock = 1;
    // The lambda captures this Rig's address, so a Rig has to stay where it was built; a copy's
    // UART would go on reading the divisor of the original.
    Uart uart{clock, [this] { return uart_clock; }};

    // The result of register_at is dereferenced without a check, so pass only offsets the UART has
    // a register for.
    void write(uint32_t offset, uint32_t value) { uart.write(*uart.register_at(offset), value); }
    uint32_t read(uint32_t offset) { return uart.read(*uart.register_at(offset)); }
    // The time is absolute, not a distance from now; a test that reuses its Rig adds to
    // clock.now().
    void run_to(Cycles t) { clock.advance_to(t); }

    // COMDIV 4 with M 1, N 174 from an undivided 16 MHz clock: a bit lasts
    // 32 x 4 x 2222/2048 = 138.875 cycles, 115211 baud.
    void set_115200(uint8_t lcr = 0x03)
    {
        // FBR 0x88AE has the enable bit 15 set, 1 in bits 12-11 for M and 0x0AE, 174, in the low
        // bits for N. The factor is M + N/2048 = 2222/2048. The default LCR, 0x03, selects 8 data
        // bits, no parity and one stop bit.
        write(DIV, 4);
        write(FBR, 0x88AE);
        write(LCR, lcr);
    }
};

// The test framework builds a new fixture for each TEST_F, so every such test starts at cycle 0
// with the UART in its reset state.
class UartModel : public ::testing::Test, protected Rig {};

TEST_F(UartModel, RegistersComeOutOfReset)
{
    // LSR comes up as THRE and TEMT together, 0x60, since nothing is waiting or being sent, and
    // IIR as 0x01, the code for no interrupt pending.
    const std::pair<uint32_t, uint32_t> resets[] = {
        {TX, 0x00},  {IEN, 0x00}, {IIR, 0x01}, {LCR, 0x00}, {MCR, 0x00},
        {LSR, 0x60}, {MSR, 0x00}, {FBR, 0x00}, {DIV, 0x01}, {CON, 0x00},
    };
    for (const auto& [offset, value] : resets) {
        SCOPED_TRACE(uart.register_at(offset)->name);
        EXPECT_EQ(read(offset), value);
    }
    EXPECT_FALSE(uart.irq());
    EXPECT_TRUE(uart.tx_line());
}

// One transmitter set-up and the frame it should log. The edges are whole cycles: stop is where
// the first stop bit begins and end is where the last one finishes.
struct FrameCase {
    const char* name;
    uint32_t clock_divisor;
    uint16_t comdiv;
    uint16_t comfbr;
    uint8_t lcr;
    uint8_t written;
    uint8_t byte;  // as it goes on the line
    unsigned data_bits;
    Cycles stop;  // from the write at cycle 100
    Cycles end;
};

TEST_F(UartModel, FrameEdgesFollowTheDivisorsExactly)
{
    // A bit lasts 32 x clock divisor x COMDIV x factor cycles. With COMDIV 3 and factor 2.5 that
    // is 240 cycles, so the stop bit starts 9 x 240 = 2160 cycles after the write. In the 7-bit
    // row, start, data and parity also make 9 bits, and two stop bits bring the end to 11 x
    // 138.875 = 1527.6, cut to 1527.
    const FrameCase cases[] = {
        // 9 and 10 bits of 138.875 cycles: 1249.875 and 1388.75, rounded down
        // once per edge (per bit it would be 1242 and 1380).
        {"115200 baud, 8N1", 1, 4, 0x88AE, 0x03, 0x41, 0x41, 8, 100 + 1249, 100 + 1388},
        {"UART clock halved, COMDIV halved", 2, 2, 0x88AE, 0x03, 0x41, 0x41, 8, 100 + 1249,
         100 + 1388},
        {"fraction disabled: factor 1", 1, 4, 0x08AE, 0x03, 0x41, 0x41, 8, 100 + 1152, 100 + 1280},
        {"M 2, N 1024: factor 2.5", 1, 3, 0x9400, 0x03, 0x41, 0x41, 8, 100 + 2160, 100 + 2400},
        {"UART clock divided by 4", 4, 1, 0x0000, 0x03, 0x41, 0x41, 8, 100 + 1152, 100 + 1280},
        {"7 bits, parity, 2 stop bits", 1, 4, 0x88AE, 0x1E, 0xC1, 0x41, 7, 100 + 1249, 100 + 1527},
        {"5 bits, 1.5 stop bits", 1, 4, 0x88AE, 0x04, 0xFF, 0x1F, 5, 100 + 833, 100 + 1041},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.uart_clock = c.clock_divisor;
        r.write(DIV, c.comdiv);
        r.write(FBR, c.comfbr);
        r.write(LCR, c.lcr);
        // The write comes at cycle 100 rather than 0 to show that a frame on an idle line is timed
        // from the write itself.
        r.run_to(100);
        r.write(TX, c.written);
        // Far enough for the slowest row, whose frame ends at cycle 2500.
        r.run_to(10000);
        ASSERT_EQ(r.uart.sent().size(), 1u);
        const Uart::SentFrame& f = r.uart.sent()[0];
        EXPECT_EQ(f.byte, c.byte);
        EXPECT_EQ(f.data_bits, c.data_bits);
        EXPECT_EQ(f.start, 100u);
        EXPECT_EQ(f.stop, c.stop);
        EXPECT_EQ(f.end, c.end);
        EXPECT_FALSE(f.broken);
    }
}

TEST_F(UartModel, ParityBitFollowsEvenOddAndStick)
{
    struct Case {
        const char* name;
        uint8_t lcr;
        uint8_t byte;
        std::optional<bool> parity;
    };
    // The rows build on LCR bits: 0x08 turns parity on, 0x10 makes it even and 0x20 is stick. In
    // the 7-bit row 0x81 loses its top bit and goes out as 0x01, a single 1, so odd parity needs a
    // 0.
    const Case cases[] = {
        {"none", 0x03, 0x01, std::nullopt},
        {"even, one 1", 0x1B, 0x01, true},
        {"even, two 1s", 0x1B, 0x03, false},
        {"odd, one 1", 0x0B, 0x01, false},
        {"odd, no 1", 0x0B, 0x00, true},
        {"odd, 7 bits drop bit 7", 0x0A, 0x81, false},
        {"stick with EPS: always 0", 0x3B, 0x01, false},
        {"stick without EPS: always 1", 0x2B, 0x03, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one UART, so each must let its frame finish before the next changes LCR.
        // The 5000 cycles cover even an 11-bit frame of 1527, and the count taken beforehand tells
        // the new frame from earlier ones.
        set_115200(c.lcr);
        const size_t before = uart.sent().size();
        write(TX, c.byte);
        run_to(clock.now() + 5000);
        ASSERT_EQ(uart.sent().size(), before + 1);
        EXPECT_EQ(uart.sent().back().parity, c.parity);
    }
}

TEST_F(UartModel, BackToBackBytesAndTheThreTemtEdges)
{
    set_115200();
    write(TX, 0x55);  // straight into the shift register
    // THRE without TEMT: the holding register is free again although the shift register is busy.
    EXPECT_EQ(read(LSR), kThre);
    run_to(10);
    write(TX, 0xAA);  // waits in the holding register

    struct Edge {
        Cycles at;
        uint32_t lsr;
    };
    // The first frame ends at 1388.75, the second at 2777.5: the second starts
    // from the first's exact end, not from cycle 1388.
    const Edge edges[] = {{10, 0x00},   {1387, 0x00},  {1388, kThre},
                          {2776, kThre}, {2777, kThre | kTemt}};
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.at);
        run_to(e.at);
        EXPECT_EQ(read(LSR), e.lsr);
    }
    ASSERT_EQ(uart.sent().size(), 2u);
    const Uart::SentFrame& a = uart.sent()[0];
    const Uart::SentFrame& b = uart.sent()[1];
    EXPECT_EQ((std::vector<Cycles>{a.byte, a.start, a.stop, a.end}),
              (std::vector<Cycles>{0x55, 0, 1249, 1388}));
    // The second stop bit starts at 1388.75 + 1249.875 = 2638.625, logged as 2638. Counting from
    // the rounded 1388 would give 2637, so this value catches a lost fraction.
    EXPECT_EQ((std::vector<Cycles>{b.byte, b.start, b.stop, b.end}),
              (std::vector<Cycles>{0xAA, 1388, 2638, 2777}));
}


// A way to stop the UART and the matching way to let it run again. Release must restore the
// set_115200 settings, since the tests go on with the same Rig.
struct BlockCase {
    const char* name;
    std::function<void(Rig&)> block;
    std::function<void(Rig&)> release;
};

// Assigning uart_clock tells the UART nothing, so the first release also has to call
// clock_changed(); the others act through register writes. In the last row M and N of 0 make the
// factor 0, which leaves a bit with no length.
const BlockCase kBlockers[] = {
    {"clock input gated", [](Rig& r) { r.uart_clock.reset(); },
     [](Rig& r) {
         r.uart_clock = 1;
         r.uart.clock_changed();
     }},
    {"COMCON_DISABLE", [](Rig& r) { r.write(CON, 0x01); }, [](Rig& r) { r.write(CON, 0x00); }},
    {"COMDIV 0", [](Rig& r) { r.write(DIV, 0); }, [](Rig& r) { r.write(DIV, 4); }},
    {"fraction enabled with M 0, N 0", [](Rig& r) { r.write(FBR, 0x8000); },
     [](Rig& r) { r.write(FBR, 0x88AE); }},
};

TEST(UartModelBlocked, ByteWaitsUntilTheTransmitterMayRun)
{
    for (const BlockCase& c : kBlockers) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.set_115200();
        c.block(r);
        r.write(TX, 0x41);
        // Much longer than a frame, so a byte that was merely delayed would show up in sent()
        // here.
        r.run_to(100000);
        EXPECT_TRUE(r.uart.sent().empty());
        EXPECT_EQ(r.read(LSR), 0x00u) << "the byte still waits in the holding register";
        c.release(r);
        r.run_to(200000);
        ASSERT_EQ(r.uart.sent().size(), 1u);
        // The frame starts at the cycle of the release, not at cycle 0 when the byte was written.
        EXPECT_EQ(r.uart.sent()[0].start, 100000u);
        EXPECT_EQ(r.uart.sent()[0].byte, 0x41);
        EXPECT_EQ(r.read(LSR), kThre | kTemt);
    }
}

TEST(UartModelBlocked, IncomingFrameIsLost)
{
    for (const BlockCase& c : kBlockers) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.set_115200();
        c.block(r);
        r.uart.inject(1000, 0x41);
        // The frame runs from 1000 to about 2388, entirely while the receiver is blocked. Unlike a
        // byte to transmit, it is not kept for the release.
        r.run_to(100000);
        c.release(r);
        EXPECT_EQ(r.read(LSR) & kDr, 0u);
    }
}

struct ReceiveCase {
    const char* name;
    uint8_t lcr;
    uint8_t sent;
    uint8_t received;
    Cycles ready;  // COMLSR_DR rises: the middle of the first stop bit
};

TEST_F(UartModel, ReceivedByteIsReadyAtTheMiddleOfItsStopBit)
{
    // Frames start at 1000; half a bit is 69.4375 cycles.
    const ReceiveCase cases[] = {
        {"8N1: 19 half bits", 0x03, 0xC5, 0xC5, 1000 + 1319},
        {"7E1: 19 half bits, bit 7 not received", 0x1A, 0xFF, 0x7F, 1000 + 1319},
        {"5 bits, 1.5 stop: 13 half bits", 0x04, 0xFF, 0x1F, 1000 + 902},
        {"6O2: 17 half bits", 0x0D, 0x3F, 0x3F, 1000 + 1180},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.set_115200(c.lcr);
        r.uart.inject(1000, c.sent);
        r.run_to(c.ready - 1);
        EXPECT_EQ(r.read(LSR) & kDr, 0u);
        r.run_to(c.ready);
        EXPECT_EQ(r.read(LSR) & kDr, kDr);
        EXPECT_EQ(r.read(TX), c.received);
        EXPECT_EQ(r.read(LSR) & kDr, 0u) << "reading COMRX takes the byte";
    }
}

TEST_F(UartModel, TerminalFramesFollowEachOtherInTimeOrder)
{
    set_115200();
    uart.inject(2000, 0x33);  // injected first, due last
    uart.inject(0, 0x11);
    uart.inject(0, 0x22);
    struct Arrival {
        Cycles ready;
        uint32_t byte;
    };
    // Each frame lasts 1388.75 cycles and is ready 9.5 bits (1319.3125
    // cycles) after its start, in the cycle that falls in. 0x22 follows from
    // the exact end of 0x11, 1388.75; 0x33, due at 2000 while 0x22 is still
    // on the line, from 2777.5.
    const Arrival arrivals[] = {{1319, 0x11}, {2708, 0x22}, {4096, 0x33}};
    // Reading COMRX in each round empties the buffer before the next frame is ready; a byte left
    // there would be overrun.
    for (const Arrival& a : arrivals) {
        SCOPED_TRACE(a.byte);
        run_to(a.ready - 1);
        EXPECT_EQ(read(LSR) & kDr, 0u);
        run_to(a.ready);
        EXPECT_EQ(read(LSR) & kDr, kDr);
        EXPECT_EQ(read(TX), a.byte);
    }
}

TEST_F(UartModel, UnreadByteIsOverwrittenAndOverrunReported)
{
    set_115200();
    // 0x11 is ready at 1319 and stays unread when 0x22, started at 2000, is ready at 3319.
    uart.inject(0, 0x11);
    uart.inject(2000, 0x22);
    run_to(5000);
    EXPECT_EQ(read(LSR), kDr | kOe | kThre | kTemt);
    EXPECT_EQ(read(LSR), kDr | kThre | kTemt) << "reading COMLSR clears OE, not DR";
    EXPECT_EQ(read(TX), 0x22u);
    EXPECT_EQ(read(LSR), kThre | kTemt);
    EXPECT_EQ(read(TX), 0x22u) << "COMRX keeps its byte once read";
}

TEST_F(UartModel, LineErrorsAreReportedWithTheByteAndClearedByReadingComlsr)
{
    struct Case {
        const char* name;
        uint8_t lcr;
        Uart::LineError error;
        uint32_t lsr;
        uint32_t byte;
    };
    // An injected error shows only as far as the line format allows: a parity error needs a parity
    // bit. A break discards the byte passed in, so 0x5A arrives as 0x00.
    const Case cases[] = {
        {"framing", 0x03, Uart::LineError::Framing, kDr | kFe, 0x5A},
        {"parity, with a parity bit", 0x1B, Uart::LineError::Parity, kDr | kPe, 0x5A},
        {"parity, without one: nothing to be wrong", 0x03, Uart::LineError::Parity, kDr, 0x5A},
        {"break: a 0 byte, stop bit low as well", 0x03, Uart::LineError::Break, kDr | kBi | kFe,
         0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.set_115200(c.lcr);
        r.uart.inject_error(0, c.error, 0x5A);
        r.run_to(5000);
        EXPECT_EQ(r.read(LSR), c.lsr | kThre | kTemt);
        EXPECT_EQ(r.read(LSR), kDr | kThre | kTemt);
        EXPECT_EQ(r.read(TX), c.byte);
        // Errors stay until read, even when a clean byte follows.
        r.uart.inject_error(10000, c.error, 0x5A);
        r.uart.inject(20000, 0x00);
        r.run_to(25000);
        // The mask leaves out OE, which is expected here too: the 0x5A of the second error was not
        // read before the next byte arrived.
        EXPECT_EQ(r.read(LSR) & (kPe | kFe | kBi), c.lsr & (kPe | kFe | kBi));
    }
}

TEST_F(UartModel, PlainReadOfComlsrIsItsReadOrLeavesAnErrorToIt)
{
    // While no error flag is up, the plain read gives what read() would;
    // with one, it declines and leaves the flag for read() to report and clear.
    const Register& lsr = *uart.register_at(LSR);
    const Peripheral::PlainRead plain = uart.plain_read(lsr);
    ASSERT_NE(plain, nullptr);
    for (uint32_t other : {TX, IEN, IIR, LCR, MSR})
        EXPECT_EQ(uart.plain_read(*uart.register_at(other)), nullptr) << other;
    // The conversion to Peripheral comes first so that the untyped pointer holds the address of
    // that base, which need not be the address of the Uart object.
    void* const model = static_cast<Peripheral*>(&uart);
    set_115200();
    // With line status enabled, the interrupt line shows from outside whether an error flag is
    // still up, without a COMLSR read that would clear it.
    write(IEN, kElsi);
    bool line = false;
    uart.set_irq_line([&line](bool level) { line = level; });
    EXPECT_EQ(plain(model), kThre | kTemt);
    write(TX, 0x41);
    EXPECT_EQ(plain(model), kThre) << "in the shift register";
    run_to(3000);
    EXPECT_EQ(plain(model), kThre | kTemt);
    uart.inject(3000, 0x42);
    run_to(6000);
    EXPECT_EQ(plain(model), kDr | kThre | kTemt);
    EXPECT_EQ(read(TX), 0x42u);
    uart.inject_error(6000, Uart::LineError::Framing, 0x43);
    run_to(9000);
    ASSERT_TRUE(line) << "the line-status interrupt";
    EXPECT_EQ(plain(model), Peripheral::kNotPlain);
    EXPECT_EQ(plain(model), Peripheral::kNotPlain) << "nothing cleared";
    EXPECT_TRUE(line);
    EXPECT_EQ(read(LSR), kDr | kFe | kThre | kTemt);
    EXPECT_FALSE(line);
    // The error is gone but 0x43 is still unread, so DR stays up and the plain read answers again.
    EXPECT_EQ(plain(model), kDr | kThre | kTemt);
}

TEST_F(UartModel, InterruptIdentificationGoesByPriority)
{
    set_115200();
    write(IEN, kErbfi | kEtbei | kElsi | kEdssi);  // transmit holding register empty
    uart.inject_error(0, Uart::LineError::Framing, 0x41);
    run_to(5000);
    uart.set_modem_inputs(0x10);  // CTS changes

    struct Step {
        const char* action;
        std::function<void()> act;
        uint32_t iir;
    };
    // The steps run in order on one UART, each removing the source on top so that the next shows.
    // The check's own COMIIR read counts: the one that returns 0x02 acknowledges transmit empty,
    // so the following step does nothing and finds modem status, 0x00. The code 0x01 means none is
    // left.
    const Step steps[] = {
        {"all four pending", [] {}, 0x06},
        {"reading COMIIR does not acknowledge line status", [] {}, 0x06},
        {"COMLSR read", [&] { read(LSR); }, 0x04},
        {"COMRX read", [&] { read(TX); }, 0x02},
        {"the COMIIR read that reported 0x02", [] {}, 0x00},
        {"COMMSR read", [&] { read(MSR); }, 0x01},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.action);
        s.act();
        EXPECT_EQ(read(IIR), s.iir);
    }
    EXPECT_FALSE(uart.irq());
}

// One interrupt source: its enable bit, its COMIIR code, how to bring it about, the accesses that
// must leave it pending and the one that clears it.
struct SourceCase {
    const char* name;
    uint8_t ien;
    uint32_t code;
    std::function<void(Rig&)> raise;
    std::vector<std::pair<const char*, std::function<void(Rig&)>>> not_acknowledged_by;
    std::function<void(Rig&)> acknowledge;
};

TEST(UartModelSources, EachSourceIsGatedByItsEnableAndClearedOnlyByItsOwnAccess)
{
    const auto read_lsr = [](Rig& r) { r.read(LSR); };
    const auto read_rx = [](Rig& r) { r.read(TX); };
    const auto read_iir = [](Rig& r) { r.read(IIR); };
    const auto read_msr = [](Rig& r) { r.read(MSR); };
    // The first transmit-empty row has nothing to raise, as the holding register is empty from
    // reset. COMIIR is missing from both transmit rows' harmless accesses because reading it
    // acknowledges this source.
    const SourceCase cases[] = {
        {"line status", kElsi, 0x06,
         [](Rig& r) {
             r.uart.inject_error(0, Uart::LineError::Framing, 0x41);
             r.run_to(5000);
         },
         {{"COMRX", read_rx}, {"COMIIR", read_iir}, {"COMMSR", read_msr}}, read_lsr},
        {"receive data", kErbfi, 0x04,
         [](Rig& r) {
             r.uart.inject(0, 0x41);
             r.run_to(5000);
         },
         {{"COMLSR", read_lsr}, {"COMIIR", read_iir}, {"COMMSR", read_msr}}, read_rx},
        {"transmit empty, acknowledged by COMIIR", kEtbei, 0x02, [](Rig&) {},
         {{"COMLSR", read_lsr}, {"COMRX", read_rx}, {"COMMSR", read_msr}}, read_iir},
        {"transmit empty, acknowledged by a byte that has to wait", kEtbei, 0x02,
         [](Rig& r) { r.write(TX, 0x41); },  // into the shift register: empty again
         {{"COMLSR", read_lsr}, {"COMRX", read_rx}, {"COMMSR", read_msr}},
         [](Rig& r) { r.write(TX, 0x42); }},
        {"modem status", kEdssi, 0x00, [](Rig& r) { r.uart.set_modem_inputs(0x20); },
         {{"COMLSR", read_lsr}, {"COMRX", read_rx}, {"COMIIR", read_iir}}, read_msr},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Every other enable bit set: still not this source.
            Rig masked;
            masked.set_115200();
            masked.write(IEN, 0x3F & ~c.ien);
            // Needed for the modem status row: transmit empty outranks it, so a pending 0x02 would
            // hide a 0x00 reported in spite of its clear enable bit.
            masked.read(IIR);  // acknowledges the transmit-empty source, if enabled
            c.raise(masked);
            EXPECT_NE(masked.read(IIR), c.code) << "reported with its enable bit clear";
        }
        Rig r;
        r.set_115200();
        // Raised before it is enabled, so the check also shows that the event is remembered and
        // drives the interrupt as soon as its enable bit is set.
        c.raise(r);
        EXPECT_FALSE(r.uart.irq()) << "not enabled";
        r.write(IEN, c.ien);
        EXPECT_TRUE(r.uart.irq());
        for (const auto& [what, access] : c.not_acknowledged_by) {
            access(r);
            EXPECT_TRUE(r.uart.irq()) << what;
        }
        c.acknowledge(r);
        EXPECT_FALSE(r.uart.irq());
        EXPECT_EQ(r.read(IIR), 0x01u);
    }
}

TEST_F(UartModel, TransmitEmptyRearmsWhenTheHoldingRegisterEmpties)
{
    set_115200();
    write(IEN, kEtbei);
    EXPECT_EQ(read(IIR), 0x02u) << "enabled while empty";
    EXPECT_EQ(read(IIR), 0x01u);
    write(TX, 0x41);  // moves on at once
    // The write takes the request away, but the byte moves straight into the shift register and
    // the holding register is empty once more, which raises a new one.
    EXPECT_EQ(read(IIR), 0x02u);
    write(TX, 0x42);  // waits behind 0x41
    EXPECT_EQ(read(IIR), 0x01u);
    run_to(1387);
    EXPECT_FALSE(uart.irq());
    run_to(1388);
    EXPECT_TRUE(uart.irq()) << "0x42 has moved into the shift register";
    EXPECT_EQ(read(IIR), 0x02u);
    run_to(5000);
    EXPECT_FALSE(uart.irq()) << "the shift register emptying raises nothing";
}

TEST_F(UartModel, InterruptLineReportsEachLevelChangeOnce)
{
    std::vector<bool> levels;
    uart.set_irq_line([&](bool level) { levels.push_back(level); });
    set_115200();
    uart.inject(0, 0x11);
    run_to(5000);
    EXPECT_TRUE(levels.empty()) << "COMIEN 0 keeps the line low";

    const std::pair<const char*, std::function<void()>> steps[] = {
        {"enable receive data", [&] { write(IEN, kErbfi); }},
        {"a second byte: overrun, still high", [&] {
             uart.inject(5000, 0x22);
             run_to(10000);
         }},
        {"COMIEN 0", [&] { write(IEN, 0); }},
        {"enable line status: the overrun", [&] { write(IEN, kElsi); }},
        {"COMLSR read", [&] { read(LSR); }},
        {"enable receive data again", [&] { write(IEN, kErbfi); }},
        {"COMRX read", [&] { read(TX); }},
    };
    for (const auto& [what, act] : steps) {
        SCOPED_TRACE(what);
        act();
    }
    // Seven steps give six changes, because the overrun arrives while the line is already high.
    // The overrun survives COMIEN 0 and raises the line once line status is enabled; the unread
    // byte does the same for receive data after COMLSR is read.
    EXPECT_EQ(levels, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST_F(UartModel, TransmitLineCarriesTheBitsAndBreakHoldsItLow)
{
    write(DIV, 4);  // fraction disabled: 128 cycles a bit
    write(LCR, 0x03);
    write(TX, 0x01);
    struct Level {
        Cycles at;
        bool high;
    };
    // For 0x01, sent lowest bit first, the start bit is low up to 127, bit 0 is high up to 255,
    // bits 1 to 7 are low up to 1151, and the stop bit from 1152 runs into the idle level at 1280.
    const Level levels[] = {
        {0, false},    {127, false}, {128, true},  {255, true},   {256, false},
        {1151, false}, {1152, true}, {1279, true}, {1280, true},
    };
    for (const Level& l : levels) {
        SCOPED_TRACE(l.at);
        run_to(l.at);
        EXPECT_EQ(uart.tx_line(), l.high);
    }

    write(LCR, 0x43);
    EXPECT_FALSE(uart.tx_line()) << "COMLCR_BRK";
    write(TX, 0xFF);
    run_to(2000);
    EXPECT_FALSE(uart.tx_line()) << "a stop bit under break";
    write(LCR, 0x03);
    EXPECT_TRUE(uart.tx_line());
    // This byte waits for the frame begun at 1280 to end at 2560, by which time the break is over.
    // The frame before it counts as broken although the break was lifted at 2000, partway through.
    write(TX, 0xFF);
    run_to(5000);
    ASSERT_EQ(uart.sent().size(), 3u);
    EXPECT_FALSE(uart.sent()[0].broken);
    EXPECT_TRUE(uart.sent()[1].broken);
    EXPECT_FALSE(uart.sent()[2].broken);
}

TEST_F(UartModel, BreakRaisedDuringAFrameSpoilsIt)
{
    set_115200();
    write(TX, 0x41);
    run_to(500);
    // Break goes on and off in the same cycle, so it has no duration at all, and still the frame
    // has to be marked broken.
    write(LCR, 0x43);
    write(LCR, 0x03);
    run_to(5000);
    ASSERT_EQ(uart.sent().size(), 1u);
    EXPECT_TRUE(uart.sent()[0].broken);
}

TEST_F(UartModel, LoopbackFeedsTheTransmitterToTheReceiver)
{
    set_115200();
    write(MCR, 0x10);
    uart.inject(0, 0x99);  // the receiver does not listen to the line
    write(TX, 0x5A);
    run_to(700);
    EXPECT_TRUE(uart.tx_line()) << "the line stays marking";
    write(LCR, 0x43);
    EXPECT_TRUE(uart.tx_line()) << "even under break";
    write(LCR, 0x03);
    run_to(1318);
    EXPECT_EQ(read(LSR) & kDr, 0u);
    run_to(1319);
    // TEMT is still down because the byte is received in the middle of the stop bit, while the
    // frame occupies the shift register until 1388. No error flag is up either, so the break at
    // cycle 700 did not reach the receiver.
    EXPECT_EQ(read(LSR), kDr | kThre);
    EXPECT_EQ(read(TX), 0x5Au);
    run_to(10000);
    EXPECT_TRUE(uart.sent().empty()) << "the terminal sees nothing";
    EXPECT_EQ(read(LSR) & kDr, 0u);
}

TEST_F(UartModel, ModemStatusReportsLevelsAndChangesUntilRead)
{
    struct Step {
        const char* what;
        std::function<void()> act;
        uint32_t msr;
    };
    // The high half of COMMSR holds the levels of DCD, RI, DSR and CTS, the low half their changes
    // since the last read, with RI counted on falling only. Each check's read clears the changes,
    // so every row starts from the levels before it. Going from 0x10 to 0xA0 changes CTS (1), DSR
    // (2) and DCD (8), giving 0xAB. Entering loopback also counts as a change: DCD drops from 0xA0
    // to 0x30 and CTS rises, giving 0x39.
    const Step steps[] = {
        {"CTS rises", [&] { uart.set_modem_inputs(0x10); }, 0x11},
        {"read again: the change is cleared", [] {}, 0x10},
        {"RI rises: no trailing edge yet", [&] { uart.set_modem_inputs(0x50); }, 0x50},
        {"RI falls", [&] { uart.set_modem_inputs(0x10); }, 0x14},
        {"DSR and DCD rise, CTS falls", [&] { uart.set_modem_inputs(0xA0); }, 0xAB},
        {"loopback: DTR to DSR, RTS to CTS", [&] { write(MCR, 0x13); }, 0x39},
        {"loopback: OUT1 to RI, OUT2 to DCD", [&] { write(MCR, 0x1C); }, 0xCB},
        {"loopback: RI and DCD fall", [&] { write(MCR, 0x10); }, 0x0C},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(read(MSR), s.msr);
    }
}

}  // namespace
}  // namespace vboard
