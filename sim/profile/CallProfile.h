#pragma once
// Cycles per function of the image, self and inclusive, with the calls
// between them, written in callgrind's file format for callgrind_annotate
// and KCachegrind.
//
// Every cycle of the run is charged once: the cycles from one instruction's
// start to the next one's go to the function the first is in, so that the
// cycles of a load, a refill, a sleep or a skipped spin go with the
// instruction that spent them. An exception handler is a root of its own,
// its cycles not counted in the function it interrupted: the entry's
// cycles (stacking and the vector fetch, or a tail-chain's) go to the
// handler entered, and the return's (unstacking) to the handler returning.
//
// A call is a BL or BLX; it returns when the PC reaches the address after
// it. A branch from one function into another without a call (a tail
// call) counts as a call from the first, which returns with it.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Board.h"
#include "image/ElfImage.h"

namespace vboard::profile {

class CallProfile : public ExecutionObserver {
public:
    // `start` is the core's cycle count where the profile begins.
    CallProfile(const ElfImage& image, uint64_t start);

    void instruction(const Step& step) override;
    void withdrawn() override {}
    void exception_entered(const core::Observer::ExceptionEntry& entry) override;
    void exception_returned(unsigned exception) override;
    // A reset of the chip: every frame open ends there, and thread mode
    // starts afresh.
    void reset(uint64_t cycles);

    // Closes every frame still open at `end` (the core's cycle count) and
    // writes the profile; `command` is what the header's cmd: line names.
    void write(std::ostream& out, uint64_t end, const std::string& command);

    // Cycles charged so far, for the checks of a run's total.
    uint64_t total() const { return total_; }

private:
    struct Frame {
        unsigned function;
        uint32_t return_address;  // where it returns to; unused for a root
        uint32_t call_site;       // the caller's instruction that called it
        uint64_t inclusive;       // its cycles and those of what it called, so far
        bool root;                // thread mode, or an exception handler
        bool tail;                // entered by a branch, returns with the frame below
    };
    unsigned function_of(uint32_t pc);
    void charge(uint64_t cycles);
    void push(unsigned function, uint32_t return_address, uint32_t call_site, bool root, bool tail);
    void pop();
    // Pops every frame down to and with the top root: an exception return, or a reset.
    void pop_root();

    const ElfImage& image_;
    std::vector<std::string> names_;             // by function number
    std::map<uint32_t, unsigned> by_address_;    // a symbol's start, and its number
    std::unordered_map<uint32_t, uint64_t> self_;  // cycles by instruction address
    std::unordered_map<uint32_t, unsigned> address_function_;
    struct Edge {
        uint64_t calls = 0, inclusive = 0;
    };
    // By caller, call site, callee.
    std::map<std::tuple<unsigned, uint32_t, unsigned>, Edge> edges_;
    std::vector<Frame> stack_;
    uint64_t last_ = 0;      // cycles charged up to here
    uint32_t last_pc_ = 0;   // the instruction they go to
    bool last_call_ = false;  // it was a call
    uint32_t last_next_ = 0;  // the address after it
    bool entering_ = true;    // a root has begun: its first instruction takes the cycles since
    bool returning_ = false;  // an exception return is under way: the top root ends at the next instruction
    uint64_t total_ = 0;
};

}  // namespace vboard::profile
