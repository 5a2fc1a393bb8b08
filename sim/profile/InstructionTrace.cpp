/*
 * Turns the board's execution events into trace text. An instruction's line can be written only
 * once its effect on the registers shows, so instruction() keeps the step and a register snapshot
 * pending, and the next instruction, exception entry or exception return flushes it. An exception
 * return is held in the same way until the next event shows whether its frame was restored or
 * another exception was tail-chained. Lines go through write(), which counts them against the
 * limit, while end() adds the closing line and stops the trace. finish() must follow the run, or a
 * last pending line is lost.
 */
#include "profile/InstructionTrace.h"

#include <capstone/capstone.h>

#include <cstdio>
#include <stdexcept>

#include "bus/Clock.h"

namespace vboard::profile {

namespace {

constexpr const char* kRegName[] = {"r0", "r1", "r2",  "r3",  "r4", "r5", "r6", "r7",  "r8",
                                    "r9", "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"};

std::string word(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string seconds(core::Ticks time)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9f", static_cast<double>(time) / static_cast<double>(kCoreClockHz));
    return buf;
}

// Seconds and the cycle count, as every line begins.
std::string stamp(core::Ticks time, uint64_t cycles)
{
    return seconds(time) + " " + std::to_string(cycles) + " ";
}

// The names are in stacking order, not register number order: f[4] is r12, f[6] the PC.
std::string frame_text(const std::array<uint32_t, 8>& f)
{
    static constexpr const char* kNames[] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += std::string(" ") + kNames[i] + "=" + word(f[i]);
    return s;
}

std::string exception_text(unsigned e)
{
    static constexpr const char* kNames[] = {"", "Reset", "NMI", "HardFault", "MemManage", "BusFault",
                                             "UsageFault", "", "", "", "", "SVCall", "DebugMonitor", "",
                                             "PendSV", "SysTick"};
    // External interrupts start at exception 16, so 18 reads "IRQ 2". The reserved numbers have
    // empty names in the table and fall through to the last line: 7 gives "exception 7".
    if (e >= 16)
        return "IRQ " + std::to_string(e - 16);
    if (kNames[e][0])
        return kNames[e];
    return "exception " + std::to_string(e);
}

}  // namespace

InstructionTrace::InstructionTrace(const ElfImage& image, const core::Core& core, std::ostream& out,
                                   core::Ticks from, core::Ticks to, uint64_t limit, std::function<void()> done)
    : image_(image), core_(core), out_(out), from_(from), to_(to), limit_(limit), done_(std::move(done))
{
    csh handle = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) != CS_ERR_OK)
        throw std::runtime_error("--trace: the disassembler cannot be opened");
    capstone_ = handle;
}

InstructionTrace::~InstructionTrace()
{
    csh handle = capstone_;
    cs_close(&handle);
}

InstructionTrace::Registers InstructionTrace::registers() const
{
    Registers r;
    for (unsigned n = 0; n < kRegs; ++n)
        r[n] = core_.reg(n);
    return r;
}

std::string InstructionTrace::disassemble(uint32_t pc)
{
    uint8_t bytes[4] = {};
    size_t size = 4;
    // An instruction takes two or four bytes. Four are tried first; where they cannot be read, as
    // at the last halfword of a memory, two may still hold a whole instruction.
    if (!core_.read_memory(pc, bytes)) {
        size = 2;
        if (!core_.read_memory(pc, std::span<uint8_t>(bytes, 2)))
            return "(not in memory)";
    }
    const uint32_t held = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    // The cached text counts only while the bytes at the address are the same, so that code
    // rewritten in RAM is disassembled afresh.
    if (const auto d = decoded_.find(pc); d != decoded_.end() && d->second.bytes == held)
        return d->second.text;
    cs_insn* insn = nullptr;
    std::string text = "(undefined)";
    // Capstone allocates insn only when it decodes something, so it is freed only in here. An
    // undefined pattern is cached like any other text.
    if (cs_disasm(capstone_, bytes, size, pc, 1, &insn) == 1) {
        text = insn->mnemonic;
        if (insn->op_str[0])
            text += std::string(" ") + insn->op_str;
        cs_free(insn, 1);
    }
    decoded_.insert_or_assign(pc, Decoded{held, text});
    return text;
}

void InstructionTrace::write(const std::string& line)
{
    if (ended_)
        return;
    // Room is kept for the last line.
    if (written_ + line.size() + 1 + 128 > limit_) {
        // With a limit of 1000, a line of 100 characters needs 100 + 1 + 128 = 229, so it is
        // written only while written_ is at most 771.
        end("the trace has reached its limit of " + std::to_string(limit_) + " bytes; the run goes on untraced");
        return;
    }
    out_ << line << '\n';
    written_ += line.size() + 1;
}

void InstructionTrace::end(const std::string& why)
{
    if (ended_)
        return;
    // Set before done_ runs, so that the callback comes at most once and a call back into the
    // trace does nothing. The closing line goes straight to out_, as write() refuses lines from
    // here on.
    ended_ = true;
    pending_ = false;
    out_ << "trace stopped: " << why << '\n';
    out_.flush();
    if (done_)
        done_();
}

void InstructionTrace::flush(const Registers& after)
{
    if (!pending_)
        return;
    pending_ = false;
    std::string line = stamp(step_.time, step_.cycles) + image_.describe(step_.pc) + " " + disassemble(step_.pc);
    if (step_.count > 1)
        line += " x " + std::to_string(step_.count);
    // The PC is left out: it moves with nearly every instruction, and the next line shows it.
    for (unsigned n = 0; n < kRegs; ++n)
        if (n != 15 && after[n] != before_[n])
            line += std::string(" ") + kRegName[n] + "=" + word(after[n]);
    instructions_ += step_.count;
    write(line);
}

void InstructionTrace::instruction(const Step& step)
{
    // Before the window the step is dropped without the cost of reading the registers, unless an
    // earlier event still has its line to come.
    if (ended_ || (!pending_ && !returned_ && step.time < from_))
        return;
    // One snapshot serves twice: as the state after the pending instruction and as the state
    // before this one.
    const Registers now = registers();
    flush(now);
    if (returned_) {
        write(stamp(step.time, step.cycles) + "exception return from " + exception_text(*returned_) +
              ", restored" + frame_text({now[0], now[1], now[2], now[3], now[12], now[14], now[15], now[16]}));
        returned_.reset();
    }
    // Checked after the flush, since the previous instruction began inside the window and its line
    // belongs to the trace.
    if (step.time >= to_) {
        end("the end of the window at " + seconds(to_) + " s");
        return;
    }
    if (!inside(step.time))
        return;
    pending_ = true;
    step_ = step;
    before_ = now;
}

void InstructionTrace::withdrawn()
{
    // The instruction gets no line and is not counted in instructions_.
    pending_ = false;
}

void InstructionTrace::exception_entered(const core::Observer::ExceptionEntry& entry)
{
    if (ended_)
        return;
    // The registers as the interrupted instruction left them: the frame
    // holds those the entry has changed since, the stack pointer in use is
    // above it.
    Registers before_entry = registers();
    const auto& f = entry.frame;
    before_entry[0] = f[0];
    before_entry[1] = f[1];
    before_entry[2] = f[2];
    before_entry[3] = f[3];
    before_entry[12] = f[4];
    before_entry[14] = f[5];
    // Bit 9 of the stacked xPSR records the alignment padding and is no flag of the program; left
    // in, it would show as a change of xpsr.
    before_entry[16] = f[7] & ~(1u << 9);
    // The frame is eight words, with one more above it if the stack had to be aligned: a frame at
    // 0x20000FD8 with bit 9 set gives 0x20000FD8 + 32 + 4 = 0x20000FFC.
    before_entry[13] = entry.frame_address + 32 + ((f[7] >> 9) & 1 ? 4 : 0);
    flush(before_entry);
    // An entry with no instruction since the return is a tail-chain: no frame was restored, so
    // none is printed.
    if (returned_) {
        write(stamp(entry.time, entry.cycles) + "exception return from " + exception_text(*returned_) +
              ", tail-chained");
        returned_.reset();
    }
    if (inside(entry.time))
        write(stamp(entry.time, entry.cycles) + "exception entry " + exception_text(entry.exception) +
              " from " + image_.describe(entry.return_address) + ", frame at " + word(entry.frame_address) +
              frame_text(f) + ", handler " + image_.describe(core_.reg(15)));
}

void InstructionTrace::exception_returned(unsigned exception)
{
    if (ended_)
        return;
    // What the returning instruction changed, before the frame comes back.
    flush(registers());
    if (inside(core_.time()))
        returned_ = exception;
}

void InstructionTrace::finish()
{
    if (ended_)
        return;
    // No event follows to flush the last instruction, so the registers as they stand now are its
    // result.
    flush(registers());
    out_.flush();
}

}  // namespace vboard::profile
