// Start-up for mps2-an385: the vector table at 0, the reset path that sets
// up .data and .bss and calls port_main, and every other exception ending
// the run with a failure, so that a fault shows as a non-zero exit.

#include <cstdint>

#include "Mps2.h"

extern "C" {
extern uint32_t stack_top, data_start, data_end, data_load, bss_start, bss_end;
void reset_handler(void);
void SysTick_Handler(void);
}

namespace {

void unexpected_exception(void)
{
    mps2::put_string("unexpected exception\n");
    mps2::exit(1);
}

}  // namespace

extern "C" __attribute__((weak)) void SysTick_Handler(void)
{
    unexpected_exception();
}

using Vector = void (*)(void);

// SP, reset, then the 14 system exceptions; the ports use no device interrupt.
__attribute__((section(".vectors"), used)) const Vector vectors[16] = {
    reinterpret_cast<Vector>(&stack_top),
    reset_handler,
    unexpected_exception,  // NMI
    unexpected_exception,  // HardFault
    unexpected_exception,  // MemManage
    unexpected_exception,  // BusFault
    unexpected_exception,  // UsageFault
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    unexpected_exception,  // SVCall
    unexpected_exception,  // DebugMonitor
    nullptr,
    unexpected_exception,  // PendSV
    SysTick_Handler,
};

extern "C" void reset_handler(void)
{
    const uint32_t* from = &data_load;
    for (uint32_t* to = &data_start; to < &data_end;)
        *to++ = *from++;
    for (uint32_t* p = &bss_start; p < &bss_end;)
        *p++ = 0;
    mps2::exit(port_main());
}
