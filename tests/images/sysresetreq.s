@ Test image for resets the firmware asks for: it resets itself through
@ AIRCR.SYSRESETREQ until it has booted three times, counting its boots in
@ a RAM word that a reset leaves as it was (RAM is zero at power-on), then
@ sleeps with nothing that could wake it.

    .include "stopped-watchdog.inc"
    ldr     r0, =boots
    ldr     r1, [r0]
    adds    r1, #1
    str     r1, [r0]
    cmp     r1, #3
    bhs     2f
    ldr     r0, =0xE000ED0C     @ AIRCR
    ldr     r1, =0x05FA0004     @ VECTKEY, SYSRESETREQ
    str     r1, [r0]
    dsb
1:  b       1b                  @ the reset comes first
2:  wfi
    b       2b
    .ltorg

    .bss
    .global boots
boots:
    .word   0
