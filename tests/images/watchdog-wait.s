@ Test image for a run that the watchdog keeps from idling: the reset path
@ leaves the watchdog counting, as the chip's reset does, and waits on a
@ branch to itself. The tests start the other ways of waiting, or not
@ waiting, by setting the PC to them.

    .include "systick-vectors.inc"
    b       reset

    .global wait_asleep
    .thumb_func
wait_asleep:
    wfi
    b       wait_asleep

    .global wait_wide
    .thumb_func
wait_wide:
    b.w     wait_wide

    .global busy
    .thumb_func
busy:
    adds    r0, #1
    b       busy

@ The system timer's interrupt on, a millisecond apart, then a branch to itself.
    .global wait_with_systick
    .thumb_func
wait_with_systick:
    ldr     r1, =0xE000E010     @ SYST_CSR
    ldr     r0, =15999
    str     r0, [r1, #4]        @ RVR
    movs    r2, #7              @ ENABLE, TICKINT, CLKSOURCE
    str     r2, [r1]
1:  b       1b
    .ltorg

    .thumb_func
systick_handler:
    bx      lr
