@ Test image for the system control space. The reset path is a start-up as
@ generic Cortex-M3 start-up code does it: the vector table copied to RAM
@ and VTOR pointed at it, the priority grouping set through AIRCR with its
@ key, CCR and SCR written, every interrupt line disabled and unpended in
@ all sixteen words of ICER and ICPR, then main. main moves line 3's
@ handler in the RAM table, pends the line through STIR, and records what
@ it read. The tests call `preemption_probe` on its own.

    .syntax unified
    .thumb

    .equ    ICTR,       0xE000E004
    .equ    ISER0,      0xE000E100
    .equ    ICER0,      0xE000E180
    .equ    ISPR0,      0xE000E200
    .equ    ICPR0,      0xE000E280
    .equ    IPR0,       0xE000E400
    .equ    CPUID,      0xE000ED00
    .equ    ICSR,       0xE000ED04
    .equ    VTOR,       0xE000ED08
    .equ    AIRCR,      0xE000ED0C
    .equ    SCR,        0xE000ED10
    .equ    CCR,        0xE000ED14
    .equ    SHPR3,      0xE000ED20
    .equ    SHCSR,      0xE000ED24
    .equ    STIR,       0xE000EF00
    .equ    VECTORS,    16 + 40     @ exceptions and the chip's interrupt lines

    .section .vectors, "a"
    .global flash_vectors
flash_vectors:
    .word   0x20002000          @ initial stack pointer
    .word   reset + 1
    .fill   12, 4, 0            @ exceptions 2 to 13
    .word   pendsv_handler + 1  @ exception 14
    .word   0                   @ SysTick
    .word   irq0_handler + 1    @ interrupt line 0
    .word   irq1_handler + 1    @ interrupt line 1
    .word   0
    .word   flash_irq3 + 1      @ interrupt line 3, until main moves it
    .fill   VECTORS - 20, 4, 0

    .text
    .thumb_func
reset:
    .include "watchdog-stop.inc"
    @ The table to RAM, and the core told where it is.
    ldr     r0, =flash_vectors
    ldr     r1, =ram_vectors
    movs    r2, #VECTORS
1:  ldr     r3, [r0], #4
    str     r3, [r1], #4
    subs    r2, #1
    bne     1b
    ldr     r0, =VTOR
    ldr     r1, =ram_vectors
    str     r1, [r0]
    dsb
    isb
    @ Priority grouping 5: two group bits, the rest subpriority. The key
    @ goes in with the field, whatever AIRCR read.
    ldr     r0, =AIRCR
    ldr     r1, [r0]
    ldr     r2, =0xFFFF0700
    bics    r1, r2
    ldr     r2, =0x05FA0500
    orrs    r1, r2
    str     r1, [r0]
    @ Divide by zero traps; sleep-deep off, events on pending interrupts.
    ldr     r0, =CCR
    ldr     r1, [r0]
    orr     r1, r1, #1 << 4
    str     r1, [r0]
    ldr     r0, =SCR
    ldr     r1, [r0]
    bic     r1, r1, #1 << 2
    orr     r1, r1, #1 << 4
    str     r1, [r0]
    @ Every line off and unpended, in every word the architecture has.
    ldr     r0, =ICER0
    ldr     r1, =ICPR0
    mov     r2, #0xFFFFFFFF
    movs    r3, #16
2:  str     r2, [r0], #4
    str     r2, [r1], #4
    subs    r3, #1
    bne     2b
    dsb
    isb
    bl      main
3:  wfi
    b       3b
    .ltorg

@ Moves line 3's handler in the RAM table, gives it a priority, enables it
@ and pends it through STIR; records the identification and the settings
@ the start-up left in `results`: CPUID, ICTR, VTOR, AIRCR, CCR, SCR.
    .thumb_func
main:
    ldr     r0, =ram_vectors + 4 * (16 + 3)
    ldr     r1, =ram_irq3 + 1
    str     r1, [r0]
    ldr     r0, =IPR0 + 3
    movs    r1, #0x40
    strb    r1, [r0]
    ldr     r0, =ISER0
    movs    r1, #1 << 3
    str     r1, [r0]
    ldr     r0, =STIR
    movs    r1, #3
    str     r1, [r0]
    dsb
    isb
    ldr     r4, =results
    ldr     r0, =CPUID
    ldr     r0, [r0]
    ldr     r1, =ICTR
    ldr     r1, [r1]
    ldr     r2, =VTOR
    ldr     r2, [r2]
    ldr     r3, =AIRCR
    ldr     r3, [r3]
    stmia   r4!, {r0-r3}
    ldr     r0, =CCR
    ldr     r0, [r0]
    ldr     r1, =SCR
    ldr     r1, [r1]
    stmia   r4!, {r0-r1}
    bx      lr
    .ltorg

    .thumb_func
ram_irq3:
    ldr     r0, =ram_irq3_count
    b       count
    .thumb_func
flash_irq3:
    ldr     r0, =flash_irq3_count
count:
    ldr     r1, [r0]
    adds    r1, #1
    str     r1, [r0]
    bx      lr
    .ltorg

@ void preemption_probe(void): line 0 at priority 0x80 pended from thread
@ mode; its handler pends line 1 (priority 0xC0, lower) and then PendSV
@ (priority 0, higher), which preempts it. `icsr` gets ICSR as thread mode,
@ line 0 before PendSV, PendSV, line 0 after it, and line 1 (tail-chained
@ after line 0) read it; `pendsv_shcsr` gets SHCSR inside PendSV.
    .global preemption_probe
    .type   preemption_probe, %function
    .thumb_func
preemption_probe:
    ldr     r0, =IPR0
    movs    r1, #0x80
    strb    r1, [r0]
    movs    r1, #0xC0
    strb    r1, [r0, #1]
    ldr     r0, =SHPR3 + 2      @ PendSV's byte
    movs    r1, #0
    strb    r1, [r0]
    ldr     r0, =ISER0
    movs    r1, #3
    str     r1, [r0]
    ldr     r2, =icsr
    movs    r3, #0
    str     r3, [r2, #20]       @ slot of the next read
    push    {lr}
    bl      record_icsr
    ldr     r0, =ISPR0
    movs    r1, #1
    str     r1, [r0]            @ line 0 taken here
    pop     {pc}
    .size   preemption_probe, . - preemption_probe

@ ICSR into the next slot of `icsr`. r0-r3 spent.
    .thumb_func
record_icsr:
    ldr     r0, =ICSR
    ldr     r0, [r0]
    ldr     r1, =icsr
    ldr     r2, [r1, #20]
    str     r0, [r1, r2, lsl #2]
    adds    r2, #1
    str     r2, [r1, #20]
    bx      lr

    .thumb_func
irq0_handler:
    push    {lr}
    ldr     r0, =ISPR0
    movs    r1, #1 << 1
    str     r1, [r0]            @ line 1 pending, not preempting
    bl      record_icsr
    ldr     r0, =ICSR
    mov     r1, #1 << 28        @ PENDSVSET: PendSV preempts at once
    str     r1, [r0]
    bl      record_icsr
    pop     {pc}

    .thumb_func
pendsv_handler:
    push    {lr}
    bl      record_icsr
    ldr     r0, =SHCSR
    ldr     r0, [r0]
    ldr     r1, =pendsv_shcsr
    str     r0, [r1]
    pop     {pc}

    .thumb_func
irq1_handler:
    push    {lr}
    bl      record_icsr
    pop     {pc}
    .ltorg

    .bss
    .balign 256                 @ a table of 56 words: aligned to 256 bytes
    .global ram_vectors
ram_vectors:
    .space  4 * VECTORS
    .global results
results:
    .space  4 * 6
    .global ram_irq3_count
ram_irq3_count:
    .space  4
    .global flash_irq3_count
flash_irq3_count:
    .space  4
    .global icsr
icsr:
    .space  4 * 5
    .space  4                   @ the next slot
    .global pendsv_shcsr
pendsv_shcsr:
    .space  4
