// The compute workload as an image: the firmware's start-up and console,
// with main replaced (--wrap=main) by the kernels and one line per result.
#include "BoardDriver.h"
#include "ComputeKernels.h"

namespace {

compute::Workspace workspace;

void report(const char* label, uint32_t value)
{
    PutString(label);
    PutData(value, 8);
    PutChar(0x0A);
}

}  // namespace

// The kernels alone, callable by their symbol: benchmarks run them on the
// board and on other cores alike, with no peripheral in the way.
extern "C" compute::Results compute_results;
compute::Results compute_results;

extern "C" __attribute__((noinline)) void compute_workload(void)
{
    compute_results = compute::run(workspace);
}

extern "C" int __wrap_main(void)
{
    BoardInitialise();
    for (unsigned pass = 0; pass < compute::kPasses; ++pass)
        compute_workload();
    const compute::Results& r = compute_results;
    report("list: ", r.list);
    report("matrix: ", r.matrix);
    report("crc: ", r.crc);
    report("tokens: ", r.tokens);
    for (;;) {
    }
}
