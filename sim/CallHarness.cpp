/*
 * Calls a firmware function by loading the core's registers, running the board on a budget of
 * instructions and then asking what ended the run. Resets, bus errors, faults and a spent budget
 * become a BoardError; a PC at the return address means success, with the result in r0. Scratch
 * buffers are handed out upwards from one base and are not given back.
 */
#include "CallHarness.h"

#include <cstdio>

#include "Board.h"
#include "text/Text.h"

namespace vboard {

uint32_t CallHarness::call_at(uint32_t entry, const std::vector<uint32_t>& args, uint64_t budget,
                              std::string_view function)
{
    core::Core& core = board_.core();
    if (args.size() > 4)
        throw BoardError(std::string(function) + ": at most four arguments go in registers");
    for (unsigned i = 0; i < args.size(); ++i)
        core.set_reg(i, args[i]);
    core.set_reg(core::Core::kSp, Board::kCallStackTop);
    // Bit 0 set stands for Thumb state and is no part of the address: LR holds 0xDFFFFFFF, while
    // the last check expects the PC at 0xDFFFFFFE.
    core.set_reg(core::Core::kLr, kReturnAddress | 1);
    core.set_reg(core::Core::kPc, entry | 1);

    const std::string name(function);
    const auto reset_error = [&](const Board::ResetRecord& reset, bool during_call) {
        const char* by = reset.cause == Board::ResetCause::Watchdog ? "the watchdog" : "SYSRESETREQ";
        return BoardError(name + ": " + by + " reset the chip at cycle " + std::to_string(reset.time) +
                          (during_call ? ", stopped at " + where(core.reg(15))
                                       : ", before the call, while the core stood still"));
    };
    if (const auto reset = board_.take_reset_request())
        throw reset_error(*reset, false);

    const Board::CallEnd end = board_.run_call(budget);

    // The first cause that holds is the one reported, so a reset hides a bus error or fault of the
    // same call.
    if (const auto reset = board_.take_reset_request())
        throw reset_error(*reset, true);
    if (const auto& e = board_.bus().error())
        throw BoardError(name + ": bus error, " + (e->write ? "write" : "read") + " of " +
                         std::to_string(e->width * 8) + " bits at " + hex32(e->address) + " by " +
                         where(e->pc) + ": " + e->what);
    if (end.fault)
        throw BoardError(name + ": " + *end.fault);
    if (end.budget_spent)
        throw BoardError(name + ": did not return within " + std::to_string(budget) +
                         " instructions; stopped at " + where(core.reg(15)));
    if (core.reg(15) != kReturnAddress)
        throw BoardError(name + ": stopped at " + where(core.reg(15)) + " without returning");
    return core.reg(0);
}

uint32_t CallHarness::alloc(uint32_t bytes)
{
    // Rounds up to whole words, so that each buffer starts a multiple of 4 from the base: 5 bytes
    // take 8, and 0 take none, which leaves the next buffer at the same address.
    const uint32_t aligned = (bytes + 3) & ~3u;
    if (aligned > Board::kScratchSize - scratch_used_)
        throw BoardError("scratch RAM exhausted");
    const uint32_t address = Board::kScratchBase + scratch_used_;
    scratch_used_ += aligned;
    board_.write_memory(address, std::vector<uint8_t>(aligned, 0));
    return address;
}

std::string CallHarness::where(uint32_t pc) const
{
    // The symbol's name is the image's: any bytes at all, shown escaped.
    return "PC " + board_.image().describe(pc);
}

}  // namespace vboard
