@ Test image for profiles and traces: a function that calls a leaf twice
@ and then branches to it as its last act (a tail call), and the system
@ timer's handler interrupting a run of NOPs. The reset path makes the
@ calls once, then idles.

    .syntax unified
    .thumb

    .equ    SYST_CSR,   0xE000E010

    .section .vectors, "a"
    .word   0x20002000          @ initial stack pointer
    .word   reset + 1
    .fill   13, 4, 0            @ exceptions 2 to 14
    .word   tick + 1            @ exception 15: SysTick

    .text
    .type   reset, %function
    .thumb_func
reset:
    .include "watchdog-stop.inc"
    bl      outer
    movs    r0, #99
    bl      sled
1:  b       1b
    .size   reset, . - reset
    .ltorg

@ uint32_t outer(void): leaf(3), leaf(5), then leaf(2) by a branch. Each
@ call returns to a 16-bit instruction, whose refill takes one cycle, as
@ the return of a call made on its own does.
    .global outer
    .type   outer, %function
    .thumb_func
outer:
    push    {r4, lr}
    movs    r0, #3
    bl      leaf
    movs    r0, #5
    bl      leaf
    movs    r0, #2
    pop     {r4, lr}
    b       leaf
    .size   outer, . - outer

@ uint32_t leaf(uint32_t n): n passes of a loop; returns 0.
    .global leaf
    .type   leaf, %function
    .thumb_func
leaf:
1:  subs    r0, #1
    bne     1b
    bx      lr
    .size   leaf, . - leaf

@ Counts SysTick interrupts in `ticks`.
    .global tick
    .type   tick, %function
    .thumb_func
tick:
    ldr     r0, =ticks
    ldr     r1, [r0]
    adds    r1, #1
    str     r1, [r0]
    bx      lr
    .size   tick, . - tick
    .ltorg

@ uint32_t sled(uint32_t reload): the timer with its interrupt on, from a
@ cleared counter, across 1024 NOPs; returns the interrupts counted.
    .global sled
    .type   sled, %function
    .thumb_func
sled:
    ldr     r1, =ticks
    movs    r2, #0
    str     r2, [r1]
    ldr     r1, =SYST_CSR
    str     r0, [r1, #4]        @ RVR
    str     r2, [r1, #8]        @ CVR: cleared
    movs    r2, #7              @ ENABLE, TICKINT, CLKSOURCE
    str     r2, [r1]
    .rept   1024
    nop
    .endr
    movs    r2, #0
    str     r2, [r1]            @ stopped
    ldr     r0, =ticks
    ldr     r0, [r0]
    bx      lr
    .size   sled, . - sled
    .ltorg

    .bss
    .global ticks
ticks:
    .word   0
