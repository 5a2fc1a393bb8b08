/*
 * Serves the core's accesses in a fixed order: move the clock, make the access, tell the poll
 * tracker, then refresh the deadline. Reads go straight to the model when the bus has a quiet
 * target and otherwise through read_decoding(). The in_access_ flag is up only while the model or
 * the bus is at work.
 */
#include "CoreBus.h"

namespace vboard {

std::optional<uint32_t> CoreBus::read(uint32_t address, uint8_t width, uint32_t pc, core::Ticks at)
{
    clock_.advance_to(at);
    if (const Bus::Target* t = bus_.quiet_target(address, width)) [[likely]] {
        // A register decoded before, with nothing that records or listens:
        // straight to the model.
        in_access_ = true;
        const uint32_t value = t->read();
        in_access_ = false;
        polls_.note_read(address, pc, clock_.now());
        after_access();
        // Without this check a register whose model has no plain read would be offered again at
        // each read, since its slot stays empty.
        if (offered_[core::DirectReads::table_of(width)][core::DirectReads::slot_of(address)] != address)
            offer_direct(address, width, *t);
        return value;
    }
    return read_decoding(address, width, pc);
}

void CoreBus::offer_direct(uint32_t address, uint8_t width, const Bus::Target& target)
{
    static_assert(Peripheral::kNotPlain == core::DirectReads::kGeneral);
    const size_t table = core::DirectReads::table_of(width), n = core::DirectReads::slot_of(address);
    offered_[table][n] = address;
    // A part of a register or a bit of it through the alias reads more
    // than the plain read gives.
    const Peripheral::PlainRead plain = target.whole ? target.model->plain_read(*target.reg) : nullptr;
    directs_.slots[table][n] =
        plain ? core::DirectReads::Slot{address, plain, target.model} : core::DirectReads::Slot{};
}

std::optional<uint32_t> CoreBus::read_decoding(uint32_t address, uint8_t width, uint32_t pc)
{
    const Cycles at = clock_.now();
    in_access_ = true;
    const auto value = bus_.read(address, width, pc, at);
    in_access_ = false;
    if (value)
        polls_.note_read(address, pc, clock_.now());
    after_access();
    return value;
}

bool CoreBus::write(uint32_t address, uint8_t width, uint32_t value, uint32_t pc, core::Ticks at)
{
    clock_.advance_to(at);
    in_access_ = true;
    const bool ok = bus_.write(address, width, value, pc, at);
    in_access_ = false;
    // A write that nothing answered leaves the poll running and skips the hook. The hook comes
    // before after_access(), so an event it schedules counts in the new deadline.
    if (ok) {
        polls_.note_write();
        if (after_write_)
            after_write_();
    }
    after_access();
    return ok;
}

}  // namespace vboard
