#pragma once
// Hot loops as host code. A loop whose instructions only work on registers
// (data processing, moves, multiplies, extends), closed by a branch back to
// its first instruction, is translated to x86-64 code that runs whole
// passes of it: the guest registers live in host registers for the length
// of the run, and a flag is stored only where a later instruction of the
// pass, or the pass's end, can see it. The dispatch loop runs as many passes
// as fit before its next boundary, so the state at every point it can stop
// at is what one instruction at a time leaves.
//
// Only code in flash is translated (written only from outside the core, by
// the debugger or a load, which drop every translation); a stop set or
// cleared anywhere drops them too, and each loop is translated again the
// next time its branch runs. The host code goes into one buffer of 1 MiB,
// writable only while a loop is written into it and executable only after;
// a loop that no longer fits runs in the dispatch loop until the next drop.
// Other hosts than x86-64, or a system that refuses executable memory,
// translate nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/Decode.h"

namespace vboard::core {

class Translator {
public:
    // Where the core keeps r0-r15 and the four flags, in bytes from the
    // state the code is given (as the dispatch loop stores them: N is bit
    // 31 of nf, Z is set when zf is 0, C is 0 or 1, V is bit 31 of vf).
    struct Layout {
        int32_t r, nf, zf, c, vf;
    };
    struct Loop {
        // Runs passes while each branches back, up to `passes`; returns the
        // passes that branched back times 2, plus 1 when one more fell out.
        uint64_t (*code)(void* state, uint64_t passes);
        uint32_t taken;   // cycles of a pass that branches back
        uint32_t fall;    // cycles of the pass that falls out of the loop
        uint32_t count;   // instructions in a pass
        int32_t exit;     // bytes from the first record to the one after the branch
        int32_t handler;  // the first record's own handler
        Op* head;
        Op* branch;
    };

    explicit Translator(Layout layout);
    ~Translator();
    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;

    bool enabled() const { return enabled_; }
    void set_enabled(bool on);

    // The loop from `head` (the record of `head_pc`) to `branch`, the record
    // of the branch whose target `head` is (a direct B or B<cond>, or a
    // joined compare and branch): its index, or nullopt when it cannot be
    // translated.
    std::optional<uint32_t> translate(Op* head, uint32_t head_pc, Op* branch);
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
