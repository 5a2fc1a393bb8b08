@ Test image for semihosting calls beside the UART: sends 'a' on the UART
@ and waits until it has left the shift register, writes "b" by SYS_WRITE0,
@ sends 'c' the same way, writes "d\n", then exits with code 7 by
@ SYS_EXIT_EXTENDED. On standard output the two interleave as "abcd\n".
@ tick_freq and nop_twin are for calls from the tests: the same code, one
@ with the BKPT of a SYS_TICKFREQ call, the other with a NOP in its place.

    .include "stopped-watchdog.inc"
    .include "uart-115200.inc"
    mov     r4, r0
    ldr     r2, =0x40006000     @ GP0CON: pins 1 and 2 to the UART
    movs    r1, #0x3C
    strh    r1, [r2]
    movs    r5, #'a'
    bl      uart_put
    movs    r0, #0x04           @ SYS_WRITE0
    ldr     r1, =text_b
    bkpt    0xAB
    movs    r5, #'c'
    bl      uart_put
    movs    r0, #0x04
    ldr     r1, =text_d
    bkpt    0xAB
    movs    r0, #0x20           @ SYS_EXIT_EXTENDED
    ldr     r1, =exit_block
    bkpt    0xAB
spin:
    b       spin

@ Sends r5 and waits until the UART has sent it all (COMLSR TEMT).
    .thumb_func
uart_put:
    strb    r5, [r4]            @ COMTX
wait:
    ldrb    r3, [r4, #0x14]     @ COMLSR
    lsls    r3, r3, #25
    bpl     wait
    bx      lr

    .global tick_freq
    .type   tick_freq, %function
    .thumb_func
tick_freq:
    movs    r0, #0x31           @ SYS_TICKFREQ
    bkpt    0xAB
    bx      lr
    .size   tick_freq, . - tick_freq

    .global nop_twin
    .type   nop_twin, %function
    .thumb_func
nop_twin:
    movs    r0, #0x31
    nop
    bx      lr
    .size   nop_twin, . - nop_twin

    .align  2
exit_block:
    .word   0x20026             @ ADP_Stopped_ApplicationExit
    .word   7
text_b:
    .asciz  "b"
text_d:
    .asciz  "d\n"
