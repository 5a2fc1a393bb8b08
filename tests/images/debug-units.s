@ Test image for the core's debug and trace components: the ITM's stimulus
@ ports, the DWT's counters, PCSR and comparators, the FPB's breakpoints and
@ the debug control block. The tests call each function on its own; the
@ reset path prints a line over the ITM, then sleeps with nothing enabled
@ that could wake the core.

    .syntax unified
    .thumb

    .equ    ITM_STIM0,  0xE0000000
    .equ    ITM_TER,    0xE0000E00
    .equ    ITM_TCR,    0xE0000E80
    .equ    ITM_LAR,    0xE0000FB0
    .equ    DWT_CTRL,   0xE0001000
    .equ    DWT_PCSR,   0xE000101C
    .equ    DWT_COMP0,  0xE0001020
    .equ    FP_CTRL,    0xE0002000
    .equ    FP_COMP0,   0xE0002008
    .equ    DHCSR,      0xE000EDF0
    .equ    DEMCR,      0xE000EDFC
    .equ    SYST_CSR,   0xE000E010
    .equ    TRCENA,     0x01000000
    .equ    MON_EN,     0x00010000

@ The DWT's six counters, CYCCNT to FOLDCNT, cleared: r1 holds DWT_CTRL's
@ address and `zero` a register that holds 0.
    .macro  counters_clear zero
    str     \zero, [r1, #4]
    str     \zero, [r1, #8]
    str     \zero, [r1, #12]
    str     \zero, [r1, #16]
    str     \zero, [r1, #20]
    str     \zero, [r1, #24]
    .endm

@ Before a match that the debug monitor takes: its hits cleared, with
@ monitor_hits' address left in r4, and DEMCR set to MON_EN alone. r0 and r1
@ are spent.
    .macro  monitor_armed
    ldr     r4, =monitor_hits
    movs    r0, #0
    str     r0, [r4]
    ldr     r1, =DEMCR
    ldr     r0, =MON_EN
    str     r0, [r1]
    .endm

    .section .vectors, "a"
    .word   0x20002000          @ initial stack pointer
    .word   reset + 1
    .word   0                   @ NMI
    .word   hard_fault + 1
    .fill   7, 4, 0             @ exceptions 4 to 10
    .word   svc_handler + 1     @ exception 11
    .word   monitor + 1         @ exception 12, DebugMonitor
    .fill   2, 4, 0             @ exceptions 13 and 14
    .word   systick_handler + 1 @ exception 15

    .text
    .thumb_func
reset:
    .include "watchdog-stop.inc"
    movs    r0, #1              @ TER: port 0
    movs    r1, #1              @ TCR: ITMENA
    ldr     r2, =TRCENA
    bl      itm_setup
    ldr     r4, =greeting
1:  ldrb    r0, [r4]
    cbz     r0, 2f
    bl      itm_send_char
    adds    r4, #1
    b       1b
2:  b       sleep_forever

@ An FPB breakpoint at the next instruction with no monitor enabled.
    .global fpb_unhandled
    .thumb_func
fpb_unhandled:
    ldr     r0, =fpb_unhandled_target
    bl      fpb_break_at
    .global fpb_unhandled_target
fpb_unhandled_target:
    nop
    .global sleep_forever
    .thumb_func
sleep_forever:
    wfi
    b       sleep_forever

    .thumb_func
hard_fault:
    b       hard_fault

    .thumb_func
svc_handler:
    bx      lr

    .thumb_func
systick_handler:
    ldr     r0, =SYST_CSR
    movs    r1, #0
    str     r1, [r0]            @ stopped: one tick only
    bx      lr

@ The debug monitor: counts itself in monitor_hits, keeps the address it
@ returns to and what DWT FUNCTION0 reads (MATCHED, which the read clears),
@ and turns comparator 0 and the FPB off so that the instruction that
@ matched runs.
    .thumb_func
monitor:
    ldr     r0, =monitor_hits
    ldr     r1, [r0]
    adds    r1, #1
    str     r1, [r0]
    ldr     r1, [sp, #24]       @ the stacked return address
    str     r1, [r0, #4]
    ldr     r2, =DWT_COMP0
    ldr     r1, [r2, #8]        @ FUNCTION0
    str     r1, [r0, #8]
    movs    r1, #0
    str     r1, [r2, #8]
    ldr     r2, =FP_CTRL
    movs    r1, #2              @ KEY, ENABLE clear
    str     r1, [r2]
    bx      lr
    .ltorg

@ void itm_setup(uint32_t ter, uint32_t tcr, uint32_t demcr): DEMCR, then
@ the ITM unlocked and its TER and TCR written.
    .global itm_setup
    .type   itm_setup, %function
    .thumb_func
itm_setup:
    ldr     r3, =DEMCR
    str     r2, [r3]
    ldr     r3, =ITM_LAR
    ldr     r2, =0xC5ACCE55
    str     r2, [r3]
    ldr     r3, =ITM_TER
    str     r0, [r3]
    ldr     r3, =ITM_TCR
    str     r1, [r3]
    bx      lr
    .size   itm_setup, . - itm_setup
    .ltorg

@ void store_word(uint32_t address, uint32_t value): one store, as firmware makes it.
    .global store_word
    .type   store_word, %function
    .thumb_func
store_word:
    str     r1, [r0]
    bx      lr
    .size   store_word, . - store_word

@ void itm_send_char(char c): as printf over the ITM sends a character:
@ nothing unless the ITM and port 0 are enabled; else it waits for port 0
@ to take more, then writes the byte.
    .global itm_send_char
    .type   itm_send_char, %function
    .thumb_func
itm_send_char:
    ldr     r1, =ITM_TCR
    ldr     r2, [r1]
    lsls    r2, r2, #31         @ ITMENA
    beq     2f
    ldr     r1, =ITM_TER
    ldr     r2, [r1]
    lsls    r2, r2, #31         @ port 0
    beq     2f
    ldr     r1, =ITM_STIM0
1:  ldr     r2, [r1]
    cmp     r2, #0
    beq     1b
    strb    r0, [r1]
2:  bx      lr
    .size   itm_send_char, . - itm_send_char
    .ltorg

@ void itm_write(uint32_t value, uint32_t width, uint32_t port): one write
@ of 1, 2 or 4 bytes to the stimulus port, without waiting.
    .global itm_write
    .type   itm_write, %function
    .thumb_func
itm_write:
    ldr     r3, =ITM_STIM0
    lsls    r2, r2, #2
    adds    r3, r2
    cmp     r1, #2
    beq     2f
    bgt     4f
    strb    r0, [r3]
    bx      lr
2:  strh    r0, [r3]
    bx      lr
4:  str     r0, [r3]
    bx      lr
    .size   itm_write, . - itm_write
    .ltorg

@ uint32_t itm_unprivileged(uint32_t port, uint32_t value): drops to
@ unprivileged thread mode, writes the byte to the port and returns what a
@ read of the port gives, still unprivileged.
    .global itm_unprivileged
    .type   itm_unprivileged, %function
    .thumb_func
itm_unprivileged:
    ldr     r3, =ITM_STIM0
    lsls    r0, r0, #2
    adds    r3, r0
    movs    r2, #1              @ CONTROL.nPRIV
    msr     control, r2
    isb
    strb    r1, [r3]
    ldr     r0, [r3]
    bx      lr
    .size   itm_unprivileged, . - itm_unprivileged
    .ltorg

@ void counters_measure(uint32_t *out): the DWT's counters cleared and
@ enabled with TRCENA, a mixed sequence between the marked stores, then
@ CYCCNT, CPICNT, EXCCNT, SLEEPCNT, LSUCNT and FOLDCNT into out[0..5].
    .global counters_measure
    .type   counters_measure, %function
    .thumb_func
counters_measure:
    push    {r4-r7, lr}
    mov     r12, r0
    ldr     r1, =DEMCR
    ldr     r2, =TRCENA
    str     r2, [r1]
    ldr     r1, =DWT_CTRL
    movs    r2, #0
    counters_clear r2
    ldr     r3, =0x003E0001     @ CYCCNTENA and the five counters' enables
    ldr     r4, =scratch
    movs    r5, #100
    movs    r6, #7
    nop
    .global counters_on
counters_on:
    str     r3, [r1]            @ 2 cycles: LSU 1
    ldr     r7, [r4]            @ 2: LSU 1
    ldr     r2, [r4, #4]        @ 1, pipelined
    str     r7, [r4, #8]        @ 1, pipelined
    muls    r7, r5, r7          @ 1
    udiv    r2, r5, r6          @ 4: CPI 3
    mla     r2, r5, r6, r2      @ 2: CPI 1
    push    {r4, r5}            @ 3: LSU 2
    pop     {r4, r5}            @ 3: LSU 2
    b       1f                  @ 2: CPI 1
1:  svc     #0                  @ 12 with the handler's entry: EXC 11
                                @ the handler's bx lr, 1, and the return, 10: EXC 10
    bl      counters_leaf       @ 2: CPI 1
                                @ push {lr} 2: LSU 1; pop {pc} 3: LSU 1, CPI 1
    movs    r2, #0              @ 1
    .global counters_off
counters_off:
    str     r2, [r1]            @ all stopped
    mov     r0, r12
    bl      counters_store
    pop     {r4-r7, pc}
    .size   counters_measure, . - counters_measure
    .ltorg

    .thumb_func
counters_leaf:
    push    {lr}
    pop     {pc}

@ void sleep_measure(uint32_t *out, uint32_t reload): as counters_measure,
@ around a WFI that the system timer's first tick ends.
    .global sleep_measure
    .type   sleep_measure, %function
    .thumb_func
sleep_measure:
    push    {r4, lr}
    mov     r12, r0
    ldr     r2, =DEMCR
    ldr     r3, =TRCENA
    str     r3, [r2]
    ldr     r2, =SYST_CSR
    str     r1, [r2, #4]        @ RVR
    movs    r3, #0
    str     r3, [r2, #8]        @ CVR: cleared
    ldr     r1, =DWT_CTRL
    counters_clear r3
    ldr     r3, =0x003E0001
    movs    r4, #7              @ ENABLE, TICKINT, CLKSOURCE
    str     r4, [r2]
    str     r3, [r1]            @ 2: LSU 1
    wfi                         @ 1, then asleep until the tick; 12 and 1 + 10 for the handler
    movs    r2, #0              @ 1
    str     r2, [r1]
    mov     r0, r12
    bl      counters_store
    pop     {r4, pc}
    .size   sleep_measure, . - sleep_measure
    .ltorg

@ The counters read into r0[0..5].
    .thumb_func
counters_store:
    ldr     r1, =DWT_CTRL
    ldr     r2, [r1, #4]
    str     r2, [r0]
    ldr     r2, [r1, #8]
    str     r2, [r0, #4]
    ldr     r2, [r1, #12]
    str     r2, [r0, #8]
    ldr     r2, [r1, #16]
    str     r2, [r0, #12]
    ldr     r2, [r1, #20]
    str     r2, [r0, #16]
    ldr     r2, [r1, #24]
    str     r2, [r0, #20]
    bx      lr
    .ltorg

@ uint32_t pcsr_read(void): PCSR as the instruction at pcsr_at reads it.
    .global pcsr_read
    .type   pcsr_read, %function
    .thumb_func
pcsr_read:
    ldr     r1, =DWT_PCSR
    .global pcsr_at
pcsr_at:
    ldr     r0, [r1]
    bx      lr
    .size   pcsr_read, . - pcsr_read
    .ltorg

@ uint32_t watch_access(uint32_t demcr, uint32_t mask, uint32_t function,
@                       uint32_t access): comparator 0 on `watched` with
@ the mask and function given, then one access of watched + 1 (a byte
@ read for access 0, a byte write for 1), and the DebugMonitor hits counted.
    .global watch_access
    .type   watch_access, %function
    .thumb_func
watch_access:
    push    {r4, lr}
    ldr     r4, =monitor_hits
    movs    r12, #0
    str     r12, [r4]
    str     r12, [r4, #4]
    str     r12, [r4, #8]
    ldr     r12, =DEMCR
    str     r0, [r12]
    ldr     r12, =DWT_COMP0
    ldr     r0, =watched
    str     r0, [r12]
    str     r1, [r12, #4]       @ MASK0
    str     r2, [r12, #8]       @ FUNCTION0
    ldr     r0, =watched
    cbz     r3, 1f
    strb    r3, [r0, #1]
    .global watch_write_next
watch_write_next:
    b       2f
1:  ldrb    r3, [r0, #1]
    .global watch_read_next
watch_read_next:
    nop
2:  nop
    movs    r0, #0
    str     r0, [r12, #8]       @ FUNCTION0: off
    ldr     r0, [r4]
    pop     {r4, pc}
    .size   watch_access, . - watch_access
    .ltorg

@ void fpb_break_at(uint32_t address): FPB comparator 0 a breakpoint on
@ the halfword at the address, the unit enabled.
    .global fpb_break_at
    .type   fpb_break_at, %function
    .thumb_func
fpb_break_at:
    movs    r1, #1              @ ENABLE
    lsls    r2, r0, #30         @ bit 1 of the address
    ite     mi
    orrmi   r1, #0x80000000     @ REPLACE 10: the upper halfword
    orrpl   r1, #0x40000000     @ REPLACE 01: the lower halfword
    bic     r0, #3
    orrs    r1, r0
    ldr     r2, =FP_COMP0
    str     r1, [r2]
    ldr     r2, =FP_CTRL
    movs    r1, #3              @ KEY, ENABLE
    str     r1, [r2]
    bx      lr
    .size   fpb_break_at, . - fpb_break_at
    .ltorg

@ uint32_t fpb_monitor(void): a breakpoint on fpb_target, taken by the
@ debug monitor; returns the monitor's hits.
    .global fpb_monitor
    .type   fpb_monitor, %function
    .thumb_func
fpb_monitor:
    push    {r4, lr}
    monitor_armed
    ldr     r0, =fpb_target
    bl      fpb_break_at
    movs    r0, #0
    .global fpb_target
fpb_target:
    adds    r0, #1
    ldr     r0, [r4]
    pop     {r4, pc}
    .size   fpb_monitor, . - fpb_monitor
    .ltorg

@ uint32_t pc_match(void): DWT comparator 0 on the address of
@ pc_match_target, taken by the debug monitor; returns the monitor's hits.
    .global pc_match
    .type   pc_match, %function
    .thumb_func
pc_match:
    push    {r4, lr}
    monitor_armed
    ldr     r1, =DWT_COMP0
    ldr     r0, =pc_match_target
    str     r0, [r1]
    movs    r0, #0
    str     r0, [r1, #4]        @ MASK0
    movs    r2, #4              @ FUNCTION0: PC match
    str     r2, [r1, #8]
    nop
    .global pc_match_target
pc_match_target:
    adds    r0, #1
    ldr     r0, [r4]
    pop     {r4, pc}
    .size   pc_match, . - pc_match
    .ltorg

@ uint32_t cycle_match(uint32_t comp): DWT comparator 0 matching CYCCNT
@ against the argument, the counter started from 0 with the store marked,
@ taken by the debug monitor within the NOPs after it; returns its hits.
    .global cycle_match
    .type   cycle_match, %function
    .thumb_func
cycle_match:
    push    {r4, lr}
    ldr     r4, =monitor_hits
    movs    r1, #0
    str     r1, [r4]
    ldr     r1, =DEMCR
    ldr     r2, =TRCENA | MON_EN
    str     r2, [r1]
    ldr     r1, =DWT_COMP0
    str     r0, [r1]
    movs    r2, #0x84           @ FUNCTION0: CYCMATCH, PC/cycle match
    str     r2, [r1, #8]
    ldr     r1, =DWT_CTRL
    movs    r2, #0
    str     r2, [r1, #4]        @ CYCCNT
    movs    r2, #1
    .global cycle_match_start
cycle_match_start:
    str     r2, [r1]            @ CYCCNTENA
    .global cycle_match_sled
cycle_match_sled:
    .rept   64
    nop
    .endr
    str     r0, [r1]            @ stopped (r0 is not 1: any even COMP0)
    ldr     r0, [r4]
    pop     {r4, pc}
    .size   cycle_match, . - cycle_match
    .ltorg

@ void dhcsr_write(uint32_t value): a write of DHCSR, then 16 NOPs.
    .global dhcsr_write
    .type   dhcsr_write, %function
    .thumb_func
dhcsr_write:
    ldr     r1, =DHCSR
    str     r0, [r1]
    .rept   16
    nop
    .endr
    bx      lr
    .size   dhcsr_write, . - dhcsr_write
    .ltorg

greeting:
    .asciz  "hello from the ITM\n"

    .bss
    .align  2
    .global scratch
scratch:
    .space  16
    .global monitor_hits
monitor_hits:
    .space  12                  @ hits, the return address, FUNCTION0
    .global watched
watched:
    .space  8
