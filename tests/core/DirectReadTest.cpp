// The reads of the peripheral region the core makes itself from the bus's
// slots (core::DirectReads): when it may, what it counts and where, and the
// way back to the bus whenever a read is not its own to make.

#include "CoreFixture.h"

namespace core_test {
namespace {

using namespace asm_t;
using vboard::core::DirectReads;

constexpr uint32_t kReg = kPeriph + 0x10;

// A register model's plain read: the value, or the general way.
struct Plain {
    uint32_t value = 0;
    bool general = false;
    unsigned calls = 0;
    static uint64_t read(void* model)
    {
        Plain& p = *static_cast<Plain*>(model);
        ++p.calls;
        return p.general ? DirectReads::kGeneral : p.value;
    }
};

class DirectRead : public CoreTest {
protected:
    void fill(uint32_t address, unsigned width)
    {
        bus.directs.slots[DirectReads::table_of(width)][DirectReads::slot_of(address)] =
            DirectReads::Slot{address, &Plain::read, &plain};
    }
    // One load with r1 = kReg, from the core's time 0.
    void run_load(const Insn& load_insn)
    {
        Asm a(kCode);
        a << load_insn;
        start(a);
        core.set_reg(1, kReg);
        core.set_reg(0, 0xDEADBEEF);
        run_to_end();
    }

    Plain plain;
};

TEST_F(DirectRead, ALoadThatMatchesASlotBeforeTheNextEventIsTheCoresOwn)
{
    // The load starts at tick 0: its transfer is at tick 1.
    struct Case {
        const char* what;
        Insn load;
        uint8_t width;
        uint32_t slot_address;
        unsigned slot_width;
        Ticks next_event;
        bool general;   // what the plain read answers
        bool direct;    // made by the core
        unsigned calls; // of the plain read
    };
    const Case cases[] = {
        {"a byte, nothing due", ldrb(0, 1), 1, kReg, 1, ~Ticks{0}, false, true, 1},
        {"a halfword", ldrh(0, 1), 2, kReg, 2, ~Ticks{0}, false, true, 1},
        {"a word", ldr(0, 1), 4, kReg, 4, ~Ticks{0}, false, true, 1},
        {"an event due just after it", ldrb(0, 1), 1, kReg, 1, 2, false, true, 1},
        {"an event due at its tick", ldrb(0, 1), 1, kReg, 1, 1, false, false, 0},
        {"an event due before it", ldrb(0, 1), 1, kReg, 1, 0, false, false, 0},
        {"the model sends it the general way", ldrb(0, 1), 1, kReg, 1, ~Ticks{0}, true, false, 1},
        {"the slot is for another width", ldrh(0, 1), 2, kReg, 1, ~Ticks{0}, false, false, 0},
        {"the slot is for another address", ldrb(0, 1), 1, kReg + 4 * DirectReads::kSlots, 1, ~Ticks{0}, false,
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (DirectReads::Slots& table : bus.directs.slots)
            table = {};
        bus.log.clear();
        bus.runs[0] = bus.runs[1] = {};
        bus.words[kReg] = 0x3C;
        plain = Plain{0x5A, c.general};
        fill(c.slot_address, c.slot_width);
        bus.next_event = c.next_event;
        core.set_time(0);
        run_load(c.load);
        EXPECT_EQ(spent, 2u) << "a load's cycles, whoever makes it";
        EXPECT_EQ(plain.calls, c.calls);
        if (c.direct) {
            EXPECT_EQ(core.reg(0), 0x5Au);
            EXPECT_TRUE(bus.log.empty());
            EXPECT_EQ(bus.runs[0].site, DirectReads::Run::site_of(kReg, kCode));
            EXPECT_EQ(bus.runs[0].first, 1u);
            EXPECT_EQ(bus.runs[0].last, 1u);
            EXPECT_EQ(bus.runs[0].reads, 1u);
        } else {
            // The bus's read, at the same tick; the core counts nothing of it.
            EXPECT_EQ(core.reg(0), 0x3Cu);
            EXPECT_EQ(bus.log, (std::vector<Access>{{false, kReg, c.width, 0x3C, kCode, 1}}));
            EXPECT_EQ(bus.runs[0].reads, 0u);
        }
        EXPECT_EQ(bus.runs[1].reads, 0u);
    }
}

TEST_F(DirectRead, RunsCountOneInstructionOnOneRegisterAtTheLevelTheNvicShows)
{
    // Five passes of two loads: the register by the first instruction
    // alone, or by both in turn. Each pass takes 2 + 1 + 1 + 2 cycles (the
    // second load pipelined, the branch back taken), the last 2 + 1 + 1 + 1.
    fill(kReg, 1);
    plain.value = 0x20;
    struct Case {
        const char* what;
        bool both;
        bool active;  // an exception active as the loop runs in thread mode
    };
    for (const Case c : {Case{"one instruction", false, false}, Case{"two in turn", true, false},
                         Case{"an exception active", false, true}}) {
        SCOPED_TRACE(c.what);
        bus.runs[0] = bus.runs[1] = {};
        Asm a(kCode);
        const uint32_t loop = a.pc();
        a << ldrb(0, 1) << ldrb(2, c.both ? 1 : 3) << subs(4, 1);
        a << b(a.pc(), NE, loop);
        start(a);
        core.set_reg(1, kReg);
        core.set_reg(3, kData);  // RAM: no read of the register
        core.set_reg(4, 5);
        if (c.active)
            nvic.activate(vboard::Nvic::kSysTick);
        core.set_time(100);
        run_to_end();
        if (c.active)
            nvic.deactivate(vboard::Nvic::kSysTick);
        EXPECT_EQ(spent, 4 * 6u + 5);
        const DirectReads::Run& run = bus.runs[c.active ? 1 : 0];
        EXPECT_EQ(bus.runs[c.active ? 0 : 1].reads, 0u);
        // The first instruction's reads are at 101, 107, ... 125, the
        // second's two ticks after each.
        if (c.both) {
            EXPECT_EQ(run.site, DirectReads::Run::site_of(kReg, kCode + 2));
            EXPECT_EQ(run.reads, 1u);
            EXPECT_EQ(run.first, 127u);
            EXPECT_EQ(run.last, 127u);
        } else {
            EXPECT_EQ(run.site, DirectReads::Run::site_of(kReg, kCode));
            EXPECT_EQ(run.reads, 5u);
            EXPECT_EQ(run.first, 101u);
            EXPECT_EQ(run.last, 125u);
        }
        EXPECT_TRUE(bus.log.empty());
        EXPECT_EQ(plain.calls, c.both ? 10u : 5u);
        plain.calls = 0;
    }
}

TEST_F(DirectRead, AWatchpointOnTheRegisterStopsAfterTheCoresOwnRead)
{
    fill(kReg, 1);
    plain.value = 0x41;
    core.add_watchpoint(kReg, 1, vboard::core::Watch::Read);
    Asm a(kCode);
    a << ldrb(0, 1) << movs(2, 7);
    start(a);
    core.set_reg(1, kReg);
    EXPECT_EQ(run(), Exit::Watchpoint);
    EXPECT_EQ(core.reg(Core::kPc), kCode + 2) << "the load has completed, the next not run";
    EXPECT_EQ(core.reg(0), 0x41u);
    ASSERT_TRUE(core.watch_hit().has_value());
    EXPECT_EQ(core.watch_hit()->address, kReg);
    EXPECT_EQ(plain.calls, 1u);
    EXPECT_TRUE(bus.log.empty());
}

}  // namespace
}  // namespace core_test
