/*
 * Turns a line number into word and bit; 35 gives word 1, bit 3.
 */
#include "Nvic.h"

extern "C" void NVIC_EnableIRQ(IRQn_Type IRQn)
{
    const int32_t line = IRQn;
    volatile uint32_t* const iser = reinterpret_cast<volatile uint32_t*>(
        NVIC_ISER0_ADDR + 4u * static_cast<uint32_t>(line >> 5));
    *iser = 1u << (line & 31);
}
