#pragma once
// Model of the core's data watchpoint and trace unit as firmware uses it:
// the cycle counter, at 0xE0001000.
//
//   CTRL    0x00  bit 0 CYCCNTENA; reads 0 comparators, and the counter present
//   CYCCNT  0x04  32-bit count of core clock cycles, writable, wraps at 2^32
//
// The counter counts while CYCCNTENA is set and the debug control block's
// TRCENA (DEMCR bit 24) enables the unit, one count per core clock cycle
// exactly as the core counts its cycles. The count is worked out from the
// core's cycle count when it is read: nothing happens per cycle. The
// comparators (the debugger's watchpoints) are the board's own business and
// not in this register table.

#include <cstdint>
#include <functional>

#include "bus/Peripheral.h"

namespace vboard {

class Dwt : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE0001000;
    static constexpr uint32_t kCycCntEna = 1u << 0;

    // `core_cycles`: the core clock cycles counted up to the present.
    explicit Dwt(std::function<uint64_t()> core_cycles);

    // TRCENA from the debug control block.
    void set_trace_enabled(bool on);
    uint32_t cyccnt() const;

    void reset() override;
    bool could_wake(const IrqEnables&) const override { return false; }
    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;

private:
    bool counting() const { return trace_ && (ctrl_ & kCycCntEna); }
    // Takes the count at the present cycle as the new starting point.
    void restart();

    std::function<uint64_t()> core_cycles_;
    bool trace_ = false;
    uint32_t ctrl_ = 0;
    uint32_t start_count_ = 0;  // CYCCNT at start_cycle_, or held while not counting
    uint64_t start_cycle_ = 0;
};

}  // namespace vboard
