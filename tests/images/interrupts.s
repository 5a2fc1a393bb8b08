@ Test image for exception entry and return: a loop that keeps values in
@ every register and in the flags, with IT blocks, and two interrupt handlers
@ that clobber everything the core stacks.

    .syntax unified
    .thumb

    .section .vectors, "a"
    .word   0x20002000          @ initial stack pointer
    .word   0                   @ no reset path: the test calls functions
    .fill   19, 4, 0            @ exceptions 2 to 20
    .word   irq5_handler + 1    @ interrupt line 5
    .word   irq6_handler + 1    @ interrupt line 6
    .fill   33, 4, 0            @ up to interrupt line 39

    .text
    .global loop_under_test
    .type   loop_under_test, %function
    .thumb_func
loop_under_test:
    push    {r4-r11, lr}
    ldr     r0, =0x10000000
    ldr     r1, =0x11111111
    ldr     r2, =0x22222222
    ldr     r3, =0x33333333
    movs    r4, #0
    movs    r5, #12
    ldr     r6, =0x66666666
    ldr     r7, =0x77777777
    ldr     r8, =0x88888888
    ldr     r9, =0x99999999
    ldr     r10, =0xAAAAAAAA
    ldr     r11, =0xBBBBBBBB
    ldr     r12, =0xCCCCCCCC
1:  adds    r4, r4, r5
    cmp     r5, #6
    ite     hi
    addhi   r4, r4, #3
    subls   r4, r4, #1
    eor     r6, r6, r4
    adds    r0, r0, r5
    subs    r5, #1
    bne     1b
    ldr     lr, =results
    stmia   lr!, {r0-r12}
    mrs     r0, apsr
    str     r0, [lr]
    pop     {r4-r11, pc}
    .size   loop_under_test, . - loop_under_test
    .ltorg

@ Clobbers r0-r3, r12, lr and the flags, counts itself, and returns with
@ pop {pc}. When `pend_line6` is set it first pends interrupt line 6.
    .type   irq5_handler, %function
    .thumb_func
irq5_handler:
    push    {lr}
    ldr     r1, =pend_line6
    ldr     r1, [r1]
    cbz     r1, 2f
    ldr     r2, =0xE000E200     @ ISPR0
    movs    r3, #1 << 6
    str     r3, [r2]
2:  ldr     r0, =0xDEAD0000
    mov     r1, r0
    mov     r2, r0
    mov     r3, r0
    mov     r12, r0
    ldr     r1, =irq5_count
    ldr     r2, [r1]
    adds    r2, #1
    str     r2, [r1]
    movs    r3, #0
    cmp     r3, #1
    mov     lr, r0
    pop     {pc}
    .size   irq5_handler, . - irq5_handler

    .type   irq6_handler, %function
    .thumb_func
irq6_handler:
    ldr     r1, =irq6_count
    ldr     r2, [r1]
    adds    r2, #1
    str     r2, [r1]
    bx      lr
    .size   irq6_handler, . - irq6_handler
    .ltorg

    .bss
    .global results, irq5_count, irq6_count, pend_line6
    .type results, %object
results:    .space  14 * 4
    .size results, . - results
    .type irq5_count, %object
irq5_count: .space  4
    .size irq5_count, 4
    .type irq6_count, %object
irq6_count: .space  4
    .size irq6_count, 4
    .type pend_line6, %object
pend_line6: .space  4
    .size pend_line6, 4
