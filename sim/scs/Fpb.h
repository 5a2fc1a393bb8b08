#pragma once
// Model of the core's flash patch and breakpoint unit, at 0xE0002000: six
// instruction address comparators and two literal comparators.
//
//   FP_CTRL   0x00  ENABLE (bit 0), written only with KEY (bit 1) set;
//                   reads NUM_CODE 6, NUM_LIT 2
//   FP_REMAP  0x04  REMAP (bits 28:5) stored; RMPSPT reads 1
//   FP_COMP0-7 0x08-0x24  ENABLE (bit 0), COMP (bits 28:2), REPLACE (31:30)
//   PID4-CID3 0xFD0-0xFFC the identification registers
//
// An enabled instruction comparator (0-5) whose REPLACE is not 00, while
// FP_CTRL.ENABLE is set, is a breakpoint on the halfword it names (REPLACE
// 01 the lower, 10 the upper, 11 both) of the code region: the board takes
// the debug event as the architecture says (Board). Remapping, REPLACE 00
// and the literal comparators, is not modelled: those comparators are
// stored and read back and do nothing.

#include <cstdint>
#include <functional>
#include <set>

#include "bus/Peripheral.h"

namespace vboard {

class Fpb : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE0002000;
    static constexpr unsigned kCodeComparators = 6, kLiteralComparators = 2;

    Fpb();

    // Called whenever the set of breakpoint addresses changes, with the
    // addresses it had before and has now.
    using Changed = std::function<void(const std::set<uint32_t>& before, const std::set<uint32_t>& after)>;
    void on_change(Changed fn) { on_change_ = std::move(fn); }
    bool breaks_at(uint32_t address) const { return breakpoints_.contains(address); }

    void reset() override;
    bool could_wake(const IrqEnables&) const override { return false; }
    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;

private:
    void update();

    bool enabled_ = false;
    uint32_t remap_ = 0;
    uint32_t comp_[kCodeComparators + kLiteralComparators] = {};
    std::set<uint32_t> breakpoints_;
    Changed on_change_;
};

}  // namespace vboard
