@ Test image for a long run: prints "tick\n" over and over on the console,
@ waiting for COMLSR_THRE before each byte, so that the UART's line is busy
@ for as long as the run goes. The core runs at 16 MHz / 64, which leaves
@ the UART's clock alone: a frame's time covers a character's loop.

    .include "stopped-watchdog.inc"
    ldr     r0, =0x40002000     @ CLKCON0: the core clock divided by 64, still
    movs    r1, #6              @ fast enough to keep the line full
    strh    r1, [r0]
    .include "uart-115200.inc"
    ldr     r2, =0x40006000     @ GP0CON: pins 1 and 2 to the UART
    movs    r1, #0x3C
    strh    r1, [r2]
    ldr     r2, =text
    movs    r3, #0
print:
    ldrb    r1, [r0, #0x14]     @ COMLSR: room in the holding register?
    lsls    r1, r1, #26
    bpl     print
    ldrb    r1, [r2, r3]
    strb    r1, [r0]            @ COMTX
    adds    r3, #1
    cmp     r3, #5
    it      eq
    moveq   r3, #0
    b       print

text:
    .ascii  "tick\n"
