/*
 * Searches a model's register table in order, by exact start or by bytes covered, and measures how
 * far it reaches.
 */
#include "bus/Peripheral.h"

namespace vboard {

const Register* Peripheral::register_at(uint32_t offset) const
{
    for (const Register& r : registers())
        if (r.offset == offset)
            return &r;
    return nullptr;
}

const Register* Peripheral::register_containing(uint32_t offset) const
{
    for (const Register& r : registers())
        if (offset >= r.offset && offset < r.offset + r.width)
            return &r;
    return nullptr;
}

uint32_t Peripheral::compute_extent() const
{
    // An empty table gives 0, and the bus then finds no address in this model.
    uint32_t end = 0;
    for (const Register& r : registers())
        end = r.offset + r.width > end ? r.offset + r.width : end;
    return end;
}

}  // namespace vboard
