#pragma once
// Register block of a GPIO port and its bit values. Bit n of an 8-bit
// register belongs to pin n; GPCON holds a 2-bit function code per pin.

#include <cstddef>
#include <cstdint>

struct GPIO_TypeDef {
    volatile uint16_t GPCON;
    const volatile uint16_t RESERVED0;
    volatile uint8_t GPOEN;
    const volatile uint8_t RESERVED1[3];
    volatile uint8_t GPPUL;
    const volatile uint8_t RESERVED2[3];
    volatile uint8_t GPOCE;
    const volatile uint8_t RESERVED3[7];
    volatile uint8_t GPIN;
    const volatile uint8_t RESERVED4[3];
    volatile uint8_t GPOUT;
    const volatile uint8_t RESERVED5[3];
    // Writing a 1 to GPSET, GPCLR or GPTGL sets, clears or toggles that pin's
    // output latch; pins written 0 keep their level.
    volatile uint8_t GPSET;
    const volatile uint8_t RESERVED6[3];
    volatile uint8_t GPCLR;
    const volatile uint8_t RESERVED7[3];
    volatile uint8_t GPTGL;
};
static_assert(offsetof(GPIO_TypeDef, GPCON) == 0x00);
static_assert(offsetof(GPIO_TypeDef, RESERVED0) == 0x02);
static_assert(offsetof(GPIO_TypeDef, GPOEN) == 0x04);
static_assert(offsetof(GPIO_TypeDef, RESERVED1) == 0x05);
static_assert(offsetof(GPIO_TypeDef, GPPUL) == 0x08);
static_assert(offsetof(GPIO_TypeDef, RESERVED2) == 0x09);
static_assert(offsetof(GPIO_TypeDef, GPOCE) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, RESERVED3) == 0x0D);
static_assert(offsetof(GPIO_TypeDef, GPIN) == 0x14);
static_assert(offsetof(GPIO_TypeDef, RESERVED4) == 0x15);
static_assert(offsetof(GPIO_TypeDef, GPOUT) == 0x18);
static_assert(offsetof(GPIO_TypeDef, RESERVED5) == 0x19);
static_assert(offsetof(GPIO_TypeDef, GPSET) == 0x1C);
static_assert(offsetof(GPIO_TypeDef, RESERVED6) == 0x1D);
static_assert(offsetof(GPIO_TypeDef, GPCLR) == 0x20);
static_assert(offsetof(GPIO_TypeDef, RESERVED7) == 0x21);
static_assert(offsetof(GPIO_TypeDef, GPTGL) == 0x24);
static_assert(sizeof(GPIO_TypeDef) == 0x26);

inline constexpr uint32_t GPIO0_BASE = 0x40006000;
inline constexpr uint32_t GPIO1_BASE = 0x40006030;
inline constexpr uint32_t GPIO2_BASE = 0x40006060;

inline GPIO_TypeDef* const pGP0 = reinterpret_cast<GPIO_TypeDef*>(GPIO0_BASE);
inline GPIO_TypeDef* const pGP1 = reinterpret_cast<GPIO_TypeDef*>(GPIO1_BASE);
inline GPIO_TypeDef* const pGP2 = reinterpret_cast<GPIO_TypeDef*>(GPIO2_BASE);

// Reset values. Every pin comes up as an input with its pull-up on; the
// input register's reset value differs between the ports.
inline constexpr uint16_t GPCON_RVAL = 0x0000;
inline constexpr uint8_t GPOEN_RVAL = 0x00;
inline constexpr uint8_t GPPUL_RVAL = 0xFF;
inline constexpr uint8_t GPOCE_RVAL = 0x00;
inline constexpr uint8_t GP0IN_RVAL = 0xFF;
inline constexpr uint8_t GP1IN_RVAL = 0xFF;
inline constexpr uint8_t GP2IN_RVAL = 0x00;
inline constexpr uint8_t GPOUT_RVAL = 0x00;
inline constexpr uint8_t GPSET_RVAL = 0x00;
inline constexpr uint8_t GPCLR_RVAL = 0x00;
inline constexpr uint8_t GPTGL_RVAL = 0x00;

// GPCON: pin n's function code sits in bits 2n+1..2n.
inline constexpr uint16_t GPCON_CON0_MSK = 0x3u << 0;
inline constexpr uint16_t GPCON_CON1_MSK = 0x3u << 2;
inline constexpr uint16_t GPCON_CON2_MSK = 0x3u << 4;
inline constexpr uint16_t GPCON_CON3_MSK = 0x3u << 6;
inline constexpr uint16_t GPCON_CON4_MSK = 0x3u << 8;
inline constexpr uint16_t GPCON_CON5_MSK = 0x3u << 10;
inline constexpr uint16_t GPCON_CON6_MSK = 0x3u << 12;
inline constexpr uint16_t GPCON_CON7_MSK = 0x3u << 14;

// Port 0 pin functions.
inline constexpr uint16_t GP0CON_CON1_UARTRXD = 0x3u << 2;
inline constexpr uint16_t GP0CON_CON2_UARTTXD = 0x3u << 4;

// Port 1 pin functions.
inline constexpr uint16_t GP1CON_CON4_SPI0MISO = 0x2u << 8;
inline constexpr uint16_t GP1CON_CON5_SPI0SCLK = 0x2u << 10;
inline constexpr uint16_t GP1CON_CON6_SPI0MOSI = 0x2u << 12;
inline constexpr uint16_t GP1CON_CON7_GPIOIRQ7 = 0x0u << 14;
inline constexpr uint16_t GP1CON_CON7_SPI0CS = 0x2u << 14;

// Pin 7 in the 8-bit registers.
inline constexpr uint8_t GPOEN_OEN7_IN = 0x0u << 7;
inline constexpr uint8_t GPOEN_OEN7_OUT = 0x1u << 7;
inline constexpr uint8_t GP1OEN_OEN7_OUT = 0x1u << 7;
inline constexpr uint8_t GP1PUL_PUL7_EN = 0x1u << 7;
inline constexpr uint8_t GP1OCE_OCE7_EN = 0x1u << 7;
inline constexpr uint8_t GPIN_IN7_LOW = 0x0u << 7;
inline constexpr uint8_t GPIN_IN7_HIGH = 0x1u << 7;
inline constexpr uint8_t GPOUT_OUT7_LOW = 0x0u << 7;
inline constexpr uint8_t GPOUT_OUT7_HIGH = 0x1u << 7;
inline constexpr uint8_t GPSET_SET7_SET = 0x1u << 7;
inline constexpr uint8_t GPCLR_CLR7_CLR = 0x1u << 7;
inline constexpr uint8_t GPTGL_TGL7_TGL = 0x1u << 7;
