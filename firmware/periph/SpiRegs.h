#pragma once
// Register block of an SPI controller and its bit values; the names serve
// both controllers.

#include <cstddef>
#include <cstdint>

struct SPI_TypeDef {
    volatile uint16_t SPISTA;
    const volatile uint16_t RESERVED0;
    // Each read takes the oldest byte out of the receive FIFO.
    volatile uint8_t SPIRX;
    const volatile uint8_t RESERVED1[3];
    // Each write appends one byte to the transmit FIFO.
    volatile uint8_t SPITX;
    const volatile uint8_t RESERVED2[3];
    volatile uint16_t SPIDIV;
    const volatile uint16_t RESERVED3;
    volatile uint16_t SPICON;
    const volatile uint16_t RESERVED4;
    volatile uint16_t SPIDMA;
    const volatile uint16_t RESERVED5;
    volatile uint16_t SPICNT;
};
static_assert(offsetof(SPI_TypeDef, SPISTA) == 0x00);
static_assert(offsetof(SPI_TypeDef, RESERVED0) == 0x02);
static_assert(offsetof(SPI_TypeDef, SPIRX) == 0x04);
static_assert(offsetof(SPI_TypeDef, RESERVED1) == 0x05);
static_assert(offsetof(SPI_TypeDef, SPITX) == 0x08);
static_assert(offsetof(SPI_TypeDef, RESERVED2) == 0x09);
static_assert(offsetof(SPI_TypeDef, SPIDIV) == 0x0C);
static_assert(offsetof(SPI_TypeDef, RESERVED3) == 0x0E);
static_assert(offsetof(SPI_TypeDef, SPICON) == 0x10);
static_assert(offsetof(SPI_TypeDef, RESERVED4) == 0x12);
static_assert(offsetof(SPI_TypeDef, SPIDMA) == 0x14);
static_assert(offsetof(SPI_TypeDef, RESERVED5) == 0x16);
static_assert(offsetof(SPI_TypeDef, SPICNT) == 0x18);
static_assert(sizeof(SPI_TypeDef) == 0x1A);

inline constexpr uint32_t SPI0_BASE = 0x40004000;
inline constexpr uint32_t SPI1_BASE = 0x40004400;

inline SPI_TypeDef* const pSPI0 = reinterpret_cast<SPI_TypeDef*>(SPI0_BASE);
inline SPI_TypeDef* const pSPI1 = reinterpret_cast<SPI_TypeDef*>(SPI1_BASE);

// Every register of the controller comes out of reset as 0: disabled.
inline constexpr uint16_t SPISTA_RVAL = 0x0000;
inline constexpr uint8_t SPIRX_RVAL = 0x00;
inline constexpr uint8_t SPITX_RVAL = 0x00;
inline constexpr uint16_t SPIDIV_RVAL = 0x0000;
inline constexpr uint16_t SPICON_RVAL = 0x0000;
inline constexpr uint16_t SPIDMA_RVAL = 0x0000;
inline constexpr uint16_t SPICNT_RVAL = 0x0000;

// SPICON
// Interrupt mode.
inline constexpr uint16_t SPICON_MOD_MSK = 0x3u << 14;
inline constexpr uint16_t SPICON_MOD_TX1RX1 = 0x0u << 14;
inline constexpr uint16_t SPICON_MOD_TX2RX2 = 0x1u << 14;
inline constexpr uint16_t SPICON_MOD_TX3RX3 = 0x2u << 14;
inline constexpr uint16_t SPICON_MOD_TX4RX4 = 0x3u << 14;
// The flush bits empty their FIFO for as long as they are 1, so a flush is
// a pulse: set the bit, then clear it again.
inline constexpr uint16_t SPICON_TFLUSH_DIS = 0x0u << 13;
inline constexpr uint16_t SPICON_TFLUSH_EN = 0x1u << 13;
inline constexpr uint16_t SPICON_RFLUSH_DIS = 0x0u << 12;
inline constexpr uint16_t SPICON_RFLUSH_EN = 0x1u << 12;
inline constexpr uint16_t SPICON_CON_DIS = 0x0u << 11;
inline constexpr uint16_t SPICON_CON_EN = 0x1u << 11;
inline constexpr uint16_t SPICON_LOOPBACK_DIS = 0x0u << 10;
inline constexpr uint16_t SPICON_LOOPBACK_EN = 0x1u << 10;
inline constexpr uint16_t SPICON_SOEN_DIS = 0x0u << 9;
inline constexpr uint16_t SPICON_SOEN_EN = 0x1u << 9;
// Set: a receive overflow overwrites the FIFO.
inline constexpr uint16_t SPICON_RXOF_DIS = 0x0u << 8;
inline constexpr uint16_t SPICON_RXOF_EN = 0x1u << 8;
// Set: zeros go out while the transmit FIFO is empty.
inline constexpr uint16_t SPICON_ZEN_DIS = 0x0u << 7;
inline constexpr uint16_t SPICON_ZEN_EN = 0x1u << 7;
// What starts a transfer: a read of SPIRX or a write of SPITX.
inline constexpr uint16_t SPICON_TIM_RXRD = 0x0u << 6;
inline constexpr uint16_t SPICON_TIM_TXWR = 0x1u << 6;
inline constexpr uint16_t SPICON_LSB_DIS = 0x0u << 5;
inline constexpr uint16_t SPICON_LSB_EN = 0x1u << 5;
inline constexpr uint16_t SPICON_WOM_DIS = 0x0u << 4;
inline constexpr uint16_t SPICON_WOM_EN = 0x1u << 4;
inline constexpr uint16_t SPICON_CPOL_LOW = 0x0u << 3;
inline constexpr uint16_t SPICON_CPOL_HIGH = 0x1u << 3;
inline constexpr uint16_t SPICON_CPHA_SAMPLELEADING = 0x0u << 2;
inline constexpr uint16_t SPICON_CPHA_SAMPLETRAILING = 0x1u << 2;
inline constexpr uint16_t SPICON_MASEN_DIS = 0x0u << 1;
inline constexpr uint16_t SPICON_MASEN_EN = 0x1u << 1;
inline constexpr uint16_t SPICON_ENABLE_DIS = 0x0u << 0;
inline constexpr uint16_t SPICON_ENABLE_EN = 0x1u << 0;

// SPISTA (read only)
inline constexpr uint16_t SPISTA_CSERR_CLR = 0x0u << 12;
inline constexpr uint16_t SPISTA_CSERR_SET = 0x1u << 12;
inline constexpr uint16_t SPISTA_RXS_CLR = 0x0u << 11;
inline constexpr uint16_t SPISTA_RXS_SET = 0x1u << 11;
// Number of bytes waiting in the receive FIFO, 0 to 4.
inline constexpr uint16_t SPISTA_RXFSTA_MSK = 0x7u << 8;
inline constexpr uint16_t SPISTA_RXFSTA_EMPTY = 0x0u << 8;
inline constexpr uint16_t SPISTA_RXFSTA_ONEBYTE = 0x1u << 8;
inline constexpr uint16_t SPISTA_RXFSTA_TWOBYTES = 0x2u << 8;
inline constexpr uint16_t SPISTA_RXFSTA_THREEBYTES = 0x3u << 8;
inline constexpr uint16_t SPISTA_RXFSTA_FOURBYTES = 0x4u << 8;
inline constexpr uint16_t SPISTA_RXOF_CLR = 0x0u << 7;
inline constexpr uint16_t SPISTA_RXOF_SET = 0x1u << 7;
inline constexpr uint16_t SPISTA_RX_CLR = 0x0u << 6;
inline constexpr uint16_t SPISTA_RX_SET = 0x1u << 6;
inline constexpr uint16_t SPISTA_TX_CLR = 0x0u << 5;
inline constexpr uint16_t SPISTA_TX_SET = 0x1u << 5;
inline constexpr uint16_t SPISTA_TXUR_CLR = 0x0u << 4;
inline constexpr uint16_t SPISTA_TXUR_SET = 0x1u << 4;
// Number of bytes waiting in the transmit FIFO, 0 to 4.
inline constexpr uint16_t SPISTA_TXFSTA_MSK = 0x7u << 1;
inline constexpr uint16_t SPISTA_TXFSTA_EMPTY = 0x0u << 1;
inline constexpr uint16_t SPISTA_TXFSTA_ONEBYTE = 0x1u << 1;
inline constexpr uint16_t SPISTA_TXFSTA_TWOBYTES = 0x2u << 1;
inline constexpr uint16_t SPISTA_TXFSTA_THREEBYTES = 0x3u << 1;
inline constexpr uint16_t SPISTA_TXFSTA_FOURBYTES = 0x4u << 1;
inline constexpr uint16_t SPISTA_IRQ_CLR = 0x0u << 0;
inline constexpr uint16_t SPISTA_IRQ_SET = 0x1u << 0;

// SPIDIV
// Set: a chip-select error resets the bit counter.
inline constexpr uint16_t SPIDIV_BCRST_DIS = 0x0u << 7;
inline constexpr uint16_t SPIDIV_BCRST_EN = 0x1u << 7;
inline constexpr uint16_t SPIDIV_DIV_MSK = 0x3Fu << 0;

// SPIDMA
inline constexpr uint16_t SPIDMA_IENRXDMA_DIS = 0x0u << 2;
inline constexpr uint16_t SPIDMA_IENRXDMA_EN = 0x1u << 2;
inline constexpr uint16_t SPIDMA_IENTXDMA_DIS = 0x0u << 1;
inline constexpr uint16_t SPIDMA_IENTXDMA_EN = 0x1u << 1;
inline constexpr uint16_t SPIDMA_ENABLE_DIS = 0x0u << 0;
inline constexpr uint16_t SPIDMA_ENABLE_EN = 0x1u << 0;
