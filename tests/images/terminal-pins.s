@ Test image for the terminal's pins: the UART sends one byte while port 0
@ pin 2 is still a plain pin, then routes pin 2 (not pin 1) to the UART,
@ waits past the time a terminal byte arrives, and sends 'R' if the receiver
@ holds a byte, 'N' if not. A terminal wired as the board is hears only 'N'.

    .include "stopped-watchdog.inc"
    .include "uart-115200.inc"

    movs    r1, #'U'            @ goes out while pin 2 is no UART pin
    bl      send

    ldr     r2, =0x40006000     @ GP0CON: pin 2 function 3, pin 1 left plain
    movs    r1, #0x30
    strh    r1, [r2]

    ldr     r2, =20000          @ two cycles a pass: 2.5 ms
1:  subs    r2, #1
    bne     1b

    ldrb    r1, [r0, #0x14]     @ COMLSR: data ready?
    lsls    r1, r1, #31
    ite     ne
    movne   r1, #'R'
    moveq   r1, #'N'
    bl      send
idle:
    b       idle

    .thumb_func
send:                           @ r1 out, then wait for COMLSR_TEMT
    strb    r1, [r0]
1:  ldrb    r3, [r0, #0x14]
    lsls    r3, r3, #25
    bpl     1b
    bx      lr
