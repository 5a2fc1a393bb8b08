/* The kernels' image: code from 0x1000 in flash, data in RAM from zero. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00001000, LENGTH = 64K
    RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 6K
}
SECTIONS
{
    .text : { *(.text.entry) *(.text*) *(.rodata*) } > FLASH
    .bss (NOLOAD) : { *(.bss*) *(COMMON) } > RAM
    /DISCARD/ : { *(.data*) *(.ARM.exidx*) *(.init_array*) }
}
