#pragma once
// Model of the core's debug control block as firmware uses it: DEMCR at
// 0xE000EDFC, of which only TRCENA (bit 24) does anything here: it enables
// the DWT unit and so its cycle counter. The vector catch and monitor bits
// are stored and read back; the debugger halts the board by its own means,
// not through this block.

#include <cstdint>
#include <functional>

#include "bus/Peripheral.h"

namespace vboard {

class DebugControl : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000EDF0;
    static constexpr uint32_t kTrcEna = 1u << 24;

    DebugControl();

    // Called with TRCENA whenever a write changes it, and on reset.
    void on_trace_enable(std::function<void(bool)> fn) { on_trace_ = std::move(fn); }
    uint32_t demcr() const { return demcr_; }

    void reset() override;
    bool could_wake(const IrqEnables&) const override { return false; }
    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;

private:
    uint32_t demcr_ = 0;
    std::function<void(bool)> on_trace_;
};

}  // namespace vboard
