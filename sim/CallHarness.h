#pragma once
// Calls into the image, for the tests and the bench (Board::call): a
// firmware function by its address, with its arguments in r0 to r3 and its
// result from r0, as C code would call it; and the scratch RAM that tests
// place their buffers in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

class Board;

class CallHarness {
public:
    // Called functions return to an address where the chip has no memory (in
    // the region that never executes: a fetch there would fault), so that the
    // whole of flash is the image's. The core stops there before fetching.
    static constexpr uint32_t kReturnAddress = 0xDFFFFFFE;

    explicit CallHarness(Board& board) : board_(board) {}

    // Throws BoardError, with the PC and what happened, on a bus error, a
    // fault, a reset by the watchdog, or when the function has not returned
    // within `budget` instructions.
    uint32_t call_at(uint32_t entry, const std::vector<uint32_t>& args, uint64_t budget, std::string_view name);
    // A buffer of the scratch area, zero-filled; valid for the board's life.
    uint32_t alloc(uint32_t bytes);

private:
    // "PC 0x0000021E <SpiFunction+0x12>".
    std::string where(uint32_t pc) const;

    Board& board_;
    uint32_t scratch_used_ = 0;
};

}  // namespace vboard
