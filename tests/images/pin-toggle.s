@ Test image for a long run: toggles all eight pins of port 2 in a loop of
@ two instructions, an edge on each every two cycles for as long as the run
@ goes.

    .syntax unified
    .thumb

    .section .vectors, "a"
    .word   0x20002000          @ initial stack pointer
    .word   reset + 1

    .text
    .thumb_func
reset:
    ldr     r0, =0x40002588     @ T3CON: the watchdog stopped
    movs    r1, #0
    strh    r1, [r0]
    ldr     r0, =0x40006060     @ port 2
    movs    r1, #0xFF
    strb    r1, [r0, #0x04]     @ GPOEN: every pin drives
1:  strb    r1, [r0, #0x24]     @ GPTGL: every pin flips
    b       1b
