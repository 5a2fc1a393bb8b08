@ Test image for a long run: toggles all eight pins of port 2 in a loop of
@ two instructions, an edge on each every two cycles for as long as the run
@ goes.

    .include "stopped-watchdog.inc"
    ldr     r0, =0x40006060     @ port 2
    movs    r1, #0xFF
    strb    r1, [r0, #0x04]     @ GPOEN: every pin drives
1:  strb    r1, [r0, #0x24]     @ GPTGL: every pin flips
    b       1b
