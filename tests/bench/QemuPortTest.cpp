// The bench's workloads ported to QEMU's mps2-an385 (bench/qemu): each port
// starts from its own vector table, prints on the machine's UART0 what the
// kernels give on the host, and ends QEMU's process through semihosting.
// Skipped where qemu-system-arm is not installed (scripts/install-deps --bench).

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "images/ComputeKernels.h"
#include "images/TickKernels.h"
#include "support/Command.h"

namespace vboard::test {
namespace {

std::string line(const char* label, uint32_t value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s: %08X\n", label, value);
    return text;
}

std::string compute_report()
{
    static compute::Workspace workspace;
    const compute::Results r = compute::run(workspace);
    return line("list", r.list) + line("matrix", r.matrix) + line("crc", r.crc) + line("tokens", r.tokens);
}

struct Port {
    const char* image;
    std::string (*expected)();
    // The tick port's timer follows the instructions run only with icount:
    // without it a tick may come while a unit of work still runs.
    bool icount;
};

void PrintTo(const Port& port, std::ostream* os)
{
    *os << port.image;
}

class QemuPort : public ::testing::TestWithParam<Port> {};

TEST_P(QemuPort, PrintsWhatTheHostComputesAndExitsZero)
{
    const CommandOutput found = run_command("command -v qemu-system-arm");
    if (found.status != 0)
        GTEST_SKIP() << "qemu-system-arm is not installed: scripts/install-deps --bench installs it";
    const std::string qemu = found.text.substr(0, found.text.find('\n'));
    const Port& port = GetParam();
    std::vector<std::string> args{"-M", "mps2-an385", "-nographic", "-semihosting"};
    if (port.icount)
        args.insert(args.end(), {"-icount", "shift=0,sleep=off"});
    args.insert(args.end(), {"-kernel", std::string(QEMU_PORT_DIR "/mps2-") + port.image + ".elf"});
    const Outcome o = run_program(qemu, args);
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, port.expected());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, QemuPort,
    ::testing::Values(Port{"exit", [] { return std::string(); }, false},
                      Port{"compute", compute_report, false},
                      Port{"ticks",
                           [] {
                               const ticks::Results r = ticks::expected();
                               return line("ticks", r.ticks) + line("units", r.units) + line("mix", r.mix) +
                                      line("fold", r.fold);
                           },
                           true}),
    [](const auto& info) { return std::string(info.param.image); });

}  // namespace
}  // namespace vboard::test
