#pragma once
// The board as a debugger sees it (Board::debugger()): breakpoints and
// watchpoints, single steps, a halt requested from another thread, and
// memory reached as a debug probe reaches it. Breakpoints cost the core
// nothing until it reaches one; a halt request is seen within a millisecond
// of virtual time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <span>
#include <vector>

#include "RunResult.h"
#include "bus/Clock.h"

namespace vboard {

class Board;

class BoardDebugger {
public:
    // `refresh_stop` has the board set the core's stop at an address again,
    // after a breakpoint there has come or gone; `after_write` is what the
    // board does after a write of the peripherals.
    BoardDebugger(Board& board, std::function<void(uint32_t)> refresh_stop, std::function<void()> after_write);

    // Runs one instruction and halts (Stop::Step), unless the run stops for
    // another reason first; an exception that is due is entered on the way.
    // A spin loop is stepped like any other instruction: virtual time does
    // not skip ahead.
    RunResult step(Cycles time_limit);
    // Halts before the instruction at `address` would run. A run or step
    // that starts at the address runs its instruction first, so the
    // debugger can resume from a breakpoint without lifting it.
    void add_breakpoint(uint32_t address);
    void remove_breakpoint(uint32_t address);
    // Halts once an access of the core that overlaps [address, address +
    // length) has completed, before the next instruction, as the core's data
    // watchpoint unit does. Flash, RAM and the peripherals alike; the
    // board's own stacking on exception entry is not seen.
    void add_watchpoint(uint32_t address, uint32_t length, Watch kind);
    bool remove_watchpoint(uint32_t address, uint32_t length, Watch kind);
    // While attached, a run halts at the next instruction boundary once
    // request_halt() is called, from any thread; detaching lifts every
    // breakpoint and watchpoint.
    void set_attached(bool attached);
    void request_halt() { halt_requested_.store(true, std::memory_order_relaxed); }
    // Forgets a request that no run has taken.
    void clear_halt_request() { halt_requested_.store(false, std::memory_order_relaxed); }
    // A debugger's memory access: flash and RAM directly, the peripherals
    // and the system control space through the bus as the core would reach
    // them, with their side effects and in the log, each register with its
    // own width. The peripheral bridge has no byte strobes: an access to
    // part of a register (not one with byte lanes) reaches all of it. A read
    // reads the whole register and gives the bytes asked for; a write writes
    // the whole register, the bytes it does not cover as zeros. Each stops
    // at the first byte that nothing answers: the bytes read, or the count
    // written.
    std::vector<uint8_t> read(uint32_t address, uint32_t length);
    uint32_t write(uint32_t address, std::span<const uint8_t> bytes);

    // What the board's run asks.
    bool stepping() const { return stepping_; }
    bool attached() const { return attached_; }
    bool has_breakpoint(uint32_t address) const { return breakpoints_.contains(address); }
    // Attached, with a halt requested.
    bool halt_requested() const { return attached_ && halt_requested_.load(std::memory_order_relaxed); }
    // The same, and the request taken.
    bool take_halt_request() { return attached_ && halt_requested_.exchange(false, std::memory_order_relaxed); }
    // The core has entered an exception: a step ends at the handler's first
    // instruction.
    void exception_entered();
    // Whether a step has entered an exception since it was last asked.
    bool take_step_entry() { return std::exchange(step_entered_exception_, false); }

private:
    Board& board_;
    std::function<void(uint32_t)> refresh_stop_;
    std::function<void()> after_write_;
    bool attached_ = false;
    bool stepping_ = false;
    bool step_entered_exception_ = false;
    std::atomic<bool> halt_requested_{false};
    std::set<uint32_t> breakpoints_;
};

}  // namespace vboard
