// The interrupt-heavy workload as an image: the firmware's start-up and
// console, with main replaced (--wrap=main) by the ticks of TickKernels.h
// and one line per result.
#include "BoardDriver.h"
#include "TickKernels.h"

namespace {

ticks::State state;

void report(const char* label, uint32_t value)
{
    PutString(label);
    PutData(value, 8);
    PutChar(0x0A);
}

}  // namespace

extern "C" void SysTick_Handler(void)
{
    ticks::on_tick(state);
}

// The ticks alone, by their symbol: the bench times the run from its entry
// to tick_report's.
extern "C" ticks::Results tick_results;
ticks::Results tick_results;

extern "C" __attribute__((noinline)) void tick_workload(void)
{
    tick_results = ticks::run(state, ticks::kReload);
}

extern "C" __attribute__((noinline)) void tick_report(void)
{
    const ticks::Results& r = tick_results;
    report("ticks: ", r.ticks);
    report("units: ", r.units);
    report("mix: ", r.mix);
    report("fold: ", r.fold);
}

extern "C" int __wrap_main(void)
{
    BoardInitialise();
    tick_workload();
    tick_report();
    for (;;) {
    }
}
