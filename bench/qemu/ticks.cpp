// The interrupt-heavy workload on mps2-an385: the ticks of TickKernels.h,
// the results printed as the board's tick-load image prints them.

#include "Mps2.h"
#include "TickKernels.h"

namespace {

ticks::State state;

// The machine's SysTick counts its 25 MHz processor clock. QEMU runs with
// -icount shift=0: each instruction advances virtual time by 1 ns, so one
// count of the timer is 40 instructions and 25 counts are 1,000, the
// instructions' worth of the board's 1,000-cycle period.
constexpr uint32_t kReload = 24;

}  // namespace

extern "C" void SysTick_Handler(void)
{
    ticks::on_tick(state);
}

extern "C" int port_main(void)
{
    const ticks::Results r = ticks::run(state, kReload);
    mps2::report("ticks: ", r.ticks);
    mps2::report("units: ", r.units);
    mps2::report("mix: ", r.mix);
    mps2::report("fold: ", r.fold);
    return 0;
}
