// What the core counts while profiling, for coverage: executions, the taken
// outcomes of conditional instructions, and entries by a call or as an
// exception's handler.

#include "CoreFixture.h"

namespace core_test {
namespace {

using namespace asm_t;

class Profiling : public CoreTest {
protected:
    static constexpr uint32_t kFunc = 0x2000;
    Profiling()
    {
        // The function is its own loop: its first instruction is where the
        // loop branches back to. r1 counts down to 0.
        Asm f(kFunc);
        f << subs(1, 1) << b(f.pc(), NE, kFunc) << bx(14);
        load(f);
        Asm svc_handler(handler(11));
        svc_handler << bx(14);
        load(svc_handler);
        core.set_profiling(true);
    }
};

TEST_F(Profiling, CountsOutcomesAndEntries)
{
    Asm a(kCode);
    a << movs(4, 2);
    const uint32_t outer = a.pc();
    a << movs(1, 3);
    const uint32_t call = a.pc();
    a << bl(a.pc(), kFunc) << subs(4, 1);
    const uint32_t outer_test = a.pc();
    a << b(a.pc(), NE, outer);
    // r4 is 0 here: a call an IT block skips, then one slot that runs and one that does not.
    a << cmp(4, 0) << it(NE);
    const uint32_t skipped_call = a.pc();
    a << bl(a.pc(), kFunc) << it(EQ, "E");
    const uint32_t eq_slot = a.pc();
    a << movs(2, 1);
    const uint32_t ne_slot = a.pc();
    a << movs(2, 2);
    const uint32_t cbz_at = a.pc();
    a << cbz(a.pc(), 4, a.pc() + 4) << nop();
    // Through a register, and as SVCall's handler.
    a << movs(3, kFunc >> 8) << lsls(3, 3, 8) << adds(3, 1) << movs(1, 1) << blx(3) << svc(0);
    start(a);
    run_to_end();

    struct Case {
        const char* what;
        uint32_t at;
        uint64_t executions, taken;
    } cases[] = {
        {"the call", call, 2, 0},
        {"the outer loop's test", outer_test, 2, 1},
        {"the function's own loop test", kFunc + 2, 7, 4},
        {"a call an IT block skips", skipped_call, 1, 0},
        {"the IT slot that runs", eq_slot, 1, 1},
        {"the IT slot that does not", ne_slot, 1, 0},
        {"CBZ of 0", cbz_at, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core.executions(c.at), c.executions) << c.what;
        EXPECT_EQ(core.taken(c.at), c.taken) << c.what;
    }
    // Two calls by BL and one by BLX, not the loop's six more passes
    // through its first instruction; the skipped BL is none.
    EXPECT_EQ(core.executions(kFunc), 7u);
    EXPECT_EQ(core.calls(kFunc), 3u);
    EXPECT_EQ(core.calls(handler(11)), 1u);
}

TEST_F(Profiling, CountsNothingWhileOff)
{
    core.set_profiling(false);
    Asm a(kCode);
    a << movs(1, 2) << bl(a.pc(), kFunc) << svc(0);
    start(a);
    run_to_end();
    EXPECT_EQ(core.executions(kFunc), 0u);
    EXPECT_EQ(core.calls(kFunc), 0u);
    EXPECT_EQ(core.calls(handler(11)), 0u);
    EXPECT_EQ(core.taken(kFunc + 2), 0u);
}

}  // namespace
}  // namespace core_test
