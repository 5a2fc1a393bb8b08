/*
 * Keeps the clock control registers as raw values and turns them into divisors only when asked. A
 * write stores its value and then calls the listeners, which can query the clocks for the new
 * figures; nothing derived is cached. Core and peripherals have separate dividers and share only
 * the halving in sysdiv_factor().
 */
#include "devices/ClockControl.h"

namespace vboard {

namespace {

constexpr uint32_t CLKCON0 = 0x000, CLKCON1 = 0x004, CLKDIS = 0x02C, XOSCCON = 0x410,
                   CLKSYSDIV = 0x444;

constexpr Register kRegisters[] = {
    {CLKCON0, 2, "CLKCON0", false,
     "bits 2:0 CD: the core runs at the 16 MHz oscillator / 2^CD; CLKMUX and the rest stored and read back, "
     "the oscillator the only source"},
    {CLKCON1, 2, "CLKCON1", false,
     "each peripheral at 16 MHz / 2^code: SPI0 bits 2:0, SPI1 bits 5:3, UART bits 11:9; the rest stored"},
    {CLKDIS, 2, "CLKDIS", false,
     "a 1 stops that peripheral's clock: bit 0 SPI0, bit 1 SPI1, bit 3 UART; all stopped at reset; "
     "the rest stored"},
    {XOSCCON, 1, "XOSCCON", false, "stored and read back: the crystal drives nothing the board models"},
    {CLKSYSDIV, 2, "CLKSYSDIV", false,
     "bit 0 DIV2EN halves the core clock and every peripheral clock; the rest stored"},
};

// CLKCON0
constexpr uint16_t kCdMask = 0x7;
// CLKCON1: each divider code is three bits wide.
constexpr unsigned kSpi0CdShift = 0;
constexpr unsigned kSpi1CdShift = 3;
constexpr unsigned kUartCdShift = 9;
constexpr uint16_t kCodeMask = 0x7;
// CLKDIS
constexpr uint16_t kDisSpi0 = 1u << 0;
constexpr uint16_t kDisSpi1 = 1u << 1;
constexpr uint16_t kDisUart = 1u << 3;
// CLKSYSDIV
constexpr uint16_t kDiv2En = 1u << 0;

}  // namespace

ClockControl::ClockControl() : Peripheral("CLKCTL", kBase) {}

void ClockControl::reset()
{
    con0_ = 0;
    con1_ = 0;
    dis_ = 0xFFFF;
    xosccon_ = 0;
    sysdiv_ = 0;
    // Runs once all five fields hold their reset values, so a listener that queries a clock never
    // sees old and new settings mixed.
    for (const auto& listener : listeners_)
        listener();
}

std::span<const Register> ClockControl::registers() const
{
    return kRegisters;
}

uint32_t ClockControl::sysdiv_factor() const
{
    return (sysdiv_ & kDiv2En) ? 2u : 1u;
}

uint32_t ClockControl::core_divisor() const
{
    // CD 3 with DIV2EN set gives 8 * 2 = 16, a 1 MHz core; the result ranges from 1 to 256.
    return (1u << (con0_ & kCdMask)) * sysdiv_factor();
}

std::optional<uint32_t> ClockControl::peripheral_clock(unsigned divider_shift,
                                                       uint16_t gate_bit) const
{
    // The gate is tested first, so a stopped clock gives an empty result whatever its divider
    // code.
    if (dis_ & gate_bit)
        return std::nullopt;
    // CLKCON1 0x0400 holds UART code 2 (0x0400 >> 9), so the divisor is 4, or 8 with DIV2EN set.
    return (1u << ((con1_ >> divider_shift) & kCodeMask)) * sysdiv_factor();
}

std::optional<uint32_t> ClockControl::spi0_clock() const
{
    return peripheral_clock(kSpi0CdShift, kDisSpi0);
}

std::optional<uint32_t> ClockControl::spi1_clock() const
{
    return peripheral_clock(kSpi1CdShift, kDisSpi1);
}

std::optional<uint32_t> ClockControl::uart_clock() const
{
    return peripheral_clock(kUartCdShift, kDisUart);
}

uint32_t ClockControl::read(const Register& reg)
{
    switch (reg.offset) {
    case CLKCON0: return con0_;
    case CLKCON1: return con1_;
    case CLKDIS: return dis_;
    case XOSCCON: return xosccon_;
    case CLKSYSDIV: return sysdiv_;
    }
    return 0;
}

void ClockControl::write(const Register& reg, uint32_t value)
{
    switch (reg.offset) {
    case CLKCON0: con0_ = static_cast<uint16_t>(value); break;
    case CLKCON1: con1_ = static_cast<uint16_t>(value); break;
    case CLKDIS: dis_ = static_cast<uint16_t>(value); break;
    case CLKSYSDIV: sysdiv_ = static_cast<uint16_t>(value); break;
    case XOSCCON:
        // The crystal feeds nothing the board models.
        xosccon_ = static_cast<uint8_t>(value);
        // Returning here skips the listeners, since no divisor or gate depends on this register.
        return;
    }
    // Reached even when the value written equals the old one, so a listener may find no divisor
    // changed.
    for (const auto& listener : listeners_)
        listener();
}

}  // namespace vboard
