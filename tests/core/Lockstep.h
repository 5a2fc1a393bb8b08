#pragma once
// The board's core and the engine side by side, each with flash and RAM of
// its own: the same bytes loaded into both, the same registers set on both,
// and after each instruction every register, the flags and all of RAM
// compared.

#include <array>
#include <memory>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bus/MemoryMap.h"
#include "core/Core.h"
#include "core/EngineOracle.h"
#include "scs/Nvic.h"

namespace vboard::test {

// xPSR bits both must agree on: N Z C V Q, the IT state, T and the exception
// number. The Cortex-M3 has no GE bits; bit 9 exists only in frames.
inline constexpr uint32_t kXpsrCompared = 0xFF00FDFF;

class Lockstep {
public:
    Lockstep(Nvic& nvic, core::SystemBus& bus, Engine::Stepping stepping = Engine::Stepping::Exact);

    // Flash or RAM, on both.
    void load(uint32_t address, std::span<const uint8_t> bytes);
    void set_reg(unsigned n, uint32_t value);
    void poke(uint32_t address, unsigned width, uint32_t value);

    // One line per register or RAM byte that differs, "r3: engine 0x..., core
    // 0x..."; empty when the two agree.
    std::vector<std::string> differences() const;
    // The engine's r0-r15 and xPSR; as differences() last read them.
    std::array<uint32_t, 17> engine_registers() const;
    std::array<uint32_t, 17> compared_registers() const;

    // Our core runs the instruction at its PC: with ItBlocks stepping, an IT
    // instruction with its block, as the engine does.
    struct CoreStep {
        core::Core::Exit exit;
        FaultKind fault = FaultKind::None;  // for Exit::Fault
        std::string what;
    };
    CoreStep step_core();

    // The engine takes our core's registers and RAM, as after an exception
    // entry or return, which the engine cannot do itself.
    void hand_over();
    // A new engine on the same memories: the only way back to privileged
    // thread mode once code has set CONTROL.nPRIV (the engine writes CONTROL
    // as MSR does, and MSR cannot clear it there).
    void renew_engine();

    Engine::Stepping stepping;
    std::vector<uint8_t> core_flash, core_ram, engine_flash, engine_ram;
    core::Core core;
    std::unique_ptr<Engine> engine_;
    mutable std::array<uint32_t, core::Core::kRegCount> compared_{};
    Engine& engine() const { return *engine_; }
};

std::string hex32(uint32_t v);
// "r0=... r1=... xpsr=...", for a report.
std::string registers_text(const std::array<uint32_t, 17>& r);

}  // namespace vboard::test
