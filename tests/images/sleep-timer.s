@ Test image for the core's system timer, its cycle counter and its sleep
@ instructions. The tests call each function on its own; the reset path
@ stops the watchdog and sleeps with nothing enabled that could wake it.

    .equ    SYST_CSR,   0xE000E010
    .equ    DWT_CTRL,   0xE0001000
    .equ    DEMCR,      0xE000EDFC

@ Before the timer starts: the ticks counted cleared, the reload from r0
@ and the counter cleared. Leaves SYST_CSR's address in r1 and ENABLE,
@ TICKINT and CLKSOURCE in r2, for the store that starts the timer.
    .macro  systick_ready
    ldr     r1, =ticks
    movs    r2, #0
    str     r2, [r1]
    ldr     r1, =SYST_CSR
    str     r0, [r1, #4]        @ RVR
    str     r2, [r1, #8]        @ CVR: cleared
    movs    r2, #7              @ ENABLE, TICKINT, CLKSOURCE
    .endm

    .include "systick-vectors.inc"
    .include "watchdog-stop.inc"
    .global sleep_forever
    .thumb_func
sleep_forever:
    wfi
    b       sleep_forever

@ Counts SysTick interrupts in `ticks`.
    .thumb_func
systick_handler:
    ldr     r0, =ticks
    ldr     r1, [r0]
    adds    r1, #1
    str     r1, [r0]
    bx      lr

@ uint32_t systick_sled(uint32_t reload): the timer with its interrupt on,
@ from a cleared counter, across 1024 one-cycle instructions; returns the
@ interrupts counted.
    .global systick_sled
    .type   systick_sled, %function
    .thumb_func
systick_sled:
    systick_ready
    str     r2, [r1]
    .rept   1024
    nop
    .endr
    movs    r2, #0
    str     r2, [r1]            @ stopped
    ldr     r0, =ticks
    ldr     r0, [r0]
    bx      lr
    .size   systick_sled, . - systick_sled
    .ltorg

@ uint32_t cyccnt_measure(uint32_t demcr): DEMCR written with the argument,
@ the counter enabled; returns CYCCNT's difference across the sequence
@ between the two marked loads.
    .global cyccnt_measure
    .type   cyccnt_measure, %function
    .thumb_func
cyccnt_measure:
    push    {r4, r5}
    ldr     r1, =DEMCR
    str     r0, [r1]
    ldr     r1, =DWT_CTRL
    movs    r2, #1
    str     r2, [r1]            @ CYCCNTENA
    ldr     r2, =DWT_CTRL + 4
    movs    r4, #100
    movs    r5, #7
    nop
    .global cyccnt_first
cyccnt_first:
    ldr     r0, [r2]
    movs    r3, #10
1:  subs    r3, #1
    bne     1b
    udiv    r3, r4, r5          @ quotient 14, 4 bits: 4 cycles
    .global cyccnt_second
cyccnt_second:
    ldr     r1, [r2]
    subs    r0, r1, r0
    pop     {r4, r5}
    bx      lr
    .size   cyccnt_measure, . - cyccnt_measure
    .ltorg

@ uint32_t wfi_wake(uint32_t reload): the timer's interrupt on, then WFI;
@ returns the interrupts counted once the core is awake again.
    .global wfi_wake
    .type   wfi_wake, %function
    .thumb_func
wfi_wake:
    systick_ready
    str     r2, [r1]
    .global wfi_wake_sleep
wfi_wake_sleep:
    wfi
    movs    r2, #0
    str     r2, [r1]
    ldr     r0, =ticks
    ldr     r0, [r0]
    bx      lr
    .size   wfi_wake, . - wfi_wake
    .ltorg

@ uint32_t wfi_masked(uint32_t reload): as wfi_wake with PRIMASK set: the
@ interrupt wakes the core without being taken. Returns the interrupts
@ counted before PRIMASK is cleared again.
    .global wfi_masked
    .type   wfi_masked, %function
    .thumb_func
wfi_masked:
    systick_ready
    cpsid   i
    str     r2, [r1]
    wfi
    ldr     r0, =ticks
    ldr     r0, [r0]
    movs    r2, #0
    str     r2, [r1]
    cpsie   i
    bx      lr
    .size   wfi_masked, . - wfi_masked
    .ltorg

@ void wfe_after_sev(void): SEV sets the event register, so WFE goes on at
@ once, clearing it.
    .global wfe_after_sev
    .type   wfe_after_sev, %function
    .thumb_func
wfe_after_sev:
    sev
    wfe
    bx      lr
    .size   wfe_after_sev, . - wfe_after_sev

@ void wfe_twice(void): the second WFE finds the event register clear and
@ sleeps.
    .global wfe_twice
    .type   wfe_twice, %function
    .thumb_func
wfe_twice:
    sev
    wfe
    .global wfe_twice_sleep
wfe_twice_sleep:
    wfe
    bx      lr
    .size   wfe_twice, . - wfe_twice

@ The timer's interrupt on, then sleep in thread mode: never idle.
    .global sleep_with_systick
    .thumb_func
sleep_with_systick:
    .include "watchdog-stop.inc"
    ldr     r1, =SYST_CSR
    ldr     r0, =15999          @ a millisecond at 16 MHz
    str     r0, [r1, #4]
    movs    r2, #7
    str     r2, [r1]
1:  wfi
    b       1b
    .ltorg

    .bss
    .global ticks
ticks:
    .word   0
