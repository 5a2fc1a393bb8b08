/* What runs before main: the vector table at address 0, and the reset
 * handler that stops the watchdog, fills RAM as the C program expects it
 * and calls main. */
#include <stdint.h>

#include "registers.h"

/* Where the linker script (blink.ld) put things. */
extern uint32_t __stack_top;            /* the end of RAM: the stack grows down from here */
extern uint32_t __data_load;            /* .data's initial values, in flash */
extern uint32_t __data_start, __data_end;
extern uint32_t __bss_start, __bss_end;

int main(void);
void systick_handler(void);

/* Anything not expected: a fault, or an interrupt nobody enabled. It spins,
 * and vboard reports the hang with the exception it spins in. */
static void unexpected(void)
{
    for (;;) {
    }
}

static void reset_handler(void)
{
    /* The watchdog runs from reset: left alone, it resets the chip after
     * 32 s, and a run of vboard never idles while it counts. */
    T3CON = 0;

    /* .data: variables with initial values, copied from flash to RAM. */
    const uint32_t *from = &__data_load;
    for (uint32_t *to = &__data_start; to < &__data_end;)
        *to++ = *from++;
    /* .bss: variables that start at zero. RAM is zero at power-on, but a
     * reset keeps what it held. */
    for (uint32_t *to = &__bss_start; to < &__bss_end;)
        *to++ = 0;

    main();
    for (;;) {
    }
}

typedef void (*handler)(void);

/* The core reads word 0 as its stack pointer and word 1 as the address of
 * the reset handler (with bit 0 set: Thumb code); then each exception's
 * handler at 4 x its number. Interrupt line n is exception 16 + n. */
struct vector_table {
    uint32_t *initial_sp;
    handler reset, nmi, hard_fault, mem_manage, bus_fault, usage_fault;
    handler reserved_7_to_10[4];
    handler svcall, debug_monitor;
    handler reserved_13;
    handler pendsv, systick;
    handler irq[40];
};

__attribute__((section(".vectors"), used))
static const struct vector_table vectors = {
    .initial_sp = &__stack_top,
    .reset = reset_handler,
    .nmi = unexpected,
    .hard_fault = unexpected,
    .mem_manage = unexpected,
    .bus_fault = unexpected,
    .usage_fault = unexpected,
    .svcall = unexpected,
    .debug_monitor = unexpected,
    .pendsv = unexpected,
    .systick = systick_handler,
    .irq = {[0 ... 39] = unexpected},
};
