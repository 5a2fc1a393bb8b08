// Compiled code on the core: the compute kernels, cross-compiled at three
// optimisation levels, must return the checksum the host computes from the
// same source; and running them one instruction at a time must reach the
// same state at the same cycle as running them whole.

#include <fstream>
#include <iterator>

#include "CoreFixture.h"
#include "kernels/Kernels.inc"

namespace core_test {
namespace {

std::vector<uint8_t> image(const std::string& level)
{
    std::ifstream f(std::string(CORE_KERNELS_DIR) + "/core-kernels-" + level + ".bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

class Kernels : public CoreTest, public ::testing::WithParamInterface<const char*> {
protected:
    void load_kernels()
    {
        const std::vector<uint8_t> code = image(GetParam());
        ASSERT_FALSE(code.empty()) << GetParam();
        core.write_memory(kCode, code);
        core.set_reg(Core::kPc, kCode | 1);
        core.set_reg(Core::kSp, kStackTop);
        core.set_fault_handling(Core::FaultHandling::Report);
    }
};

TEST_P(Kernels, ReturnTheChecksumTheHostComputes)
{
    load_kernels();
    ASSERT_EQ(core.run(deadline, 10'000'000), Exit::Breakpoint) << last_words();
    EXPECT_EQ(core.reg(0), kernels::run_all());
}

TEST_P(Kernels, OneInstructionAtATimeEndsInTheSameState)
{
    load_kernels();
    ASSERT_EQ(core.run(deadline, 10'000'000), Exit::Breakpoint) << last_words();
    const uint64_t instructions = core.instructions(), cycles = core.cycles();
    const uint32_t r0 = core.reg(0);

    load_kernels();
    std::fill(ram_.begin(), ram_.end(), 0);
    const uint64_t i0 = core.instructions(), c0 = core.cycles();
    Exit e;
    do
        e = core.run(deadline, 1);
    while (e == Exit::Budget);
    ASSERT_EQ(e, Exit::Breakpoint) << last_words();
    EXPECT_EQ(core.reg(0), r0);
    EXPECT_EQ(core.instructions() - i0, instructions);
    EXPECT_EQ(core.cycles() - c0, cycles);
}

INSTANTIATE_TEST_SUITE_P(Levels, Kernels, ::testing::Values("O0", "O2", "Os"));

}  // namespace
}  // namespace core_test
