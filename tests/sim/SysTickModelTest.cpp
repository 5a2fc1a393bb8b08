// The system timer and the cycle counter on their own, against a clock
// whose core runs at a fixed divisor: the count, COUNTFLAG, the reload, the
// interrupt's times, and the cycle counter's enables.

#include <gtest/gtest.h>

#include "scs/DebugControl.h"
#include "scs/Dwt.h"
#include "scs/SysTick.h"

namespace vboard {
namespace {

constexpr uint32_t CSR = 0x0, RVR = 0x4, CVR = 0x8, CALIB = 0xC;
constexpr uint32_t kEnable = SysTick::kEnable, kTickInt = SysTick::kTickInt,
                   kCountFlag = SysTick::kCountFlag, kClkSource = SysTick::kClkSource;

// A timer whose core clock is the oscillator divided by `divisor`, with the
// times its interrupt fell due recorded in oscillator cycles.
struct Rig {
    VirtualClock clock;
    uint32_t divisor;
    // The core's count: cycle `base_cycle` at oscillator cycle `base_tick`,
    // `divisor` oscillator cycles each since.
    Cycles base_tick = 0;
    uint64_t base_cycle = 0;
    uint64_t cycles() const { return base_cycle + (clock.now() - base_tick) / divisor; }
    SysTick st{clock, [this] { return cycles(); }, [this] { return divisor; }};
    std::vector<Cycles> ticks;

    explicit Rig(uint32_t div = 1) : divisor(div)
    {
        st.on_tick([this] { ticks.push_back(clock.now()); });
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void write(uint32_t offset, uint32_t value) { st.write(*st.register_at(offset), value); }
    uint32_t read(uint32_t offset) { return st.read(*st.register_at(offset)); }
    // To core cycle `c`.
    void at(uint64_t c) { clock.advance_to(base_tick + (c - base_cycle) * divisor); }
    void set_divisor(uint32_t d)
    {
        base_cycle = cycles();
        base_tick = clock.now();
        divisor = d;
        st.clock_changed();
    }
};

TEST(SysTickModel, ResetValuesAndTheFixedClockSource)
{
    Rig r;
    EXPECT_EQ(r.read(CSR), kClkSource) << "the core clock; no external reference";
    EXPECT_EQ(r.read(RVR), 0u);
    EXPECT_EQ(r.read(CVR), 0u);
    EXPECT_EQ(r.read(CALIB), 0xC0000000u);
    r.write(CSR, 0);
    EXPECT_EQ(r.read(CSR) & kClkSource, kClkSource) << "CLKSOURCE cannot be cleared";
    r.write(RVR, 0xFFFFFFFF);
    EXPECT_EQ(r.read(RVR), 0x00FFFFFFu) << "24 bits";
}

TEST(SysTickModel, CountsDownOncePerCoreCycleAndReloads)
{
    for (uint32_t div : {1u, 3u}) {
        SCOPED_TRACE("divisor " + std::to_string(div));
        Rig r(div);
        r.write(RVR, 4);
        r.write(CVR, 123);  // clears the counter
        EXPECT_EQ(r.read(CVR), 0u);
        r.write(CSR, kEnable);
        // From 0 the first cycle loads the reload value: 4 3 2 1 0 4 3 ...
        const uint32_t expected[] = {0, 4, 3, 2, 1, 0, 4, 3, 2, 1, 0, 4};
        for (uint64_t c = 0; c < std::size(expected); ++c) {
            r.at(c);
            EXPECT_EQ(r.read(CVR), expected[c]) << "cycle " << c;
        }
        r.write(CSR, 0);
        r.at(100);
        EXPECT_EQ(r.read(CVR), 4u) << "held while disabled";
    }
}

TEST(SysTickModel, CountFlagSetByTheWrapClearedByReadingCsrOrWritingCvr)
{
    Rig r;
    r.write(RVR, 9);
    r.write(CSR, kEnable);
    r.at(9);
    EXPECT_EQ(r.read(CSR) & kCountFlag, 0u) << "the counter is at 1";
    r.at(10);
    EXPECT_EQ(r.read(CSR) & kCountFlag, kCountFlag);
    EXPECT_EQ(r.read(CSR) & kCountFlag, 0u) << "the read cleared it";
    r.at(35);  // wraps at 20 and 30
    r.write(RVR, 99);  // folds the wraps in: the flag stays set
    EXPECT_EQ(r.read(CSR) & kCountFlag, kCountFlag);
    r.at(36);
    EXPECT_EQ(r.read(CVR), 4u) << "the new reload only at the next reload";
    r.at(41);  // the wrap at 40, then the new reload
    EXPECT_EQ(r.read(CVR), 99u);
    r.write(CVR, 0);
    EXPECT_EQ(r.read(CSR) & kCountFlag, 0u) << "writing CVR cleared it";
    EXPECT_TRUE(r.ticks.empty()) << "no interrupt without TICKINT";
}

TEST(SysTickModel, InterruptEveryReloadPlusOneCyclesInOscillatorTicks)
{
    struct Case {
        uint32_t divisor, reload;
    };
    for (const Case c : {Case{1, 99}, Case{4, 99}, Case{2, 0x00FFFFFF}}) {
        SCOPED_TRACE("divisor " + std::to_string(c.divisor) + ", reload " + std::to_string(c.reload));
        Rig r(c.divisor);
        r.at(7);
        r.write(RVR, c.reload);
        r.write(CSR, kEnable | kTickInt);
        const Cycles period = (Cycles{c.reload} + 1) * c.divisor;
        r.clock.advance_to(7 * c.divisor + 3 * period);
        ASSERT_EQ(r.ticks.size(), 3u);
        for (unsigned i = 0; i < 3; ++i)
            EXPECT_EQ(r.ticks[i], 7 * c.divisor + (i + 1) * period);
    }
}

TEST(SysTickModel, ReloadZeroStopsAtZeroAndCannotInterrupt)
{
    Rig r;
    r.write(RVR, 3);
    r.write(CVR, 0);
    r.write(CSR, kEnable | kTickInt);
    EXPECT_TRUE(r.st.could_interrupt());
    r.at(2);
    r.write(RVR, 0);  // the counter, at 2, runs down once more
    r.at(10);
    EXPECT_EQ(r.read(CVR), 0u);
    EXPECT_EQ(r.ticks, (std::vector<Cycles>{4}));
    EXPECT_FALSE(r.st.could_interrupt());
    r.write(CSR, kEnable);
    r.write(RVR, 3);
    EXPECT_FALSE(r.st.could_interrupt()) << "TICKINT clear";
}

TEST(SysTickModel, DivisorChangeMovesTheNextInterrupt)
{
    Rig r(1);
    r.write(RVR, 99);
    r.write(CSR, kEnable | kTickInt);
    r.at(50);
    r.set_divisor(2);
    r.clock.advance_to(400);
    ASSERT_EQ(r.ticks.size(), 2u);
    EXPECT_EQ(r.ticks[0], 150u) << "cycle 100: 50 more cycles of two oscillator cycles";
    EXPECT_EQ(r.ticks[1], 350u) << "cycle 200";
}

// The cycle counter counts only while both CYCCNTENA and TRCENA are set.
TEST(DwtModel, CycleCounterCountsWhileEnabledByBothBits)
{
    uint64_t cycles = 0;
    VirtualClock clock;
    Dwt dwt(clock, [] { return 1u; }, Dwt::CoreLink{
        [&] { return cycles; }, [] { return core::Core::CycleShares{}; }, [](bool) {},
        [] { return std::nullopt; }, [](unsigned, std::optional<core::Core::WatchRange>) {},
        [](const std::set<uint32_t>&, const std::set<uint32_t>&) {}});
    DebugControl dcb(DebugControl::BoardLink{
        [] { return false; }, [] { return false; }, [] { return false; }, [] { return false; },
        [] { return uint64_t{0}; }, [] {}, [](unsigned) { return 0u; }, [](unsigned, uint32_t) {},
        [] { return false; }, [] {}});
    dcb.on_trace_enable([&](bool on) { dwt.set_trace_enabled(on); });
    const Register& ctrl = *dwt.register_at(0x0);
    const Register& cyccnt = *dwt.register_at(0x4);
    const Register& demcr = *dcb.register_at(0xC);

    dwt.write(ctrl, 1);
    cycles = 100;
    EXPECT_EQ(dwt.read(cyccnt), 0u) << "TRCENA clear";
    dcb.write(demcr, DebugControl::kTrcEna);
    EXPECT_EQ(dcb.read(demcr), DebugControl::kTrcEna);
    cycles = 130;
    EXPECT_EQ(dwt.read(cyccnt), 30u);
    dwt.write(ctrl, 0);
    cycles = 200;
    EXPECT_EQ(dwt.read(cyccnt), 30u) << "held while CYCCNTENA is clear";
    dwt.write(cyccnt, 0xFFFFFFF0u);
    dwt.write(ctrl, 1);
    cycles = 220;
    EXPECT_EQ(dwt.read(cyccnt), 4u) << "wraps at 2^32";
    dcb.reset();
    cycles = 300;
    EXPECT_EQ(dwt.read(cyccnt), 4u) << "a reset clears TRCENA";
}

}  // namespace
}  // namespace vboard
