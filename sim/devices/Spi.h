#pragma once
// Model of an SPI controller as a bus master: four-byte transmit and receive
// FIFOs, flush bits that empty a FIFO while they are 1, bytes shifted most
// significant bit first at the serial clock that SPIDIV and the peripheral
// clock give (one bit every 2 x (1 + SPIDIV_DIV) peripheral clocks), and a
// port where a slave device exchanges each byte.
//
// Choices where the register tables leave the hardware open:
// - With SPICON_TIM set, each write to SPITX starts a transfer if none runs,
//   and queued bytes follow back to back. With SPICON_TIM clear, each read of
//   SPIRX starts one transfer; an empty transmit FIFO then sends zeros under
//   SPICON_ZEN, or repeats the last byte, and raises SPISTA_TXUR.
// - A byte received into a full FIFO sets SPISTA_RXOF; under SPICON_RXOF it
//   replaces the oldest byte, otherwise it is dropped.
// - A write to a full transmit FIFO is lost. SPIRX reads 0 when empty.
// - SPISTA_TX (the FIFO has emptied), SPISTA_RX (the receive FIFO holds the
//   SPICON_MOD count), SPISTA_TXUR, SPISTA_RXOF and SPISTA_IRQ hold until
//   SPISTA is read.
// - SPICNT counts completed bytes, modulo 256; a write sets it.
// - Slave mode is not modelled: without SPICON_MASEN nothing is shifted.

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "bus/Clock.h"
#include "bus/Peripheral.h"

namespace vboard {

// A device on the bus. The controller never sees chip select: the pin that
// drives it tells the device directly, as the wire does.
class SpiDevice {
public:
    virtual ~SpiDevice() = default;
    // The chip-select input changed; selected is true while the line is low.
    virtual void chip_select(bool selected, Cycles time) = 0;
    // A byte starts: what the device drives on MISO for it, or nothing.
    virtual std::optional<uint8_t> shift_out() = 0;
    // The byte has ended; mosi is what the master sent.
    virtual void shift_in(uint8_t mosi) = 0;
};

class Spi : public Peripheral {
public:
    // One byte on the wire. mosi and miso hold the bits in the order they
    // crossed it, the first in bit 7, whatever SPICON_LSB says.
    struct Transfer {
        Cycles start;
        Cycles end;  // after eight serial clock periods
        uint8_t mosi;
        uint8_t miso;
        bool driven;  // false: no device drove MISO, it read the idle level
        bool cpol;    // SPICON_CPOL and SPICON_CPHA as the byte started
        bool cpha;
    };
    // SPICON_CPOL changed: SCLK idles at this level from then on.
    struct ClockIdle {
        Cycles time;
        bool high;
    };

    Spi(std::string_view name, uint32_t base, VirtualClock& clock, ClockInput pclk);

    void attach(SpiDevice* device) { device_ = device; }

    // How the controller reaches the board's wires, through the pins'
    // functions: a device takes part in a byte only while SCLK and MOSI are
    // routed to the controller, and the controller hears it only while MISO
    // is. Unset, the controller is wired straight to its device.
    struct Pins {
        std::function<bool()> clock_and_mosi_routed;
        std::function<bool()> miso_routed;
        // What MISO reads while nothing drives it (the pin's pull-up: 0xFF).
        std::function<uint8_t()> miso_idle;
    };
    void set_pins(Pins pins) { pins_ = std::move(pins); }

    // Core cycles per serial clock period, or nothing while the clock is off.
    std::optional<Cycles> bit_time() const;
    // The controller's interrupt request line.
    bool irq() const;

    const std::vector<Transfer>& transfers() const { return transfers_; }
    // The byte on the wire now, its end as it will be.
    std::optional<Transfer> shifting() const;
    // Every change of the clock's idle level; it idles low from the start.
    const std::vector<ClockIdle>& clock_idle() const { return clock_idle_; }
    // A byte is on the wire.
    bool busy() const { return shifting_; }
    // Whether transfers() and clock_idle() go on keeping every record (they
    // do from the start); a long run keeps none.
    void keep_history(bool on) { keep_history_ = on; }
    // A recorder of the wires: each transfer as it ends, each change of the
    // clock's idle level as it is written, whether kept or not. Empty
    // functions stop it.
    void watch(std::function<void(const Transfer&)> transfer,
               std::function<void(const ClockIdle&)> clock_idle)
    {
        watch_transfer_ = std::move(transfer);
        watch_clock_idle_ = std::move(clock_idle);
    }

    void reset() override;
    bool could_wake(const IrqEnables&) const override { return busy(); }

    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;
    // SPISTA's: the flags it clears are the model's own, wired to no line.
    PlainRead plain_read(const Register& reg) const override;

private:
    static uint64_t read_status_plain(void* model);
    uint16_t take_status();
    struct Fifo {
        std::array<uint8_t, 4> bytes{};
        unsigned count = 0;
        bool full() const { return count == bytes.size(); }
        void push(uint8_t b) { bytes[count++] = b; }
        uint8_t pop();
        void drop_oldest() { pop(); }
        void clear() { count = 0; }
    };

    bool can_shift() const;
    void start_transfer(uint8_t byte);
    void finish_transfer();
    void receive(uint8_t byte);
    unsigned irq_level() const;  // bytes per interrupt, from SPICON_MOD
    uint16_t status() const;
    Transfer record(Cycles end) const;
    void set_con(uint16_t value);

    VirtualClock& clock_;
    ClockInput pclk_;
    SpiDevice* device_ = nullptr;
    Pins pins_;
    bool device_on_bus_ = false;  // for the byte on the wire

    uint16_t con_ = 0;
    uint16_t div_ = 0;
    uint16_t dma_ = 0;
    uint8_t cnt_ = 0;
    Fifo tx_;
    Fifo rx_;

    VirtualClock::EventId shift_event_ = 0;
    bool shifting_ = false;
    uint8_t shift_mosi_ = 0;
    std::optional<uint8_t> shift_miso_;
    uint8_t last_sent_ = 0;
    Cycles shift_start_ = 0;
    Cycles shift_end_ = 0;
    uint16_t shift_con_ = 0;  // SPICON as the byte started

    bool flag_tx_ = false;
    bool flag_rx_ = false;
    bool flag_txur_ = false;
    bool flag_rxof_ = false;

    std::vector<Transfer> transfers_;
    std::vector<ClockIdle> clock_idle_;
    bool keep_history_ = true;
    std::function<void(const Transfer&)> watch_transfer_;
    std::function<void(const ClockIdle&)> watch_clock_idle_;
};

}  // namespace vboard
