#pragma once
// Model of the NVIC registers in the system control space: per-line enable,
// pending and active bits for the device's 40 interrupt lines, written through
// set and clear words where a 1 acts and a 0 leaves the bit alone.

#include <cstdint>

#include "Peripheral.h"

namespace vboard {

class Nvic : public Peripheral {
public:
    static constexpr unsigned kLines = 40;

    Nvic();

    bool enabled(unsigned line) const { return (enabled_ >> line) & 1u; }
    bool pending(unsigned line) const { return (pending_ >> line) & 1u; }
    bool active(unsigned line) const { return (active_ >> line) & 1u; }

    // A peripheral's request line: a high level makes the interrupt pending.
    void set_line(unsigned line, bool level)
    {
        if (level)
            pending_ |= bit(line);
    }

    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;

private:
    static uint64_t bit(unsigned line) { return line < kLines ? uint64_t{1} << line : 0; }

    uint64_t enabled_ = 0;
    uint64_t pending_ = 0;
    uint64_t active_ = 0;
};

}  // namespace vboard
