#pragma once
// The board's Cortex-M3 core: every 16-bit and 32-bit Thumb-2 encoding of
// ARMv7-M without the DSP and floating-point extensions, the M-profile
// exception model, and the core's published cycle timings for memory with
// zero wait states.
//
// Flash and RAM are host memory the core reads and writes directly, and
// RAM's bit-band alias too; every other address goes out on the system bus
// (the peripheral region, its bit-band alias, the private peripheral bus,
// and the holes, which answer with a bus error). Unprivileged code reaches
// of the private peripheral bus only the ITM (whose model decides) and STIR
// with CCR.USERSETMPEND; any other access is a precise BusFault. A bus
// error on a store to a bufferable address (core/AddressMap.h) is
// imprecise unless ACTLR.DISDEFWBUF is set: the store completes as far as
// the core can tell, and the BusFault is pended at the next instruction
// boundary, with CFSR.IMPRECISERR and no BFAR.
//
// Each instruction is decoded once per halfword address into a compact
// operation, and the decoding is dropped when the memory under it is
// written, by code or from outside (write_memory()).
//
// Time is kept in ticks of the board's virtual clock (oscillator cycles);
// one core clock cycle is `clock_divisor()` ticks. An instruction that
// starts at tick t makes its single data access one core cycle later, and
// the k-th transfer of a multiple load or store k cycles after that.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ExceptionController.h"

namespace vboard::core {

using Ticks = uint64_t;

// The registers of the peripheral region that the core reads itself, with
// no call through SystemBus (a status register polled): the bus fills a
// slot for an address and width once it has decided how their reads go, and
// empties it when anything that decision rests on changes (recording, a
// listener). The core makes an aligned load that matches a slot itself when
// it comes before the bus clock's next event, so that nothing falls due
// first; and counts it as the bus counts the reads it serves, for the
// board's poll tracker: in the latest run of reads of one register by one
// instruction, that of thread mode or of handler mode as the NVIC's active
// bits say.
struct DirectReads {
    struct Slot {
        uint32_t address = 0;  // 0: an empty slot, for the peripheral region starts above
        // The register's value, or kGeneral when this read must go through
        // SystemBus::read() after all, nothing of it done.
        uint64_t (*read)(void* model) = nullptr;
        void* model = nullptr;
    };
    static constexpr uint64_t kGeneral = ~uint64_t{0};
    static constexpr size_t kSlots = 64;
    // A table of slots for each width, 1, 2 and 4 bytes.
    using Slots = std::array<Slot, kSlots>;
    static constexpr size_t table_of(unsigned width) { return width >> 1; }
    static size_t slot_of(uint32_t address) { return (address >> 2) % kSlots; }

    // The latest reads of one register by one instruction, at one level.
    struct Run {
        uint64_t site;  // the instruction's address in the upper half, the register's in the lower
        Ticks first, last;
        uint64_t reads;
        static uint64_t site_of(uint32_t address, uint32_t pc) { return uint64_t{pc} << 32 | address; }
        // One more read at `at`: of this run, or the first of a new one.
        void count(uint64_t read_site, Ticks at)
        {
            if (site == read_site) [[likely]] {
                last = at;
                ++reads;
            } else {
                *this = Run{read_site, at, at, 1};
            }
        }
    };

    Slots slots[3];
    // Set by the bus before it fills a slot, and kept for as long as it has any:
    const Ticks* next_event = nullptr;  // the bus clock's next event
    Run* runs = nullptr;                // [0] with no exception active, [1] with one
    const uint64_t* active = nullptr;   // the exceptions active, one bit each
};

// Everything beyond flash and RAM. Each call is one aligned transfer of 1, 2
// or 4 bytes at the tick the core makes it, by the instruction at `pc`.
class SystemBus {
public:
    virtual ~SystemBus() = default;
    // nullopt / false: a bus error, which the core takes as a BusFault.
    virtual std::optional<uint32_t> read(uint32_t address, uint8_t width, uint32_t pc, Ticks at) = 0;
    virtual bool write(uint32_t address, uint8_t width, uint32_t value, uint32_t pc, Ticks at) = 0;

    // The registers the core may read itself, or null: none. Asked once,
    // when the core is made.
    virtual const DirectReads* direct_reads() const { return nullptr; }
};

// What the core tells the board as it happens. Every member has a default
// that does nothing.
class Observer {
public:
    struct ExceptionEntry {
        unsigned exception;  // exception number: 3 HardFault, 16 + n interrupt line n
        uint32_t return_address;
        Ticks time;  // of the instruction boundary where entry began
        uint32_t frame_address;
        std::array<uint32_t, 8> frame;  // r0-r3, r12, lr, return address, xPSR
        uint64_t cycles;  // the core's cycle count where entry began, before its own cycles
    };
    // A synchronous fault as the core raised it, before it is taken; or an
    // imprecise bus error (CFSR.IMPRECISERR) as it comes back from the write
    // buffer, at the boundary after the store, before it is pended.
    struct Fault {
        unsigned exception;  // as raised: MemManage, BusFault, UsageFault or HardFault
        uint32_t cfsr_bits;  // the fault status bits it sets
        uint32_t pc;         // the instruction that faulted (for a failed fetch: its address;
                             // for an imprecise bus error: the one it is raised before)
        std::optional<uint32_t> address;  // the data address of a precise bus or alignment fault
        std::string what;                 // "undefined instruction", "bus error reading ...", ...
    };

    virtual ~Observer() = default;
    virtual void exception_entered(const ExceptionEntry&) {}
    virtual void exception_returned(unsigned /*exception*/) {}
    virtual void fault_raised(const Fault&) {}
};

// Told of each instruction as it starts, while one is set
// (Core::set_instruction_observer()): for traces and profiles.
class InstructionObserver {
public:
    struct Step {
        uint32_t pc;
        uint64_t cycles;  // the core's cycle count at its start
        Ticks time;       // and the virtual time
        // 1, or the passes of a branch to itself that skip_spin() counts at
        // once (the first of them is the one told of at the Spin exit).
        uint64_t count;
        // A call (BL, BLX): its length in bytes, so that it returns to
        // pc + call; else 0.
        uint8_t call;
    };
    virtual ~InstructionObserver() = default;
    virtual void instruction(const Step& step) = 0;
    // The instruction last told of has not run: a branch to itself left to
    // skip_spin(), a BKPT left to whoever serves it. resume_after_breakpoint()
    // tells of the BKPT again.
    virtual void withdrawn() = 0;
};

enum class Watch { Write, Read, Access };

class Core {
public:
    // Registers by the numbers a debugger uses: r0-r12, sp (the one in use),
    // lr, pc, then the special registers.
    enum Reg : unsigned {
        kSp = 13, kLr = 14, kPc = 15,
        kXpsr = 16, kMsp = 17, kPsp = 18, kPrimask = 19, kBasepri = 20, kFaultmask = 21,
        kControl = 22,
        kRegCount
    };

    // Why run() returned. Each is at an instruction boundary: nothing of the
    // next instruction has happened.
    enum class Exit {
        Deadline,    // time() reached the deadline
        Budget,      // the instruction budget given to run() is spent
        Requested,   // request_exit() was called
        StopAddress, // the next instruction is at an address marked with set_stop()
        Spin,        // the next instruction is `b .` or `b.w .` (see skip_spin())
        Watchpoint,  // an access a watchpoint covers has completed (watch_hit())
        Breakpoint,  // the next instruction is BKPT (it has not run, and never
                     // runs: the caller moves the PC on, or reports a halt)
        Fault,       // a fault, with fault handling Report (last_fault())
        Lockup,      // the core locked up (lockup_reason())
        Sleep,       // WFI or WFE has run, or a return to thread mode with
                     // SCR.SLEEPONEXIT set, and nothing wakes the core yet (see sleep_until())
    };

    // How a synchronous fault is handled: taken through the vector table as
    // the chip does, or reported by leaving run() before anything of the
    // fault is stacked (a test calling one function wants the report).
    enum class FaultHandling { Take, Report };

    // Flash is at address 0 and RAM at 0x20000000, as core/AddressMap.h places them.
    Core(ExceptionController& nvic, SystemBus& bus, std::span<uint8_t> flash, std::span<uint8_t> ram);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void set_observer(Observer* observer);
    void set_fault_handling(FaultHandling handling);

    // As the reset line does: registers to their reset values, SP and PC
    // from words 0 and 1 of the vector table at 0. Memory is left alone.
    void reset();

    // Runs instructions, taking interrupts and exceptions at the boundaries
    // where they become due, until time() >= deadline, the budget is spent,
    // or another exit. The deadline is read again after every system bus
    // access and after request_exit()/exceptions_changed(): what can move it
    // (a clock event) runs inside those. A run started at a stop address or
    // at a spin runs that instruction first; a run started in Sleep returns
    // Sleep at once unless something wakes the core.
    Exit run(const Ticks& deadline, uint64_t budget = ~uint64_t{0});
    // From inside a bus access or a clock event (the thread that runs the
    // core): leave run() at the next instruction boundary. Also makes the
    // core look at the NVIC there. Called between runs, the next run()
    // returns Requested before doing anything.
    void request_exit();
    // Something changed what the NVIC has pending or enabled: the core
    // looks before the next instruction.
    void exceptions_changed();

    // At Exit::Spin: moves time on by whole passes of the branch to itself,
    // counting each as an executed instruction, to the first boundary at or
    // after `until`.
    void skip_spin(Ticks until);
    // At Exit::Sleep: the core sleeps on to the first cycle boundary at or
    // after `until` (its clock runs: the cycles count). The next run() wakes
    // it when an exception would preempt what runs, PRIMASK aside, and for
    // WFE also when the event register is set; else it returns Sleep again.
    // Asleep on exit, the exception that wakes it tail-chains from the sleep.
    void sleep_until(Ticks until);
    bool sleeping() const;
    // At Exit::Breakpoint, once a debugger has served the BKPT (a
    // semihosting call): the core goes on after it, the BKPT counted as an
    // executed instruction of `cost` cycles.
    void resume_after_breakpoint(unsigned cost);
    // Asleep in WFE: an event wakes it as well as an exception.
    bool waiting_for_event() const;

    // The time of the next instruction boundary; inside a bus access, the
    // start of the instruction that makes it.
    Ticks time() const;
    void set_time(Ticks t);
    uint32_t clock_divisor() const;
    // Takes effect at the next instruction boundary: set from inside a bus
    // access, the instruction making it ends at the old pace.
    void set_clock_divisor(uint32_t ticks_per_cycle);
    // Core clock cycles since construction: executed, spent entering and
    // returning from exceptions, and skipped by skip_spin()/sleep_until().
    uint64_t cycles() const;
    uint64_t instructions() const;  // instructions executed, failed IT slots included

    // Where the cycles have gone, for the trace unit's profiling counters:
    // besides one per instruction, exception entry and return (12, 10, 6 for
    // a tail-chain; for SVC, whose own cycle is the first of its entry, 11),
    // sleep, and the extra cycles of loads and stores (all of a load or
    // store's cycles but one, less the refill of a load into the PC). The
    // rest, cycles - instructions - the others, is what multi-cycle
    // instructions and refills take. Load and store cycles are counted only
    // while attribute_cycles() is on; inside a bus access, each is as at the
    // start of the instruction making it.
    struct CycleShares {
        uint64_t cycles, instructions, exception, sleep, load_store;
    };
    CycleShares cycle_shares() const;
    // While on, every instruction takes the dispatch loop's slow side, and
    // loops are not run as host code.
    void attribute_cycles(bool on);

    uint32_t reg(unsigned n) const;
    // As a debugger writes them while the core is halted. Writing the PC
    // keeps bit 0 out of the PC (a clear bit 0 clears the T bit in EPSR, and
    // the next instruction faults as the chip's would; a debugger that
    // shows even PCs writes value | 1). Writing xPSR writes IPSR, the IT
    // state and T too; MSP, PSP and CONTROL move the stack in use with them.
    void set_reg(unsigned n, uint32_t value);
    bool handler_mode() const;
    unsigned current_exception() const;  // IPSR
    // Handler mode, or thread mode with CONTROL.nPRIV clear; inside a bus
    // access, of the instruction that makes it (false for LDRT and STRT,
    // whose accesses are unprivileged in any mode).
    bool privileged() const;
    // Inside an IT block: the next instruction is conditional.
    bool in_it_block() const;

    // Host memory: flash is read-only to code (a store is a bus fault) but
    // written here as a programmer or debugger would.
    void write_memory(uint32_t address, std::span<const uint8_t> bytes);
    bool read_memory(uint32_t address, std::span<uint8_t> bytes) const;

    // Addresses where run() stops before executing (breakpoints, a called
    // function's return address, measurement points). run() started at such
    // an address executes that instruction first.
    void set_stop(uint32_t address, bool stop);
    // Data watchpoints, as the core's watchpoint unit: run() exits once an
    // access by an instruction (not by exception stacking) that overlaps
    // [address, address + length) has completed.
    void add_watchpoint(uint32_t address, uint32_t length, Watch kind);
    bool remove_watchpoint(uint32_t address, uint32_t length, Watch kind);
    void clear_watchpoints();
    struct WatchHit {
        uint32_t address;  // the first byte of the access inside the watched range
        Watch kind;
    };
    std::optional<WatchHit> watch_hit() const;
    // The trace unit's data address comparators, beside the debugger's
    // watchpoints (clear_watchpoints() leaves them): comparator n watches a
    // range, or nothing. An access that a comparator's range covers makes
    // run() exit with Watchpoint as well, its bit in take_comparator_hits().
    struct WatchRange {
        uint32_t address, length;
        Watch kind;
    };
    void set_comparator_watch(unsigned comparator, std::optional<WatchRange> range);
    // The comparators an access has hit since last asked, one bit each.
    uint32_t take_comparator_hits();

    // The lowest address written in [low, high) since track_writes(), the
    // exception frames included: how deep the stack has reached.
    void track_writes(uint32_t low, uint32_t high);
    std::optional<uint32_t> lowest_write() const;
    void restart_write_record();

    // Tells the observer of every instruction from the next one on (nullptr:
    // none). While one is set, every instruction takes the dispatch loop's
    // slow side, and loops are not run as host code.
    void set_instruction_observer(InstructionObserver* observer);

    // Counts per instruction address while on: executions (an IT block's
    // skipped slots among them); the outcomes taken of conditional branches
    // (B<cond>, CBZ, CBNZ) and of the instructions an IT block makes
    // conditional, executions less taken being those not taken; and the
    // entries at an address by BL or BLX, as an exception's handler, or at
    // reset. Every instruction takes the slow side, loops not translated.
    void set_profiling(bool on);
    uint64_t executions(uint32_t address) const;
    uint64_t taken(uint32_t address) const;
    uint64_t calls(uint32_t address) const;

    // A debug event that firmware takes at the instruction boundary where
    // the core stands (a breakpoint): DebugMonitor when `monitor` and its
    // priority preempts what runs, else HardFault, with the instruction's
    // own address to return to. The exception entered, or nullopt with the
    // core locked up (HardFault from a priority of -1 or more urgent).
    std::optional<unsigned> take_debug_event(bool monitor);

    // Hot loops in flash or RAM run as host code (on by default): the same
    // state at every exit, only faster. Off, every instruction runs in the
    // dispatch loop. How many such loops there are, and how many times host
    // code has run since the core was made.
    void translate_loops(bool on);
    size_t translated_loops() const;
    uint64_t host_code_runs() const;

    const std::optional<Observer::Fault>& last_fault() const;
    const std::string& lockup_reason() const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace vboard::core
