/*
 * Models an SPI bus master behind its register block: register reads and writes fill and drain two
 * four-byte FIFOs, and a byte on the wire is one event on the virtual clock. A SPITX write or a
 * SPIRX read, whichever SPICON's TIM bit selects, calls start_transfer(), which fixes the byte's
 * timing and asks the device for its answer. The scheduled finish_transfer() then hands the device
 * its byte, records the transfer, passes the answer to receive() and may start the next queued
 * byte. The sticky flags gathered on the way make up irq() and SPISTA, and reading SPISTA clears
 * them.
 */
#include "devices/Spi.h"

namespace vboard {

namespace {

// An offset added here also needs a case in read() and write(); without one it reads 0 and ignores
// writes.
constexpr Register kRegisters[] = {
    {0x00, 2, "SPISTA", false,
     "the FIFOs' counts (transmit bits 3:1, receive bits 10:8), bit 11 receive count at SPICON.MOD; "
     "IRQ, TXUR, TX, RX and RXOF held until a read, which clears them; writes ignored"},
    {0x04, 1, "SPIRX", false,
     "pops the four-byte receive FIFO (0 when empty); with SPICON.TIM clear, a read starts the next byte"},
    {0x08, 1, "SPITX", false,
     "pushes onto the four-byte transmit FIFO, lost when full or flushing; with SPICON.TIM set, a write "
     "starts a byte; reads 0"},
    {0x0C, 2, "SPIDIV", false, "bits 5:0: a serial clock bit lasts 2 x (1 + DIV) peripheral clocks"},
    {0x10, 2, "SPICON", false,
     "enable, master, CPHA, CPOL, LSB first, TIM, ZEN, RXOF, loopback, FIFO flushes and MOD; "
     "without master mode nothing is shifted"},
    {0x14, 2, "SPIDMA", false, "stored and read back: no DMA"},
    {0x18, 2, "SPICNT", false, "the bytes completed, modulo 256; a write sets it"},
};

// SPICON
constexpr uint16_t kEnable = 1u << 0;
constexpr uint16_t kMasterEnable = 1u << 1;
constexpr uint16_t kClockPhase = 1u << 2;
constexpr uint16_t kClockIdleHigh = 1u << 3;
constexpr uint16_t kLsbFirst = 1u << 5;
constexpr uint16_t kStartOnTxWrite = 1u << 6;
constexpr uint16_t kZeroWhenEmpty = 1u << 7;
constexpr uint16_t kRxOverwrite = 1u << 8;
constexpr uint16_t kLoopback = 1u << 10;
constexpr uint16_t kRxFlush = 1u << 12;
constexpr uint16_t kTxFlush = 1u << 13;
constexpr unsigned kModShift = 14;

// SPISTA
constexpr uint16_t kStaIrq = 1u << 0;
constexpr unsigned kStaTxCountShift = 1;
constexpr uint16_t kStaTxUnderrun = 1u << 4;
constexpr uint16_t kStaTx = 1u << 5;
constexpr uint16_t kStaRx = 1u << 6;
constexpr uint16_t kStaRxOverflow = 1u << 7;
constexpr unsigned kStaRxCountShift = 8;
constexpr uint16_t kStaRxStatus = 1u << 11;

// Applied where the divider is used, not where it is written: 0x41 reads back as 0x41 but divides
// as 1.
constexpr uint16_t kDivMask = 0x3F;

// Moves bit i to bit 7 - i, so 0x13 becomes 0xC8. Applying it twice gives the byte back, so one
// function serves both directions.
uint8_t reverse_bits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<uint8_t>(r | (((b >> i) & 1u) << (7 - i)));
    return r;
}

}  // namespace

// The oldest byte sits at index 0 and the rest move down. The FIFO must not be empty, or the
// unsigned count would wrap; callers test the count, or have just pushed.
uint8_t Spi::Fifo::pop()
{
    const uint8_t b = bytes[0];
    for (unsigned i = 1; i < count; ++i)
        bytes[i - 1] = bytes[i];
    --count;
    return b;
}

Spi::Spi(std::string_view name, uint32_t base, VirtualClock& clock, ClockInput pclk)
    : Peripheral(name, base), clock_(clock), pclk_(std::move(pclk))
{
}

std::span<const Register> Spi::registers() const
{
    return kRegisters;
}

// The clock input gives core cycles per peripheral clock. With that at 2 and SPIDIV at 4, a bit
// lasts 2 x 5 x 2 = 20 cycles and a byte 160.
std::optional<Cycles> Spi::bit_time() const
{
    const std::optional<uint32_t> pclk = pclk_();
    if (!pclk)
        return std::nullopt;
    return Cycles{2} * (1 + (div_ & kDivMask)) * *pclk;
}

// MOD is the top two bits of SPICON, so the result runs from 1 (MOD 0) to 4 (MOD 3), the FIFO's
// full size.
unsigned Spi::irq_level() const
{
    return (con_ >> kModShift) + 1u;
}

bool Spi::irq() const
{
    return flag_tx_ || flag_rx_ || flag_txur_ || flag_rxof_;
}

uint16_t Spi::status() const
{
    // Two bytes waiting to go and three received give 0x304. With MOD at 2 the threshold is 3, so
    // bit 11 is set too, making 0xB04 before any flags. Bit 11 follows the count and so survives a
    // read of SPISTA, unlike the flags.
    uint16_t s = static_cast<uint16_t>(tx_.count << kStaTxCountShift | rx_.count << kStaRxCountShift);
    if (flag_txur_)
        s |= kStaTxUnderrun;
    if (flag_tx_)
        s |= kStaTx;
    if (flag_rx_)
        s |= kStaRx;
    if (flag_rxof_)
        s |= kStaRxOverflow;
    if (rx_.count >= irq_level())
        s |= kStaRxStatus;
    if (irq())
        s |= kStaIrq;
    return s;
}

bool Spi::can_shift() const
{
    return !shifting_ && (con_ & kEnable) && (con_ & kMasterEnable) && bit_time().has_value();
}

// Call this only when can_shift() holds, since the bit time is dereferenced unchecked. The end is
// computed here once, so a later SPIDIV write affects the next byte and not this one.
void Spi::start_transfer(uint8_t byte)
{
    const Cycles bit = *bit_time();
    shifting_ = true;
    // Kept in register order, before any reversal, because an underrun sends it through this
    // method again.
    last_sent_ = byte;
    // On the wire the first bit is the most significant unless SPICON_LSB
    // turns the order round; the device sees the bits in wire order.
    shift_mosi_ = (con_ & kLsbFirst) ? reverse_bits(byte) : byte;
    device_on_bus_ = device_ && !(con_ & kLoopback) &&
                     (!pins_.clock_and_mosi_routed || pins_.clock_and_mosi_routed());
    shift_miso_ = device_on_bus_ ? device_->shift_out() : std::nullopt;
    // The device has still been asked for its byte and will still get shift_in(); only what the
    // controller hears is lost, and record() fills in the idle level instead.
    if (shift_miso_ && pins_.miso_routed && !pins_.miso_routed())
        shift_miso_.reset();
    shift_start_ = clock_.now();
    shift_end_ = shift_start_ + 8 * bit;
    shift_con_ = con_;
    shift_event_ = clock_.schedule(shift_end_, [this] { finish_transfer(); });
}

Spi::Transfer Spi::record(Cycles end) const
{
    const uint8_t idle = pins_.miso_idle ? pins_.miso_idle() : 0xFF;
    const uint8_t wire_miso = (con_ & kLoopback) ? shift_mosi_ : shift_miso_.value_or(idle);
    return Transfer{shift_start_, end, shift_mosi_, wire_miso, shift_miso_.has_value(),
                    (shift_con_ & kClockIdleHigh) != 0, (shift_con_ & kClockPhase) != 0};
}

std::optional<Spi::Transfer> Spi::shifting() const
{
    if (!shifting_)
        return std::nullopt;
    return record(shift_end_);
}

void Spi::finish_transfer()
{
    // Cleared first, because can_shift() refuses while a byte is on the wire and the next one may
    // start below. The finished transfer is likewise recorded before start_transfer() overwrites
    // the shift state.
    shifting_ = false;
    if (device_on_bus_)
        device_->shift_in(shift_mosi_);
    const Transfer done = record(clock_.now());
    if (keep_history_)
        transfers_.push_back(done);
    if (watch_transfer_)
        watch_transfer_(done);
    cnt_ = static_cast<uint8_t>(cnt_ + 1);
    const uint8_t wire_miso = done.miso;
    receive((con_ & kLsbFirst) ? reverse_bits(wire_miso) : wire_miso);

    // Only the write-started mode goes on by itself. The transmit flag rises when a byte ends with
    // nothing queued behind it, not when the last byte leaves the FIFO.
    if ((con_ & kStartOnTxWrite) && tx_.count > 0 && can_shift())
        start_transfer(tx_.pop());
    else if (tx_.count == 0)
        flag_tx_ = true;
}

void Spi::receive(uint8_t byte)
{
    // Tested before the overflow check, so a byte arriving during a flush vanishes without setting
    // any flag.
    if (con_ & kRxFlush)
        return;
    if (rx_.full()) {
        flag_rxof_ = true;
        if (!(con_ & kRxOverwrite))
            return;
        // With 1 2 3 4 held and 5 arriving, the FIFO becomes 2 3 4 5; without the overwrite bit it
        // stays 1 2 3 4. The overflow flag is set in both cases.
        rx_.drop_oldest();
    }
    rx_.push(byte);
    if (rx_.count >= irq_level())
        flag_rx_ = true;
}

void Spi::reset()
{
    // The pending event would otherwise call finish_transfer() for a byte that no longer exists.
    if (shifting_)
        clock_.cancel(shift_event_);
    // Goes through set_con() so that a clock idling high is reported as returning to low. The
    // attached device, the pins and the history survive a reset.
    set_con(0);
    div_ = dma_ = 0;
    cnt_ = 0;
    tx_.clear();
    rx_.clear();
    shifting_ = false;
    last_sent_ = 0;
    flag_tx_ = flag_rx_ = flag_txur_ = flag_rxof_ = false;
}

void Spi::set_con(uint16_t value)
{
    const bool idle_changed = ((value ^ con_) & kClockIdleHigh) != 0;
    con_ = value;
    if (!idle_changed)
        return;
    const ClockIdle idle{clock_.now(), (value & kClockIdleHigh) != 0};
    if (keep_history_)
        clock_idle_.push_back(idle);
    if (watch_clock_idle_)
        watch_clock_idle_(idle);
}

uint16_t Spi::take_status()
{
    const uint16_t s = status();
    flag_tx_ = flag_rx_ = flag_txur_ = flag_rxof_ = false;
    return s;
}

Peripheral::PlainRead Spi::plain_read(const Register& reg) const
{
    return reg.offset == 0x00 ? &Spi::read_status_plain : nullptr;
}

uint64_t Spi::read_status_plain(void* model)
{
    return static_cast<Spi&>(*static_cast<Peripheral*>(model)).take_status();
}

uint32_t Spi::read(const Register& reg)
{
    switch (reg.offset) {
    case 0x00: return take_status();
    case 0x04: {
        // The byte returned comes from an earlier transfer; the one started below delivers its
        // answer only when it ends. While a byte is still shifting, a read pops but starts
        // nothing.
        const uint8_t b = rx_.count ? rx_.pop() : 0;
        if (!(con_ & kStartOnTxWrite) && can_shift()) {
            if (tx_.count) {
                start_transfer(tx_.pop());
            } else {
                flag_txur_ = true;
                start_transfer((con_ & kZeroWhenEmpty) ? 0 : last_sent_);
            }
        }
        return b;
    }
    case 0x08: return 0;  // SPITX is write-only
    case 0x0C: return div_;
    case 0x10: return con_;
    case 0x14: return dma_;
    case 0x18: return cnt_;
    }
    return 0;
}

void Spi::write(const Register& reg, uint32_t value)
{
    switch (reg.offset) {
    case 0x08:
        if (con_ & kTxFlush || tx_.full())
            return;
        tx_.push(static_cast<uint8_t>(value));
        // Sends the oldest queued byte, which need not be the one just written.
        if ((con_ & kStartOnTxWrite) && can_shift())
            start_transfer(tx_.pop());
        return;
    case 0x0C: div_ = static_cast<uint16_t>(value); return;
    case 0x10:
        set_con(static_cast<uint16_t>(value));
        // A FIFO is held empty for as long as its flush bit is 1.
        if (con_ & kTxFlush)
            tx_.clear();
        if (con_ & kRxFlush)
            rx_.clear();
        return;
    case 0x14: dma_ = static_cast<uint16_t>(value); return;
    case 0x18: cnt_ = static_cast<uint8_t>(value); return;
    }
    // SPISTA and SPIRX are read-only: a write changes nothing.
}

}  // namespace vboard
