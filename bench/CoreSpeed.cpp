// How fast the core runs on its own, in instructions a second of CPU time:
// a `subs; bne` delay loop, and a compute mix (a bitwise CRC-32 over a
// buffer and an 8x8 integer matrix multiply). Figures only; no test
// depends on them.

#include <ctime>
#include <cstdio>
#include <vector>

#include "Asm.h"
#include "Core.h"
#include "MemoryMap.h"
#include "Nvic.h"

namespace {

using namespace asm_t;
using vboard::core::Core;

class NoBus : public vboard::core::SystemBus {
public:
    std::optional<uint32_t> read(uint32_t, uint8_t, uint32_t, vboard::core::Ticks) override { return std::nullopt; }
    bool write(uint32_t, uint8_t, uint32_t, uint32_t, vboard::core::Ticks) override { return false; }
};

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kA = vboard::kRamBase, kB = kA + 256, kC = kB + 256, kBuf = kC + 256;

Asm delay_loop()
{
    Asm a(kCode);
    a << subs(0, 1) << b(kCode + 2, NE, kCode);
    return a;
}

// The firmware's Delay1 as the compiler made it: 32 passes of an inner
// loop for each count.
Asm delay1()
{
    Asm a(kCode);
    const uint32_t top = a.pc();
    a << cbnz(top, 0, top + 4) << bkpt();
    a << movs(3, 0);
    const uint32_t inner = a.pc();
    a << adds(3, 1) << dp_imm(W_AND, false, 3, 3, 0xFF) << cmp(3, 31);
    a << b(a.pc(), LS, inner);
    a << subs(0, 1);
    a << b(a.pc(), top);
    return a;
}

Asm compute(unsigned rounds)
{
    Asm a(kCode);
    a << movw(9, rounds);
    const uint32_t round = a.pc();
    // CRC-32 of 256 bytes at kBuf.
    a << movw(0, kBuf & 0xFFFF) << movt(0, kBuf >> 16) << movw(1, 256) << movw(2, 0xFFFF) << movt(2, 0xFFFF)
      << movw(3, 0x8320) << movt(3, 0xEDB8);
    const uint32_t byte = a.pc();
    a << ls_imm8(W_LDRB, 4, 0, 1, false, true) << dp16(EOR, 2, 4) << movs(5, 8);
    const uint32_t bit = a.pc();
    a << lsrs(2, 2, 1) << it(CS) << dp16(EOR, 2, 3) << subs(5, 1);
    a << b(a.pc(), NE, bit);
    a << subs(1, 1);
    a << b_w(a.pc(), NE, byte);
    // C = A x B, 8x8 words.
    a << movw(0, kA & 0xFFFF) << movt(0, kA >> 16) << addw(1, 0, 256) << addw(2, 1, 256) << movs(3, 0);
    const uint32_t i_loop = a.pc();
    a << movs(4, 0);
    const uint32_t j_loop = a.pc();
    a << movs(5, 0) << movs(6, 0);
    const uint32_t k_loop = a.pc();
    a << dp_reg(W_ADD, false, 7, 5, 3, LSL, 3) << ls_reg_w(W_LDR, 7, 0, 7, 2)
      << dp_reg(W_ADD, false, 8, 4, 5, LSL, 3) << ls_reg_w(W_LDR, 8, 1, 8, 2) << mla(6, 7, 8, 6)
      << adds(5, 1) << cmp(5, 8);
    a << b(a.pc(), NE, k_loop);
    a << dp_reg(W_ADD, false, 7, 4, 3, LSL, 3) << ls_reg_w(W_STR, 6, 2, 7, 2) << adds(4, 1) << cmp(4, 8);
    a << b(a.pc(), NE, j_loop);
    a << adds(3, 1) << cmp(3, 8);
    a << b(a.pc(), NE, i_loop);
    a << dp_imm(W_SUB, true, 9, 9, 1);
    a << b_w(a.pc(), NE, round);
    a << bkpt();
    return a;
}

double measure(const char* name, const Asm& code, uint32_t r0, double goal)
{
    std::vector<uint8_t> flash(vboard::kFlashSize, 0xFF), ram(vboard::kRamSize, 0);
    for (size_t i = 0; i < ram.size(); ++i)
        ram[i] = static_cast<uint8_t>(i * 7 + 3);
    vboard::Nvic nvic;
    NoBus bus;
    Core core(nvic, bus, flash, ram);
    std::vector<uint8_t> bytes;
    for (uint16_t h : code.halfwords()) {
        bytes.push_back(uint8_t(h));
        bytes.push_back(uint8_t(h >> 8));
    }
    core.write_memory(code.start(), bytes);
    core.set_stop(code.pc(), true);
    core.set_reg(Core::kPc, code.start() | 1);
    core.set_reg(Core::kSp, vboard::kRamBase + vboard::kRamSize);
    core.set_reg(0, r0);
    const vboard::core::Ticks never = ~vboard::core::Ticks{0};
    // CPU time of this thread: on a shared machine, wall time also counts
    // the time others had the processor.
    const auto cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    const double t0 = cpu();
    const auto exit = core.run(never);
    const double s = cpu() - t0;
    const double mips = static_cast<double>(core.instructions()) / s / 1e6;
    std::printf("  %-28s %12llu instructions %10llu cycles %8.3f s  %7.1f M/s (goal %g)%s\n", name,
                static_cast<unsigned long long>(core.instructions()),
                static_cast<unsigned long long>(core.cycles()), s, mips, goal,
                exit == Core::Exit::StopAddress || exit == Core::Exit::Breakpoint ? "" : "  (unexpected exit)");
    return mips;
}

}  // namespace

int main()
{
    std::printf("core speed, instructions per second of CPU time\n");
    measure("delay loop (subs; bne)", delay_loop(), 200'000'000, 400);
    measure("Delay1(100000) as compiled", delay1(), 100000, 400);
    measure("compute (CRC-32, matrix)", compute(2000), 0, 200);
}
