@ Test image for what the UART holds when the core stops for good: a fault
@ once the UART is set up, and a HardFault handler that prints "FAULT\n",
@ waiting only for COMLSR_THRE before each byte as console drivers do, then
@ spins. As it reaches the spin, 'T' is still in the shift register and
@ '\n' in the holding register.

    .syntax unified
    .thumb

    .section .vectors, "a"
    .word   0x20002000          @ initial stack pointer
    .word   reset + 1
    .word   0                   @ NMI
    .word   hard_fault + 1

    .text
    .thumb_func
reset:
    .include "watchdog-stop.inc"
    .include "uart-115200.inc"
    ldr     r2, =0x40006000     @ GP0CON: pins 1 and 2 to the UART
    movs    r1, #0x3C
    strh    r1, [r2]
    udf     #0                  @ escalates to HardFault

    .global hard_fault
    .type   hard_fault, %function
    .thumb_func
hard_fault:
    ldr     r0, =0x40005000
    ldr     r2, =text
next:
    ldrb    r1, [r2], #1
    cbz     r1, spin
wait:
    ldrb    r3, [r0, #0x14]     @ COMLSR: room in the holding register?
    lsls    r3, r3, #26
    bpl     wait
    strb    r1, [r0]            @ COMTX
    b       next
spin:
    b       spin
    .size   hard_fault, . - hard_fault

text:
    .asciz  "FAULT\n"
