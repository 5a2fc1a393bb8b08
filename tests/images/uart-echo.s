@ Test image for the terminal's input: sends back every byte the UART
@ receives, from its receive interrupt, the core idling in between. The run
@ idles once the terminal has nothing more to send.

    .syntax unified
    .thumb

    .section .vectors, "a"
    .word   0x20002000          @ initial stack pointer
    .word   reset + 1
    .fill   31, 4, 0            @ exceptions 2 to 32
    .word   uart_handler + 1    @ interrupt line 17: the UART

    .text
    .thumb_func
reset:
    .include "watchdog-stop.inc"
    .include "uart-115200.inc"
    ldr     r2, =0x40006000     @ GP0CON: pins 1 and 2 to the UART
    movs    r1, #0x3C
    strh    r1, [r2]
    movs    r1, #1
    strb    r1, [r0, #0x04]     @ COMIEN: receive interrupt
    ldr     r2, =0xE000E100     @ NVIC ISER0: line 17
    ldr     r1, =1 << 17
    str     r1, [r2]
idle:
    b       idle

    .thumb_func
uart_handler:                   @ the byte received goes straight out again
    ldr     r0, =0x40005000
    ldrb    r1, [r0]            @ COMRX
    strb    r1, [r0]            @ COMTX
    bx      lr
