/*
 * Models a UART whose frames are events on a virtual clock, with separate paths for sending and
 * receiving. A byte written to COMTX waits in thr_ until start_tx() moves it into shifting_, and
 * finish_tx() reports the frame and starts the next. Injected bytes wait in incoming_, ordered by
 * time, until pump_rx() puts them on the line and begin_rx() schedules their arrival in rbr_. In
 * loopback, start_tx() feeds begin_rx() directly. Both paths change status that iir() ranks by
 * priority, and update_irq() passes on changes of the resulting level, so code that alters such
 * status must call it afterwards.
 */
#include "devices/Uart.h"

#include <algorithm>
#include <bit>

namespace vboard {

namespace {

constexpr Register kRegisters[] = {
    {0x00, 1, "COMTX/COMRX", false,
     "write: the byte to send, onto the line at once when it is idle, else into the holding register; "
     "read: the last byte received, clearing COMLSR.DR"},
    {0x04, 1, "COMIEN", false,
     "the receive, transmit-empty, line-status and modem-status interrupt enables; the DMA bits stored"},
    {0x08, 1, "COMIIR", false,
     "the pending source of highest priority, bit 0 set when none; a read that reports transmit empty "
     "acknowledges it; writes ignored"},
    {0x0C, 1, "COMLCR", false,
     "word length, stop bits, parity, stick parity and break, taken as each frame starts"},
    {0x10, 1, "COMMCR", false,
     "DTR, RTS, OUT1, OUT2 and loopback: frames sent go to the receiver, the modem inputs read these "
     "outputs"},
    {0x14, 1, "COMLSR", false,
     "DR, OE, PE, FE and BI, the last four cleared by a read; THRE and TEMT; writes ignored"},
    {0x18, 1, "COMMSR", false, "the modem inputs and their changes, the changes cleared by a read; writes ignored"},
    {0x24, 2, "COMFBR", false, "bit 15 multiplies the bit time by M + N/2048 (M bits 12:11, N bits 10:0)"},
    {0x28, 2, "COMDIV", false, "a bit lasts 32 x COMDIV UART clocks (times COMFBR's factor); 0 stops the line"},
    {0x30, 1, "COMCON", false, "bit 0 disables the UART: no frame starts, either way"},
};

// These must match the offsets in the table above, because read() and write() choose their case by
// them.
constexpr uint32_t kTx = 0x00, kIen = 0x04, kIir = 0x08, kLcr = 0x0C, kMcr = 0x10, kLsr = 0x14,
                   kMsr = 0x18, kFbr = 0x24, kDiv = 0x28, kCon = 0x30;

// COMIEN
constexpr uint8_t kErbfi = 1u << 0;
constexpr uint8_t kEtbei = 1u << 1;
constexpr uint8_t kElsi = 1u << 2;
constexpr uint8_t kEdssi = 1u << 3;

// COMIIR: bit 0 is set while nothing is pending.
constexpr uint8_t kIirNone = 0x01;
constexpr uint8_t kIirLineStatus = 0x06;
constexpr uint8_t kIirRxData = 0x04;
constexpr uint8_t kIirTxEmpty = 0x02;
constexpr uint8_t kIirModemStatus = 0x00;

// COMLCR
constexpr uint8_t kStop = 1u << 2;
constexpr uint8_t kPen = 1u << 3;
constexpr uint8_t kEps = 1u << 4;
constexpr uint8_t kSp = 1u << 5;
constexpr uint8_t kBrk = 1u << 6;

// COMMCR
constexpr uint8_t kDtr = 1u << 0;
constexpr uint8_t kRts = 1u << 1;
constexpr uint8_t kOut2 = 1u << 2;
constexpr uint8_t kOut1 = 1u << 3;
constexpr uint8_t kLoopback = 1u << 4;

// COMLSR
constexpr uint8_t kDr = 1u << 0;
constexpr uint8_t kOe = 1u << 1;
constexpr uint8_t kPe = 1u << 2;
constexpr uint8_t kFe = 1u << 3;
constexpr uint8_t kBi = 1u << 4;
constexpr uint8_t kThre = 1u << 5;
constexpr uint8_t kTemt = 1u << 6;
constexpr uint8_t kLineErrors = kOe | kPe | kFe | kBi;  // cleared by a read

// COMMSR: input levels above, their changes below.
constexpr uint8_t kDcts = 1u << 0;
constexpr uint8_t kDdsr = 1u << 1;
constexpr uint8_t kTeri = 1u << 2;
constexpr uint8_t kDdcd = 1u << 3;
constexpr uint8_t kCts = 1u << 4;
constexpr uint8_t kDsr = 1u << 5;
constexpr uint8_t kRi = 1u << 6;
constexpr uint8_t kDcd = 1u << 7;

// COMFBR
constexpr uint16_t kFbrEnable = 1u << 15;
constexpr unsigned kFbrMShift = 11;
constexpr uint16_t kFbrNMask = 0x7FF;

// COMCON
constexpr uint8_t kDisable = 1u << 0;

// Times inside a frame are kept in 4096ths of a cycle: a bit is a whole
// number of 2048ths, so a half bit (the stop bit's middle, 1.5 stop bits) is
// a whole number of 4096ths.
constexpr uint64_t kSub = 4096;

}  // namespace

// Bits above the word length are masked off before counting. For 0x07, with three ones, even
// parity gives 1 and odd parity 0. Stick parity ignores the data and sends the inverse of the
// even-parity bit.
std::optional<bool> Uart::Format::parity_bit(uint8_t data) const
{
    if (!parity)
        return std::nullopt;
    if (stick)
        return !even;
    const bool odd_ones = std::popcount(static_cast<unsigned>(data & mask())) % 2 != 0;
    return even ? odd_ones : !odd_ones;
}

Uart::Uart(VirtualClock& clock, ClockInput uart_clock)
    : Peripheral("UART", kBase), clock_(clock), uart_clock_(std::move(uart_clock))
{
}

void Uart::reset()
{
    // Scheduled frame ends and arrivals are not cancelled; they compare this number with the one
    // they captured and do nothing if it has moved on. Injected frames still queued, and their
    // pump event, carry over the reset.
    ++generation_;
    ien_ = lcr_ = mcr_ = con_ = 0;
    lcr_written_ = false;
    fbr_ = 0;
    div_ = 1;
    thr_.reset();
    shifting_.reset();
    thre_pending_ = false;
    rx_pending_ = 0;
    rbr_ = 0;
    line_ = 0;
    msr_deltas_ = 0;
    update_modem();
    // update_modem() has just compared the inputs with the levels from before the reset and may
    // have noted changes; they are dropped so that the reset itself reports none.
    msr_deltas_ = 0;
    update_irq();
}

bool Uart::busy() const
{
    // The last term covers time when the line is taken but no arrival is pending: the rest of the
    // stop bits after the byte was sampled, and frames the receiver ignores while disabled or in
    // loopback.
    return shifting_ || thr_ || !incoming_.empty() || rx_pending_ > 0 ||
           rx_line_end_ / kSub > clock_.now();
}

Cycles Uart::transmit_end() const
{
    // In 4096ths of a cycle, as the frames follow each other exactly.
    uint64_t end = clock_.now() * kSub;
    if (shifting_)
        end = shifting_->origin + shifting_->format.length() * shifting_->half;
    // The waiting byte is added only if it could start. It is timed with the present settings,
    // from the end of the current frame or from now when the line is idle.
    if (thr_ && can_run())
        end = std::max(end, clock_.now() * kSub) + format().length() * *bit_time();
    return end / kSub;
}

std::span<const Register> Uart::registers() const
{
    return kRegisters;
}

// Returns half a bit in 4096ths of a cycle, which is the same number as a whole bit in 2048ths.
// With a clock divisor of 1, COMDIV 1 and COMFBR 0x8C00 (M 1, N 1024), the factor is 3072 and the
// result 98304: 24 cycles for a half bit, 48 for a bit, or 32 x 1.5.
std::optional<uint64_t> Uart::bit_time() const
{
    const std::optional<uint32_t> divisor = uart_clock_();
    if (!divisor)
        return std::nullopt;
    const uint64_t factor =
        (fbr_ & kFbrEnable) ? ((fbr_ >> kFbrMShift) & 3u) * 2048 + (fbr_ & kFbrNMask) : 2048;
    const uint64_t bit = uint64_t{32} * *divisor * div_ * factor;
    // Zero comes from COMDIV 0, or from an enabled COMFBR with M and N both 0. Treating it as no
    // clock keeps frames of no length off the line.
    if (bit == 0)
        return std::nullopt;
    return bit;
}

Uart::Format Uart::format() const
{
    const unsigned data_bits = 5 + (lcr_ & 3u);
    // Counted in half bits: 2 is one stop bit, 3 is one and a half (five-bit words only) and 4 is
    // two.
    const unsigned stop_halves = !(lcr_ & kStop) ? 2 : data_bits == 5 ? 3 : 4;
    return Format{data_bits, (lcr_ & kPen) != 0, (lcr_ & kEps) != 0, (lcr_ & kSp) != 0,
                  stop_halves};
}

bool Uart::can_run() const
{
    return !(con_ & kDisable) && bit_time().has_value();
}

// Starts a byte that was held back for want of a bit time. A frame already being sent keeps the
// timing it began with.
void Uart::clock_changed()
{
    try_start_tx();
    update_irq();
}

// ---- transmitter ----

void Uart::try_start_tx()
{
    if (!shifting_ && thr_ && can_run())
        start_tx(clock_.now() * kSub);
}

// Needs a byte in thr_ and can_run() true, as both are dereferenced unchecked. The frame copies
// its format, timing and loopback state, so later register writes shape only the frames after it,
// apart from a break, which write() marks on the current one.
void Uart::start_tx(uint64_t origin)
{
    const Format f = format();
    const uint64_t half = *bit_time();
    const TxFrame frame{static_cast<uint8_t>(*thr_ & f.mask()), f, origin, half,
                        (mcr_ & kLoopback) != 0, (lcr_ & kBrk) != 0};
    thr_.reset();
    // The holding register is free as soon as its byte moves to the shifter, so software can queue
    // the next byte while this one is still being sent.
    thre_pending_ = true;
    shifting_ = frame;
    if (frame.looped)
        begin_rx(origin, half, f, frame.data, std::nullopt);
    clock_.schedule(frame.edge(f.length()), [this, g = generation_] {
        if (g == generation_)
            finish_tx();
    });
}

void Uart::finish_tx()
{
    // Copied because shifting_ is emptied before the callbacks run and start_tx() may refill it,
    // while the frame's origin is still needed to place the next one.
    const TxFrame frame = *shifting_;
    shifting_.reset();
    if (!frame.looped) {
        const SentFrame sent = frame.record();
        if (keep_history_)
            sent_.push_back(sent);
        if (watch_sent_)
            watch_sent_(sent);
        if (on_sent_)
            on_sent_(sent);
    }
    // The next byte follows from the exact end of this frame, not from the
    // cycle it was rounded down to.
    if (thr_ && can_run())
        start_tx(frame.origin + frame.format.length() * frame.half);
    update_irq();
}

Uart::SentFrame Uart::TxFrame::record() const
{
    return SentFrame{data, format.data_bits, format.parity_bit(data), edge(0),
                     edge(format.stop_at()), edge(format.length()), broken, origin, half,
                     format.stop_halves, false};
}

std::optional<Uart::SentFrame> Uart::sending() const
{
    // A looped frame never reaches the wire, so it is not reported here, just as finish_tx()
    // leaves it out of the history.
    if (!shifting_ || shifting_->looped)
        return std::nullopt;
    return shifting_->record();
}

// The output pin's level now, worked out on demand. Loopback holds it high, and otherwise a break
// holds it low whatever the shifter is doing.
bool Uart::tx_line() const
{
    if (mcr_ & kLoopback)
        return true;
    if (lcr_ & kBrk)
        return false;
    if (!shifting_ || shifting_->looped)
        return true;
    const TxFrame& frame = *shifting_;
    const Cycles now = clock_.now();
    // The bits before the stop bits: start, data and parity if present. The loop picks the first
    // one that has not ended yet; with eight data bits, index 0 is the start bit, 1 to 8 the data
    // and 9 the parity.
    const unsigned bits = frame.format.stop_at() / 2;
    for (unsigned i = 0; i < bits; ++i) {
        if (now >= frame.edge(2 * (i + 1)))
            continue;
        if (i == 0)
            return false;  // start bit
        if (i <= frame.format.data_bits)
            return (frame.data >> (i - 1)) & 1u;  // least significant bit first
        return *frame.format.parity_bit(frame.data);
    }
    return true;  // stop bits
}

// ---- receiver ----

void Uart::inject(Cycles at, uint8_t byte)
{
    queue_incoming(Incoming{at, byte, std::nullopt});
}

void Uart::inject_error(Cycles at, LineError error, uint8_t byte)
{
    queue_incoming(Incoming{at, byte, error});
}

// Inserting after any entry with the same time keeps frames injected for the same cycle in the
// order they were given.
void Uart::queue_incoming(Incoming frame)
{
    const auto pos = std::upper_bound(incoming_.begin(), incoming_.end(), frame.at,
                                      [](Cycles at, const Incoming& f) { return at < f.at; });
    incoming_.insert(pos, frame);
    arm_pump();
}

void Uart::arm_pump()
{
    // One pump event at a time, for the earliest moment a frame can begin,
    // however many frames the terminal has queued.
    if (incoming_.empty())
        return;
    const Cycles at = std::max(incoming_.front().at, Cycles{rx_line_end_ / kSub});
    // An event that is already early enough stays, since pump_rx() re-arms for whatever is left.
    // With a pump set for cycle 500 and the line free, a frame for 800 changes nothing, while one
    // for 300 replaces it.
    if (pump_at_ && *pump_at_ <= at)
        return;
    if (pump_at_)
        clock_.cancel(pump_event_);
    pump_at_ = std::max(at, clock_.now());
    pump_event_ = clock_.schedule(at, [this] {
        // Emptied before pumping, or arm_pump() at the end of pump_rx() would take this spent
        // event for a pending one and never schedule another.
        pump_at_.reset();
        pump_rx();
    });
}

void Uart::pump_rx()
{
    const Cycles now = clock_.now();
    while (!incoming_.empty() && incoming_.front().at <= now && rx_line_end_ / kSub <= now) {
        const Incoming frame = incoming_.front();
        incoming_.pop_front();
        const std::optional<uint64_t> half = bit_time();
        // With no bit time the frame cannot be placed on the line, so it is discarded without a
        // record.
        if (!half)
            continue;
        const Format f = format();
        // A frame that follows the previous one back to back starts at its
        // exact end, not at the cycle that end was rounded down to.
        const uint64_t origin = std::max(now * kSub, rx_line_end_);
        rx_line_end_ = origin + f.length() * *half;
        const SentFrame on_line = line_frame(origin, *half, f, frame);
        if (keep_history_)
            line_in_.push_back(on_line);
        if (watch_line_in_)
            watch_line_in_(on_line);
        // The line carries the frame whether or not the UART listens, so it has been recorded and
        // its time taken up before this test.
        if (!(con_ & kDisable) && !(mcr_ & kLoopback))
            begin_rx(origin, *half, f, frame.byte, frame.error);
    }
    arm_pump();
}

// Describes the frame as the wire carries it, errors included. A parity error inverts the bit, so
// 0x07 under even parity shows 0 instead of 1, and has no effect when the format has no parity. A
// break shows data and parity as all zeros.
Uart::SentFrame Uart::line_frame(uint64_t origin, uint64_t half, const Format& f,
                                 const Incoming& frame)
{
    const bool brk = frame.error == LineError::Break;
    const uint8_t data = brk ? 0 : static_cast<uint8_t>(frame.byte & f.mask());
    std::optional<bool> parity = f.parity_bit(data);
    if (parity && frame.error == LineError::Parity)
        parity = !*parity;
    if (brk && parity)
        parity = false;
    const auto edge = [&](unsigned halves) { return (origin + halves * half) / kSub; };
    return SentFrame{data, f.data_bits, parity, edge(0), edge(f.stop_at()), edge(f.length()),
                     brk, origin, half, f.stop_halves,
                     brk || frame.error == LineError::Framing};
}

void Uart::begin_rx(uint64_t origin, uint64_t half, const Format& f, uint8_t byte,
                    std::optional<LineError> error)
{
    const bool brk = error == LineError::Break;
    const uint8_t data = brk ? 0 : static_cast<uint8_t>(byte & f.mask());
    const bool parity_error = error == LineError::Parity && f.parity;
    const bool framing_error = error == LineError::Framing || brk;
    // The receiver samples each bit in its middle; the byte is taken once the
    // stop bit has been sampled.
    const Cycles at = (origin + (f.stop_at() + 1) * half) / kSub;
    // Counted so that busy() holds until the byte lands. reset() zeroes the count, which is why
    // the event checks the generation before decrementing it. For eight data bits without parity,
    // the sample falls 19 half bits after the origin: 304 cycles when a bit lasts 32.
    ++rx_pending_;
    clock_.schedule(at, [=, this, g = generation_] {
        if (g != generation_)
            return;
        --rx_pending_;
        arrive(data, parity_error, framing_error, brk);
    });
}

void Uart::arrive(uint8_t byte, bool parity_error, bool framing_error, bool brk)
{
    // An unread byte is overwritten by the new one, and the overrun flag is the only trace of it.
    // Error flags add up over several bytes until COMLSR is read. A break arrives as a zero byte
    // with both FE and BI set.
    if (line_ & kDr)
        line_ |= kOe;
    rbr_ = byte;
    line_ |= kDr;
    if (parity_error)
        line_ |= kPe;
    if (framing_error)
        line_ |= kFe;
    if (brk)
        line_ |= kBi;
    update_irq();
}

// ---- modem lines ----

void Uart::set_modem_inputs(uint8_t levels)
{
    // The levels use COMMSR's own positions, CTS in bit 4 up to DCD in bit 7. The low half is
    // reserved for the change bits and must stay clear.
    modem_inputs_ = levels & 0xF0;
    update_modem();
    update_irq();
}

void Uart::update_modem()
{
    uint8_t levels = modem_inputs_;
    // Loopback replaces the outside inputs with the UART's own outputs, so switching it on or off
    // can itself record changes. The outside levels stay in modem_inputs_ and return when it ends.
    if (mcr_ & kLoopback) {
        levels = 0;
        if (mcr_ & kRts)
            levels |= kCts;
        if (mcr_ & kDtr)
            levels |= kDsr;
        if (mcr_ & kOut1)
            levels |= kRi;
        if (mcr_ & kOut2)
            levels |= kDcd;
    }
    const uint8_t changed = levels ^ msr_levels_;
    if (changed & kCts)
        msr_deltas_ |= kDcts;
    if (changed & kDsr)
        msr_deltas_ |= kDdsr;
    if (changed & kDcd)
        msr_deltas_ |= kDdcd;
    // The ring indicator reports the end of a ring, not its start.
    if ((changed & kRi) && !(levels & kRi))
        msr_deltas_ |= kTeri;
    msr_levels_ = levels;
}

// ---- status and interrupts ----

uint8_t Uart::lsr() const
{
    uint8_t v = line_;
    // These two bits are derived from the transmitter rather than stored. While a frame is going
    // out with nothing queued, THRE is set and TEMT is not.
    if (!thr_)
        v |= kThre;
    if (!thr_ && !shifting_)
        v |= kTemt;
    return v;
}

// The order of the tests is the priority, and a source counts only while its enable is set. Modem
// status is identified by 0, so callers must compare with kIirNone rather than test for nonzero.
uint8_t Uart::iir() const
{
    if ((ien_ & kElsi) && (line_ & kLineErrors))
        return kIirLineStatus;
    if ((ien_ & kErbfi) && (line_ & kDr))
        return kIirRxData;
    if ((ien_ & kEtbei) && thre_pending_)
        return kIirTxEmpty;
    if ((ien_ & kEdssi) && msr_deltas_)
        return kIirModemStatus;
    return kIirNone;
}

void Uart::update_irq()
{
    const bool level = iir() != kIirNone;
    // The line's owner hears only of changes, so calling this after every register access costs
    // little and sends no repeats.
    if (level == irq_level_)
        return;
    irq_level_ = level;
    if (irq_line_)
        irq_line_(level);
}

uint32_t Uart::read(const Register& reg)
{
    if (reg.offset == kLsr) {
        // The register a transmit loop polls: the interrupt's level can
        // only change when the read clears an error flag.
        const uint8_t v = lsr();
        if (line_ & kLineErrors) [[unlikely]] {
            line_ &= ~kLineErrors;
            update_irq();
        }
        return v;
    }
    uint32_t v = 0;
    switch (reg.offset) {
    case kTx:
        v = rbr_;
        line_ &= ~kDr;
        break;
    case kIen: v = ien_; break;
    case kIir:
        v = iir();
        // Reading the identification is what acknowledges a transmit-empty
        // interrupt, but only when that is the source it reports.
        if (v == kIirTxEmpty)
            thre_pending_ = false;
        break;
    case kLcr: v = lcr_; break;
    case kMcr: v = mcr_; break;
    case kMsr:
        v = msr_levels_ | msr_deltas_;
        msr_deltas_ = 0;
        break;
    case kFbr: v = fbr_; break;
    case kDiv: v = div_; break;
    case kCon: v = con_; break;
    }
    update_irq();
    return v;
}

Peripheral::PlainRead Uart::plain_read(const Register& reg) const
{
    return reg.offset == kLsr ? &Uart::read_lsr_plain : nullptr;
}

// Serves the read only when it has no side effect. With an error flag set, the read must clear it
// and perhaps drop the interrupt, so kNotPlain is returned and the flags are left alone for read()
// to handle.
uint64_t Uart::read_lsr_plain(void* model)
{
    const Uart& uart = static_cast<const Uart&>(*static_cast<Peripheral*>(model));
    if (uart.line_ & kLineErrors) [[unlikely]]
        return kNotPlain;
    return uart.lsr();
}

void Uart::write(const Register& reg, uint32_t value)
{
    switch (reg.offset) {
    case kTx:
        thr_ = static_cast<uint8_t>(value);
        // Writing a byte withdraws the transmit-empty interrupt. If the line is idle,
        // try_start_tx() below empties the register at once and raises it again.
        thre_pending_ = false;
        break;
    case kIen: {
        const uint8_t old = ien_;
        ien_ = static_cast<uint8_t>(value);
        // Turning the enable on while the holding register is empty raises the interrupt straight
        // away, so a driver can send its first byte from the handler. Rewriting COMIEN with the
        // bit already set does not raise it again.
        if (!(old & kEtbei) && (ien_ & kEtbei) && !thr_)
            thre_pending_ = true;
        break;
    }
    case kLcr:
        lcr_ = static_cast<uint8_t>(value);
        lcr_written_ = true;
        // A break that begins in the middle of a frame spoils that frame for good; clearing the
        // bit before the frame ends does not undo the mark.
        if ((lcr_ & kBrk) && shifting_)
            shifting_->broken = true;
        break;
    case kMcr:
        mcr_ = static_cast<uint8_t>(value);
        update_modem();
        break;
    case kFbr: fbr_ = static_cast<uint16_t>(value); break;
    case kDiv: div_ = static_cast<uint16_t>(value); break;
    case kCon: con_ = static_cast<uint8_t>(value); break;
    }
    // A byte may have been waiting for the divisors or the enable.
    try_start_tx();
    update_irq();
}

}  // namespace vboard
