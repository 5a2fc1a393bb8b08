#pragma once
// The bus between the core and the peripheral models. It routes each access
// of the peripheral region, of its bit-band alias and of the system control
// space to the model that owns the address, and records every access, with
// the PC of the instruction that made it and its virtual time.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bus/Clock.h"
#include "bus/Peripheral.h"

namespace vboard {

struct Access {
    Cycles time;
    uint32_t pc;
    uint32_t address;  // as the core put it on the bus (an alias word stays an alias word)
    uint32_t value;
    uint8_t width;  // bytes
    bool write;
    bool debugger = false;  // a debugger's access, not the core's
};

struct BusError {
    uint32_t pc;
    uint32_t address;
    uint8_t width;
    bool write;
    std::string what;  // why nothing answered
    Cycles time = 0;
    bool debugger = false;
};

class Bus {
public:
    void attach(Peripheral& model);
    // A model that answers ahead of every other where their addresses
    // overlap: a test stands a block with fixed register values in for a
    // model, for states the model itself never reaches.
    void attach_front(Peripheral& model);

    // What an address and width reach: a whole register, its byte lanes,
    // or the one bit an alias word stands for. A read gives no more bits
    // than the access is wide.
    struct Target {
        Peripheral* model;
        const Register* reg;
        unsigned lane_shift = 0;  // bit position of a part access in its register
        uint32_t lane_mask = ~0u;
        bool whole = false;  // the whole register: lane_mask covers its width

        uint32_t read() const { return (model->read(*reg) & lane_mask) >> lane_shift; }
    };

    // A status register polled: the target of a read decoded by an earlier
    // access, when nothing records or listens, so that the read need not
    // go through read(); else null.
    const Target* quiet_target(uint32_t address, uint8_t width) const
    {
        const Decoded& seen = decoded_[slot(address)];
        if (seen.address == address && seen.width == width && !observed_) [[likely]]
            return &seen.target;
        return nullptr;
    }

    // A core access, or a debugger's (marked so in the record). On a bus
    // error it returns nothing (reads) or false (writes) and leaves the
    // reason in error(), if the core made the access.
    static constexpr bool kDebugger = true;
    std::optional<uint32_t> read(uint32_t address, uint8_t width, uint32_t pc, Cycles time,
                                 bool debugger = false)
    {
        if (const Target* t = quiet_target(address, width)) [[likely]]
            return t->read();
        return read_general(address, width, pc, time, debugger);
    }
    bool write(uint32_t address, uint8_t width, uint32_t value, uint32_t pc, Cycles time,
               bool debugger = false);

    const std::vector<Access>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    // Whether log() keeps each access (it does from the start). A long run
    // reads status registers millions of times a second of virtual time, so
    // a run that keeps nothing turns this off and streams what it needs
    // through on_access instead.
    void set_recording(bool on)
    {
        recording_ = on;
        observed_changed();
    }
    // Called with each access that a register answered, whether recorded
    // or not.
    void on_access(std::function<void(const Access&)> listener)
    {
        listener_ = std::move(listener);
        observed_changed();
    }
    // Called whenever what quiet_target() gives may change: recording or a
    // listener switched on or off, a model attached.
    void on_quiet_change(std::function<void()> fn) { quiet_change_ = std::move(fn); }

    // The first access since clear_error() that nothing answered: a gap in
    // the peripheral region here, or unmapped memory or flash written, which
    // the core reports.
    const std::optional<BusError>& error() const { return error_; }
    void clear_error() { error_.reset(); }
    // Every access that nothing answered, the debugger's too, as it happens.
    void on_error(std::function<void(const BusError&)> listener) { error_listener_ = std::move(listener); }
    void fail(uint32_t pc, uint32_t address, uint8_t width, bool write, std::string what, Cycles time,
              bool debugger = false);

    // "SPI0.SPICON", "SPI0.SPICON bit 13 (alias)", or the bare address.
    std::string describe(uint32_t address) const;

    // The width of the register that starts at this address, an alias word
    // counting as 4 bytes, or 0: how a debugger reads the peripherals.
    uint8_t register_width(uint32_t address) const;

private:
    Peripheral* owner(uint32_t address) const;
    // The target of an access: the region and the register decided once,
    // on the first access to the address with this width.
    // The register bit an alias word stands for, if a register holds it.
    struct AliasBit {
        Peripheral* model;
        const Register* reg;
        unsigned bit;  // of the register
    };
    std::optional<AliasBit> alias_bit(uint32_t alias) const;
    std::optional<Target> decode(uint32_t address, uint8_t width, bool write, uint32_t pc, Cycles time,
                                 bool debugger);
    std::optional<Target> find(uint32_t address, uint8_t width, bool write, uint32_t pc, Cycles time,
                               bool debugger);

    std::vector<Peripheral*> models_;
    // What decode() found for the addresses accessed last: firmware polls a
    // few status registers, and finding one walks the models and their
    // register tables. The tables do not change; attaching a model clears it.
    struct Decoded {
        uint32_t address = 0;
        uint8_t width = 0;  // 0: empty
        Target target{};
    };
    std::array<Decoded, 64> decoded_{};
    static size_t slot(uint32_t address) { return (address >> 2) % std::tuple_size_v<decltype(decoded_)>; }
    std::optional<uint32_t> read_general(uint32_t address, uint8_t width, uint32_t pc, Cycles time,
                                          bool debugger);
    void record(const Access& a);
    void observed_changed()
    {
        observed_ = recording_ || listener_;
        if (quiet_change_)
            quiet_change_();
    }

    std::vector<Access> log_;
    bool recording_ = true;
    bool observed_ = true;  // recording, or a listener set: what the fast read leaves out
    std::function<void(const Access&)> listener_;
    std::function<void(const BusError&)> error_listener_;
    std::function<void()> quiet_change_;
    std::optional<BusError> error_;
};

}  // namespace vboard
