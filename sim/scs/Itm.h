#pragma once
// Model of the core's instrumentation trace macrocell, at 0xE0000000: 32
// stimulus ports that software writes trace data to, which the board hands
// on as it is written instead of packing it into trace packets.
//
//   STIM0-31 0x000-0x07C  a write of a byte, halfword or word is one item of
//                         trace data; a read gives 1 (FIFOREADY) while the
//                         unit is enabled: the FIFO never fills
//   TER      0xE00        one enable bit per port
//   TPR      0xE40        bits 0-3: ports 8k to 8k+7 only for privileged code
//   TCR      0xE80        ITMENA, TSENA, SYNCENA, TXENA, SWOENA, TSPrescale,
//                         TraceBusID; BUSY reads 0: nothing is ever in flight
//   LAR, LSR 0xFB0, 0xFB4 the software lock: locked from reset; writing
//                         0xC5ACCE55 to LAR unlocks, anything else locks
//   PID4-CID3 0xFD0-0xFFC the identification registers
//
// A write reaches the output only with TCR.ITMENA, the port's TER bit and
// the debug control block's DEMCR.TRCENA set. Unprivileged code reaches a
// port only when TPR leaves its group open: otherwise its writes are
// ignored and its reads give 0. TER, TPR and TCR take writes from
// privileged code while the unit is unlocked, and from a debugger always:
// the lock is for software. Timestamps,
// synchronisation packets and the hardware source packets that TXENA
// lets through are not produced: the output is the data alone.

#include <cstdint>
#include <functional>

#include "bus/Peripheral.h"

namespace vboard {

class Itm : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE0000000;
    static constexpr uint32_t kItmEna = 1u << 0;
    static constexpr uint32_t kUnlockKey = 0xC5ACCE55;

    // Who makes an access: a debugger, or code running privileged or not.
    enum class Master { Debugger, Privileged, Unprivileged };
    explicit Itm(std::function<Master()> master);

    // Called with each item written to an enabled port: its value, and its
    // width in bytes (1, 2 or 4).
    using Listener = std::function<void(unsigned port, uint32_t value, uint8_t width)>;
    void on_write(Listener fn) { listener_ = std::move(fn); }
    // DEMCR.TRCENA from the debug control block.
    void set_trace_enabled(bool on) { trace_ = on; }

    void reset() override;
    bool could_wake(const IrqEnables&) const override { return false; }
    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;
    void write_lanes(const Register& reg, uint32_t value, uint32_t mask) override;

private:
    // Unprivileged code may use the port.
    bool open_to(unsigned port) const
    {
        return master_() != Master::Unprivileged || !((tpr_ >> (port / 8)) & 1u);
    }

    std::function<Master()> master_;
    Listener listener_;
    bool trace_ = false;
    // A write of `width` bytes: to a stimulus port, trace; else to a register.
    void write_sized(const Register& reg, uint32_t value, uint8_t width);

    bool locked_ = true;
    uint32_t ter_ = 0, tpr_ = 0, tcr_ = 0;
};

}  // namespace vboard
