#pragma once
// Hot loops as host code. From the first instruction of a loop (the target
// of a direct branch back to it, in flash or RAM), the code that can be
// reached before control comes back there is translated to x86-64 code:
// data processing, multiplies, divides (their cycles counted as they run,
// by the quotient), shifts by a register, extends and bit fields, the
// single loads and stores of every width and addressing mode, LDM, STM,
// PUSH, POP, LDRD and STRD on words in RAM (not one that loads the PC),
// and direct branches (B, B<cond>, CBZ, CBNZ, the joined compare and
// branch) between these, forward or back. The guest registers live in
// host registers for the length of a run (the ten named most; an
// instruction naming another borrows one for it), a flag is stored only
// where code after it, or a way out, can see it, and the cycles and
// instructions are counted along the path taken.
//
// Every branch back (to the first instruction, or to that of an inner loop)
// is a point where the run goes on only while the worst case of what can
// follow, up to the next such point, still ends at or before the limit the
// dispatch loop gives; so every boundary the host code crosses is one the
// dispatch loop would have crossed too. Anything else leaves the host code
// before the instruction, with the registers, flags, counts and pipelining
// state as the dispatch loop would have them there, and the dispatch loop
// runs it: an instruction not translated or at a stop, a branch out of the
// code taken in, a divide by 0 (trapped or not), and a load or store that
// is not plain flash or RAM (the peripheral region, the bit-band aliases,
// the system space, holes, a store to flash, a word of several outside
// RAM or not aligned, an unaligned access CCR.UNALIGN_TRP traps, a store
// into RAM where a record is decoded).
//
// Flash is written only from outside the core (the debugger, a load), which
// drops every translation; a loop in RAM compares its instructions' bytes
// each time it is entered and gives itself up when they changed. A stop set
// or cleared anywhere drops the translations too, and each loop is
// translated again the next time its branch is decoded. The host code goes
// into one buffer of 1 MiB, writable only while a loop is written into it
// and executable only after; a loop that no longer fits runs in the
// dispatch loop until the next drop. Other hosts than x86-64, or a system
// that refuses executable memory, translate nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/Decode.h"

namespace vboard::core {

class Translator {
public:
    // Where the core keeps r0-r15, the four flags (as the dispatch loop
    // stores them: N is bit 31 of nf, Z is set when zf is 0, C is 0 or 1, V
    // is bit 31 of vf) and what a run leaves (exit_rec, exit_prv), in bytes
    // from the state the code is given.
    struct Layout {
        int32_t r, nf, zf, c, vf, exit_rec, exit_prv;
    };
    // The memory the code runs in and accesses, as the core has it now.
    struct Memory {
        uint8_t* ram;
        uint32_t ram_size;
        const uint8_t* flash;
        uint32_t flash_size;
        const Op* ram_ops;  // RAM's records: a store where one is decoded leaves the host code
        bool unalign_trp;   // CCR.UNALIGN_TRP: unaligned word and halfword accesses fault
        // The region the loop is in: its base, size and bytes, and the
        // record of an address in it, decoded if it was not (null when it
        // cannot be).
        uint32_t code_lo, code_size;
        const uint8_t* code_mem;
        std::function<Op*(uint32_t)> record;
    };
    // A run's allowance is kept below this many cycles.
    static constexpr uint64_t kMaxAllowance = uint64_t{1} << 23;
    // The code's result, kStale when a loop in RAM found its bytes changed.
    static constexpr uint64_t kStale = uint64_t{1} << 63;
    static constexpr uint32_t kFruitless = 8;
    static uint64_t spent_cycles(uint64_t allowance, uint64_t got) { return allowance - (got >> 24); }
    static uint64_t spent_instructions(uint64_t got) { return got & 0xFFFFFF; }
    struct Loop {
        // Runs from the first instruction for at most `allowance` cycles
        // (at least `worst`, at most kMaxAllowance); returns the cycles left
        // over shifted up by 24 bits, plus the instructions run, with the
        // record it left at (bytes from the first) and the pipelining state
        // there in the layout's exit_rec and exit_prv.
        uint64_t (*code)(void* state, uint64_t allowance);
        uint32_t worst;       // the most cycles from the first instruction to a branch back or an exit
        uint32_t entry_mask;  // pipelining state the first instruction's cost depends on
        bool memory;          // loads or stores
        // Runs in a row that left before the first instruction (its access
        // not plain memory, a peripheral polled): past kFruitless, the loop
        // is left to the dispatch loop.
        mutable uint32_t fruitless;
        int32_t handler;      // the first record's own handler
        Op* head;
        Op* branch;
    };

    explicit Translator(Layout layout);
    ~Translator();
    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;

    bool enabled() const { return enabled_; }
    void set_enabled(bool on);

    // The loop from `head` (the record of `head_pc`) closed by `branch`, a
    // direct branch back to it: its index, or nullopt when it cannot be
    // translated.
    std::optional<uint32_t> translate(Op* head, uint32_t head_pc, Op* branch, const Memory& memory);
    const Loop& operator[](uint32_t i) const { return loops_[i]; }
    size_t size() const { return loops_.size(); }

    // Forgets every loop. With `restore`, gives the first records back their
    // own handlers and has the branches decoded again, which translates
    // them anew (without, the records are gone already).
    void drop(bool restore, int32_t loop_handler);

private:
    bool map();
    [[maybe_unused]] Layout layout_;  // unread on hosts that translate nothing
    bool enabled_ = true;
    uint8_t* code_ = nullptr;  // the executable buffer, or null
    size_t used_ = 0;
    std::vector<Loop> loops_;
    std::vector<Op*> stopped_;  // branches of loops a stop kept from translating
};

}  // namespace vboard::core
