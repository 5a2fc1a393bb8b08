@ Hot loops with SysTick ticking through them. The reset path starts the
@ timer with the reload the test leaves in `reload` and runs the loop that
@ `which` picks for PASSES passes: 0 one that works on registers alone, 1
@ one that loads and stores RAM and branches inside its body, 2 the same
@ loop copied to RAM and run there. Then the timer stops and the core
@ sleeps with nothing left to wake it.
@
@ Each tick's handler counts itself in `ticks`, writes what it sees into
@ the next entry of `views` (the stacked frame, r4-r11 and the timer's
@ current value) and adds the count to the stacked r0, which every loop
@ reads: what the handler changes, the loop must see on its return.
@
@ The loop picked is the image's one loop: the copy to RAM and the
@ handler's are written out, so that any loop the core runs as host code
@ is that one.

    .equ    SYST_CSR,   0xE000E010
    .equ    PASSES,     120
    .equ    VIEWS,      8               @ entries of `views`, 128 bytes each

    .include "systick-vectors.inc"
    .include "watchdog-stop.inc"
    ldr     r0, =ticks
    movs    r1, #0
    str     r1, [r0]
    ldr     r0, =done
    orr     r0, r0, #1
    ldr     r1, =done_address
    str     r0, [r1]
    ldr     r9, =which
    ldr     r9, [r9]
    cmp     r9, #2
    it      eq
    bleq    copy_loop_mem
    @ What the loops start from.
    ldr     r0, =0x01234567
    ldr     r1, =0x89ABCDEF
    ldr     r2, =0x0F0F0F0F
    movs    r3, #0
    ldr     r4, =PASSES
    movs    r5, #0
    ldr     r7, =buffer
    ldr     r8, =ticks
    @ The timer from a cleared counter: the first tick comes reload + 1
    @ cycles after the store that enables it.
    ldr     r6, =reload
    ldr     r6, [r6]
    ldr     r12, =SYST_CSR
    str     r6, [r12, #4]           @ RVR
    str     r3, [r12, #8]           @ CVR: cleared
    movs    r6, #7                  @ ENABLE, TICKINT, CLKSOURCE
    str     r6, [r12]
    cmp     r9, #1
    blo     loop_regs
    beq     loop_mem
    ldr     r6, =ram_loop + 1
    bx      r6

@ Registers only.
    .thumb_func
loop_regs:
    adds    r1, r1, r0
    eor     r2, r2, r1, ror #3
    lsls    r3, r2, #2
    adcs    r5, r3
    subs    r4, #1
    bne     loop_regs
loop_regs_exit:
    b       done

@ Loads and stores into `buffer` (r7), the tick count read through r8, a
@ forward branch taken or not by what was loaded. Position-independent:
@ it also runs from its copy in RAM, and returns by done_address.
    .balign 4
    .thumb_func
loop_mem:
    ldr     r5, [r7]
    adds    r5, r5, r0
    str     r5, [r7, #4]
    ldrb    r6, [r7, #5]
    cmp     r6, #0x80
    bhs     2f
    add     r1, r1, r6
2:  and     r2, r1, #0x3C
    ldr     r3, [r7, r2]
    eors    r3, r1
    str     r3, [r7, r2]
    ldr     r6, [r8]
    add     r0, r0, r6
    subs    r4, #1
    bne     loop_mem
loop_mem_exit:
    ldr     r6, [r7, #-4]           @ done_address, just below the buffer
    bx      r6
    .balign 4
loop_mem_end:

@ loop_mem's copy at ram_loop, a word at a time: 64 bytes, more than the
@ loop takes.
    .thumb_func
copy_loop_mem:
    ldr     r1, =loop_mem
    bic     r1, r1, #1
    ldr     r2, =ram_loop
    .rept   16
    ldr     r0, [r1], #4
    str     r0, [r2], #4
    .endr
    bx      lr

    .thumb_func
done:
    ldr     r6, =SYST_CSR
    movs    r5, #0
    str     r5, [r6]                @ the timer stopped
    ldr     r6, =results
    stmia   r6!, {r0-r5}
    mrs     r0, apsr
    str     r0, [r6]
3:  wfi
    b       3b

    .thumb_func
systick_handler:
    ldr     r0, =ticks
    ldr     r1, [r0]
    adds    r1, #1
    str     r1, [r0]
    and     r2, r1, #VIEWS - 1
    ldr     r3, =views
    add     r3, r3, r2, lsl #7
    .irp    at, 0, 4, 8, 12, 16, 20, 24, 28  @ r0-r3, r12, lr, return address, xPSR
    ldr     r0, [sp, #\at]
    str     r0, [r3, #\at]
    .endr
    adds    r3, #32
    stmia   r3!, {r4-r11}
    ldr     r0, =SYST_CSR + 8
    ldr     r0, [r0]                @ CVR
    str     r0, [r3]
    ldr     r0, [sp]
    add     r0, r0, r1
    str     r0, [sp]                @ the interrupted code's r0, changed
    bx      lr
    .ltorg

    .bss
    .balign 4
    .global reload, which, ticks, results, views, buffer, ram_loop
reload:     .space  4
which:      .space  4
ticks:      .space  4
results:    .space  28
views:      .space  128 * VIEWS
done_address: .space 4             @ where loop_mem goes once it ends
buffer:     .space  64
ram_loop:   .space  128
