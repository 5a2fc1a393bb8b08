/*
 * Runs two implementations of the processor over separate but equal memories and reports where
 * their states part. Loads, register writes and pokes go to both sides, so a comparison starts
 * from a common state. step_core() advances the core alone; the caller steps the engine itself and
 * then asks differences() for the mismatches. When the engine cannot follow the core, hand_over()
 * copies the core's registers and RAM across.
 */
#include "core/Lockstep.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace vboard::test {

using core::Core;

std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

namespace {

const char* reg_name(unsigned n)
{
    // Indexed by register number, so the order must match the numbering in Core.
    static const char* kNames[Core::kRegCount] = {
        "r0", "r1",  "r2",  "r3",  "r4", "r5", "r6",   "r7",  "r8",      "r9",      "r10",      "r11",
        "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"};
    return kNames[n];
}

}  // namespace

// The memories are declared before the core and the engine in the class, so they are already
// filled when both are constructed over them.
Lockstep::Lockstep(Nvic& nvic, core::SystemBus& bus, Engine::Stepping stepping)
    : stepping(stepping),
      core_flash(kFlashSize, 0xFF),
      core_ram(kRamSize, 0),
      engine_flash(kFlashSize, 0xFF),
      engine_ram(kRamSize, 0),
      core(nvic, bus, core_flash, core_ram),
      engine_(std::make_unique<Engine>(engine_flash, engine_ram, stepping))
{
    // A fault leaves run() before anything of it happens: the engine takes
    // no exceptions, so a fault ends the comparison.
    core.set_fault_handling(Core::FaultHandling::Report);
}

void Lockstep::load(uint32_t address, std::span<const uint8_t> bytes)
{
    core.write_memory(address, bytes);
    // An address outside flash is taken as RAM. The copy has no bounds check, so the bytes must
    // fit in the region they start in.
    std::vector<uint8_t>& mem = in_range(address, kFlashBase, kFlashSize) ? engine_flash : engine_ram;
    const uint32_t base = in_range(address, kFlashBase, kFlashSize) ? kFlashBase : kRamBase;
    std::memcpy(mem.data() + (address - base), bytes.data(), bytes.size());
    // The copy bypasses the engine, which has to be told that code in this range may be stale.
    engine().code_changed(address, address + static_cast<uint32_t>(bytes.size()));
}

void Lockstep::hand_over()
{
    // xPSR and CONTROL first: they decide which stack pointer SP is.
    for (unsigned n : {Core::kXpsr, Core::kControl, Core::kMsp, Core::kPsp, Core::kPrimask, Core::kBasepri,
                       Core::kFaultmask})
        engine().set_reg(n, core.reg(n));
    for (unsigned n = 0; n <= Core::kPc; ++n)
        engine().set_reg(n, core.reg(n));
    // Copied in place, so the engine keeps working on the same buffer.
    std::copy(core_ram.begin(), core_ram.end(), engine_ram.begin());
}

// Memory contents survive, but register values are not carried over: the caller sets them again.
void Lockstep::renew_engine()
{
    engine_ = std::make_unique<Engine>(engine_flash, engine_ram, stepping);
}

void Lockstep::set_reg(unsigned n, uint32_t value)
{
    core.set_reg(n, value);
    engine().set_reg(n, value);
}

void Lockstep::poke(uint32_t address, unsigned width, uint32_t value)
{
    uint8_t bytes[4];
    // Little-endian, for a width of up to 4: width 2 and value 0x1234 give the bytes 34 12.
    for (unsigned i = 0; i < width; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    core.write_memory(address, {bytes, width});
    std::memcpy(engine_ram.data() + (address - kRamBase), bytes, width);
}

std::vector<std::string> Lockstep::differences() const
{
    std::vector<std::string> out;
    // Unprivileged, the engine reads the stack pointers and the masks as its
    // MRS does there: as 0. SP itself and CONTROL read true.
    const bool unprivileged = core.reg(Core::kControl) & 1;
    compared_ = engine().regs();
    for (unsigned n = 0; n < Core::kRegCount; ++n) {
        // Relies on MSP, PSP and the three masks having consecutive numbers.
        if (unprivileged && n >= Core::kMsp && n <= Core::kFaultmask)
            continue;
        uint32_t expected = compared_[n], seen = core.reg(n);
        if (n == Core::kXpsr) {
            expected &= kXpsrCompared;
            seen &= kXpsrCompared;
        }
        if (expected != seen)
            out.push_back(std::string(reg_name(n)) + ": engine " + hex32(expected) + ", core " +
                          hex32(seen));
    }
    // Comparing all of RAM at once keeps the usual case fast. The byte scan runs only after a
    // mismatch and stops at eight lines.
    if (std::memcmp(engine_ram.data(), core_ram.data(), kRamSize) == 0)
        return out;
    unsigned shown = 0;
    for (uint32_t i = 0; i < kRamSize && shown < 8; ++i) {
        if (engine_ram[i] == core_ram[i])
            continue;
        char buf[80];
        std::snprintf(buf, sizeof buf, "RAM 0x%08X: engine 0x%02X, core 0x%02X", kRamBase + i,
                      engine_ram[i], core_ram[i]);
        out.push_back(buf);
        ++shown;
    }
    return out;
}

std::array<uint32_t, 17> Lockstep::engine_registers() const
{
    std::array<uint32_t, 17> r{};
    const auto all = engine().regs();
    std::copy_n(all.begin(), r.size(), r.begin());
    return r;
}

// All zeros until differences() has run once.
std::array<uint32_t, 17> Lockstep::compared_registers() const
{
    std::array<uint32_t, 17> r{};
    std::copy_n(compared_.begin(), r.size(), r.begin());
    return r;
}

std::string registers_text(const std::array<uint32_t, 17>& r)
{
    std::string s;
    for (unsigned n = 0; n < r.size(); ++n) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%s=%08X", n ? " " : "", reg_name(n), r[n]);
        s += buf;
    }
    return s;
}

Lockstep::CoreStep Lockstep::step_core()
{
    // A deadline far off: only the budget of one instruction ends the run.
    const core::Ticks deadline = core.time() + 1'000'000;
    Core::Exit exit = core.run(deadline, 1);
    // With ITT EQ this makes three runs: the IT, then its two instructions. Any exit other than
    // Budget, such as a fault inside the block, ends it early.
    if (stepping == Engine::Stepping::ItBlocks)
        while (exit == Core::Exit::Budget && core.in_it_block())
            exit = core.run(deadline, 1);
    CoreStep step{exit, FaultKind::None, ""};
    if (exit == Core::Exit::Fault && core.last_fault()) {
        step.fault = fault_kind(*core.last_fault());
        step.what = core.last_fault()->what;
    }
    return step;
}

}  // namespace vboard::test
