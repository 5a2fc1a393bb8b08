/* The Cortex-M3 board that qemu-system-arm's mps2-an385 machine is: code
   memory (SSRAM) at 0 holding the vector table, the data SRAM at 0x20000000,
   4 MiB each. The stack falls from the top of the data SRAM. */
MEMORY
{
    CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
    SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}

ENTRY(reset_handler)

SECTIONS
{
    .text : { KEEP(*(.vectors)) *(.text .text.*) *(.rodata .rodata.*) } > CODE
    .data : {
        data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        data_end = .;
    } > SRAM AT > CODE
    data_load = LOADADDR(.data);
    .bss (NOLOAD) : {
        bss_start = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(4);
        bss_end = .;
    } > SRAM
    stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
}
