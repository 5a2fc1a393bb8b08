// The compute workload on mps2-an385: the kernels of ComputeKernels.h, the
// results printed as the board's compute image prints them.

#include "ComputeKernels.h"
#include "Mps2.h"

namespace {
compute::Workspace workspace;
}

// The kernels alone, by their symbol, as in the board's image: the bench
// counts the instructions QEMU runs inside it.
extern "C" compute::Results compute_results;
compute::Results compute_results;

extern "C" __attribute__((noinline)) void compute_workload(void)
{
    compute_results = compute::run(workspace);
}

extern "C" int port_main(void)
{
    for (unsigned pass = 0; pass < compute::kPasses; ++pass)
        compute_workload();
    const compute::Results& r = compute_results;
    mps2::report("list: ", r.list);
    mps2::report("matrix: ", r.matrix);
    mps2::report("crc: ", r.crc);
    mps2::report("tokens: ", r.tokens);
    return 0;
}
