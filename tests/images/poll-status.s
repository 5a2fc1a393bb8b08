@ A status register polled: the UART's COMLSR read in loops of the shape a
@ wait for a flag takes, r0 passes each (r0 at least 1). The two loops run
@ the same instructions; one reads a byte of RAM where the other reads the
@ register a second time, so that what they cost the board differs by what
@ a peripheral read costs beyond a load from RAM. After them, the two waits
@ on COMLSR that firmware makes, for the tests of the reads the core makes
@ of it itself.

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
    .ltorg

    .global wait_sent
    .thumb_func
wait_sent:                      @ sends the byte in r0 and waits for it to
    mov     r2, r0              @ leave (COMLSR.TEMT): the reads it took.
    mov     r3, r1              @ r1 + 1 passes of 5 cycles before the wait
    .include "uart-115200.inc"  @ move its reads against the frame's end
    strb    r2, [r0]            @ COMTX
1:  subs    r3, #1
    nop
    nop
    bpl     1b
    movs    r3, #0
1:  ldrb    r1, [r0, #0x14]     @ COMLSR
    adds    r3, #1
    lsls    r1, r1, #25         @ TEMT to the sign
    bpl     1b
    mov     r0, r3
    bx      lr

    .global wait_received
    .thumb_func
wait_received:                  @ waits for a byte (COMLSR.DR) and takes it:
    .include "uart-115200.inc"  @ the reads it took, and the register as
    movs    r3, #0              @ the last of them and the next read give it
1:  ldrb    r1, [r0, #0x14]     @ COMLSR
    adds    r3, #1
    lsls    r2, r1, #31         @ DR to the sign
    bpl     1b
    ldrb    r2, [r0, #0x14]     @ COMLSR again
    lsls    r3, r3, #16
    orrs    r3, r1
    lsls    r2, r2, #8
    orrs    r3, r2
    ldrb    r1, [r0]            @ COMRX
    mov     r0, r3
    bx      lr
