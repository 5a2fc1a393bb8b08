@ A status register polled: the UART's COMLSR read in loops of the shape a
@ wait for a flag takes, r0 passes each (r0 at least 1). The two loops run
@ the same instructions; one reads a byte of RAM where the other reads the
@ register a second time, so that what they cost the board differs by what
@ a peripheral read costs beyond a load from RAM.

    .syntax unified
    .thumb

    .section .vectors, "a"
    .word   0x20002000          @ initial stack pointer
    .word   poll_status + 1

    .text
    .global poll_status
    .thumb_func
poll_status:                    @ COMLSR read and a byte of RAM, each pass
    ldr     r1, =0x40005000     @ the UART
    ldr     r3, =0x20000000
1:  ldrb    r2, [r1, #0x14]     @ COMLSR
    ldrb    r2, [r3]
    subs    r0, #1
    bne     1b
    bx      lr

    .global poll_status_twice
    .thumb_func
poll_status_twice:              @ COMLSR read twice each pass
    ldr     r1, =0x40005000
    ldr     r3, =0x40005014
1:  ldrb    r2, [r1, #0x14]     @ COMLSR
    ldrb    r2, [r3]            @ COMLSR again
    subs    r0, #1
    bne     1b
    bx      lr
