// The kernels as an image for the core: the entry calls them and stops on
// a breakpoint with the checksum in r0. RAM starts zero-filled, as the
// test leaves it, so no start-up is needed.

#include "Kernels.inc"

extern "C" [[gnu::naked, gnu::section(".text.entry")]] void entry()
{
    asm volatile("bl run_kernels\n\tbkpt #0");
}

extern "C" [[gnu::used]] uint32_t run_kernels()
{
    return kernels::run_all();
}
