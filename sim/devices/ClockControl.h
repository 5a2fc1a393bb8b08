#pragma once
// Model of the clock control unit: what its registers mean to the rest of
// the board, as divisors of the 16 MHz internal oscillator that virtual time
// counts in.
//
// - The core runs at the oscillator divided by 2^CLKCON0_CD, and by 2 more
//   while CLKSYSDIV_DIV2EN is set.
// - SPI0, SPI1 and the UART run at the oscillator divided by 2^(their
//   CLKCON1 divider code), and by 2 more while CLKSYSDIV_DIV2EN is set (the
//   UART driver's baud arithmetic counts on exactly that); CLKCON0_CD does not
//   divide them. While its CLKDIS bit is set a peripheral has no clock.
//
// Choices where the register tables leave the hardware open:
// - Only the internal oscillator is modelled as a root clock. The board has
//   no crystal and nothing on the external clock input, and the low-frequency
//   oscillator's rate against the 16 MHz one is not given, so CLKCON0_CLKMUX
//   and XOSCCON are stored and read back but change no divisor: every clock
//   keeps counting from the 16 MHz oscillator whatever source is selected.
// - Every register reads back the whole value last written, reserved bits
//   included; XOSCCON holds only its 8 bits.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "bus/Peripheral.h"

namespace vboard {

class ClockControl : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x40002000;

    ClockControl();

    // Oscillator cycles per core clock cycle.
    uint32_t core_divisor() const;
    // Oscillator cycles per cycle of that peripheral's clock, or nothing
    // while the clock is gated; each fits a ClockInput.
    std::optional<uint32_t> spi0_clock() const;
    std::optional<uint32_t> spi1_clock() const;
    std::optional<uint32_t> uart_clock() const;

    // Called after every write that may change a divisor or a gate, once the
    // new value is in place.
    void on_change(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

    // Every register back to its reset value; the listeners hear of it.
    void reset() override;
    bool could_wake(const IrqEnables&) const override { return false; }
    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;

private:
    std::optional<uint32_t> peripheral_clock(unsigned divider_shift, uint16_t gate_bit) const;
    uint32_t sysdiv_factor() const;

    uint16_t con0_ = 0;
    uint16_t con1_ = 0;
    uint16_t dis_ = 0xFFFF;  // every peripheral clock stopped at reset
    uint8_t xosccon_ = 0;
    uint16_t sysdiv_ = 0;

    std::vector<std::function<void()>> listeners_;
};

}  // namespace vboard
