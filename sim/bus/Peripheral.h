#pragma once
// A memory-mapped peripheral model. Each model lists its registers (offset,
// width, name) from the chip's register tables; the bus refuses any access
// that does not hit the start of a listed register with that register's own
// width, so a wrong offset or a wrong width in the firmware shows up as a bus
// error instead of passing quietly.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace vboard {

// A peripheral's interrupt request output, as wired to its NVIC line: called
// with the new level whenever the level changes.
using IrqLine = std::function<void(bool level)>;

// Which interrupt lines get through to the core: the NVIC's enable bits.
class IrqEnables {
public:
    virtual bool enabled(unsigned line) const = 0;

protected:
    ~IrqEnables() = default;
};

// Anything on the board that keeps time of its own: a model, or a device
// wired to one. Every one of them says whether what it has under way could
// still change what the firmware sees (a byte on its wire, a timer that
// will interrupt or reset the chip, an exception pending); the board stops
// a run as idle only when none can. `irqs` says which interrupt lines the
// NVIC lets through.
class WakeSource {
public:
    virtual bool could_wake(const IrqEnables& irqs) const = 0;

protected:
    ~WakeSource() = default;
};

struct Register {
    uint32_t offset;
    uint8_t width;  // bytes: 1, 2 or 4
    std::string_view name;
    // The register also takes byte and halfword accesses to its parts (the
    // core's priority registers do); the bus turns them into a read, or a
    // read-modify-write, of the whole register.
    bool byte_lanes = false;
    // What the model does with it, in a few words, for the register
    // reference: "read as zero", "the count of core clock cycles", ...
    std::string_view about = {};
};

class Peripheral : public WakeSource {
public:
    Peripheral(std::string_view name, uint32_t base) : name_(name), base_(base) {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    std::string_view name() const { return name_; }
    uint32_t base() const { return base_; }

    virtual std::span<const Register> registers() const = 0;

    // Back to the state the chip's reset leaves it in.
    virtual void reset() = 0;

    // Called only for a listed register, with its width already checked.
    // Reads may have side effects (a FIFO pops, a flag clears), as on the chip.
    virtual uint32_t read(const Register& reg) = 0;
    virtual void write(const Register& reg, uint32_t value) = 0;
    // A read of the register that, most times, only looks at the model's
    // own state: it schedules nothing, moves no interrupt line, calls out
    // to nothing and needs neither the time nor the core. The bus lets the
    // core call it directly for a register it has decoded (the status
    // register a wait polls). It gives the register's value, or kNotPlain
    // with nothing done when this read has more to it (a flag to clear),
    // which then goes through read(). Null: every read goes through read().
    // `model` is the Peripheral.
    using PlainRead = uint64_t (*)(void* model);
    static constexpr uint64_t kNotPlain = ~uint64_t{0};
    virtual PlainRead plain_read(const Register& /*reg*/) const { return nullptr; }
    // A byte or halfword write to a register with byte lanes: `value` holds
    // the written bytes in their place, `mask` covers them. A read-modify-
    // write of the whole register unless the model says otherwise (a
    // register whose bits clear when written with one must not see the
    // other lanes' bits written back).
    virtual void write_lanes(const Register& reg, uint32_t value, uint32_t mask)
    {
        write(reg, (read(reg) & ~mask) | (value & mask));
    }

    // The register that starts at this offset, if any.
    const Register* register_at(uint32_t offset) const;
    // The register whose bytes include this offset, if any.
    const Register* register_containing(uint32_t offset) const;
    // One past the last byte of the last register.
    uint32_t extent() const
    {
        if (extent_ == 0)
            extent_ = compute_extent();
        return extent_;
    }

private:
    uint32_t compute_extent() const;

    std::string_view name_;
    uint32_t base_;
    mutable uint32_t extent_ = 0;  // the register table never changes
};

}  // namespace vboard
