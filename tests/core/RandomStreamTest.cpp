// Random instruction streams of each class of Thumb-2 encodings, run on the
// board's core and on the engine side by side from the same registers, flags
// and memory: after every instruction both must hold the same registers,
// flags and RAM, or fault alike. Where the engine is wrong (kEngineGaps
// below) the core is held to the architecture instead.
//
// A failure names the seed; CORE_DIFF_SEED=0x... runs only that stream and
// traces it instruction by instruction, and CORE_DIFF_SCALE=N runs N times
// the streams of each class.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/Lockstep.h"
#include "core/ThumbStreams.h"

namespace vboard::test {
namespace {

using core::Core;
using namespace thumb;

constexpr uint32_t kCodeBase = 0x00008000;

// Nothing beyond flash and RAM: every access of a stream is steered into RAM.
class NoPeripherals : public core::SystemBus {
public:
    std::optional<uint32_t> read(uint32_t, uint8_t, uint32_t, core::Ticks) override { return std::nullopt; }
    bool write(uint32_t, uint8_t, uint32_t, uint32_t, core::Ticks) override { return false; }
};

// ---- Where the engine is wrong ---------------------------------------------
//
// Each entry is a case where the engine's Cortex-M3 does what the
// architecture (ARMv7-M without the DSP extension, as this core implements
// it) does not, with a minimal case: the instruction, its inputs, what the
// engine does and what the architecture says. There the core is held to
// the architecture instead of the engine: for a fault, the core alone runs
// the instruction and must take that fault; otherwise the engine's result
// is corrected to the architecture's before the comparison.
enum class Architecture {
    Fault,      // the instruction faults (`fault`)
    Nop,        // it runs as a NOP: only the PC and the IT state move on
    ItAdvance,  // the engine runs it but loses the IT state: it advances as after any instruction
};

struct EngineGap {
    const char* name;
    bool (*applies)(const Slot&, const Steering&);
    Architecture architecture;
    FaultKind fault = FaultKind::None;
};

bool wide(const Slot& s, uint32_t mask, uint32_t value)
{
    return s.insn.size() == 4 && (s.insn.bits & mask) == value;
}
unsigned bits_of(const Slot& s, unsigned high, unsigned low)
{
    return (s.insn.bits >> low) & ((1u << (high - low + 1)) - 1);
}

const EngineGap kEngineGaps[] = {
    // SXTAB r0, r1, r2 (FA41 F082) with r1 = 0x20000110, r2 = 0x20000120:
    // the engine writes r0 = 0x20000130. SXTAB, SXTAH, UXTAB and UXTAH belong
    // to the DSP extension: UNDEFINED here.
    {"extend and add (SXTAB, SXTAH, UXTAB, UXTAH) runs",
     [](const Slot& s, const Steering&) {
         const unsigned op = bits_of(s, 22, 20);
         return wide(s, 0xFF80F0C0, 0xFA00F080) && bits_of(s, 19, 16) != 15 &&
                (op == 0 || op == 1 || op == 4 || op == 5);
     },
     Architecture::Fault, FaultKind::Undefined},
    // SSAT16 r0, #1, r0 (F320 0000) with r0 = 0x20000100: the engine writes
    // r0 = 0. SSAT16 and USAT16 are DSP: UNDEFINED here.
    {"SSAT16 and USAT16 run", [](const Slot& s, const Steering&) { return wide(s, 0xFF70F0C0, 0xF3200000); },
     Architecture::Fault, FaultKind::Undefined},
    // SMLAD r0, r1, r3, r2 (FB21 2003) with r1 = 0x00030002, r3 = 0x00050004,
    // r2 = 0x10: the engine writes r0 = 0x27. SMLAD, SMUAD, SMLAWx, SMULWx,
    // SMLSD, SMUSD and USADA8, USAD8 are DSP: UNDEFINED here (the engine
    // does fault on SMLAxy, SMMLA and SMMLS).
    {"DSP multiplies (SMLAD, SMLAWx, SMLSD and their forms, USADA8) run",
     [](const Slot& s, const Steering&) {
         const unsigned op1 = bits_of(s, 22, 20), op2 = bits_of(s, 5, 4);
         return wide(s, 0xFF8000C0, 0xFB000000) &&
                (((op1 == 2 || op1 == 3 || op1 == 4) && op2 < 2) || (op1 == 7 && op2 == 0));
     },
     Architecture::Fault, FaultKind::Undefined},
    // SMLALD r2, r3, r1, r4 (FBC1 23C4) with r1 = 0x00030002, r4 = 0x00050004,
    // r2 = 0x10, r3 = 0: the engine writes r2 = 0x27. SMLALD and SMLSLD are
    // DSP: UNDEFINED here.
    {"SMLALD and SMLSLD run",
     [](const Slot& s, const Steering&) {
         return (wide(s, 0xFFF000E0, 0xFBC000C0) || wide(s, 0xFFF000E0, 0xFBD000C0));
     },
     Architecture::Fault, FaultKind::Undefined},
    // LDREXD r2, r3, [r0] (E8D0 237F) with r0 = 0x20000100: the engine loads
    // r2 and r3; STREXD r4, r9, r9, [r9] (E8C9 9974) with r9 = 0x20000100 and
    // no reservation: it writes r4 = 1. ARMv7-M has neither: UNDEFINED.
    {"LDREXD and STREXD run", [](const Slot& s, const Steering&) { return wide(s, 0xFFE000F0, 0xE8C00070); },
     Architecture::Fault, FaultKind::Undefined},
    // F928 A811 (a structure store of the A profile's Advanced SIMD) with
    // r8 = 0x20000100, r1 = 0x20000110: the engine stores to memory and
    // writes r8 = 0x40000210. The space 1111 1001 xxx0 is UNDEFINED here.
    {"Advanced SIMD element and structure loads and stores run",
     [](const Slot& s, const Steering&) { return wide(s, 0xFF100000, 0xF9000000); },
     Architecture::Fault, FaultKind::Undefined},
    // LDM r0!, {r1, r2} (C806) with r0 = 0x20000101: the engine loads both
    // and writes r0 = 0x20000109; LDRD r2, r3, [r0] (E9D0 2300) with r0 =
    // 0x20000102 loads both. Multiple and doubleword accesses must be word
    // aligned: a UsageFault (UNALIGNED) before any transfer.
    {"LDM, STM, LDRD, STRD at an address that is not a multiple of 4 run",
     [](const Slot& s, const Steering& st) {
         const Mem m = s.insn.row->mem;
         return st.misaligned && (m == Mem::Multiple || m == Mem::MultipleDb || m == Mem::Dual);
     },
     Architecture::Fault, FaultKind::Unaligned},
    // STREX r1, r2, [r0] (E840 2100) with r0 = 0x20000101 and no reservation
    // of that address: the engine fails the store (r1 = 1) without a fault.
    // The alignment check comes before the monitor's: UsageFault (UNALIGNED).
    {"STREX, STREXB, STREXH at a misaligned address fail without a fault",
     [](const Slot& s, const Steering& st) {
         return st.misaligned && s.insn.row->mem == Mem::Exclusive && !((s.insn.bits >> 20) & 1);
     },
     Architecture::Fault, FaultKind::Unaligned},
    // SUBS PC, LR, #0 (F3DE 8F00) with LR = 0x00008005: the engine returns as
    // the A profile's exception return does: PC = 0x00008004 and xPSR from
    // an SPSR of 0, the Thumb bit clear. The M profile has no such
    // instruction: UNDEFINED.
    {"SUBS PC, LR runs as the A profile's exception return",
     [](const Slot& s, const Steering&) { return wide(s, 0xFFFFFF00, 0xF3DE8F00); },
     Architecture::Fault, FaultKind::Undefined},
    // STC p0, c0, [r0], {0} with P = U = D = W = 0 (EC00 0B00): the engine
    // takes the coprocessor's UsageFault (NOCP). op1 00000x of the
    // coprocessor space is UNDEFINED (UNDEFINSTR), decoded before any
    // coprocessor is asked.
    {"coprocessor op1 00000x faults as a coprocessor access",
     [](const Slot& s, const Steering&) { return wide(s, 0xEFE00000, 0xEC000000); },
     Architecture::Fault, FaultKind::Undefined},
    // YIELD (BF10, F3AF 8001): the engine stops with UC_ERR_INSN_INVALID.
    // A hint this core executes as a NOP.
    {"YIELD stops the engine",
     [](const Slot& s, const Steering&) {
         return s.insn.bits == 0xBF10 || s.insn.bits == 0xF3AF8001;
     },
     Architecture::Nop},
    // ITT EQ; ISB; MOVS r0, #1 (BF04 F3BF 8F6F 2001) with Z set: after the
    // ISB the engine's IT state is gone, and the MOVS runs outside the block
    // and clears Z. The ISB advances the IT state like any instruction, and
    // the MOV in the block leaves the flags alone.
    {"ISB in an IT block drops the rest of the block",
     [](const Slot& s, const Steering&) { return s.in_it && wide(s, 0xFFFFFFF0, 0xF3BF8F60); },
     Architecture::ItAdvance},
};

// Whether the instruction after this xPSR runs: outside an IT block, or
// its slot's condition holds.
bool condition_passes(uint32_t xpsr)
{
    const uint32_t it = ((xpsr >> 25) & 3) | ((xpsr >> 8) & 0xFC);
    if ((it & 0xF) == 0)
        return true;
    const bool n = xpsr >> 31 & 1, z = xpsr >> 30 & 1, c = xpsr >> 29 & 1, v = xpsr >> 28 & 1;
    const unsigned cond = it >> 4;
    bool r = false;
    switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = n == v && !z; break;
    default: r = true; break;
    }
    return (cond & 1) && cond != 15 ? !r : r;
}

// A gap matters only where the instruction runs: with the Thumb bit clear
// both cores fault before it, and one whose IT condition fails does nothing.
const EngineGap* engine_gap(const Slot& slot, const Steering& steering, uint32_t xpsr)
{
    if (!(xpsr & (1u << 24)))
        return nullptr;
    for (const EngineGap& g : kEngineGaps)
        if (g.applies(slot, steering) && (g.architecture != Architecture::Fault || condition_passes(xpsr)))
            return &g;
    return nullptr;
}

// xPSR with the IT state advanced past one instruction.
uint32_t it_advanced(uint32_t xpsr)
{
    uint32_t it = ((xpsr >> 25) & 3) | ((xpsr >> 8) & 0xFC);
    it = (it & 7) == 0 ? 0 : (it & 0xE0) | ((it << 1) & 0x1F);
    return (xpsr & ~0x0600FC00u) | (it & 3) << 25 | (it & 0xFC) << 8;
}

struct Tally {
    uint64_t compared = 0;      // instructions after which both agreed
    uint64_t faults = 0;        // of them, faults both took alike
    uint64_t architecture = 0;  // engine gaps: the core checked against the architecture
    std::map<std::string, uint64_t> gaps;
    std::map<const Row*, uint64_t> rows;
    struct Failure {
        uint64_t seed;
        std::string text;
    };
    std::vector<Failure> failures;
};

std::string seed_text(uint64_t seed)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(seed));
    return buf;
}

std::string steering_text(const Steering& s)
{
    std::string out;
    for (const auto& [reg, value] : s.regs)
        out += " r" + std::to_string(reg) + "=" + hex32(value);
    for (const Poke& p : s.memory)
        out += " [" + hex32(p.address) + "]." + std::to_string(p.width * 8) + "=" + hex32(p.value);
    if (s.flags)
        out += " flags=" + hex32(*s.flags);
    return out.empty() ? " nothing" : out;
}

class RandomStreams : public ::testing::TestWithParam<const Class*> {
protected:
    NoPeripherals bus;
    Nvic nvic;
    Lockstep pair{nvic, bus};
    Tally tally;
    bool trace = false;

    void fail(const Stream& s, const Slot& slot, unsigned index, const std::array<uint32_t, 17>& before,
              const Steering& setup, const std::vector<std::string>& lines)
    {
        std::string f = "seed " + seed_text(s.seed) + ", instruction " + std::to_string(index) +
                        " at " + hex32(slot.address) + ": " + slot.insn.text() +
                        (slot.in_it ? " (in an IT block)" : "") + "\n  before: " + registers_text(before) +
                        "\n  set:" + steering_text(setup);
        for (const std::string& l : lines)
            f += "\n  " + l;
        tally.failures.push_back({s.seed, f});
    }

    void run_stream(const Class& c, uint64_t seed)
    {
        const Stream s = generate(c, seed, kCodeBase);
        Rng rng(seed * 0x9E3779B97F4A7C15ull + 1);
        pair.load(s.base, s.bytes());
        std::vector<uint8_t> ram(kRamSize);
        for (uint8_t& b : ram)
            b = static_cast<uint8_t>(rng.next());
        pair.load(kRamBase, ram);

        // Thread mode on the main stack, privileged, nothing masked.
        if (pair.engine().reg(Core::kControl) & 1)
            pair.renew_engine();
        for (unsigned n : {Core::kControl, Core::kPrimask, Core::kBasepri, Core::kFaultmask})
            pair.set_reg(n, 0);
        for (unsigned n = 0; n < 13; ++n)
            pair.set_reg(n, rng.value());
        pair.set_reg(Core::kLr, rng.value());
        pair.set_reg(Core::kSp, kWindowLow + rng.below(kWindowHigh - kWindowLow) / 8 * 8);
        pair.set_reg(Core::kPsp, kWindowLow + rng.below(kWindowHigh - kWindowLow) / 8 * 8);
        pair.set_reg(Core::kXpsr, (rng.next() & 0xF8000000) | 1u << 24);
        pair.set_reg(Core::kPc, s.base | 1);

        for (unsigned index = 0; index < 4 * s.slots.size(); ++index) {
            const uint32_t pc = pair.core.reg(Core::kPc);
            if (pc == s.end)
                return;
            const Slot* slot = s.at(pc);
            if (!slot) {
                tally.failures.push_back(
                    {s.seed, "seed " + seed_text(s.seed) + ": the PC left the stream at " + hex32(pc)});
                return;
            }
            const std::array<uint32_t, 17> before = pair.engine_registers();
            std::array<uint32_t, 16> r;
            std::copy_n(before.begin(), 16, r.begin());
            const Steering setup = steer(s, *slot, r, rng);
            for (const auto& [reg, value] : setup.regs)
                pair.set_reg(reg, value);
            for (const Poke& p : setup.memory)
                pair.poke(p.address, p.width, p.value);
            if (setup.flags)
                pair.set_reg(Core::kXpsr, (pair.core.reg(Core::kXpsr) & 0x0FFFFFFF) | *setup.flags);
            if (trace)
                std::printf("  %s: %s  set:%s\n", hex32(pc).c_str(), slot->insn.text().c_str(),
                            steering_text(setup).c_str());

            const EngineGap* gap = engine_gap(*slot, setup, pair.engine().reg(Core::kXpsr));
            if (gap) {
                ++tally.architecture;
                ++tally.gaps[gap->name];
            }
            if (gap && gap->architecture == Architecture::Fault) {
                const Lockstep::CoreStep cs = pair.step_core();
                ++tally.rows[slot->insn.row];
                if (cs.fault != gap->fault)
                    fail(s, *slot, index, before, setup,
                         {std::string("the architecture says: ") + fault_name(gap->fault) + "; core: " +
                          (cs.exit == Core::Exit::Fault ? fault_name(cs.fault) : "ran it")});
                return;
            }
            const uint32_t xpsr_before = pair.engine().reg(Core::kXpsr);  // after the steering
            const Lockstep::CoreStep cs = pair.step_core();
            Engine::Step es;
            if (gap && gap->architecture == Architecture::Nop)
                pair.engine().set_reg(Core::kPc, pc + slot->insn.size());
            else
                es = pair.engine().step();
            if (gap)
                pair.engine().set_reg(Core::kXpsr, (pair.engine().reg(Core::kXpsr) & ~0x0600FC00u) |
                                                     (it_advanced(xpsr_before) & 0x0600FC00u));
            // LDRB r10, [sp], #0x75 (F83D AB75) with SP = 0x20000EDC: the
            // engine writes SP = 0x20000F51. SP's bits 1:0 read as zero and
            // ignore writes, whatever instruction writes it: the engine's SP
            // is held to that, for any instruction, before the comparison.
            if (const uint32_t sp = pair.engine().reg(Core::kSp); sp & 3) {
                pair.engine().set_reg(Core::kSp, sp & ~3u);
                ++tally.architecture;
                ++tally.gaps["SP written with bits 1:0 set keeps them"];
            }
            if (cs.exit != Core::Exit::Budget && cs.exit != Core::Exit::Fault) {
                fail(s, *slot, index, before, setup,
                     {"the core left run() with exit " + std::to_string(static_cast<int>(cs.exit))});
                return;
            }
            const FaultKind core_fault = cs.exit == Core::Exit::Fault ? cs.fault : FaultKind::None;
            if (es.fault != FaultKind::None || core_fault != FaultKind::None) {
                if (es.fault != core_fault) {
                    fail(s, *slot, index, before, setup,
                         {std::string("engine: ") + fault_name(es.fault) + " (" + es.what + "), core: " +
                          fault_name(core_fault) + (cs.what.empty() ? "" : " (" + cs.what + ")")});
                } else {
                    ++tally.compared;
                    ++tally.faults;
                    ++tally.rows[slot->insn.row];
                }
                return;
            }
            const std::vector<std::string> diffs = pair.differences();
            if (trace)
                for (const std::string& d : diffs)
                    std::printf("    %s\n", d.c_str());
            if (!diffs.empty()) {
                fail(s, *slot, index, before, setup, diffs);
                return;
            }
            ++tally.compared;
            ++tally.rows[slot->insn.row];
        }
    }
};

TEST_P(RandomStreams, AgreeAfterEveryInstruction)
{
    const Class& c = *GetParam();
    const size_t class_index = static_cast<size_t>(&c - classes().data());

    // Flash around the code holds random words for the literal loads.
    Rng flash_rng(class_index + 1);
    std::vector<uint8_t> flash(0x4000);
    for (uint8_t& b : flash)
        b = static_cast<uint8_t>(flash_rng.next());
    pair.load(kCodeBase - 0x2000, flash);

    unsigned streams = c.streams;
    if (const char* scale = std::getenv("CORE_DIFF_SCALE"))
        streams *= static_cast<unsigned>(std::max(1L, std::strtol(scale, nullptr, 0)));
    const auto seed_of = [&](unsigned i) { return (uint64_t{class_index + 1} << 32) | i; };
    if (const char* only = std::getenv("CORE_DIFF_SEED")) {
        const uint64_t seed = std::strtoull(only, nullptr, 0);
        if ((seed >> 32) != class_index + 1)
            GTEST_SKIP() << "seed " << only << " is another class's";
        trace = true;
        streams = 1;
        run_stream(c, seed);
    } else {
        for (unsigned i = 0; i < streams; ++i)
            run_stream(c, seed_of(i));
    }

    std::printf("[ counts   ] %s: %llu instructions compared in %u streams, %llu of them faults; "
                "%llu checked against the architecture\n",
                c.name, static_cast<unsigned long long>(tally.compared), streams,
                static_cast<unsigned long long>(tally.faults),
                static_cast<unsigned long long>(tally.architecture));
    for (const auto& [name, n] : tally.gaps)
        std::printf("[ counts   ]   engine gap \"%s\": %llu\n", name.c_str(),
                    static_cast<unsigned long long>(n));

    constexpr size_t kShown = 10;
    for (size_t i = 0; i < tally.failures.size() && i < kShown; ++i)
        ADD_FAILURE() << tally.failures[i].text << "\n  rerun: CORE_DIFF_SEED="
                      << seed_text(tally.failures[i].seed) << " core_diff_tests --gtest_filter=*/" << c.id;
    EXPECT_EQ(tally.failures.size(), 0u) << "streams that disagreed (the first " << kShown << " above)";
    // Every pattern of the class ran: a table row nothing draws tests nothing.
    for (const Row& row : c.rows) {
        // IT is drawn for every class, from its own row.
        if (!std::getenv("CORE_DIFF_SEED") && !(row.flags & kIt)) {
            EXPECT_GT(tally.rows[&row], 0u) << "no instruction of \"" << row.name << "\" ran";
        }
    }
}

std::vector<const Class*> all_classes()
{
    std::vector<const Class*> out;
    for (const Class& c : classes())
        out.push_back(&c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Thumb, RandomStreams, ::testing::ValuesIn(all_classes()),
                         [](const ::testing::TestParamInfo<const Class*>& info) { return info.param->id; });

}  // namespace
}  // namespace vboard::test
