@ Test image for pins driven from outside: copies port 1's input levels to
@ port 2's outputs, over and over, so that each pin of port 2 follows the
@ pin of port 1 with its number a few cycles later.

    .include "stopped-watchdog.inc"
    ldr     r0, =0x40006030     @ port 1
    ldr     r2, =0x40006060     @ port 2
    movs    r1, #0xFF
    strb    r1, [r2, #0x04]     @ GPOEN: every pin of port 2 drives
1:  ldrb    r1, [r0, #0x14]     @ GPIN of port 1
    strb    r1, [r2, #0x18]     @ GPOUT of port 2
    b       1b
