/* Blinks P2.0 from the system timer's interrupt and says so on the UART at
 * 115200 baud: the least a program of your own needs on this chip. */
#include <stdint.h>

#include "registers.h"

/* Toggles of the pin before the example stops: a real blink goes on for
 * ever, but then vboard's run goes on to its time limit. */
#define TOGGLES 10

/* Milliseconds between toggles. In .data: the start-up copies the 100 from
 * flash. Not static, so that a debugger can change it as the pin blinks:
 * `set var period_ms = 20` in gdb. */
uint32_t period_ms = 100;
/* In .bss: zero before main. */
static volatile uint32_t ms_left;
static volatile uint32_t toggles;

static void clocks_init(void)
{
    /* The core at the oscillator's full 16 MHz (as reset leaves it). */
    CLKCON0 = 0;
    /* The UART's clock at 16 MHz too, then ungated: at reset every
     * peripheral's clock is stopped, and a UART without one sends nothing. */
    CLKCON1 = 0;
    CLKDIS = (uint16_t)~CLKDIS_UART;
}

static void uart_init(void)
{
    /* Port 0 pins 1 and 2 to the UART, where the board's terminal is. */
    GP0CON = GP0CON_UART_PINS;
    /* 115200 baud from 16 MHz: one bit is 32 x COMDIV x (M + N/2048)
     * cycles, 32 x 4 x (1 + 174/2048) = 138.875, 115211 baud. */
    COMDIV = 4;
    COMFBR = (uint16_t)(1u << 15 | 1u << 11 | 174u);
    COMLCR = 3; /* 8 data bits, no parity, 1 stop bit */
}

static void uart_putc(char c)
{
    /* Wait until the holding register has room, then hand it the byte. */
    while (!(COMLSR & COMLSR_THRE)) {
    }
    COMTX = (uint8_t)c;
}

static void uart_puts(const char *text)
{
    while (*text)
        uart_putc(*text++);
}

static void uart_put_decimal(uint32_t n)
{
    char digits[10];
    unsigned count = 0;
    do {
        digits[count++] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    while (count)
        uart_putc(digits[--count]);
}

/* Exception 15, every millisecond. */
void systick_handler(void)
{
    if (--ms_left == 0) {
        ms_left = period_ms;
        GP2TGL = BLINK_PIN;
        ++toggles;
    }
}

int main(void)
{
    clocks_init();
    uart_init();
    uart_puts("blink: hello from your own image\n");

    GP2OEN = BLINK_PIN;

    /* A millisecond is 16000 cycles of the 16 MHz core clock. */
    ms_left = period_ms;
    SYST_RVR = 16000 - 1;
    SYST_CVR = 0;
    SYST_CSR = SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE;

    /* Sleep between interrupts: WFI waits for the next one. */
    while (toggles < TOGGLES)
        __asm__ volatile("wfi");

    SYST_CSR = 0;
    uart_puts("blink: P2.0 toggled ");
    uart_put_decimal(toggles);
    uart_puts(" times, done\n");
    /* Nothing left that could wake the core: vboard ends the run here. */
    for (;;)
        __asm__ volatile("wfi");
}
