#pragma once
// Exception numbers of the core and the device, and enabling of device
// interrupt lines in the NVIC.

#include <cstdint>

// Negative numbers are the core's system exceptions, which the NVIC does not
// gate; 0 and up are the device interrupt lines (vector word 16 + n).
// Lines 10 and 39 are unused.
enum IRQn_Type : int32_t {
    Reset_IRQn = -15,
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,

    WUT_IRQn = 0,
    EINT0_IRQn = 1,
    EINT1_IRQn = 2,
    EINT2_IRQn = 3,
    EINT3_IRQn = 4,
    EINT4_IRQn = 5,
    EINT5_IRQn = 6,
    EINT6_IRQn = 7,
    EINT7_IRQn = 8,
    WDT_IRQn = 9,
    TIMER0_IRQn = 11,
    TIMER1_IRQn = 12,
    ADC0_IRQn = 13,
    ADC1_IRQn = 14,
    SINC2_IRQn = 15,
    FLASH_IRQn = 16,
    UART_IRQn = 17,
    SPI0_IRQn = 18,
    SPI1_IRQn = 19,
    I2CS_IRQn = 20,
    I2CM_IRQn = 21,
    DMA_ERR_IRQn = 22,
    DMA_SPI1_TX_IRQn = 23,
    DMA_SPI1_RX_IRQn = 24,
    DMA_UART_TX_IRQn = 25,
    DMA_UART_RX_IRQn = 26,
    DMA_I2CS_TX_IRQn = 27,
    DMA_I2CS_RX_IRQn = 28,
    DMA_I2CM_TX_IRQn = 29,
    DMA_I2CM_RX_IRQn = 30,
    DMA_DAC_IRQn = 31,
    DMA_ADC0_IRQn = 32,
    DMA_ADC1_IRQn = 33,
    DMA_SINC2_IRQn = 34,
    PWM_TRIP_IRQn = 35,
    PWM_PAIR0_IRQn = 36,
    PWM_PAIR1_IRQn = 37,
    PWM_PAIR2_IRQn = 38,
};

inline constexpr uint32_t SCS_BASE = 0xE000E000;
// Set-enable words: word k covers lines 32k to 32k + 31, one bit per line.
// A 1 written enables that line; 0 bits leave their lines as they are, so a
// plain store needs no read-modify-write.
inline constexpr uint32_t NVIC_ISER0_ADDR = SCS_BASE + 0x100;
static_assert(NVIC_ISER0_ADDR == 0xE000E100);

inline constexpr uint32_t ISER0_UART = 1u << UART_IRQn;
static_assert(ISER0_UART == 0x00020000);

// Enables device interrupt line IRQn (0 and up) with one word store to its
// set-enable word.
extern "C" void NVIC_EnableIRQ(IRQn_Type IRQn);
