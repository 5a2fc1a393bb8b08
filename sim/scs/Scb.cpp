// The system control block's registers and the rest of the system control
// space besides the NVIC's words: ICTR, ACTLR, the SCB from CPUID to CPACR,
// the MPU's registers of a core without one, STIR and the ID registers.

#include <algorithm>
#include <bit>

#include "core/Core.h"
#include "scs/Nvic.h"

namespace vboard {

namespace {

constexpr Nvic::IdRegister kIds[] = {
    {0xD40, "ID_PFR0", 0x00000030, "read-only 0x00000030: Thumb only, with Thumb-2"},
    {0xD44, "ID_PFR1", 0x00000200, "read-only 0x00000200: the M-profile programmers' model"},
    {0xD48, "ID_DFR0", 0x00100000, "read-only 0x00100000: M-profile debug, memory-mapped"},
    {0xD4C, "ID_AFR0", 0x00000000, "read-only zero: no auxiliary features"},
    {0xD50, "ID_MMFR0", 0x00000030, "read-only 0x00000030: the protected memory system architecture"},
    {0xD54, "ID_MMFR1", 0x00000000, "read-only zero"},
    {0xD58, "ID_MMFR2", 0x00000000, "read-only zero"},
    {0xD5C, "ID_MMFR3", 0x00000000, "read-only zero"},
    {0xD60, "ID_ISAR0", 0x01141110, "read-only 0x01141110: bit field, compare and branch, divide, ..."},
    {0xD64, "ID_ISAR1", 0x02111000, "read-only 0x02111000: extend, IT, interworking, ..."},
    {0xD68, "ID_ISAR2", 0x21112231, "read-only 0x21112231: loads and stores, multiplies, ..."},
    {0xD6C, "ID_ISAR3", 0x01111110, "read-only 0x01111110: saturation off, table branch, ..."},
    {0xD70, "ID_ISAR4", 0x01310102, "read-only 0x01310102: barriers, writeback, PSR access, ..."},
};

// The component's identification at the top of the space: a system
// control space, designer code 0x3B with continuation 4, class 0xE.
constexpr Nvic::IdRegister kComponentIds[] = {
    {0xFD0, "PID4", 0x04, "read-only 0x04: JEP106 continuation code 4, one 4 KiB block"},
    {0xFD4, "PID5", 0x00, "read-only zero"},
    {0xFD8, "PID6", 0x00, "read-only zero"},
    {0xFDC, "PID7", 0x00, "read-only zero"},
    {0xFE0, "PID0", 0x00, "read-only zero: part number 0x000, the system control space"},
    {0xFE4, "PID1", 0xB0, "read-only 0xB0: JEP106 identity, low bits"},
    {0xFE8, "PID2", 0x0B, "read-only 0x0B: JEP106 identity, high bits, a JEDEC code"},
    {0xFEC, "PID3", 0x00, "read-only zero"},
    {0xFF0, "CID0", 0x0D, "read-only 0x0D, the component preamble"},
    {0xFF4, "CID1", 0xE0, "read-only 0xE0: component class 0xE"},
    {0xFF8, "CID2", 0x05, "read-only 0x05, the component preamble"},
    {0xFFC, "CID3", 0xB1, "read-only 0xB1, the component preamble"},
};

// Offsets from the base of the space.
namespace at {
constexpr uint32_t kIctr = 0x004, kActlr = 0x008, kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08,
                   kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14, kShpr1 = 0xD18, kShpr3 = 0xD20,
                   kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C, kDfsr = 0xD30, kMmfar = 0xD34,
                   kBfar = 0xD38, kStir = 0xF00;
}  // namespace at

// ICSR.
constexpr uint32_t kNmiPendSet = 1u << 31, kPendSvSet = 1u << 28, kPendSvClr = 1u << 27,
                   kPendStSet = 1u << 26, kPendStClr = 1u << 25, kIsrPreempt = 1u << 23,
                   kIsrPending = 1u << 22, kRetToBase = 1u << 11;
// AIRCR.
constexpr uint32_t kVectKey = 0x05FA, kVectKeyStat = 0xFA05, kSysResetReq = 1u << 2;
// ICTR.INTLINESNUM: lines in blocks of 32, less one.
constexpr uint32_t kIntLinesNum = (Nvic::kLines + 31) / 32 - 1;

// SHCSR's active and pended bits, and the exception each stands for.
struct HandlerBit {
    uint32_t bit;
    unsigned exception;
};
constexpr HandlerBit kShcsrActive[] = {
    {1u << 0, Nvic::kMemManage}, {1u << 1, Nvic::kBusFault}, {1u << 3, Nvic::kUsageFault},
    {1u << 7, Nvic::kSvcall},    {1u << 8, Nvic::kDebugMonitor}, {1u << 10, Nvic::kPendSv},
    {1u << 11, Nvic::kSysTick},
};
constexpr HandlerBit kShcsrPended[] = {
    {1u << 12, Nvic::kUsageFault},
    {1u << 13, Nvic::kMemManage},
    {1u << 14, Nvic::kBusFault},
    {1u << 15, Nvic::kSvcall},
};
constexpr uint32_t kShcsrEnables = 7u << 16;

constexpr uint32_t kHfsrBits = Nvic::kHfsrVectTbl | Nvic::kHfsrForced | Nvic::kHfsrDebugEvt;

}  // namespace

std::span<const Nvic::IdRegister> Nvic::id_registers()
{
    return kIds;
}

std::span<const Nvic::IdRegister> Nvic::component_id_registers()
{
    return kComponentIds;
}

unsigned Nvic::running_exception() const
{
    return core_ ? core_->current_exception() : 0;
}

int Nvic::mask_priority(bool with_primask) const
{
    int p = kThreadPriority + 1;  // no mask: anything pending counts
    if (!core_)
        return p;
    if (const uint32_t basepri = core_->reg(core::Core::kBasepri) & 0xFF)
        p = std::min(p, static_cast<int>(basepri & ~((2u << prigroup_) - 1)));
    if (with_primask && (core_->reg(core::Core::kPrimask) & 1))
        p = std::min(p, 0);
    if (core_->reg(core::Core::kFaultmask) & 1)
        p = std::min(p, -1);
    return p;
}

uint32_t Nvic::icsr() const
{
    uint32_t v = running_exception() & 0x1FF;  // VECTACTIVE
    // The one active exception is the one running: a return goes to thread mode.
    if (std::popcount(active_) == 1)
        v |= kRetToBase;
    // The most urgent pending exception that BASEPRI and FAULTMASK let
    // through, whatever runs; PRIMASK does not hide it.
    if (const auto next = next_exception(mask_priority(false)))
        v |= *next << 12;  // VECTPENDING
    // One that would be taken now, masks and all: once a halted core runs.
    if (next_exception(std::min(execution_priority(), mask_priority(true))))
        v |= kIsrPreempt;
    if (pending_ >> kFirstIrq)
        v |= kIsrPending;
    if (exception_pending(kPendSv))
        v |= kPendSvSet;
    if (exception_pending(kSysTick))
        v |= kPendStSet;
    if (exception_pending(kNmi))
        v |= kNmiPendSet;
    return v;
}

uint32_t Nvic::shcsr() const
{
    uint32_t v = shcsr_enables_;
    for (const HandlerBit& h : kShcsrActive)
        if (exception_active(h.exception))
            v |= h.bit;
    for (const HandlerBit& h : kShcsrPended)
        if (exception_pending(h.exception))
            v |= h.bit;
    return v;
}

void Nvic::write_shcsr(uint32_t value)
{
    // The active and pended bits are the handlers' state itself: software
    // that writes them moves it, as a context switch or a debugger does.
    for (const HandlerBit& h : kShcsrActive)
        active_ = value & h.bit ? active_ | bit(h.exception) : active_ & ~bit(h.exception);
    for (const HandlerBit& h : kShcsrPended)
        if (value & h.bit)
            pend(bit(h.exception));
        else
            pending_ &= ~bit(h.exception);
    shcsr_enables_ = value & kShcsrEnables;
}

void Nvic::write_lanes(const Register& reg, uint32_t value, uint32_t mask)
{
    if (reg.offset == at::kCfsr)
        cfsr_ &= ~(value & mask);  // the other parts keep their bits
    else
        write(reg, (read(reg) & ~mask) | (value & mask));
}

uint32_t Nvic::read_scb(uint32_t offset) const
{
    switch (offset) {
    case at::kIctr: return kIntLinesNum;
    case at::kActlr: return actlr_;
    case at::kCpuid: return kCpuid;
    case at::kIcsr: return icsr();
    case at::kVtor: return vtor_;
    case at::kAircr: return kVectKeyStat << 16 | prigroup_ << 8;  // ENDIANNESS 0: little-endian
    case at::kScr: return scr_;
    case at::kCcr: return ccr_;
    case at::kShcsr: return shcsr();
    case at::kCfsr: return cfsr_;
    case at::kHfsr: return hfsr_;
    case at::kDfsr: return dfsr_;
    case at::kMmfar: return mmfar_;
    case at::kBfar: return bfar_;
    }
    if (offset >= at::kShpr1 && offset <= at::kShpr3) {
        const unsigned first = kMemManage + (offset - at::kShpr1);
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i)
            v |= uint32_t{priority_[first + i]} << (8 * i);  // reserved numbers' bytes stay zero
        return v;
    }
    for (const auto ids : {id_registers(), component_id_registers()})
        for (const IdRegister& id : ids)
            if (id.offset == offset)
                return id.value;
    // AFSR, CPACR, the MPU's registers, STIR.
    return 0;
}

void Nvic::write_scb(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case at::kIcsr:
        if (value & kNmiPendSet) pend(bit(kNmi));
        if (value & kPendSvSet) pend(bit(kPendSv));
        if (value & kPendSvClr) pending_ &= ~bit(kPendSv);
        if (value & kPendStSet) pend(bit(kSysTick));
        if (value & kPendStClr) pending_ &= ~bit(kSysTick);
        return;
    case at::kActlr: actlr_ = value & (kActlrDisMcycInt | kActlrDisDefWbuf | kActlrDisFold); return;
    case at::kVtor: vtor_ = value & 0x3FFFFF80u; return;
    case at::kAircr:
        // Writes without the key are ignored, as on the core. VECTRESET and
        // VECTCLRACTIVE are for a debugger with the core halted; the board's
        // debugger resets by its own means, and they do nothing here.
        if ((value >> 16) != kVectKey)
            return;
        prigroup_ = (value >> 8) & 7;
        if ((value & kSysResetReq) && reset_request_)
            reset_request_();
        return;
    case at::kScr: scr_ = value & (kScrSleepOnExit | kScrSleepDeep | kScrSevOnPend); return;
    case at::kCcr:
        ccr_ = value & (kCcrNonBaseThrdEna | kCcrUserSetMPend | kCcrUnalignTrp | kCcrDiv0Trp |
                        kCcrBfhfnmign | kCcrStkAlign);
        return;
    case at::kShcsr: write_shcsr(value); return;
    case at::kCfsr: cfsr_ &= ~value; return;  // write one to clear
    case at::kHfsr: hfsr_ &= ~(value & kHfsrBits); return;
    case at::kDfsr: dfsr_ &= ~value; return;
    case at::kMmfar: mmfar_ = value; return;
    case at::kBfar: bfar_ = value; return;
    case at::kStir:
        if ((value & 0x1FF) < kLines)
            pend(bit(kFirstIrq + (value & 0x1FF)));
        return;
    }
    if (offset >= at::kShpr1 && offset <= at::kShpr3) {
        const unsigned first = kMemManage + (offset - at::kShpr1);
        for (unsigned i = 0; i < 4; ++i)
            if (uint8_t* p = priority_byte(first + i))
                *p = static_cast<uint8_t>(value >> (8 * i));
    }
    // Everything else here is read-only or reads as zero and ignores writes.
}

}  // namespace vboard
