#pragma once
// Model of one 8-pin digital I/O port: the function code of each pin, its
// output latch and drivers, pulls, and the level every pin has on its wire.
// Every change of a pin's level is an event stamped with virtual time, and
// the devices on the board listen to the pins they are wired to.
//
// What a pin's level is, in this order:
// - A pin whose function code is 0 is the port's own. As an output (GPOEN 1)
//   it drives its latch bit (GPOUT), except that an open-circuit output
//   (GPOCE 1) drives only a 0: with a latch of 1 it lets go of the wire.
//   While the port drives a pin, its level wins over anything outside.
// - Otherwise the pin has the level that something outside drives on it: a
//   device on the board, or a peripheral whose function the pin has (the
//   UART's transmit line, the SPI clock), both through drive().
// - A pin that nothing drives reads its pull level when its GPPUL bit is 1,
//   else low. The pull level is the port's own: ports 0 and 1 pull up, so
//   their GPIN reads 0xFF after reset; port 2 reads 0 with the same GPPUL.
//
// Choices where the register tables leave the hardware open:
// - GPSET, GPCLR and GPTGL read back the output latch, as GPOUT does.
// - GPIN is read-only: a write changes nothing.
// - Function codes 1 to 3 hand the pin to a peripheral: GPOEN, GPOCE and
//   GPOUT then have no effect on the wire.
// - An undriven pin without its pull reads low.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "bus/Clock.h"
#include "bus/Peripheral.h"

namespace vboard {

struct PinEvent {
    Cycles time;
    unsigned pin;
    bool level;

    bool operator==(const PinEvent&) const = default;
};

class GpioPort : public Peripheral {
public:
    static constexpr unsigned kPins = 8;
    using Listener = std::function<void(bool level, Cycles time)>;

    // pull_level: the level each pin's pull gives it (bit n for pin n).
    GpioPort(std::string_view name, uint32_t base, VirtualClock& clock, uint8_t pull_level);

    // The pin's 2-bit function code from GPCON; 0 is a plain pin.
    unsigned function(unsigned pin) const;
    // Whether the pin is the port's own output: function 0 and its GPOEN
    // bit set (an open-circuit one too, whatever its latch).
    bool output(unsigned pin) const;
    bool level(unsigned pin) const;
    // Every pin's level, bit n for pin n: what GPIN reads.
    uint8_t levels() const;

    // Something outside drives the pin to a level, or lets go (nullopt).
    void drive(unsigned pin, std::optional<bool> level);
    // Called with the new level and its time at every change of the pin's
    // level, and only then.
    void on_change(unsigned pin, Listener listener);
    // Every change of a pin's level since the port was made, in order.
    const std::vector<PinEvent>& events() const { return events_; }
    // Whether events() goes on keeping every change (it does from the
    // start); a long run keeps none.
    void keep_history(bool on) { keep_history_ = on; }
    // A recorder of the pins: each change, in the order of events(), whether
    // kept or not. An empty function stops it.
    void watch(std::function<void(const PinEvent&)> event) { watch_ = std::move(event); }
    // The pins the port has driven as outputs (function 0, GPOEN 1) at any
    // time since it was made, bit n for pin n.
    uint8_t outputs_ever() const { return outputs_ever_; }

    // The registers go back to their reset values; what outside devices
    // drive stays, and pins whose level moves report it as usual.
    void reset() override;
    bool could_wake(const IrqEnables&) const override { return false; }
    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;

private:
    static void check_pin(unsigned pin);
    std::optional<bool> port_drive(unsigned pin) const;
    uint8_t compute_levels() const;
    // Recomputes every pin's level after a change and reports the pins whose
    // level moved, in pin order.
    void settle();

    VirtualClock& clock_;
    uint8_t pull_level_;

    uint16_t con_ = 0x0000;
    uint8_t oen_ = 0x00;
    uint8_t pul_ = 0xFF;
    uint8_t oce_ = 0x00;
    uint8_t out_ = 0x00;
    std::array<std::optional<bool>, kPins> outside_{};

    uint8_t levels_;
    std::vector<PinEvent> events_;
    bool keep_history_ = true;
    std::function<void(const PinEvent&)> watch_;
    uint8_t outputs_ever_ = 0;
    std::array<std::vector<Listener>, kPins> listeners_;
};

}  // namespace vboard
