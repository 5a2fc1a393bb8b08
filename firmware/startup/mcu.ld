/* Memory map of the microcontroller: 128 KiB of flash from address 0, where
   the core finds its vector table, and 8 KiB of RAM from 0x20000000.

   RAM, in this order:
     0x20000000    8  initialised data (the console flags)
     0x20000008   50  DataBuffer, then the rest of the zero-initialised data
     0x2000003C   96  the run-time start-up's library space
     0x200000A0  512  Heap_Mem
     0x200002A0 1024  Stack_Mem, its top 0x200006A0 the initial stack pointer
   Everything from the end of the initialised data to the stack top is one
   range that the run-time start-up zero-fills. */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 128K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 8K
}

SECTIONS
{
    .text :
    {
        KEEP(*(.vectors))
        __Vectors_End = .;
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .data :
    {
        __data_start = .;
        KEEP(*(.data.board_flags))
        *(.data .data.*)
        . = ALIGN(8);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        __bss_start = .;
        *(.bss.DataBuffer)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __libspace_start = .;
        . += 96;
        __libspace_end = .;
    } > RAM

    .heap (NOLOAD) : ALIGN(8)
    {
        KEEP(*(.heap))
    } > RAM

    .stack (NOLOAD) : ALIGN(8)
    {
        KEEP(*(.stack))
        __initial_sp = .;
    } > RAM

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}

__Vectors_Size = __Vectors_End - __Vectors;

ASSERT(__Vectors == 0, "the vector table must be at address 0")
ASSERT(__Vectors_Size == 0xE0, "the vector table has 56 words")
ASSERT(SIZEOF(.heap) == 512, "the heap is 512 bytes")
ASSERT(SIZEOF(.stack) == 1024, "the stack is 1024 bytes")
ASSERT(ADDR(.heap) % 8 == 0 && ADDR(.stack) % 8 == 0, "heap and stack are 8-byte aligned")
ASSERT(__initial_sp % 8 == 0, "the initial stack pointer is 8-byte aligned")
ASSERT(__data_start == 0x20000000, "initialised data starts RAM")
ASSERT(__bss_start == __data_end, "the zero fill starts where the data copy ends")
