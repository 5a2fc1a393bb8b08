@ A small preemptive kernel: two threads on process stacks of their own,
@ switched by PendSV, which every SysTick tick pends; the first thread
@ started by SVC. Both threads run the same code: each tick, one adds 1 to
@ the shared counter inside a BASEPRI critical section that holds PendSV
@ off (not SysTick), so that no switch falls between its load and its
@ store. Once neither thread has anything left to do, PendSV sets
@ SLEEPONEXIT: from then on the core sleeps at each return to thread mode
@ and takes every tick straight from that sleep.

    .syntax unified
    .thumb

    .equ    ICSR,       0xE000ED04
    .equ    SCR,        0xE000ED10
    .equ    SHPR3,      0xE000ED20
    .equ    SYST_CSR,   0xE000E010
    .equ    PENDSVSET,  1 << 28
    .equ    SLEEPONEXIT, 1 << 1
    .equ    RELOAD,     1999            @ a tick every 2000 core cycles
    .equ    PRIORITIES, 0x40C00000      @ SHPR3: SysTick 0x40, PendSV 0xC0
    .equ    SECTION,    0x80            @ BASEPRI in a critical section
    .equ    STACK_WORDS, 64
    .equ    FIRST_ROUNDS, 2             @ increments each thread makes
    .equ    SECOND_ROUNDS, 3

    .section .vectors, "a"
    .word   0x20002000                  @ the main stack, for handlers
    .word   reset + 1
    .fill   9, 4, 0                     @ exceptions 2 to 10
    .word   svc_handler + 1             @ 11
    .fill   2, 4, 0                     @ 12, 13
    .word   pendsv_handler + 1          @ 14
    .word   systick_handler + 1         @ 15

    .text
    .thumb_func
reset:
    .include "watchdog-stop.inc"
    ldr     r0, =counter
    movs    r1, #0
    str     r1, [r0]
    ldr     r0, =stack_first + 4 * STACK_WORDS
    movs    r1, #FIRST_ROUNDS
    ldr     r2, =runnable
    bl      new_thread
    ldr     r3, =saved_sp
    str     r0, [r3]
    ldr     r0, =stack_second + 4 * STACK_WORDS
    movs    r1, #SECOND_ROUNDS
    ldr     r2, =runnable + 4
    bl      new_thread
    ldr     r3, =saved_sp
    str     r0, [r3, #4]

    ldr     r0, =SHPR3
    ldr     r1, =PRIORITIES
    str     r1, [r0]
    ldr     r0, =SYST_CSR
    ldr     r1, =RELOAD
    str     r1, [r0, #4]                @ RVR
    movs    r1, #0
    str     r1, [r0, #8]                @ CVR: cleared
    movs    r1, #7                      @ ENABLE, TICKINT, CLKSOURCE
    .global systick_enable
systick_enable:
    str     r1, [r0]
    svc     #0                          @ never comes back
    b       .
    .ltorg

@ r0 = new_thread(r0 = the stack's top, r1 = rounds, r2 = its runnable
@ word): the thread's stack as a switch leaves it, r4-r11 under the frame
@ an exception return pops; returns its saved SP. The thread starts with
@ r4 = rounds, r5 = &counter, r6 = its runnable word, which it sets.
    .thumb_func
new_thread:
    subs    r0, #64
    str     r1, [r0]                    @ r4
    ldr     r3, =counter
    str     r3, [r0, #4]                @ r5
    str     r2, [r0, #8]                @ r6
    movs    r3, #1
    str     r3, [r2]                    @ runnable
    ldr     r3, =thread
    bic     r3, r3, #1                  @ a return address has bit 0 clear
    str     r3, [r0, #56]               @ the frame's PC
    mov     r3, #0x01000000             @ the frame's xPSR: Thumb
    str     r3, [r0, #60]
    bx      lr
    .ltorg

@ Both threads: each round, inside the critical section, load the counter,
@ sleep until the tick, store it plus one. The tick's PendSV waits for the
@ section's end; after the last round the thread is no longer runnable.
    .thumb_func
thread:
1:  movs    r0, #SECTION
    msr     basepri, r0
    ldr     r1, [r5]
    .global thread_sleep
thread_sleep:
    wfi
    adds    r1, #1
    str     r1, [r5]
    subs    r4, #1
    bne     2f
    str     r4, [r6]                    @ done
2:  movs    r0, #0
    msr     basepri, r0                 @ PendSV is taken here
    b       1b
    .ltorg

@ Starts the first thread: its registers from its stack, then a return to
@ thread mode on the process stack.
    .thumb_func
svc_handler:
    ldr     r1, =current
    movs    r2, #0
    str     r2, [r1]
    ldr     r0, =saved_sp
    ldr     r0, [r0]
    ldmia   r0!, {r4-r11}
    msr     psp, r0
    mvn     lr, #2                      @ EXC_RETURN 0xFFFFFFFD
    bx      lr
    .ltorg

    .thumb_func
systick_handler:
    ldr     r0, =ICSR
    mov     r1, #PENDSVSET
    str     r1, [r0]
    bx      lr
    .ltorg

@ The switch: the running thread's r4-r11 under its frame, then the other
@ thread if it is runnable, else this one again, else nothing: the idle
@ path, which returns to thread mode only to sleep there.
    .thumb_func
pendsv_handler:
    mrs     r0, psp
    stmdb   r0!, {r4-r11}
    ldr     r1, =current
    ldr     r2, [r1]
    ldr     r3, =saved_sp
    str     r0, [r3, r2, lsl #2]
    ldr     r12, =runnable
    eor     r2, r2, #1
    ldr     r0, [r12, r2, lsl #2]
    cbnz    r0, 1f
    eor     r2, r2, #1
    ldr     r0, [r12, r2, lsl #2]
    cbnz    r0, 1f
    ldr     r0, =SCR
    movs    r1, #SLEEPONEXIT
    str     r1, [r0]
    bx      lr
1:  str     r2, [r1]
    ldr     r0, [r3, r2, lsl #2]
    ldmia   r0!, {r4-r11}
    msr     psp, r0
    bx      lr
    .ltorg

    .bss
    .balign 8
stack_first:
    .space  4 * STACK_WORDS
stack_second:
    .space  4 * STACK_WORDS
    .global counter, runnable
counter:
    .word   0
runnable:
    .word   0, 0
current:
    .word   0
saved_sp:
    .word   0, 0
