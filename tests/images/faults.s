@ Test image for faults taken while the image runs: reset enters one of the
@ routines below, chosen by the word the test writes to `scenario`.

    .syntax unified
    .thumb

    .section .vectors, "a"
    .word   0x20001000          @ initial stack pointer
    .word   reset + 1
    .word   0                   @ NMI
    .word   hard_fault + 1
    .fill   12, 4, 0            @ exceptions 4 to 15
    .word   line0_handler + 1   @ interrupt line 0
    .fill   39, 4, 0

    .text
    .type   reset, %function
    .thumb_func
reset:
    ldr     r0, =scenario
    ldr     r0, [r0]
    cmp     r0, #1
    beq     bus_error
    cmp     r0, #2
    beq     undefined
    cmp     r0, #3
    beq     unexpected_interrupt
    cmp     r0, #4
    beq     fetch_nowhere
    cmp     r0, #5
    beq     store_error
    b       .
    .size   reset, . - reset

    .global bus_error
    .type   bus_error, %function
    .thumb_func
bus_error:
    ldr     r1, =0x40010000     @ no peripheral answers here
    movs    r2, #0x55
    ldr     r3, [r1]
    b       .
    .size   bus_error, . - bus_error

    .global store_error
    .type   store_error, %function
    .thumb_func
store_error:
    ldr     r1, =0x40010000     @ no peripheral answers here either
    movs    r2, #0x88
    str     r2, [r1]            @ the write buffer takes it: the error comes back after
    movs    r3, #0x99
    b       .
    .size   store_error, . - store_error

    .global undefined
    .type   undefined, %function
    .thumb_func
undefined:
    movs    r2, #0x66
    udf     #0
    b       .
    .size   undefined, . - undefined

    .global fetch_nowhere
    .type   fetch_nowhere, %function
    .thumb_func
fetch_nowhere:
    ldr     r1, =0x30000001     @ no memory at all: the fetch there fails
    movs    r2, #0x77
    bx      r1
    .size   fetch_nowhere, . - fetch_nowhere

    .type   unexpected_interrupt, %function
    .thumb_func
unexpected_interrupt:
    ldr     r1, =0xE000E100     @ ISER0: line 0
    movs    r2, #1
    str     r2, [r1]
    ldr     r1, =0xE000E200     @ ISPR0: line 0 pending
    str     r2, [r1]
    b       .
    .size   unexpected_interrupt, . - unexpected_interrupt

    .global hard_fault
    .type   hard_fault, %function
    .thumb_func
hard_fault:
    b       .
    .size   hard_fault, . - hard_fault

    .global line0_handler
    .type   line0_handler, %function
    .thumb_func
line0_handler:
    b       .
    .size   line0_handler, . - line0_handler
    .ltorg

    .section .rodata
    .global scenario
    .type   scenario, %object
scenario:   .word   0
    .size   scenario, 4
