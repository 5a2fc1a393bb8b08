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

extern "C" int __wrap_main(void)
{
    BoardInitialise();
    const compute::Results r = compute::run(workspace);
    report("list: ", r.list);
    report("matrix: ", r.matrix);
    report("crc: ", r.crc);
    report("tokens: ", r.tokens);
    for (;;) {
    }
}
