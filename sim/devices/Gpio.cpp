/*
 * Works out the level on each wire of a port from its registers, the outside drivers and the
 * pulls, and reports the pins that moved. Register writes, drive() and reset() change their inputs
 * first and then call settle(), which recomputes every pin, compares the result with levels_ and
 * tells the history, the watcher and the listeners. level(), levels() and GPIN return the stored
 * levels_, so a new input that skipped settle() would leave them stale.
 */
#include "devices/Gpio.h"

#include <stdexcept>
#include <string>

namespace vboard {

namespace {

constexpr Register kRegisters[] = {
    {0x00, 2, "GPCON", false, "two bits a pin: 0 the port's own pin, 1 to 3 a peripheral's function"},
    {0x04, 1, "GPOEN", false, "a 1 makes that pin drive its GPOUT bit, while it is the port's own"},
    {0x08, 1, "GPPUL", false, "a 1 pulls that pin, when nothing drives it, to the port's pull level: "
                              "up on ports 0 and 1, low on port 2"},
    {0x0C, 1, "GPOCE", false, "a 1 makes that output open circuit: it drives a 0 only"},
    {0x14, 1, "GPIN", false, "the level on each pin's wire; writes ignored"},
    {0x18, 1, "GPOUT", false, "the output latch"},
    {0x1C, 1, "GPSET", false, "a 1 sets that latch bit; reads the latch"},
    {0x20, 1, "GPCLR", false, "a 1 clears that latch bit; reads the latch"},
    {0x24, 1, "GPTGL", false, "a 1 toggles that latch bit; reads the latch"},
};

bool bit(uint32_t value, unsigned n)
{
    return (value >> n) & 1u;
}

}  // namespace

// levels_ is declared after the registers, pull_level_ and outside_, so compute_levels() reads
// initialised members here; that declaration order must stay. The starting levels raise no event.
GpioPort::GpioPort(std::string_view name, uint32_t base, VirtualClock& clock, uint8_t pull_level)
    : Peripheral(name, base), clock_(clock), pull_level_(pull_level), levels_(compute_levels())
{
}

void GpioPort::reset()
{
    con_ = 0x0000;
    oen_ = 0x00;
    pul_ = 0xFF;
    oce_ = 0x00;
    out_ = 0x00;
    // One call after all the registers are back, so a pin reports at most its net change and no
    // level in between.
    settle();
}

std::span<const Register> GpioPort::registers() const
{
    return kRegisters;
}

void GpioPort::check_pin(unsigned pin)
{
    if (pin >= kPins)
        throw std::out_of_range("a port has pins 0 to 7, not " + std::to_string(pin));
}

unsigned GpioPort::function(unsigned pin) const
{
    check_pin(pin);
    // With GPCON 0x0090, pin 2 gives 1 (bits 5:4) and pin 3 gives 2 (bits 7:6).
    return (con_ >> (2 * pin)) & 3u;
}

bool GpioPort::level(unsigned pin) const
{
    check_pin(pin);
    return bit(levels_, pin);
}

uint8_t GpioPort::levels() const
{
    return levels_;
}

bool GpioPort::output(unsigned pin) const
{
    check_pin(pin);
    return function(pin) == 0 && bit(oen_, pin);
}

std::optional<bool> GpioPort::port_drive(unsigned pin) const
{
    if (function(pin) != 0 || !bit(oen_, pin))
        return std::nullopt;
    const bool latch = bit(out_, pin);
    if (bit(oce_, pin) && latch)
        return std::nullopt;  // open circuit: only a 0 is driven
    return latch;
}

uint8_t GpioPort::compute_levels() const
{
    uint8_t levels = 0;
    for (unsigned pin = 0; pin < kPins; ++pin) {
        std::optional<bool> level = port_drive(pin);
        // An outside level hidden by the port's own drive stays in outside_ and shows again when
        // the port lets go.
        if (!level)
            level = outside_[pin];
        if (!level)
            level = bit(pul_, pin) && bit(pull_level_, pin);
        // The pull step has filled in any level still empty, so there is a value to read here.
        if (*level)
            levels = static_cast<uint8_t>(levels | 1u << pin);
    }
    return levels;
}

void GpioPort::settle()
{
    const uint8_t before = levels_;
    const uint8_t after = compute_levels();
    // Stored before anyone is called: a listener that drives a pin re-enters settle(), which must
    // compare with these levels or it would report the same changes again.
    levels_ = after;
    // From 0xFF to 0xFB this is 0x04: only pin 2 moved, and it fell.
    const uint8_t changed = before ^ after;
    const Cycles now = clock_.now();
    // Done on every call, even with no level changed, because an output may drive the level its
    // pin already had.
    for (unsigned pin = 0; pin < kPins; ++pin)
        if (function(pin) == 0 && bit(oen_, pin))
            outputs_ever_ = static_cast<uint8_t>(outputs_ever_ | 1u << pin);
    // Record every change first: a listener may drive a pin in turn, and its
    // own changes then follow these in the log.
    for (unsigned pin = 0; pin < kPins; ++pin) {
        if (!bit(changed, pin))
            continue;
        const PinEvent event{now, pin, bit(after, pin)};
        if (keep_history_)
            events_.push_back(event);
        if (watch_)
            watch_(event);
    }
    for (unsigned pin = 0; pin < kPins; ++pin) {
        if (!bit(changed, pin))
            continue;
        const bool level = bit(after, pin);
        // By index: a listener may add listeners.
        for (size_t i = 0; i < listeners_[pin].size(); ++i)
            listeners_[pin][i](level, now);
    }
}

void GpioPort::drive(unsigned pin, std::optional<bool> level)
{
    check_pin(pin);
    outside_[pin] = level;
    settle();
}

void GpioPort::on_change(unsigned pin, Listener listener)
{
    check_pin(pin);
    // The listener is not called with the present level; one that needs it must ask level().
    listeners_[pin].push_back(std::move(listener));
}

uint32_t GpioPort::read(const Register& reg)
{
    switch (reg.offset) {
    case 0x00: return con_;
    case 0x04: return oen_;
    case 0x08: return pul_;
    case 0x0C: return oce_;
    case 0x14: return levels_;
    case 0x18:
    case 0x1C:
    case 0x20:
    case 0x24: return out_;
    }
    return 0;
}

void GpioPort::write(const Register& reg, uint32_t value)
{
    const auto v8 = static_cast<uint8_t>(value);
    switch (reg.offset) {
    case 0x00: con_ = static_cast<uint16_t>(value); break;
    case 0x04: oen_ = v8; break;
    case 0x08: pul_ = v8; break;
    case 0x0C: oce_ = v8; break;
    // Nothing has changed, so settle() is skipped.
    case 0x14: return;  // GPIN is read-only
    case 0x18: out_ = v8; break;
    // With a latch of 0x0F, writing 0x3C gives 0x3F through GPSET, 0x03 through GPCLR and 0x33
    // through GPTGL.
    case 0x1C: out_ = static_cast<uint8_t>(out_ | v8); break;
    case 0x20: out_ = static_cast<uint8_t>(out_ & ~v8); break;
    case 0x24: out_ = static_cast<uint8_t>(out_ ^ v8); break;
    default: return;
    }
    settle();
}

}  // namespace vboard
