/* The registers this example touches, written from the board's register
 * reference (docs/registers.md): each is a volatile object at its address,
 * of its own width. An access of another width is a bus error on this chip,
 * so the types matter: a 16-bit register is read and written as uint16_t. */
#ifndef BLINK_REGISTERS_H
#define BLINK_REGISTERS_H

#include <stdint.h>

#define REG8(address) (*(volatile uint8_t *)(address))
#define REG16(address) (*(volatile uint16_t *)(address))
#define REG32(address) (*(volatile uint32_t *)(address))

/* Clock control, 0x40002000: the 16 MHz oscillator divided for the core and
 * the peripherals, and a gate for each peripheral's clock. */
#define CLKCON0 REG16(0x40002000)   /* bits 2:0: the core runs at 16 MHz / 2^CD */
#define CLKCON1 REG16(0x40002004)   /* bits 11:9: the UART's clock, 16 MHz / 2^code */
#define CLKDIS  REG16(0x4000202C)   /* a 1 stops that clock; reset: 0xFFFF, all stopped */
#define CLKDIS_UART (1u << 3)

/* The watchdog, 0x40002580: counts from reset and resets the chip when it
 * reaches 0 (after 32 s as reset leaves it). */
#define T3CON REG16(0x40002588)     /* bit 5 ENABLE: 0 stops the count */

/* Digital I/O: port 0 at 0x40006000, port 2 at 0x40006060. GPCON holds two
 * bits a pin for its function (0: the port's own pin). */
#define GP0CON REG16(0x40006000)
#define GP0CON_UART_PINS (3u << 2 | 3u << 4)  /* pins 1 (receive) and 2 (transmit): function 3 */
#define GP2OEN REG8(0x40006064)     /* a 1 makes that pin an output */
#define GP2TGL REG8(0x40006084)     /* a 1 toggles that pin's output */
#define BLINK_PIN (1u << 0)         /* P2.0 */

/* The UART, 0x40005000: a 16550-style UART. */
#define COMTX  REG8(0x40005000)     /* write: the byte to send */
#define COMLCR REG8(0x4000500C)     /* bits 1:0 word length: 3 is 8 bits; 1 stop bit, no parity */
#define COMLSR REG8(0x40005014)     /* bit 5 THRE: room for the next byte */
#define COMFBR REG16(0x40005024)    /* bit 15 enable, bits 12:11 M, bits 10:0 N */
#define COMDIV REG16(0x40005028)    /* the baud rate divisor */
#define COMLSR_THRE (1u << 5)

/* The core's system timer, 0xE000E010: a 24-bit down-counter on the core
 * clock, exception 15 each time it wraps with TICKINT set. */
#define SYST_CSR REG32(0xE000E010)  /* bit 0 ENABLE, bit 1 TICKINT, bit 2 CLKSOURCE */
#define SYST_RVR REG32(0xE000E014)  /* the value it reloads: a period is RVR + 1 cycles */
#define SYST_CVR REG32(0xE000E018)  /* any write clears the count */
#define SYST_CSR_ENABLE (1u << 0)
#define SYST_CSR_TICKINT (1u << 1)
#define SYST_CSR_CLKSOURCE (1u << 2)

#endif
