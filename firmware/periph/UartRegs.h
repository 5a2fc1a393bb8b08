/*
 * Lays a struct over the UART's memory-mapped registers, so that a member access through pUART
 * becomes a volatile load or store of that register's own width. Compile-time checks hold the
 * struct to the hardware layout. The constants are register values already shifted into place,
 * meant to be ORed together for a store or compared with what a load returned. No code here runs
 * an access or sets an order; that is left to whoever uses the pointer.
 */
#pragma once
// Register block of the UART and its bit values.

#include <cstddef>
#include <cstdint>

// Registers start on 4-byte boundaries but are only 8 or 16 bits wide, so reserved members fill
// the space between them. Those are const, which makes an accidental store to a gap a compile
// error. Changing the type of a register means resizing the gap after it, or the registers behind
// it move.
struct UART_TypeDef {
    // The transmit holding register and the receive buffer share one address:
    // a write goes to COMTX, a read comes from COMRX.
    union {
        volatile uint8_t COMTX;
        // Const because this name is for loads only; a store has to be written as COMTX. Both
        // names reach the same address, so reading COMTX also performs a receive-buffer load and
        // does not give back the byte last sent.
        const volatile uint8_t COMRX;
    };
    const volatile uint8_t RESERVED0[3];
    volatile uint8_t COMIEN;
    const volatile uint8_t RESERVED1[3];
    volatile uint8_t COMIIR;
    const volatile uint8_t RESERVED2[3];
    volatile uint8_t COMLCR;
    const volatile uint8_t RESERVED3[3];
    volatile uint8_t COMMCR;
    const volatile uint8_t RESERVED4[3];
    volatile uint8_t COMLSR;
    const volatile uint8_t RESERVED5[3];
    volatile uint8_t COMMSR;
    // Eleven bytes, 0x19 to 0x23, because no register is declared between COMMSR and COMFBR at
    // 0x24.
    const volatile uint8_t RESERVED6[11];
    volatile uint16_t COMFBR;
    const volatile uint16_t RESERVED7;
    volatile uint16_t COMDIV;
    // Three halfwords, 0x2A to 0x2F, which put COMCON at 0x30.
    const volatile uint16_t RESERVED8[3];
    volatile uint8_t COMCON;
};
// A wrong gap length would silently redirect accesses to a neighbouring address, so each member's
// offset is checked when compiling. COMTX and COMRX must both be at 0, which holds only while they
// stay in one union.
static_assert(offsetof(UART_TypeDef, COMTX) == 0x00);
static_assert(offsetof(UART_TypeDef, COMRX) == 0x00);
static_assert(offsetof(UART_TypeDef, RESERVED0) == 0x01);
static_assert(offsetof(UART_TypeDef, COMIEN) == 0x04);
static_assert(offsetof(UART_TypeDef, RESERVED1) == 0x05);
static_assert(offsetof(UART_TypeDef, COMIIR) == 0x08);
static_assert(offsetof(UART_TypeDef, RESERVED2) == 0x09);
static_assert(offsetof(UART_TypeDef, COMLCR) == 0x0C);
static_assert(offsetof(UART_TypeDef, RESERVED3) == 0x0D);
static_assert(offsetof(UART_TypeDef, COMMCR) == 0x10);
static_assert(offsetof(UART_TypeDef, RESERVED4) == 0x11);
static_assert(offsetof(UART_TypeDef, COMLSR) == 0x14);
static_assert(offsetof(UART_TypeDef, RESERVED5) == 0x15);
static_assert(offsetof(UART_TypeDef, COMMSR) == 0x18);
static_assert(offsetof(UART_TypeDef, RESERVED6) == 0x19);
static_assert(offsetof(UART_TypeDef, COMFBR) == 0x24);
static_assert(offsetof(UART_TypeDef, RESERVED7) == 0x26);
static_assert(offsetof(UART_TypeDef, COMDIV) == 0x28);
static_assert(offsetof(UART_TypeDef, RESERVED8) == 0x2A);
static_assert(offsetof(UART_TypeDef, COMCON) == 0x30);
// COMCON is one byte at 0x30, so the members end at 0x31; the 16-bit members give the struct
// 2-byte alignment, which rounds its size up to 0x32.
static_assert(sizeof(UART_TypeDef) == 0x32);

inline constexpr uint32_t UART_ADDR = 0x40005000;

// The pointer itself is const while the registers behind it stay writable. It is not constexpr
// because reinterpret_cast is not allowed in a constant expression.
inline UART_TypeDef* const pUART = reinterpret_cast<UART_TypeDef*>(UART_ADDR);

// Reset values. COMIIR comes up with "no interrupt pending" and COMLSR with
// both transmit registers empty.
inline constexpr uint8_t COMRX_RVAL = 0x00;
inline constexpr uint8_t COMIEN_RVAL = 0x00;
inline constexpr uint8_t COMIIR_RVAL = 0x01;
inline constexpr uint8_t COMLCR_RVAL = 0x00;
inline constexpr uint8_t COMMCR_RVAL = 0x00;
// 0x60 is COMLSR_TEMT (0x40) plus COMLSR_THRE (0x20).
inline constexpr uint8_t COMLSR_RVAL = 0x60;
inline constexpr uint8_t COMMSR_RVAL = 0x00;
inline constexpr uint16_t COMFBR_RVAL = 0x0000;
inline constexpr uint16_t COMDIV_RVAL = 0x0001;
inline constexpr uint8_t COMCON_RVAL = 0x00;

// COMTX, COMRX
inline constexpr uint8_t COMTX_VALUE_MSK = 0xFFu;
inline constexpr uint8_t COMRX_VALUE_MSK = 0xFFu;

// COMIEN: four interrupt sources and two DMA requests.
inline constexpr uint8_t COMIEN_EDMAR = 0x1u << 5;
// A _DIS value is 0, so ORing it in documents a choice but cannot switch a bit off. To clear one
// source and keep the others, AND the register with the complement of the bit: 0x03 &
// ~COMIEN_ETBEI leaves 0x01, receive still enabled.
inline constexpr uint8_t COMIEN_EDMAR_DIS = 0x0u << 5;
inline constexpr uint8_t COMIEN_EDMAR_EN = 0x1u << 5;
inline constexpr uint8_t COMIEN_EDMAT = 0x1u << 4;
inline constexpr uint8_t COMIEN_EDMAT_DIS = 0x0u << 4;
inline constexpr uint8_t COMIEN_EDMAT_EN = 0x1u << 4;
inline constexpr uint8_t COMIEN_EDSSI = 0x1u << 3;
inline constexpr uint8_t COMIEN_EDSSI_DIS = 0x0u << 3;
inline constexpr uint8_t COMIEN_EDSSI_EN = 0x1u << 3;
inline constexpr uint8_t COMIEN_ELSI = 0x1u << 2;
inline constexpr uint8_t COMIEN_ELSI_DIS = 0x0u << 2;
inline constexpr uint8_t COMIEN_ELSI_EN = 0x1u << 2;
inline constexpr uint8_t COMIEN_ETBEI = 0x1u << 1;
inline constexpr uint8_t COMIEN_ETBEI_DIS = 0x0u << 1;
inline constexpr uint8_t COMIEN_ETBEI_EN = 0x1u << 1;
inline constexpr uint8_t COMIEN_ERBFI = 0x1u << 0;
inline constexpr uint8_t COMIEN_ERBFI_DIS = 0x0u << 0;
inline constexpr uint8_t COMIEN_ERBFI_EN = 0x1u << 0;

// COMIIR (read only)
inline constexpr uint8_t COMIIR_STA_MSK = 0x3u << 1;
// The source is a 2-bit code, so mask with COMIIR_STA_MSK and compare for equality. Testing single
// bits misleads, as RXLINESTATUS (0x06) contains the bits of both TXBUFEMPTY (0x02) and RXBUFFULL
// (0x04). Modem status is code 0, which the idle value 0x01 also gives after masking, so
// COMIIR_NINT has to be looked at first.
inline constexpr uint8_t COMIIR_STA_MODEMSTATUS = 0x0u << 1;
inline constexpr uint8_t COMIIR_STA_TXBUFEMPTY = 0x1u << 1;
inline constexpr uint8_t COMIIR_STA_RXBUFFULL = 0x2u << 1;
inline constexpr uint8_t COMIIR_STA_RXLINESTATUS = 0x3u << 1;
// Active low: 1 while no interrupt is pending.
inline constexpr uint8_t COMIIR_NINT = 0x1u << 0;
// The value while an interrupt is pending, since the bit is active low.
inline constexpr uint8_t COMIIR_NINT_CLR = 0x0u << 0;
inline constexpr uint8_t COMIIR_NINT_SET = 0x1u << 0;

// COMLCR
inline constexpr uint8_t COMLCR_BRK = 0x1u << 6;
inline constexpr uint8_t COMLCR_BRK_DIS = 0x0u << 6;
inline constexpr uint8_t COMLCR_BRK_EN = 0x1u << 6;
inline constexpr uint8_t COMLCR_SP = 0x1u << 5;
inline constexpr uint8_t COMLCR_SP_DIS = 0x0u << 5;
inline constexpr uint8_t COMLCR_SP_EN = 0x1u << 5;
inline constexpr uint8_t COMLCR_EPS = 0x1u << 4;
inline constexpr uint8_t COMLCR_EPS_DIS = 0x0u << 4;
inline constexpr uint8_t COMLCR_EPS_EN = 0x1u << 4;
inline constexpr uint8_t COMLCR_PEN = 0x1u << 3;
inline constexpr uint8_t COMLCR_PEN_DIS = 0x0u << 3;
inline constexpr uint8_t COMLCR_PEN_EN = 0x1u << 3;
// Clear: one stop bit.
inline constexpr uint8_t COMLCR_STOP = 0x1u << 2;
inline constexpr uint8_t COMLCR_STOP_DIS = 0x0u << 2;
inline constexpr uint8_t COMLCR_STOP_EN = 0x1u << 2;
// The code is the word length minus 5. Eight data bits with parity enabled and one stop bit make
// 0x03 | 0x08 = 0x0B.
inline constexpr uint8_t COMLCR_WLS_MSK = 0x3u << 0;
inline constexpr uint8_t COMLCR_WLS_5BITS = 0x0u << 0;
inline constexpr uint8_t COMLCR_WLS_6BITS = 0x1u << 0;
inline constexpr uint8_t COMLCR_WLS_7BITS = 0x2u << 0;
inline constexpr uint8_t COMLCR_WLS_8BITS = 0x3u << 0;

// COMMCR
inline constexpr uint8_t COMMCR_LOOPBACK = 0x1u << 4;
inline constexpr uint8_t COMMCR_LOOPBACK_DIS = 0x0u << 4;
inline constexpr uint8_t COMMCR_LOOPBACK_EN = 0x1u << 4;
inline constexpr uint8_t COMMCR_OUT1 = 0x1u << 3;
inline constexpr uint8_t COMMCR_OUT1_DIS = 0x0u << 3;
inline constexpr uint8_t COMMCR_OUT1_EN = 0x1u << 3;
inline constexpr uint8_t COMMCR_OUT2 = 0x1u << 2;
inline constexpr uint8_t COMMCR_OUT2_DIS = 0x0u << 2;
inline constexpr uint8_t COMMCR_OUT2_EN = 0x1u << 2;
inline constexpr uint8_t COMMCR_RTS = 0x1u << 1;
inline constexpr uint8_t COMMCR_RTS_DIS = 0x0u << 1;
inline constexpr uint8_t COMMCR_RTS_EN = 0x1u << 1;
inline constexpr uint8_t COMMCR_DTR = 0x1u << 0;
inline constexpr uint8_t COMMCR_DTR_DIS = 0x0u << 0;
inline constexpr uint8_t COMMCR_DTR_EN = 0x1u << 0;

// COMLSR (read only). THRE: the holding register can take a byte; TEMT:
// the shift register has sent its last bit as well.
inline constexpr uint8_t COMLSR_TEMT = 0x1u << 6;
// A COMLSR of 0x20 has THRE set and TEMT clear: the next byte can be written, but the previous one
// is still being shifted out. Wait for TEMT before anything that would cut off the last byte.
inline constexpr uint8_t COMLSR_TEMT_CLR = 0x0u << 6;
inline constexpr uint8_t COMLSR_TEMT_SET = 0x1u << 6;
inline constexpr uint8_t COMLSR_THRE = 0x1u << 5;
inline constexpr uint8_t COMLSR_THRE_CLR = 0x0u << 5;
inline constexpr uint8_t COMLSR_THRE_SET = 0x1u << 5;
// BI, FE, PE and OE are adjacent bits, together 0x1E. Load COMLSR once and test the copy, because
// each mention of the volatile member is another hardware read and may see a different state.
inline constexpr uint8_t COMLSR_BI = 0x1u << 4;
inline constexpr uint8_t COMLSR_BI_CLR = 0x0u << 4;
inline constexpr uint8_t COMLSR_BI_SET = 0x1u << 4;
inline constexpr uint8_t COMLSR_FE = 0x1u << 3;
inline constexpr uint8_t COMLSR_FE_CLR = 0x0u << 3;
inline constexpr uint8_t COMLSR_FE_SET = 0x1u << 3;
inline constexpr uint8_t COMLSR_PE = 0x1u << 2;
inline constexpr uint8_t COMLSR_PE_CLR = 0x0u << 2;
inline constexpr uint8_t COMLSR_PE_SET = 0x1u << 2;
inline constexpr uint8_t COMLSR_OE = 0x1u << 1;
inline constexpr uint8_t COMLSR_OE_CLR = 0x0u << 1;
inline constexpr uint8_t COMLSR_OE_SET = 0x1u << 1;
inline constexpr uint8_t COMLSR_DR = 0x1u << 0;
inline constexpr uint8_t COMLSR_DR_CLR = 0x0u << 0;
inline constexpr uint8_t COMLSR_DR_SET = 0x1u << 0;

// COMMSR (read only): modem input levels in the high nibble, changes of
// those inputs in the low nibble.
inline constexpr uint8_t COMMSR_DCD = 0x1u << 7;
inline constexpr uint8_t COMMSR_DCD_CLR = 0x0u << 7;
inline constexpr uint8_t COMMSR_DCD_SET = 0x1u << 7;
inline constexpr uint8_t COMMSR_RI = 0x1u << 6;
inline constexpr uint8_t COMMSR_RI_CLR = 0x0u << 6;
inline constexpr uint8_t COMMSR_RI_SET = 0x1u << 6;
inline constexpr uint8_t COMMSR_DSR = 0x1u << 5;
inline constexpr uint8_t COMMSR_DSR_CLR = 0x0u << 5;
inline constexpr uint8_t COMMSR_DSR_SET = 0x1u << 5;
inline constexpr uint8_t COMMSR_CTS = 0x1u << 4;
inline constexpr uint8_t COMMSR_CTS_CLR = 0x0u << 4;
inline constexpr uint8_t COMMSR_CTS_SET = 0x1u << 4;
// Each change bit sits four places below its level bit, so a status shifted right by 4 lines
// levels up with changes. CTS is 0x10 and DCTS 0x01; a status of 0x11 means CTS is set and has
// changed.
inline constexpr uint8_t COMMSR_DDCD = 0x1u << 3;
inline constexpr uint8_t COMMSR_DDCD_CLR = 0x0u << 3;
inline constexpr uint8_t COMMSR_DDCD_SET = 0x1u << 3;
inline constexpr uint8_t COMMSR_TERI = 0x1u << 2;
inline constexpr uint8_t COMMSR_TERI_CLR = 0x0u << 2;
inline constexpr uint8_t COMMSR_TERI_SET = 0x1u << 2;
inline constexpr uint8_t COMMSR_DDSR = 0x1u << 1;
inline constexpr uint8_t COMMSR_DDSR_CLR = 0x0u << 1;
inline constexpr uint8_t COMMSR_DDSR_SET = 0x1u << 1;
inline constexpr uint8_t COMMSR_DCTS = 0x1u << 0;
inline constexpr uint8_t COMMSR_DCTS_CLR = 0x0u << 0;
inline constexpr uint8_t COMMSR_DCTS_SET = 0x1u << 0;

// COMFBR: the baud divisor COMDIV is multiplied by M + N/2048.
inline constexpr uint16_t COMFBR_ENABLE = 0x1u << 15;
inline constexpr uint16_t COMFBR_ENABLE_DIS = 0x0u << 15;
inline constexpr uint16_t COMFBR_ENABLE_EN = 0x1u << 15;
// M takes bits 12 and 11, N the eleven bits below, so N runs from 0 to 2047 and the fraction stays
// under 1. With M = 1 and N = 1024 the factor is 1.5, and COMFBR with its enable bit is 0x8000 |
// 0x0800 | 0x0400 = 0x8C00; a COMDIV of 4 then divides as 6.
inline constexpr uint16_t COMFBR_DIVM_MSK = 0x3u << 11;
inline constexpr uint16_t COMFBR_DIVN_MSK = 0x7FFu << 0;

// COMDIV
inline constexpr uint16_t COMDIV_VALUE_MSK = 0xFFFFu;

// COMCON
inline constexpr uint8_t COMCON_DISABLE = 0x1u << 0;
