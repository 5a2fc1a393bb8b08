#pragma once
// The Unicorn engine's Cortex-M3 (Debian's 2.0.1), as the oracle the board's
// own core is compared with: flash and RAM mapped onto host buffers, and one
// instruction per step.
//
// Stepping: uc_emu_start from the PC with a count of one, which stops the
// engine after one instruction, taken branches included, but inside an IT
// block only at its end. For exact steps the next instruction's address is
// also given as the end: that stops the engine after exactly one
// instruction even in an IT block, and there it shows the IT state in xPSR,
// which it hides from hooks. An end is read when code is translated, so
// each exact step translates afresh, twenty times slower than steps that
// give an end no PC reaches and let the engine reuse its translations.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Core.h"

struct uc_struct;

namespace vboard::test {

// What stopped an instruction, in the terms both cores share.
enum class FaultKind { None, Undefined, InvalidState, NoCoprocessor, Unaligned, BusError, Other };
const char* fault_name(FaultKind kind);

// The core's fault, from the fault status bits it sets.
FaultKind fault_kind(const core::Observer::Fault& fault);

class Engine {
public:
    enum class Stepping {
        Exact,     // one instruction a step
        ItBlocks,  // an IT instruction and its block are one step
    };
    Engine(std::span<uint8_t> flash, std::span<uint8_t> ram, Stepping stepping = Stepping::Exact);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The peripheral region, its bit-band alias and the system control
    // space, answered by these (address, width[, value]).
    struct Peripherals {
        std::function<uint32_t(uint32_t, unsigned)> read;
        std::function<void(uint32_t, unsigned, uint32_t)> write;
    };
    void map_peripherals(Peripherals peripherals);

    // Runs the instruction at the PC (with ItBlocks, an IT instruction runs
    // with its block). A fault leaves the PC at it.
    struct Step {
        FaultKind fault = FaultKind::None;
        std::string what;  // the engine's own words for it
    };
    Step step();

    // By the core's register numbers (core::Core::Reg).
    uint32_t reg(unsigned n) const;
    std::array<uint32_t, core::Core::kRegCount> regs() const;
    void set_reg(unsigned n, uint32_t value);

    // Code at [begin, end) changed: the engine must not run what it
    // translated from it before.
    void code_changed(uint32_t begin, uint32_t end);

private:
    struct Window {
        Engine* engine;
        uint32_t base;
    };
    Stepping stepping_;
    uc_struct* uc_ = nullptr;
    Peripherals peripherals_;
    std::vector<std::unique_ptr<Window>> windows_;
    int interrupt_ = -1;

    friend struct EngineHooks;
};

}  // namespace vboard::test
