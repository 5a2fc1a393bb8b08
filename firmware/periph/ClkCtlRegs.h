/*
 * Maps the clock control unit onto a struct at a fixed address, so that an access through pCLKCTL
 * is a volatile load or store of the register itself. Compile-time checks hold each member at its
 * offset. The constants are already shifted into place: to change a field, clear its _MSK bits and
 * OR in one value. The _RVAL constants give whole registers as they stand after reset.
 */
#pragma once
// Register block of the clock control unit and its bit values. A divider
// code n divides its clock by 2 to the power n.

#include <cstddef>
#include <cstdint>

// Each member has its register's width, so the compiler picks the matching halfword or byte
// access. The RESERVED members only fill gaps, and being const they cannot be assigned by mistake.
struct CLKCTL_TypeDef {
    volatile uint16_t CLKCON0;
    const volatile uint16_t RESERVED0;
    volatile uint16_t CLKCON1;
    // 19 halfwords are 0x26 bytes, which carries 0x006 on to CLKDIS at 0x02C.
    const volatile uint16_t RESERVED1[19];
    volatile uint16_t CLKDIS;
    // 497 halfwords are 0x3E2 bytes: 0x02E + 0x3E2 = 0x410.
    const volatile uint16_t RESERVED2[497];
    volatile uint8_t XOSCCON;
    // Counted in bytes because XOSCCON before it is one byte wide: 0x411 + 51 = 0x444, an even
    // address again for the halfword that follows.
    const volatile uint8_t RESERVED3[51];
    volatile uint16_t CLKSYSDIV;
};
// A wrong array length would silently shift every register behind it; these checks turn that into
// a build error.
static_assert(offsetof(CLKCTL_TypeDef, CLKCON0) == 0x000);
static_assert(offsetof(CLKCTL_TypeDef, RESERVED0) == 0x002);
static_assert(offsetof(CLKCTL_TypeDef, CLKCON1) == 0x004);
static_assert(offsetof(CLKCTL_TypeDef, RESERVED1) == 0x006);
static_assert(offsetof(CLKCTL_TypeDef, CLKDIS) == 0x02C);
static_assert(offsetof(CLKCTL_TypeDef, RESERVED2) == 0x02E);
static_assert(offsetof(CLKCTL_TypeDef, XOSCCON) == 0x410);
static_assert(offsetof(CLKCTL_TypeDef, RESERVED3) == 0x411);
static_assert(offsetof(CLKCTL_TypeDef, CLKSYSDIV) == 0x444);
// Ends right after the last halfword, 0x444 + 2, so there is no padding at the tail.
static_assert(sizeof(CLKCTL_TypeDef) == 0x446);

// Within the first megabyte of the peripheral region, so BitBandAlias applies: bit 3 of CLKDIS, at
// 0x4000202C, has its alias at 0x4204058C.
inline constexpr uint32_t CLKCTL_BASE = 0x40002000;

// Not constexpr, because a reinterpret_cast is not allowed in a constant expression. The pointer
// is const, the registers behind it are not.
inline CLKCTL_TypeDef* const pCLKCTL = reinterpret_cast<CLKCTL_TypeDef*>(CLKCTL_BASE);

// Reset values: the core runs from the internal 16 MHz oscillator undivided,
// and every peripheral clock is stopped.
inline constexpr uint16_t CLKCON0_RVAL = 0x0000;
inline constexpr uint16_t CLKCON1_RVAL = 0x0000;
// Also sets bits 10 to 15, for which there are no constants below; those cover bits 0 to 9.
inline constexpr uint16_t CLKDIS_RVAL = 0xFFFF;
inline constexpr uint8_t XOSCCON_RVAL = 0x00;
inline constexpr uint16_t CLKSYSDIV_RVAL = 0x0000;

// CLKCON0
// Clock routed to the clock output pin.
inline constexpr uint16_t CLKCON0_CLKOUT_MSK = 0x7u << 5;
inline constexpr uint16_t CLKCON0_CLKOUT_UCLKCG = 0x0u << 5;
inline constexpr uint16_t CLKCON0_CLKOUT_UCLK = 0x1u << 5;
inline constexpr uint16_t CLKCON0_CLKOUT_PCLK = 0x2u << 5;
// Codes 3 and 4 have no constant here. HFOSC is code 5, so the value is 0xA0.
inline constexpr uint16_t CLKCON0_CLKOUT_HFOSC = 0x5u << 5;
inline constexpr uint16_t CLKCON0_CLKOUT_LFOSC = 0x6u << 5;
inline constexpr uint16_t CLKCON0_CLKOUT_LFXTAL = 0x7u << 5;
// System clock source; HFOSC is the internal 16 MHz oscillator.
inline constexpr uint16_t CLKCON0_CLKMUX_MSK = 0x3u << 3;
inline constexpr uint16_t CLKCON0_CLKMUX_HFOSC = 0x0u << 3;
// The source codes differ from those of the clock output: LFXTAL is 1 here and 7 there, LFOSC 2
// here and 6 there. The two sets cannot be exchanged.
inline constexpr uint16_t CLKCON0_CLKMUX_LFXTAL = 0x1u << 3;
inline constexpr uint16_t CLKCON0_CLKMUX_LFOSC = 0x2u << 3;
inline constexpr uint16_t CLKCON0_CLKMUX_EXTCLK = 0x3u << 3;
// System clock divider.
inline constexpr uint16_t CLKCON0_CD_MSK = 0x7u << 0;
inline constexpr uint16_t CLKCON0_CD_DIV1 = 0x0u << 0;
inline constexpr uint16_t CLKCON0_CD_DIV2 = 0x1u << 0;
inline constexpr uint16_t CLKCON0_CD_DIV4 = 0x2u << 0;
// From the 16 MHz oscillator this gives 2 MHz.
inline constexpr uint16_t CLKCON0_CD_DIV8 = 0x3u << 0;
inline constexpr uint16_t CLKCON0_CD_DIV16 = 0x4u << 0;
inline constexpr uint16_t CLKCON0_CD_DIV32 = 0x5u << 0;
inline constexpr uint16_t CLKCON0_CD_DIV64 = 0x6u << 0;
inline constexpr uint16_t CLKCON0_CD_DIV128 = 0x7u << 0;

// CLKCON1: peripheral clock dividers.
inline constexpr uint16_t CLKCON1_PWMCD_MSK = 0x7u << 12;
inline constexpr uint16_t CLKCON1_PWMCD_DIV1 = 0x0u << 12;
inline constexpr uint16_t CLKCON1_PWMCD_DIV2 = 0x1u << 12;
inline constexpr uint16_t CLKCON1_PWMCD_DIV4 = 0x2u << 12;
inline constexpr uint16_t CLKCON1_PWMCD_DIV8 = 0x3u << 12;
inline constexpr uint16_t CLKCON1_PWMCD_DIV16 = 0x4u << 12;
inline constexpr uint16_t CLKCON1_PWMCD_DIV32 = 0x5u << 12;
inline constexpr uint16_t CLKCON1_PWMCD_DIV64 = 0x6u << 12;
// The value is 0x7000. BoardInitialise hands ClkSel the bare code 7 instead, so these shifted
// constants are not what that call takes.
inline constexpr uint16_t CLKCON1_PWMCD_DIV128 = 0x7u << 12;
inline constexpr uint16_t CLKCON1_UARTCD_MSK = 0x7u << 9;
inline constexpr uint16_t CLKCON1_UARTCD_DIV1 = 0x0u << 9;
inline constexpr uint16_t CLKCON1_UARTCD_DIV2 = 0x1u << 9;
// Fields combine by OR: this value, 0x0400, with CLKCON1_PWMCD_DIV128 makes 0x7400.
inline constexpr uint16_t CLKCON1_UARTCD_DIV4 = 0x2u << 9;
inline constexpr uint16_t CLKCON1_UARTCD_DIV8 = 0x3u << 9;
inline constexpr uint16_t CLKCON1_UARTCD_DIV16 = 0x4u << 9;
inline constexpr uint16_t CLKCON1_UARTCD_DIV32 = 0x5u << 9;
inline constexpr uint16_t CLKCON1_UARTCD_DIV64 = 0x6u << 9;
inline constexpr uint16_t CLKCON1_UARTCD_DIV128 = 0x7u << 9;
inline constexpr uint16_t CLKCON1_I2CCD_MSK = 0x7u << 6;
inline constexpr uint16_t CLKCON1_I2CCD_DIV1 = 0x0u << 6;
inline constexpr uint16_t CLKCON1_I2CCD_DIV2 = 0x1u << 6;
inline constexpr uint16_t CLKCON1_I2CCD_DIV4 = 0x2u << 6;
inline constexpr uint16_t CLKCON1_I2CCD_DIV8 = 0x3u << 6;
inline constexpr uint16_t CLKCON1_I2CCD_DIV16 = 0x4u << 6;
inline constexpr uint16_t CLKCON1_I2CCD_DIV32 = 0x5u << 6;
inline constexpr uint16_t CLKCON1_I2CCD_DIV64 = 0x6u << 6;
inline constexpr uint16_t CLKCON1_I2CCD_DIV128 = 0x7u << 6;
inline constexpr uint16_t CLKCON1_SPI1CD_MSK = 0x7u << 3;
inline constexpr uint16_t CLKCON1_SPI1CD_DIV1 = 0x0u << 3;
inline constexpr uint16_t CLKCON1_SPI1CD_DIV2 = 0x1u << 3;
inline constexpr uint16_t CLKCON1_SPI1CD_DIV4 = 0x2u << 3;
// The suffix alone does not fix the value: divide by 8 is 0x18 for SPI1 but 0x03 for SPI0, so a
// constant only fits the field it is named for.
inline constexpr uint16_t CLKCON1_SPI1CD_DIV8 = 0x3u << 3;
inline constexpr uint16_t CLKCON1_SPI1CD_DIV16 = 0x4u << 3;
inline constexpr uint16_t CLKCON1_SPI1CD_DIV32 = 0x5u << 3;
inline constexpr uint16_t CLKCON1_SPI1CD_DIV64 = 0x6u << 3;
inline constexpr uint16_t CLKCON1_SPI1CD_DIV128 = 0x7u << 3;
inline constexpr uint16_t CLKCON1_SPI0CD_MSK = 0x7u << 0;
inline constexpr uint16_t CLKCON1_SPI0CD_DIV1 = 0x0u << 0;
inline constexpr uint16_t CLKCON1_SPI0CD_DIV2 = 0x1u << 0;
inline constexpr uint16_t CLKCON1_SPI0CD_DIV4 = 0x2u << 0;
inline constexpr uint16_t CLKCON1_SPI0CD_DIV8 = 0x3u << 0;
inline constexpr uint16_t CLKCON1_SPI0CD_DIV16 = 0x4u << 0;
inline constexpr uint16_t CLKCON1_SPI0CD_DIV32 = 0x5u << 0;
inline constexpr uint16_t CLKCON1_SPI0CD_DIV64 = 0x6u << 0;
inline constexpr uint16_t CLKCON1_SPI0CD_DIV128 = 0x7u << 0;

// CLKDIS: a 1 stops that peripheral's clock.
inline constexpr uint16_t CLKDIS_DISADCCLK = 0x1u << 9;
inline constexpr uint16_t CLKDIS_DISDMACLK = 0x1u << 8;
// BoardInitialise passes this bit with those for I2C, PWM, DIST0 and DIST1, together 0xF4; the
// clear bits keep SPI0, SPI1, UART, DMA and ADC clocked.
inline constexpr uint16_t CLKDIS_DISDACCLK = 0x1u << 7;
inline constexpr uint16_t CLKDIS_DIST1CLK = 0x1u << 6;
inline constexpr uint16_t CLKDIS_DIST0CLK = 0x1u << 5;
inline constexpr uint16_t CLKDIS_DISPWMCLK = 0x1u << 4;
inline constexpr uint16_t CLKDIS_DISUARTCLK = 0x1u << 3;
inline constexpr uint16_t CLKDIS_DISI2CCLK = 0x1u << 2;
inline constexpr uint16_t CLKDIS_DISSPI1CLK = 0x1u << 1;
inline constexpr uint16_t CLKDIS_DISSPI0CLK = 0x1u << 0;

// XOSCCON
inline constexpr uint8_t XOSCCON_DIV2 = 0x1u << 2;
// Bit 1, between the two, has no constant; both together are 0x05.
inline constexpr uint8_t XOSCCON_ENABLE = 0x1u << 0;

// CLKSYSDIV: set, the system clock is halved.
inline constexpr uint16_t CLKSYSDIV_DIV2EN = 0x1u << 0;
// Being 0, it changes nothing when ORed in; halving is switched off by clearing CLKSYSDIV_DIV2EN,
// which serves as the field's mask.
inline constexpr uint16_t CLKSYSDIV_DIV2EN_DIS = 0x0u << 0;
inline constexpr uint16_t CLKSYSDIV_DIV2EN_EN = 0x1u << 0;
