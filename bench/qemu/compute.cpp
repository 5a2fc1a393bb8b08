// The compute workload on mps2-an385: the kernels of ComputeKernels.h, the
// results printed as the board's compute image prints them.

#include "ComputeKernels.h"
#include "Mps2.h"

namespace {
compute::Workspace workspace;
}

extern "C" int port_main(void)
{
    const compute::Results r = compute::run(workspace);
    mps2::report("list: ", r.list);
    mps2::report("matrix: ", r.matrix);
    mps2::report("crc: ", r.crc);
    mps2::report("tokens: ", r.tokens);
    return 0;
}
