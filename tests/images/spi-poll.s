@ Test image for a long run: reads accelerometer register 0 over and over,
@ each frame chip select low, three bytes on SPI0 each waited for by polling
@ SPISTA, chip select high. The core runs at 16 MHz / 8, which leaves SPI0's
@ clock alone: a byte takes about two instructions.

    .include "stopped-watchdog.inc"
    ldr     r0, =0x40002000     @ CLKCON0: the core clock divided by 8
    movs    r1, #3
    strh    r1, [r0]
    ldr     r1, =0xFFFE
    strh    r1, [r0, #0x2C]     @ CLKDIS: SPI0's clock on
    ldr     r4, =0x40006030     @ port 1
    movs    r1, #0x80
    strb    r1, [r4, #0x18]     @ GPOUT: chip select (pin 7) high
    strb    r1, [r4, #0x04]     @ GPOEN: pin 7 drives
    ldr     r1, =0x2A00
    strh    r1, [r4]            @ GP1CON: pins 4, 5 and 6 to SPI0
    ldr     r0, =0x40004000     @ SPI0
    movs    r1, #0
    strh    r1, [r0, #0x0C]     @ SPIDIV: 2 cycles a bit
    movs    r1, #0x43
    strh    r1, [r0, #0x10]     @ SPICON: enabled, master, a transfer per SPITX write
    movs    r5, #0x80
frame:
    strb    r5, [r4, #0x20]     @ GPCLR: chip select low
    movs    r1, #0x0B           @ read
    bl      exchange
    movs    r1, #0x00           @ register 0
    bl      exchange
    bl      exchange            @ its value
    strb    r5, [r4, #0x1C]     @ GPSET: chip select high
    b       frame

    .thumb_func
exchange:                       @ r1 out; waits for the byte back in SPIRX
    strb    r1, [r0, #0x08]     @ SPITX
1:  ldrh    r3, [r0]            @ SPISTA: bytes in the receive FIFO
    tst     r3, #0x700
    beq     1b
    ldrb    r3, [r0, #0x04]     @ SPIRX
    bx      lr
