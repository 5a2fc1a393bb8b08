#pragma once
// Random Thumb-2 instruction streams for running two Cortex-M3 cores side by
// side. Each class of the instruction set has one table of encoding
// patterns: a string of fixed bits and field letters, what the instruction
// addresses, how it changes the PC, and which field values the architecture
// leaves UNPREDICTABLE. A stream is drawn from one table; before each of its
// instructions runs, the comparison steers its operands (a memory address
// into the RAM window, a branch target onto an instruction of the stream).
//
// Field letters. Registers: d n m t a u l take r0-r7 in a 3-bit field and
// never SP or PC in a 4-bit one (most 32-bit encodings make those
// UNPREDICTABLE); D N M T A take any register, the row's check saying which
// are allowed. 'q' repeats field m (encodings that name Rm twice). R is a
// register list, K its LR bit and Q its PC bit. Every other letter is a field
// of random bits; '0' and '1' are fixed, spaces are for reading only.

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace vboard::test::thumb {

class Rng {
public:
    explicit Rng(uint64_t seed);
    uint32_t next() { return static_cast<uint32_t>(engine_()); }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
    bool chance(uint32_t in, uint32_t of) { return below(of) < in; }
    // A register value: often one that sits at an edge of the arithmetic.
    uint32_t value();

private:
    std::mt19937 engine_;  // the standard fixes its sequence, so seeds replay anywhere
};

enum class Mem : uint8_t {
    None,
    Imm,         // [Rn, #+/-imm * scale], with the P U W bits when the pattern has them
    Reg,         // [Rn, Rm, LSL #h]
    SpImm,       // [SP, #imm * scale]
    Literal,     // [PC, #+/-imm * scale]: reads flash, nothing to steer
    Multiple,    // Rn, increment after, list R K Q
    MultipleDb,  // Rn, decrement before
    Push,        // SP, decrement before
    Pop,         // SP, increment after
    Dual,        // two words at [Rn, #+/-imm * 4], P U W
    Exclusive,   // `scale` bytes at [Rn, #imm * 4] or [Rn]: the stream's exclusive address
    Table,       // TBB, TBH: a table of forward offsets at [Rn, Rm] or [Rn, Rm, LSL #1]
};

enum class Flow : uint8_t {
    None,
    BranchT1, BranchT2, Cbz, BranchT3, BranchT4,  // the target is encoded: chosen at layout
    Bx,       // BX, BLX: Rm holds a target
    AddAlu,   // ADD Rdn, Rm (T2): with Rdn PC a branch, with Rdn SP a stack move
    MovAlu,   // MOV Rd, Rm (T1): the same
    LoadPc,   // Rt, or the list, may be PC: the word loaded holds a target
    SysReg,   // MSR: stack pointers and CONTROL get values that keep SP in RAM
    Divide,   // SDIV, UDIV: divisors of 0, and INT_MIN / -1
};

enum : uint8_t {
    kNotInIt = 1,    // UNPREDICTABLE inside an IT block
    kUndefined = 2,  // the Cortex-M3 has no such instruction: both cores must fault
    kIt = 4,         // IT: starts a block
};

class Fields;

struct Row {
    const char* name;  // "AND|EOR|... suffix": the first word lists names by field o
    const char* pattern;
    Mem mem = Mem::None;
    uint8_t scale = 1;
    Flow flow = Flow::None;
    bool (*ok)(const Fields&) = nullptr;  // false for UNPREDICTABLE field values
    uint8_t flags = 0;
};

// A pattern, taken apart once.
struct Layout {
    unsigned width = 0;  // 16 or 32
    uint32_t fixed_mask = 0, fixed_bits = 0;
    std::array<uint32_t, 128> masks{};  // bits of each field letter
    std::string letters;                // in order of appearance
};
const Layout& layout(const Row& row);

class Fields {
public:
    Fields(const Row& row, uint32_t bits) : row_(&row), layout_(&layout(row)), bits_(bits) {}
    bool has(char letter) const { return layout_->masks[static_cast<unsigned char>(letter)] != 0; }
    // The field's bits, the leftmost first; 0 when the pattern has none.
    uint32_t operator[](char letter) const;
    // A register by its role, in either case ('n' or 'N'); -1 when absent.
    int reg(char role) const;
    // Register list, with the LR and PC bits.
    uint32_t list() const;
    uint32_t bits() const { return bits_; }
    const Row& row() const { return *row_; }

private:
    const Row* row_;
    const Layout* layout_;
    uint32_t bits_;
};

struct Insn {
    const Row* row;
    uint32_t bits;  // a 32-bit instruction as first halfword << 16 | second
    unsigned size() const { return layout(*row).width / 8; }
    Fields fields() const { return {*row, bits}; }
    // "F8D1 2004  LDR (imm12) z=2 N=r1 T=r2 i=0x004"
    std::string text() const;
    // "LDR (imm12)": the row's name, the one field o picks where it lists several
    std::string name() const;
    // Writes the PC: it must be the last of an IT block.
    bool writes_pc() const;
};

struct Class {
    const char* id;    // a name for the test
    const char* name;
    std::span<const Row> rows;
    unsigned streams;  // per run of the suite
    unsigned length;   // instructions per stream
    bool it_blocks;    // draw IT blocks of this class's instructions too
};
std::span<const Class> classes();

struct Slot {
    uint32_t address;
    Insn insn;
    bool in_it;  // one of an IT block's conditional instructions
};

struct Stream {
    uint64_t seed;
    uint32_t base, end;  // code [base, end); end is also a branch target
    std::vector<Slot> slots;
    std::vector<uint32_t> targets;  // where a branch may go: no instruction inside an IT block
    uint32_t exclusive_address;     // every exclusive access of the stream goes here,
    uint8_t exclusive_size;         // with this size
    const Slot* at(uint32_t address) const;
    std::vector<uint8_t> bytes() const;
};

Stream generate(const Class& c, uint64_t seed, uint32_t base);

// One instruction of the row, with field values its check allows.
Insn draw(const Row& row, Rng& rng);

// Random loops, as the core finds them hot and may run them as host code:
// a body of data processing, loads and stores into a buffer in RAM and
// forward branches inside the body, closed by a counted branch back to its
// first instruction. The registers keep their roles through the loop: r7
// holds the buffer's base and r6 the count, and nothing in the body writes
// either. Each access's address is a register masked to a byte offset, then
// added to r7, just before it: every access stays in the buffer whatever
// the registers hold. Forward branches land only between such units. One
// loop in four is a short body of data processing on r0-r7 alone.
inline constexpr unsigned kLoopBaseReg = 7, kLoopCountReg = 6;
// r7 points this far into the buffer: offsets from it reach both ways.
inline constexpr uint32_t kLoopBufferSize = 1024, kLoopBaseOffset = 256;

struct LoopStream {
    uint64_t seed;
    uint32_t base;  // the code [base, end)
    uint32_t head;  // the loop's first instruction, the branch back's target
    uint32_t end;   // just after the branch back: where the loop ends
    std::vector<Slot> slots;
    std::array<uint32_t, 15> regs;  // r0-r14 to start from: r6 the count, r7 the buffer's base
    uint32_t flags;                 // NZCV, bits 31:28 of xPSR
    unsigned passes;
    std::vector<uint8_t> bytes() const;
    // One line per instruction: its address and Insn::text().
    std::string listing() const;
};

// A loop at `base` (in flash or in RAM) whose accesses stay inside
// [buffer, buffer + kLoopBufferSize).
LoopStream generate_loop(uint64_t seed, uint32_t base, uint32_t buffer);

// RAM is the window every steered access falls in; exclusive accesses have
// its first 256 bytes to themselves, so that no other store breaks a
// reservation.
inline constexpr uint32_t kWindowLow = 0x20000100, kWindowHigh = 0x20001F00;

struct Poke {
    uint32_t address;
    uint8_t width;
    uint32_t value;
};

// What is set on both cores before an instruction runs.
struct Steering {
    std::vector<std::pair<unsigned, uint32_t>> regs;
    std::vector<Poke> memory;
    std::optional<uint32_t> flags;  // NZCV, bits 31:28 of xPSR
    std::optional<uint32_t> address;  // the lowest byte the instruction accesses
    bool misaligned = false;          // on purpose, where the access must be aligned
};

// `r` is r0-r15 as both cores hold them before the instruction.
Steering steer(const Stream& s, const Slot& slot, const std::array<uint32_t, 16>& r, Rng& rng);

}  // namespace vboard::test::thumb
