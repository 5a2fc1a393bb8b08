#include "CoreBus.h"

namespace vboard {

std::optional<uint32_t> CoreBus::read(uint32_t address, uint8_t width, uint32_t pc, core::Ticks at)
{
    clock_.advance_to(at);
    in_access_ = true;
    const auto value = bus_.read(address, width, pc, at);
    in_access_ = false;
    if (value)
        polls_.note(address, pc, false, clock_.now());
    after_access();
    return value;
}

bool CoreBus::write(uint32_t address, uint8_t width, uint32_t value, uint32_t pc, core::Ticks at)
{
    clock_.advance_to(at);
    in_access_ = true;
    const bool ok = bus_.write(address, width, value, pc, at);
    in_access_ = false;
    if (ok) {
        polls_.note(address, pc, true, clock_.now());
        if (after_write_)
            after_write_();
    }
    after_access();
    return ok;
}

}  // namespace vboard
