#pragma once
// How a run of the board ended (Board::run, BoardDebugger::step).

#include <cstdint>
#include <optional>
#include <string>

#include "core/Core.h"

namespace vboard {

// What a watchpoint watches for.
using Watch = core::Watch;

struct RunResult {
    enum class Stop {
        Idle,         // branch to itself in thread mode, nothing left that could wake it
        TimeLimit,    // virtual time reached the limit
        HandlerHang,  // an exception handler spins: a fault or an unexpected interrupt
        Lockup,       // a fault inside the HardFault handler
        Breakpoint,   // a breakpoint instruction, as when main returns
        Exit,         // the firmware ended itself by semihosting (exit_status)
        Interrupted,  // the stop flag was raised (vboard: SIGINT or SIGTERM)
        // Halts for a debugger, before the next instruction runs:
        DebugBreakpoint,  // one of add_breakpoint()'s addresses
        Step,             // step() has run one instruction or entered one exception
        HaltRequest,      // request_halt()
        Watchpoint,       // an access that a watchpoint covers has completed
    };
    Stop stop;
    std::string detail;  // one line for the user
    // Watchpoint: the watchpoint, and the first address of the access
    // that it covers.
    struct WatchHit {
        uint32_t address;
        Watch kind;
    };
    std::optional<WatchHit> watch;
    // TimeLimit: the core was waiting in thread mode (a branch to itself,
    // WFI or WFE) and the watchdog, counting, was the only thing left that
    // could wake it: without the watchdog the run would have ended idle.
    bool idle_but_for_watchdog = false;
    // Exit: the status the firmware gave.
    int exit_status = 0;
};

}  // namespace vboard
