// The bench's workloads ported to QEMU's mps2-an385 (bench/qemu): each port
// starts from its own vector table, prints on the machine's UART0 what the
// kernels give on the host, and ends QEMU's process through semihosting.
// Skipped where qemu-system-arm is not installed (scripts/install-deps --bench).

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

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

// Of the tick port's lines, those QEMU's host-time timer cannot change.
std::string tick_lines(const std::string& out)
{
    std::string kept;
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        const std::string l = out.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if (l.starts_with("ticks: ") || l.starts_with("mix: "))
            kept += l;
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return kept;
}

struct Port {
    const char* image;
    std::string (*expected)();
    bool only_tick_lines;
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
    const Outcome o = run_program(qemu, {"-M", "mps2-an385", "-nographic", "-semihosting", "-kernel",
                                         std::string(QEMU_PORT_DIR "/mps2-") + port.image + ".elf"});
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(port.only_tick_lines ? tick_lines(o.out) : o.out, port.expected());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, QemuPort,
    ::testing::Values(Port{"exit", [] { return std::string(); }, false},
                      Port{"compute", compute_report, false},
                      Port{"ticks",
                           [] {
                               const ticks::Results r = ticks::expected();
                               return line("ticks", r.ticks) + line("mix", r.mix);
                           },
                           true}),
    [](const auto& info) { return std::string(info.param.image); });

}  // namespace
}  // namespace vboard::test
