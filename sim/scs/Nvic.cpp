#include "scs/Nvic.h"

#include <algorithm>
#include <bit>

#include "bus/MemoryMap.h"

namespace vboard {

namespace {

constexpr Register kRegisters[] = {
    {0x008, 4, "ACTLR"},
    {0x100, 4, "ISER0"},  {0x104, 4, "ISER1"},  {0x180, 4, "ICER0"},  {0x184, 4, "ICER1"},
    {0x200, 4, "ISPR0"},  {0x204, 4, "ISPR1"},  {0x280, 4, "ICPR0"},  {0x284, 4, "ICPR1"},
    {0x300, 4, "IABR0"},  {0x304, 4, "IABR1"},
    {0x400, 4, "IPR0", true}, {0x404, 4, "IPR1", true}, {0x408, 4, "IPR2", true},
    {0x40C, 4, "IPR3", true}, {0x410, 4, "IPR4", true}, {0x414, 4, "IPR5", true},
    {0x418, 4, "IPR6", true}, {0x41C, 4, "IPR7", true}, {0x420, 4, "IPR8", true},
    {0x424, 4, "IPR9", true},
    {0xD04, 4, "ICSR"},   {0xD08, 4, "VTOR"},   {0xD0C, 4, "AIRCR"},
    {0xD10, 4, "SCR", false,
     "SLEEPONEXIT: a return to thread mode sleeps instead; SLEEPDEEP: kept, deep sleep is sleep; "
     "SEVONPEND: a new pending exception wakes WFE"},
    {0xD14, 4, "CCR", false,
     "STKALIGN (reset 1): 8-byte frames; DIV_0_TRP: divide by zero faults; NONBASETHRDENA: "
     "return to thread mode with exceptions active; the other bits kept"},
    {0xD18, 4, "SHPR1", true}, {0xD1C, 4, "SHPR2", true}, {0xD20, 4, "SHPR3", true},
    {0xD24, 4, "SHCSR"},  {0xD28, 4, "CFSR"},   {0xD2C, 4, "HFSR"},
    {0xD34, 4, "MMFAR"},  {0xD38, 4, "BFAR"},
};

// Exceptions that exist besides the interrupt lines.
constexpr uint64_t kSystemExceptions =
    (1u << Nvic::kNmi) | (1u << Nvic::kHardFault) | (1u << Nvic::kMemManage) |
    (1u << Nvic::kBusFault) | (1u << Nvic::kUsageFault) | (1u << Nvic::kSvcall) |
    (1u << Nvic::kDebugMonitor) | (1u << Nvic::kPendSv) | (1u << Nvic::kSysTick);

constexpr uint32_t kVectKey = 0x05FA;
constexpr uint32_t kSysResetReq = 1u << 2;
constexpr uint32_t kPendSvSet = 1u << 28, kPendSvClr = 1u << 27, kPendStSet = 1u << 26,
                   kPendStClr = 1u << 25, kNmiPendSet = 1u << 31;

}  // namespace

Nvic::Nvic() : Peripheral("NVIC", kScsBase), enabled_(kSystemExceptions) {}

void Nvic::reset()
{
    enabled_ = kSystemExceptions;
    pending_ = active_ = 0;
    std::fill(std::begin(priority_), std::end(priority_), 0);
    vtor_ = prigroup_ = shcsr_enables_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
    ccr_ = kCcrStkAlign;
    scr_ = actlr_ = 0;
    pend_event_ = false;
    // Line levels are the peripherals' outputs: they reset with them.
}

std::span<const Register> Nvic::registers() const
{
    return kRegisters;
}

uint64_t Nvic::lines_to_exceptions(uint32_t value, unsigned word) const
{
    const uint64_t lines = (uint64_t{value} << (32 * word)) & ((uint64_t{1} << kLines) - 1);
    return lines << kFirstIrq;
}

uint32_t Nvic::word_of(uint64_t bits, unsigned word) const
{
    return static_cast<uint32_t>((bits >> kFirstIrq) >> (32 * word));
}

void Nvic::pend(uint64_t bits)
{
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
    for (uint64_t candidates = pending_ & enabled_; candidates; candidates &= candidates - 1) {
        const unsigned exc = static_cast<unsigned>(std::countr_zero(candidates));
        const int group = group_priority(exc);
        const int full = exc <= kHardFault ? group : priority_[exc];
        // Lower group first, then lower full priority, then lower number.
        if (!best || group < best_group || (group == best_group && full < best_full)) {
            best = exc;
            best_group = group;
            best_full = full;
        }
    }
    if (best && best_group < execution_priority)
        return best;
    return std::nullopt;
}

int Nvic::execution_priority() const
{
    int p = kThreadPriority;
    for (uint64_t a = active_; a; a &= a - 1) {
        const int g = group_priority(static_cast<unsigned>(std::countr_zero(a)));
        p = g < p ? g : p;
    }
    return p;
}

void Nvic::activate(unsigned exc)
{
    pending_ &= ~bit(exc);
    active_ |= bit(exc);
}

void Nvic::deactivate(unsigned exc)
{
    active_ &= ~bit(exc);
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

uint32_t Nvic::read(const Register& reg)
{
    const unsigned word = (reg.offset & 0x7F) / 4;
    if (reg.offset >= 0x100 && reg.offset < 0x400) {
        switch (reg.offset & ~0x7Fu) {
        case 0x100:
        case 0x180: return word_of(enabled_, word);
        case 0x200:
        case 0x280: return word_of(pending_, word);
        case 0x300: return word_of(active_, word);
        }
    }
    if (reg.offset >= 0x400 && reg.offset < 0x428) {
        const unsigned first = kFirstIrq + (reg.offset - 0x400);
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i)
            if (first + i < kExceptions)
                v |= uint32_t{priority_[first + i]} << (8 * i);
        return v;
    }
    switch (reg.offset) {
    case 0xD04: {
        uint32_t v = 0;
        for (unsigned exc = 0; exc < kExceptions; ++exc)
            if (exception_active(exc))
                v = exc;  // VECTACTIVE
        if (const auto next = next_exception(kThreadPriority + 1))
            v |= *next << 12;  // VECTPENDING
        if (pending_ & ~((uint64_t{1} << kFirstIrq) - 1))
            v |= 1u << 22;  // ISRPENDING
        if (exception_pending(kPendSv))
            v |= kPendSvSet;
        if (exception_pending(kSysTick))
            v |= kPendStSet;
        if (exception_pending(kNmi))
            v |= kNmiPendSet;
        return v;
    }
    case 0x008: return actlr_;
    case 0xD08: return vtor_;
    case 0xD10: return scr_;
    case 0xD14: return ccr_;
    case 0xD0C: return 0xFA050000u | prigroup_ << 8;
    case 0xD18:
    case 0xD1C:
    case 0xD20: {
        const unsigned first = 4 + (reg.offset - 0xD18);
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i)
            v |= uint32_t{priority_[first + i]} << (8 * i);
        return v;
    }
    case 0xD24: {
        uint32_t v = shcsr_enables_;
        if (exception_active(kMemManage)) v |= 1u << 0;
        if (exception_active(kBusFault)) v |= 1u << 1;
        if (exception_active(kUsageFault)) v |= 1u << 3;
        if (exception_active(kSvcall)) v |= 1u << 7;
        if (exception_active(kPendSv)) v |= 1u << 10;
        if (exception_active(kSysTick)) v |= 1u << 11;
        return v;
    }
    case 0xD28: return cfsr_;
    case 0xD2C: return hfsr_;
    case 0xD34: return mmfar_;
    case 0xD38: return bfar_;
    }
    return 0;
}

void Nvic::write(const Register& reg, uint32_t value)
{
    const unsigned word = (reg.offset & 0x7F) / 4;
    if (reg.offset >= 0x100 && reg.offset < 0x400) {
        const uint64_t lines = lines_to_exceptions(value, word);
        switch (reg.offset & ~0x7Fu) {
        case 0x100: enabled_ |= lines; break;
        case 0x180: enabled_ &= ~lines; break;
        case 0x200: pend(lines); break;
        case 0x280:
            // A line still held high is pending again at once.
            pending_ &= ~(lines & ~line_level_);
            break;
        }
        return;  // IABR is read-only
    }
    if (reg.offset >= 0x400 && reg.offset < 0x428) {
        const unsigned first = kFirstIrq + (reg.offset - 0x400);
        for (unsigned i = 0; i < 4; ++i)
            if (first + i < kExceptions)
                priority_[first + i] = static_cast<uint8_t>(value >> (8 * i));
        return;
    }
    switch (reg.offset) {
    case 0xD04:
        if (value & kNmiPendSet) pend(bit(kNmi));
        if (value & kPendSvSet) pend(bit(kPendSv));
        if (value & kPendSvClr) pending_ &= ~bit(kPendSv);
        if (value & kPendStSet) pend(bit(kSysTick));
        if (value & kPendStClr) pending_ &= ~bit(kSysTick);
        return;
    case 0x008: actlr_ = value & (kActlrDisMcycInt | kActlrDisDefWbuf | kActlrDisFold); return;
    case 0xD08: vtor_ = value & 0x3FFFFF80u; return;
    case 0xD10: scr_ = value & (kScrSleepOnExit | kScrSleepDeep | kScrSevOnPend); return;
    case 0xD14:
        ccr_ = value & (kCcrNonBaseThrdEna | kCcrUserSetMPend | kCcrUnalignTrp | kCcrDiv0Trp |
                        kCcrBfhfnmign | kCcrStkAlign);
        return;
    case 0xD0C:
        // Writes without the key are ignored, as on the core.
        if ((value >> 16) != kVectKey)
            return;
        prigroup_ = (value >> 8) & 7;
        if ((value & kSysResetReq) && reset_request_)
            reset_request_();
        return;
    case 0xD18:
    case 0xD1C:
    case 0xD20: {
        const unsigned first = 4 + (reg.offset - 0xD18);
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned exc = first + i;
            // Only the configurable system handlers have a priority byte.
            if ((kSystemExceptions >> exc) & 1u && exc > kHardFault)
                priority_[exc] = static_cast<uint8_t>(value >> (8 * i));
        }
        return;
    }
    case 0xD24: shcsr_enables_ = value & (7u << 16); return;
    case 0xD28: cfsr_ &= ~value; return;  // write one to clear
    case 0xD2C: hfsr_ &= ~value; return;
    case 0xD34: mmfar_ = value; return;
    case 0xD38: bfar_ = value; return;
    }
}

}  // namespace vboard
