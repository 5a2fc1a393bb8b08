// The system control space's register table: every register of an r2p1
// Cortex-M3 without FPU that this model answers, at its offset from
// 0xE000E000, with what the model does with it. The NVIC's words and bytes
// come in the architecture's full number (16 words of each bit register,
// 124 of priority bytes) and hold state for the chip's 40 lines only.

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "scs/Nvic.h"

namespace vboard {

namespace {

// The views that keep() returns point into text, so the strings must live as long as the rows. A
// copy of a Table would hold rows that still view the strings of the first one.
struct Table {
    std::deque<std::string> text;  // names and descriptions made here; a deque keeps them in place
    std::vector<Register> registers;

    // Only strings put together at run time need to pass through here; literals and the names in
    // the constant ID tables already last for the whole program.
    std::string_view keep(std::string s) { return text.emplace_back(std::move(s)); }
    void add(uint32_t offset, std::string_view name, std::string_view about, bool byte_lanes = false)
    {
        registers.push_back({offset, 4, name, byte_lanes, about});
    }
};

// The bit registers of the NVIC: word w holds lines 32w to 32w + 31.
void add_line_words(Table& t, uint32_t base, const char* name, const char* what)
{
    for (unsigned w = 0; w < (Nvic::kArchitectureLines + 31) / 32; ++w) {
        const unsigned first = 32 * w, last = std::min(first + 31, Nvic::kArchitectureLines - 1);
        const auto lines = [](unsigned from, unsigned to) {
            return "lines " + std::to_string(from) + " to " + std::to_string(to);
        };
        std::string about;
        if (last < Nvic::kLines)
            about = lines(first, last) + ": " + what;
        else if (first < Nvic::kLines)
            about = lines(first, Nvic::kLines - 1) + ": " + what + "; the bits of " + lines(Nvic::kLines, last) +
                    ", which the chip lacks, read as zero, writes ignored";
        else
            about = lines(first, last) + ", which the chip lacks: read as zero, writes ignored";
        t.add(base + 4 * w, t.keep(name + std::to_string(w)), t.keep(std::move(about)));
    }
}

// Rows go in by rising offset. The texts only describe behaviour that the read and write code
// implements separately, so a change there needs its text changed here by hand.
Table build()
{
    Table t;
    // Scb.cpp works the value out as (40 + 31) / 32 - 1 = 1, but this text is fixed and does not
    // follow kLines.
    t.add(0x004, "ICTR", "read-only: INTLINESNUM 1, up to 64 lines (the chip has 40)");
    t.add(0x008, "ACTLR", "DISMCYCINT, DISDEFWBUF and DISFOLD stored for the core; other bits read as zero");
    add_line_words(t, 0x100, "ISER", "the enable bits; a one written enables the line");
    add_line_words(t, 0x180, "ICER", "the enable bits; a one written disables the line");
    add_line_words(t, 0x200, "ISPR", "the pending bits; a one written pends the line");
    add_line_words(t, 0x280, "ICPR",
                   "the pending bits; a one written clears one, unless the line is still held high");
    add_line_words(t, 0x300, "IABR", "the active bits, read-only");
    for (unsigned w = 0; w < Nvic::kArchitectureLines / 4; ++w) {
        const unsigned first = 4 * w;
        const std::string lines = std::to_string(first) + " to " + std::to_string(first + 3);
        t.add(0x400 + 4 * w, t.keep("IPR" + std::to_string(w)),
              t.keep(first < Nvic::kLines
                         ? "the priority bytes of lines " + lines + ", all eight bits kept"
                         : "lines " + lines + ", which the chip lacks: read as zero, writes ignored"),
              true);
    }

    t.add(0xD00, "CPUID", "read-only: 0x412FC231, an r2p1 Cortex-M3");
    t.add(0xD04, "ICSR",
          "VECTACTIVE is IPSR; RETTOBASE, VECTPENDING, ISRPENDING, ISRPREEMPT from the exception state; "
          "the SET and CLR bits pend and unpend NMI, PendSV and SysTick");
    t.add(0xD08, "VTOR", "TBLOFF, bits 29 to 7: where the core fetches vectors; other bits read as zero");
    t.add(0xD0C, "AIRCR",
          "reads VECTKEYSTAT 0xFA05, little-endian, PRIGROUP; a write without the key 0x05FA is ignored; "
          "with it, PRIGROUP is set and SYSRESETREQ resets the chip; VECTRESET and VECTCLRACTIVE ignored");
    t.add(0xD10, "SCR",
          "SLEEPONEXIT: a return to thread mode sleeps instead; SLEEPDEEP: kept, deep sleep is sleep; "
          "SEVONPEND: a new pending exception wakes WFE");
    t.add(0xD14, "CCR",
          "STKALIGN (reset 1): 8-byte frames; DIV_0_TRP, UNALIGN_TRP: those accesses fault; BFHFNMIGN; "
          "NONBASETHRDENA; USERSETMPEND: STIR open to unprivileged code; resets to 0x200");
    t.add(0xD18, "SHPR1", "the priority bytes of MemManage, BusFault and UsageFault; the top byte reads as zero",
          true);
    // read_scb() numbers the bytes from MemManage, exception 4, at 0xD18. This word therefore
    // covers exceptions 8 to 11, and SVCall, number 11, falls in the top byte.
    t.add(0xD1C, "SHPR2", "the priority byte of SVCall, bits 31 to 24; the rest reads as zero", true);
    t.add(0xD20, "SHPR3", "the priority bytes of DebugMonitor, PendSV and SysTick; bits 15 to 8 read as zero",
          true);
    t.add(0xD24, "SHCSR",
          "the active and pended bits of the system handlers, read and written as their state; "
          "MEMFAULTENA, BUSFAULTENA, USGFAULTENA decide whether a fault is taken as itself");
    // write_lanes() treats this register apart: merging a byte write with the value read, as it
    // does for the others, would write the ones of the untouched parts back and clear those flags.
    t.add(0xD28, "CFSR",
          "MMFSR, BFSR and UFSR as the core's faults set them, by word, halfword or byte; write one to clear",
          true);
    t.add(0xD2C, "HFSR", "FORCED set when a fault escalates; VECTTBL, FORCED, DEBUGEVT write one to clear");
    t.add(0xD30, "DFSR",
          "HALTED, BKPT, DWTTRAP, VCATCH, EXTERNAL as the debug logic sets them; write one to clear; "
          "a system reset leaves them");
    t.add(0xD34, "MMFAR", "stored and read back: the core sets no MemManage address, having no MPU");
    t.add(0xD38, "BFAR", "the address of the last precise bus error; writable");
    t.add(0xD3C, "AFSR", "no auxiliary faults: reads zero, write one to clear");
    // These rows come from the same array that read_scb() searches for the values, so a register
    // added there is both listed and answered.
    for (const Nvic::IdRegister& id : Nvic::id_registers())
        t.add(id.offset, id.name, id.about);
    t.add(0xD88, "CPACR", "no coprocessors: read as zero, writes ignored");
    t.add(0xD90, "MPU_TYPE", "reads zero: no MPU, no regions");
    // The offset advances with each name, so the order of the list sets the addresses: MPU_CTRL at
    // 0xD94 up to MPU_RASR_A3 at 0xDB8. Leaving out a name would shift the ones after it.
    uint32_t offset = 0xD94;
    for (const char* const name : {"MPU_CTRL", "MPU_RNR", "MPU_RBAR", "MPU_RASR", "MPU_RBAR_A1", "MPU_RASR_A1",
                                   "MPU_RBAR_A2", "MPU_RASR_A2", "MPU_RBAR_A3", "MPU_RASR_A3"}) {
        t.add(offset, name, "no MPU: read as zero, writes ignored");
        offset += 4;
    }
    t.add(0xF00, "STIR", "write-only: pends line INTID, ignored past line 39; reads zero");
    for (const Nvic::IdRegister& id : Nvic::component_id_registers())
        t.add(id.offset, id.name, id.about);
    return t;
}

}  // namespace

std::span<const Register> Nvic::registers() const
{
    // Built once, at the first call, and shared by every Nvic, which works because the rows depend
    // on constants alone. Being static, it also keeps the returned span valid after the call.
    static const Table table = build();
    return table.registers;
}

}  // namespace vboard
