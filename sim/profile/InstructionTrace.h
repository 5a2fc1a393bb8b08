#pragma once
// One line per instruction the core executes inside a window of virtual
// time, as text:
//
//   0.000001250 20 0x000000C4 <Reset_Handler+0x4> ldr r0, [pc, #0x1c] r0=0x20000000
//
// the time in seconds of its start, the core's cycle count there, the PC
// and its symbol, the instruction as Capstone disassembles it, and the
// registers whose values it changed, with their new values (xpsr for the
// flags). A branch to itself that the board skips over is one line with
// the passes it stands for ("x N"). Each exception entry is a line with
// the frame it stacked, each return a line with the frame it restored.
//
// The trace holds at most `limit` bytes: a line that would go past it is
// not written, a last line says why, and the run goes on untraced.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>

#include "Board.h"
#include "image/ElfImage.h"

namespace vboard::profile {

class InstructionTrace : public ExecutionObserver {
public:
    static constexpr uint64_t kDefaultLimit = uint64_t{1} << 30;  // 1 GiB

    // [from, to) in ticks of the virtual clock. `done` is called once the
    // trace has ended (past `to`, or at the limit): the board need not tell
    // it more.
    InstructionTrace(const ElfImage& image, const core::Core& core, std::ostream& out, core::Ticks from,
                     core::Ticks to, uint64_t limit, std::function<void()> done);
    ~InstructionTrace() override;
    InstructionTrace(const InstructionTrace&) = delete;
    InstructionTrace& operator=(const InstructionTrace&) = delete;

    void instruction(const Step& step) override;
    void withdrawn() override;
    void exception_entered(const core::Observer::ExceptionEntry& entry) override;
    void exception_returned(unsigned exception) override;
    // The run is over: the last instruction's line, with what it changed.
    void finish();

    // Instructions written so far, a skipped spin's passes each counted.
    uint64_t instructions() const { return instructions_; }

private:
    static constexpr unsigned kRegs = 17;  // r0-r15 as the core numbers them, xPSR
    using Registers = std::array<uint32_t, kRegs>;
    Registers registers() const;
    // The pending instruction's line, the registers after it being `after`.
    void flush(const Registers& after);
    std::string disassemble(uint32_t pc);
    void write(const std::string& line);
    void end(const std::string& why);
    bool inside(core::Ticks t) const { return t >= from_ && t < to_; }

    const ElfImage& image_;
    const core::Core& core_;
    std::ostream& out_;
    core::Ticks from_, to_;
    uint64_t limit_, written_ = 0;
    std::function<void()> done_;
    bool ended_ = false;
    size_t capstone_ = 0;  // the disassembler's handle
    struct Decoded {
        uint32_t bytes;
        std::string text;
    };
    std::unordered_map<uint32_t, Decoded> decoded_;  // by address, kept while the bytes stay
    bool pending_ = false;  // an instruction whose line waits for what it changed
    Step step_{};
    Registers before_{};
    // An exception return whose frame the next event shows, restored.
    std::optional<unsigned> returned_;
    uint64_t instructions_ = 0;
};

}  // namespace vboard::profile
