#pragma once
// An interrupt-heavy workload: the system timer interrupts every 1,000 core
// cycles, its handler folds the tick into a ring of words in memory, and
// thread mode does one unit of work over that ring after each tick, then
// sleeps until the next. There are enough ticks that the work outweighs an
// emulator's own start-up and exit. Plain C++ shared by the board's image,
// the other emulator's port and the host test that checks what they print.

#include <cstdint>

namespace ticks {

inline constexpr uint32_t kTicks = 20000;
inline constexpr uint32_t kReload = 999;  // SysTick counts 1,000 cycles a period
inline constexpr unsigned kRing = 16;
inline constexpr unsigned kUnitPasses = 3;

struct State {
    volatile uint32_t ticks;
    uint32_t ring[kRing];
    uint32_t mix;
};

struct Results {
    uint32_t ticks;
    uint32_t units;
    uint32_t mix;
    uint32_t fold;
};

// The handler's work: a few loads and stores.
inline void on_tick(State& s)
{
    const uint32_t t = s.ticks;
    // A tick that comes before thread mode has stopped the timer counts
    // for nothing.
    if (t == kTicks)
        return;
    const uint32_t v = s.ring[(t - 1) % kRing] * 2654435761u + t;
    s.ring[t % kRing] = v;
    s.mix ^= v;
    s.ticks = t + 1;
}

// Thread mode's work after a tick: a few passes over the ring.
inline uint32_t unit(const State& s, uint32_t fold)
{
    for (unsigned pass = 0; pass < kUnitPasses; ++pass)
        for (unsigned i = 0; i < kRing; ++i)
            fold = (fold << 5 | fold >> 27) ^ (s.ring[i] + pass);
    return fold;
}

// What the workload gives when each tick is followed by one unit.
inline Results expected()
{
    State s{};
    uint32_t fold = 0;
    for (uint32_t n = 0; n < kTicks; ++n) {
        on_tick(s);
        fold = unit(s, fold);
    }
    return Results{s.ticks, kTicks, s.mix, fold};
}

#if defined(__arm__)
// The system timer as the architecture places it.
inline volatile uint32_t& syst_csr = *reinterpret_cast<volatile uint32_t*>(0xE000E010);
inline volatile uint32_t& syst_rvr = *reinterpret_cast<volatile uint32_t*>(0xE000E014);
inline volatile uint32_t& syst_cvr = *reinterpret_cast<volatile uint32_t*>(0xE000E018);

// Runs kTicks ticks on the core's clock, one every reload + 1 cycles of it,
// then stops the timer. The test and the WFI run with PRIMASK set, so a tick
// cannot fall between them; the pending tick still wakes the WFI and is
// taken once PRIMASK clears.
inline Results run(State& s, uint32_t reload)
{
    uint32_t fold = 0, units = 0;
    syst_rvr = reload;
    syst_cvr = 0;
    syst_csr = 7;  // ENABLE, TICKINT, CLKSOURCE: the processor clock
    for (uint32_t seen = 0; seen < kTicks; ++units) {
        asm volatile("cpsid i" ::: "memory");
        if (s.ticks == seen)
            asm volatile("wfi" ::: "memory");
        asm volatile("cpsie i\n\tisb" ::: "memory");
        seen = s.ticks;
        fold = unit(s, fold);
    }
    syst_csr = 0;
    return Results{s.ticks, units, s.mix, fold};
}
#endif

}  // namespace ticks
