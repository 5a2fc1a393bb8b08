// The interrupt-heavy workload on mps2-an385: the ticks of TickKernels.h,
// the results printed as the board's tick-load image prints them.

#include "Mps2.h"
#include "TickKernels.h"

namespace {
ticks::State state;
}

extern "C" void SysTick_Handler(void)
{
    ticks::on_tick(state);
}

extern "C" int port_main(void)
{
    const ticks::Results r = ticks::run(state);
    mps2::report("ticks: ", r.ticks);
    mps2::report("units: ", r.units);
    mps2::report("mix: ", r.mix);
    mps2::report("fold: ", r.fold);
    return 0;
}
