#pragma once
// What the core needs of the chip's exception controller: which exceptions
// are pending, enabled and active, their priorities, the vector table, and
// the fault status registers the core's faults set. The board's NVIC model
// (scs/Nvic.h) implements it; the core calls it only where it takes,
// returns from or raises an exception, and where it looks for a pending one
// at an instruction boundary or after a bus access, never per instruction.
//
// Exceptions are kept by their exception number: 2 NMI, 3 HardFault,
// 4 MemManage, 5 BusFault, 6 UsageFault, 11 SVCall, 12 DebugMonitor,
// 14 PendSV, 15 SysTick, and 16 + n for interrupt line n. A lower priority
// value is more urgent.

#include <cstdint>
#include <optional>

namespace vboard::core {

class ExceptionController {
public:
    static constexpr unsigned kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5,
                              kUsageFault = 6, kSvcall = 11, kDebugMonitor = 12, kPendSv = 14,
                              kSysTick = 15, kFirstIrq = 16;
    // The execution priority of thread mode with no exception active.
    static constexpr int kThreadPriority = 256;

    // Configurable fault status bits (CFSR), by name.
    static constexpr uint32_t kCfsrPreciseBusError = 1u << 9, kCfsrImpreciseBusError = 1u << 10,
                              kCfsrBfarValid = 1u << 15,
                              kCfsrUndefinedInstruction = 1u << 16, kCfsrInvalidState = 1u << 17,
                              kCfsrInvalidPc = 1u << 18, kCfsrDivByZero = 1u << 25;

    // The system control block's settings that the core honours, as their
    // registers hold them: CCR, SCR and ACTLR.
    static constexpr uint32_t kCcrNonBaseThrdEna = 1u << 0, kCcrUserSetMPend = 1u << 1,
                              kCcrUnalignTrp = 1u << 3, kCcrDiv0Trp = 1u << 4, kCcrBfhfnmign = 1u << 8,
                              kCcrStkAlign = 1u << 9;
    static constexpr uint32_t kScrSleepOnExit = 1u << 1, kScrSleepDeep = 1u << 2, kScrSevOnPend = 1u << 4;
    static constexpr uint32_t kActlrDisMcycInt = 1u << 0, kActlrDisDefWbuf = 1u << 1,
                              kActlrDisFold = 1u << 2;
    virtual uint32_t ccr() const = 0;
    virtual uint32_t scr() const = 0;
    virtual uint32_t actlr() const = 0;

    // With SCR.SEVONPEND set, an exception going from not pending to pending
    // (enabled or not, masked or not) is a wake-up event for WFE: true once
    // for any such since the last call, which takes it.
    virtual bool take_pend_event() = 0;

    // Anything pending and enabled at all: the cheap test before the
    // search of next_exception().
    virtual bool any_pending() const = 0;
    // The most urgent pending, enabled exception that would preempt code
    // running at `execution_priority`, if there is one.
    virtual std::optional<unsigned> next_exception(int execution_priority) const = 0;
    // Priority of the most urgent active exception, or kThreadPriority.
    virtual int execution_priority() const = 0;
    // The priority that decides preemption: -2 NMI, -1 HardFault, else the
    // group part of the programmed priority.
    virtual int group_priority(unsigned exc) const = 0;
    // The AIRCR PRIGROUP field: the group part of a priority is the bits
    // above bit PRIGROUP.
    virtual unsigned prigroup() const = 0;
    // A fault is taken as itself only when it is enabled; else it escalates
    // to HardFault.
    virtual bool fault_enabled(unsigned exc) const = 0;

    // Makes the exception pending: an imprecise bus error, which is taken
    // when its priority lets it, as an interrupt is.
    virtual void set_exception_pending(unsigned exc) = 0;
    virtual bool exception_active(unsigned exc) const = 0;
    // Some exception other than `exc` is active.
    virtual bool active_besides(unsigned exc) const = 0;
    virtual void activate(unsigned exc) = 0;
    virtual void deactivate(unsigned exc) = 0;

    // VTOR: where the vector table is.
    virtual uint32_t vector_table() const = 0;
    // Sets the fault status bits, and the faulting address when the fault
    // has one.
    virtual void record_fault(uint32_t cfsr_bits, std::optional<uint32_t> bus_address = std::nullopt) = 0;
    // HFSR.FORCED: a fault escalated to HardFault.
    virtual void record_forced_hard_fault() = 0;

protected:
    ~ExceptionController() = default;
};

}  // namespace vboard::core
