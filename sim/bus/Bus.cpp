/*
 * Resolves an address and width to a register, a part of one or a single bit, then passes the read
 * or write to the model that has it. Both read_general() and write() go through decode(), which
 * answers from a small cache and falls back on find() for the full walk; find() reports each
 * refusal through fail(). An access is recorded only after the model has answered it. Reads that
 * nothing observes can skip this path, using the targets decode() left in the cache.
 */
#include "bus/Bus.h"

#include <cstdio>

#include "bus/MemoryMap.h"
#include "text/Text.h"

namespace vboard {

void Bus::attach(Peripheral& model)
{
    models_.push_back(&model);
    // Cached targets point into the models found earlier, and a new model may now own one of those
    // addresses. The cache is emptied before the callback runs, so whoever it notifies cannot pick
    // up an old target.
    decoded_ = {};
    if (quiet_change_)
        quiet_change_();
}

void Bus::attach_front(Peripheral& model)
{
    models_.insert(models_.begin(), &model);
    decoded_ = {};
    if (quiet_change_)
        quiet_change_();
}

Peripheral* Bus::owner(uint32_t address) const
{
    // The first match wins, so the order of models_ settles overlaps. A gap between two registers
    // still belongs to the model around it.
    for (Peripheral* m : models_)
        if (in_range(address, m->base(), m->extent()))
            return m;
    return nullptr;
}

std::optional<Bus::AliasBit> Bus::alias_bit(uint32_t alias) const
{
    // Each word of the alias stands for one bit of the peripheral region.
    const uint32_t word = (alias - kBitBandBase) / 4;
    // For a register at the start of the region, alias 0x42000034 is word 13, so byte 0x40000001
    // and bit 5 of it; the byte is 1 into the register, which makes it register bit 13.
    const uint32_t byte = kPeripheralBase + word / 8;
    Peripheral* m = owner(byte);
    const Register* reg = m ? m->register_containing(byte - m->base()) : nullptr;
    if (!reg)
        return std::nullopt;
    return AliasBit{m, reg, (byte - m->base() - reg->offset) * 8 + word % 8};
}

void Bus::fail(uint32_t pc, uint32_t address, uint8_t width, bool write, std::string what, Cycles time,
               bool debugger)
{
    // The listener must see the error before it is moved into error_, which would leave `what`
    // unspecified.
    BusError e{pc, address, width, write, std::move(what), time, debugger};
    if (error_listener_)
        error_listener_(e);
    // Keep the core's first error: it is the one that stopped the run. A
    // debugger's miss is no fault of the core.
    if (!error_ && !debugger)
        error_ = std::move(e);
}

std::optional<Bus::Target> Bus::decode(uint32_t address, uint8_t width, bool write, uint32_t pc,
                                       Cycles time, bool debugger)
{
    // Addresses 256 bytes apart share a slot, and the later one replaces the earlier. Reads and
    // writes share an entry too, since `write` only goes into the error report.
    Decoded& seen = decoded_[slot(address)];
    if (seen.address == address && seen.width == width)
        return seen.target;
    const auto target = find(address, width, write, pc, time, debugger);
    // A miss is not cached, so each repeat goes through find() again and is reported again.
    if (target)
        seen = Decoded{address, width, *target};
    return target;
}

std::optional<Bus::Target> Bus::find(uint32_t address, uint8_t width, bool write, uint32_t pc, Cycles time,
                                     bool debugger)
{
    switch (region_of(address).kind) {
    case Region::Kind::Flash:
    case Region::Kind::Ram:
        // The core reaches flash and RAM itself: what comes here is a store to flash.
        fail(pc, address, width, write, "flash is read-only at " + hex32(address), time, debugger);
        return std::nullopt;
    case Region::Kind::None:
        fail(pc, address, width, write, "no memory at " + hex32(address), time, debugger);
        return std::nullopt;
    case Region::Kind::RamBitBand: {
        // The core answers the words of the RAM there is itself: what the
        // core sends here stands for a bit beyond it. A debugger's access
        // has no core to answer it.
        const uint32_t word = (address - kRamBitBandBase) / 4;
        // With 8 KB of RAM, alias 0x22040000 is word 0x10000 and stands for 0x20002000, the first
        // byte past the end.
        const uint32_t byte = kRamBase + word / 8;
        const char* why = byte - kRamBase < kRamSize ? ", which only the core reaches through it"
                                                     : ", where there is no RAM";
        fail(pc, address, width, write,
             "bit-band alias " + hex32(address) + " stands for " + hex32(byte) + " bit " +
                 std::to_string(word % 8) + why,
             time, debugger);
        return std::nullopt;
    }
    case Region::Kind::BitBand:
        if (const auto b = alias_bit(address); b && address % 4 == 0) {
            // One bit of the register: a store is a read-modify-write of it.
            return Target{b->model, b->reg, b->bit, 1u << b->bit};
        }
        fail(pc, address, width, write, "bit-band alias " + hex32(address) + " maps to no register", time,
             debugger);
        return std::nullopt;
    case Region::Kind::Peripherals:
    case Region::Kind::Private:
        break;
    }
    Peripheral* m = owner(address);
    if (!m) {
        fail(pc, address, width, write, "no peripheral at " + hex32(address), time, debugger);
        return std::nullopt;
    }
    const uint32_t offset = address - m->base();
    const Register* reg = m->register_at(offset);
    // A part access may begin at the register's own offset, so a width mismatch is tried here as
    // well as a missing register. The part must be aligned to its width and end inside the
    // register: a byte at offset 2 of a 4-byte register gets shift 16 and mask 0x00FF0000.
    if (!reg || reg->width != width) {
        const Register* whole = m->register_containing(offset);
        if (whole && whole->byte_lanes && width < whole->width &&
            offset + width <= whole->offset + whole->width && offset % width == 0) {
            const unsigned shift = (offset - whole->offset) * 8;
            return Target{m, whole, shift, ((1u << (width * 8)) - 1) << shift};
        }
    }
    if (!reg) {
        fail(pc, address, width, write,
             std::string(m->name()) + " has no register at offset " + hex32(address - m->base()), time,
             debugger);
        return std::nullopt;
    }
    if (reg->width != width) {
        fail(pc, address, width, write,
             std::string(m->name()) + "." + std::string(reg->name) + " is " +
                 std::to_string(reg->width * 8) + " bits wide, accessed with " +
                 std::to_string(width * 8),
             time, debugger);
        return std::nullopt;
    }
    // Width 4 has its own case because shifting a 32-bit value by 32 is undefined.
    return Target{m, reg, 0, width == 4 ? ~0u : (1u << (width * 8)) - 1, true};
}

std::optional<uint32_t> Bus::read_general(uint32_t address, uint8_t width, uint32_t pc, Cycles time,
                                           bool debugger)
{
    const auto target = decode(address, width, false, pc, time, debugger);
    if (!target)
        return std::nullopt;
    const uint32_t value = target->read();
    record(Access{time, pc, address, value, width, false, debugger});
    return value;
}

bool Bus::write(uint32_t address, uint8_t width, uint32_t value, uint32_t pc, Cycles time, bool debugger)
{
    const auto target = decode(address, width, true, pc, time, debugger);
    if (!target)
        return false;
    if (target->whole) {
        target->model->write(*target->reg, value);
    } else {
        // The mask drops whatever does not fit the lane: writing 3 to the alias of bit 13 gives
        // 0x6000, cut to 0x2000. The record below keeps the value as the core gave it, unshifted.
        target->model->write_lanes(*target->reg, (value << target->lane_shift) & target->lane_mask,
                                   target->lane_mask);
    }
    record(Access{time, pc, address, value, width, true, debugger});
    return true;
}

void Bus::record(const Access& a)
{
    if (recording_)
        log_.push_back(a);
    if (listener_)
        listener_(a);
}

uint8_t Bus::register_width(uint32_t address) const
{
    if (in_range(address, kBitBandBase, kBitBandSize))
        return address % 4 == 0 ? 4 : 0;
    const Peripheral* m = owner(address);
    const Register* reg = m ? m->register_at(address - m->base()) : nullptr;
    return reg ? reg->width : 0;
}

std::string Bus::describe(uint32_t address) const
{
    if (in_range(address, kBitBandBase, kBitBandSize)) {
        const auto b = alias_bit(address);
        if (!b)
            return hex32(address);
        return std::string(b->model->name()) + "." + std::string(b->reg->name) + " bit " +
               std::to_string(b->bit) + " (alias)";
    }
    const Peripheral* m = owner(address);
    const Register* reg = m ? m->register_at(address - m->base()) : nullptr;
    // An address inside a register is named after it with the byte distance added, so two bytes in
    // gives "+2".
    if (!reg && m)
        reg = m->register_containing(address - m->base());
    if (!reg)
        return hex32(address);
    std::string name = std::string(m->name()) + "." + std::string(reg->name);
    if (address - m->base() != reg->offset)
        name += "+" + std::to_string(address - m->base() - reg->offset);
    return name;
}

}  // namespace vboard
