#include "scs/Nvic.h"

#include <algorithm>
#include <bit>

#include "bus/MemoryMap.h"

namespace vboard {

namespace {

// Exceptions that exist besides the interrupt lines.
constexpr uint64_t kSystemExceptions =
    (1u << Nvic::kNmi) | (1u << Nvic::kHardFault) | (1u << Nvic::kMemManage) |
    (1u << Nvic::kBusFault) | (1u << Nvic::kUsageFault) | (1u << Nvic::kSvcall) |
    (1u << Nvic::kDebugMonitor) | (1u << Nvic::kPendSv) | (1u << Nvic::kSysTick);

// The NVIC's register blocks, 16 words each, then the priority bytes.
constexpr uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300,
                   kIpr = 0x400;

}  // namespace

// System exceptions start enabled and stay so: write_nvic changes only bits from kFirstIrq up.
Nvic::Nvic() : Peripheral("NVIC", kScsBase), enabled_(kSystemExceptions) {}

void Nvic::reset()
{
    enabled_ = kSystemExceptions;
    pending_ = active_ = 0;
    std::fill(std::begin(priority_), std::end(priority_), 0);
    vtor_ = prigroup_ = shcsr_enables_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
    ccr_ = kCcrReset;
    scr_ = actlr_ = 0;
    pend_event_ = false;
    // Line levels are the peripherals' outputs: they reset with them. DFSR
    // belongs to the debug logic, which a system reset leaves alone.
}

void Nvic::pend(uint64_t bits)
{
    // The test must come before the bits are merged: only an exception that was not yet pending
    // raises the event, so pending one twice gives no second wake-up.
    if ((bits & ~pending_) && (scr_ & kScrSevOnPend))
        pend_event_ = true;
    pending_ |= bits;
}

void Nvic::set_line(unsigned line, bool level)
{
    const uint64_t b = bit(kFirstIrq + line);
    if (level) {
        line_level_ |= b;
        pend(b);
    } else {
        // Dropping the line does not withdraw the request: the pending bit stays until the
        // exception is activated or software clears it.
        line_level_ &= ~b;
    }
}

void Nvic::set_exception_pending(unsigned exc)
{
    pend(bit(exc));
}

int Nvic::group_priority(unsigned exc) const
{
    if (exc == kNmi)
        return -2;
    if (exc == kHardFault)
        return -1;
    // PRIGROUP 4 gives a mask of (2 << 4) - 1 = 31, so priority 0x65 has group priority 0x60. With
    // PRIGROUP 7 the mask covers all eight bits and each configurable exception has group 0.
    const uint32_t subpriority_bits = (2u << prigroup_) - 1;
    return priority_[exc] & ~subpriority_bits & 0xFF;
}

bool Nvic::fault_enabled(unsigned exc) const
{
    switch (exc) {
    case kMemManage: return shcsr_enables_ & (1u << 16);
    case kBusFault: return shcsr_enables_ & (1u << 17);
    case kUsageFault: return shcsr_enables_ & (1u << 18);
    }
    return true;
}

std::optional<unsigned> Nvic::next_exception(int execution_priority) const
{
    std::optional<unsigned> best;
    int best_group = 0;
    int best_full = 0;
    // Each round clears the lowest set bit, so candidates come in ascending number and a full tie
    // keeps the lower one. Disabled interrupts stay pending but are passed over here.
    for (uint64_t candidates = pending_ & enabled_; candidates; candidates &= candidates - 1) {
        const unsigned exc = static_cast<unsigned>(std::countr_zero(candidates));
        const int group = group_priority(exc);
        // The fixed-priority exceptions have no byte of their own in use, so their group value
        // stands in for the full priority.
        const int full = exc <= kHardFault ? group : priority_[exc];
        // Lower group first, then lower full priority, then lower number.
        if (!best || group < best_group || (group == best_group && full < best_full)) {
            best = exc;
            best_group = group;
            best_full = full;
        }
    }
    // Only the group is compared, and strictly. With PRIGROUP 4, a pending 0x61 is chosen ahead of
    // 0x65, yet neither preempts a handler running at 0x60.
    if (best && best_group < execution_priority)
        return best;
    return std::nullopt;
}

// The lowest group priority among all active exceptions counts, not that of the latest one. The
// core's mask registers play no part here.
int Nvic::execution_priority() const
{
    int p = kThreadPriority;
    for (uint64_t a = active_; a; a &= a - 1) {
        const int g = group_priority(static_cast<unsigned>(std::countr_zero(a)));
        p = g < p ? g : p;
    }
    return p;
}

// Clearing the pending bit on entry lets the same exception become pending again while its handler
// runs; both bits are then set.
void Nvic::activate(unsigned exc)
{
    pending_ &= ~bit(exc);
    active_ |= bit(exc);
}

void Nvic::deactivate(unsigned exc)
{
    active_ &= ~bit(exc);
    // A level that is still high was not served, so it asks again. Going through pend means this
    // can also raise the wake-up event.
    if (line_level_ & bit(exc))
        pend(bit(exc));
}

void Nvic::record_fault(uint32_t cfsr_bits, std::optional<uint32_t> bus_address)
{
    cfsr_ |= cfsr_bits;
    if (bus_address) {
        bfar_ = *bus_address;
        cfsr_ |= kCfsrBfarValid;
    }
}

// A null result makes write_nvic skip that byte while the others in the word are still stored.
uint8_t* Nvic::priority_byte(unsigned exc)
{
    // NMI and HardFault have fixed priorities; numbers 7 to 10 and 13 are
    // reserved; lines past the chip's last have no byte.
    if (exc >= kExceptions || exc <= kHardFault || (exc < kFirstIrq && !((kSystemExceptions >> exc) & 1u)))
        return nullptr;
    return &priority_[exc];
}

uint32_t Nvic::read(const Register& reg)
{
    return reg.offset >= kIser && reg.offset < kIpr + kArchitectureLines ? read_nvic(reg.offset)
                                                                           : read_scb(reg.offset);
}

void Nvic::write(const Register& reg, uint32_t value)
{
    if (reg.offset >= kIser && reg.offset < kIpr + kArchitectureLines)
        write_nvic(reg.offset, value);
    else
        write_scb(reg.offset, value);
}

uint32_t Nvic::read_nvic(uint32_t offset) const
{
    if (offset >= kIpr) {
        const unsigned first = kFirstIrq + (offset - kIpr);
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i)
            if (first + i < kExceptions)
                v |= uint32_t{priority_[first + i]} << (8 * i);
        return v;
    }
    // Bits of word w stand for lines 32w to 32w + 31; those past the chip's
    // last line read as zero.
    const unsigned word = (offset & 0x7F) / 4;
    const auto word_of = [word](uint64_t bits) {
        // The test on word also keeps the shift below 64 bits, as 40 lines fill only words 0 and
        // 1.
        return word < 2 ? static_cast<uint32_t>((bits >> kFirstIrq) >> (32 * word)) : 0u;
    };
    switch (offset & ~0x7Fu) {
    case kIser:
    case kIcer: return word_of(enabled_);
    case kIspr:
    case kIcpr: return word_of(pending_);
    case kIabr: return word_of(active_);
    }
    return 0;
}

void Nvic::write_nvic(uint32_t offset, uint32_t value)
{
    if (offset >= kIpr) {
        const unsigned first = kFirstIrq + (offset - kIpr);
        for (unsigned i = 0; i < 4; ++i)
            if (uint8_t* p = priority_byte(first + i))
                *p = static_cast<uint8_t>(value >> (8 * i));
        return;
    }
    const unsigned word = (offset & 0x7F) / 4;
    if (word >= 2)
        return;  // no lines there
    // Writing 0xFFFFFFFF to word 1 sets bits 32 to 63; the mask leaves 32 to 39, the lines that
    // exist, before they move up to their exception numbers.
    const uint64_t lines = ((uint64_t{value} << (32 * word)) & ((uint64_t{1} << kLines) - 1)) << kFirstIrq;
    switch (offset & ~0x7Fu) {
    case kIser: enabled_ |= lines; break;
    case kIcer: enabled_ &= ~lines; break;
    // Software's request takes the same path as a hardware line, wake-up event included.
    case kIspr: pend(lines); break;
    case kIcpr:
        // A line still held high is pending again at once.
        pending_ &= ~(lines & ~line_level_);
        break;
    }
    // IABR is read-only.
}

}  // namespace vboard
