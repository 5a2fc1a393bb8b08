@ Test image whose reset handler stops the run at a breakpoint at once, so
@ that the board's report names the function it stopped in. Tests give that
@ name bytes a terminal acts on by patching the string table: the function's
@ name below is the placeholder they look for.

    .syntax unified
    .thumb

    .section .vectors, "a"
    .word   0x20002000          @ initial stack pointer
    .word   name_to_be_spoiled_by_the_test + 1

    .text
    .type   name_to_be_spoiled_by_the_test, %function
    .thumb_func
name_to_be_spoiled_by_the_test:
    nop
    bkpt    #0
    .size   name_to_be_spoiled_by_the_test, . - name_to_be_spoiled_by_the_test
