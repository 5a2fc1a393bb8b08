#pragma once
// Register block of the watchdog timer (timer 3), its bit values and the
// bit-band alias words of the bits that are reached one at a time.

#include <cstddef>
#include <cstdint>

#include "BitBand.h"

struct WDT_TypeDef {
    volatile uint16_t T3LD;
    const volatile uint16_t RESERVED0;
    volatile uint16_t T3VAL;
    const volatile uint16_t RESERVED1;
    volatile uint16_t T3CON;
    const volatile uint16_t RESERVED2;
    // The watchdog is cleared only by writing the value T3CLRI_VALUE_CLR
    // here.
    volatile uint16_t T3CLRI;
    const volatile uint16_t RESERVED3[5];
    volatile uint16_t T3STA;
};
static_assert(offsetof(WDT_TypeDef, T3LD) == 0x00);
static_assert(offsetof(WDT_TypeDef, RESERVED0) == 0x02);
static_assert(offsetof(WDT_TypeDef, T3VAL) == 0x04);
static_assert(offsetof(WDT_TypeDef, RESERVED1) == 0x06);
static_assert(offsetof(WDT_TypeDef, T3CON) == 0x08);
static_assert(offsetof(WDT_TypeDef, RESERVED2) == 0x0A);
static_assert(offsetof(WDT_TypeDef, T3CLRI) == 0x0C);
static_assert(offsetof(WDT_TypeDef, RESERVED3) == 0x0E);
static_assert(offsetof(WDT_TypeDef, T3STA) == 0x18);
static_assert(sizeof(WDT_TypeDef) == 0x1A);

inline constexpr uint32_t WDT_BASE = 0x40002580;

inline WDT_TypeDef* const pWDT = reinterpret_cast<WDT_TypeDef*>(WDT_BASE);

// Reset values: the watchdog runs from reset, with a timeout resetting the
// chip.
inline constexpr uint16_t T3LD_RVAL = 0x1000;
inline constexpr uint16_t T3VAL_RVAL = 0x1000;
inline constexpr uint16_t T3CON_RVAL = 0x00E9;
inline constexpr uint16_t T3CLRI_RVAL = 0x0000;
inline constexpr uint16_t T3STA_RVAL = 0x0020;

// T3CON
inline constexpr uint16_t T3CON_MOD_FREERUN = 0x0u << 6;
inline constexpr uint16_t T3CON_MOD_PERIODIC = 0x1u << 6;
inline constexpr uint16_t T3CON_ENABLE_DIS = 0x0u << 5;
inline constexpr uint16_t T3CON_ENABLE_EN = 0x1u << 5;
inline constexpr uint16_t T3CON_PRE_MSK = 0x3u << 2;
inline constexpr uint16_t T3CON_PRE_DIV1 = 0x0u << 2;
inline constexpr uint16_t T3CON_PRE_DIV16 = 0x1u << 2;
inline constexpr uint16_t T3CON_PRE_DIV256 = 0x2u << 2;
inline constexpr uint16_t T3CON_PRE_DIV4096 = 0x3u << 2;
// Clear: a timeout resets the chip. Set: it raises the watchdog interrupt
// instead.
inline constexpr uint16_t T3CON_IRQ_DIS = 0x0u << 1;
inline constexpr uint16_t T3CON_IRQ_EN = 0x1u << 1;
inline constexpr uint16_t T3CON_PD_DIS = 0x0u << 0;
inline constexpr uint16_t T3CON_PD_EN = 0x1u << 0;

// T3CLRI
inline constexpr uint16_t T3CLRI_VALUE_CLR = 0xCCCC;

// T3STA (read only). CON, LD and CLRI are 1 while a write of that register
// is still in progress.
inline constexpr uint16_t T3STA_LOCK_CLR = 0x0u << 4;
inline constexpr uint16_t T3STA_LOCK_SET = 0x1u << 4;
inline constexpr uint16_t T3STA_CON_CLR = 0x0u << 3;
inline constexpr uint16_t T3STA_CON_SET = 0x1u << 3;
inline constexpr uint16_t T3STA_LD_CLR = 0x0u << 2;
inline constexpr uint16_t T3STA_LD_SET = 0x1u << 2;
inline constexpr uint16_t T3STA_CLRI_CLR = 0x0u << 1;
inline constexpr uint16_t T3STA_CLRI_SET = 0x1u << 1;
inline constexpr uint16_t T3STA_IRQ_CLR = 0x0u << 0;
inline constexpr uint16_t T3STA_IRQ_SET = 0x1u << 0;

// Bit-band alias words. A word store to T3CON_ENABLE_BBA starts or stops the
// watchdog without a read-modify-write of T3CON.
inline constexpr uint32_t T3CON_ENABLE_BBA =
    BitBandAlias(WDT_BASE + offsetof(WDT_TypeDef, T3CON), 5);
inline constexpr uint32_t T3CON_MOD_BBA =
    BitBandAlias(WDT_BASE + offsetof(WDT_TypeDef, T3CON), 6);
inline constexpr uint32_t T3STA_CLRI_BBA =
    BitBandAlias(WDT_BASE + offsetof(WDT_TypeDef, T3STA), 1);
static_assert(T3CON_ENABLE_BBA == 0x4204B114);
static_assert(T3CON_MOD_BBA == 0x4204B118);
static_assert(T3STA_CLRI_BBA == 0x4204B304);
