#pragma once
// A small x86-64 assembler for the translated loops: 32-bit operations on
// registers, the words of the core's state at [rdi + disp], and branches to
// labels. Only what the translation emits, encoded by hand.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace vboard::core::x86 {

// x86-64 registers.
enum Reg : uint8_t { RAX = 0, RCX = 1, RDX = 2, RBX = 3, RSP = 4, RBP = 5, RSI = 6, RDI = 7,
                     R8 = 8, R9, R10, R11, R12, R13, R14, R15 };

class Assembler {
public:
    struct Label {
        int at = -1;
        std::vector<size_t> uses;
    };
    std::vector<uint8_t> out;

    void byte(unsigned b) { out.push_back(static_cast<uint8_t>(b)); }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            byte(v >> (8 * i));
    }
    void rex(bool w, unsigned reg, unsigned rm)
    {
        const unsigned x = (w ? 8 : 0) | ((reg >> 3) & 1) << 2 | ((rm >> 3) & 1);
        if (x)
            byte(0x40 | x);
    }
    // op r/m32 (register), reg32; rr64 the same on 64 bits
    void rr(unsigned opcode, Reg rm, Reg reg)
    {
        rex(false, reg, rm);
        byte(opcode);
        byte(0xC0 | (reg & 7) << 3 | (rm & 7));
    }
    void rr64(unsigned opcode, Reg rm, Reg reg)
    {
        rex(true, reg, rm);
        byte(opcode);
        byte(0xC0 | (reg & 7) << 3 | (rm & 7));
    }
    // An operation with [rdi + disp]: reg is a register or an opcode extension.
    void mem(std::initializer_list<unsigned> opcode, unsigned reg, int32_t disp)
    {
        rex(false, reg, RDI);
        for (unsigned b : opcode)
            byte(b);
        if (disp >= -128 && disp < 128) {
            byte(0x40 | (reg & 7) << 3 | (RDI & 7));
            byte(static_cast<uint8_t>(disp));
        } else {
            byte(0x80 | (reg & 7) << 3 | (RDI & 7));
            u32(static_cast<uint32_t>(disp));
        }
    }
    void mov(Reg dst, Reg src) { if (dst != src) rr(0x89, dst, src); }
    void mov_imm(Reg dst, uint32_t v)
    {
        rex(false, 0, dst);
        byte(0xB8 + (dst & 7));
        u32(v);
    }
    void alu(unsigned opcode, Reg dst, Reg src) { rr(opcode, dst, src); }
    // 81 /ext id
    void alu_imm(unsigned ext, Reg dst, uint32_t v)
    {
        rex(false, 0, dst);
        byte(0x81);
        byte(0xC0 | ext << 3 | (dst & 7));
        u32(v);
    }
    void not_(Reg r)
    {
        rex(false, 0, r);
        byte(0xF7);
        byte(0xC0 | 2 << 3 | (r & 7));
    }
    // C1 /ext ib: ROR 1, SHL 4, SHR 5, SAR 7
    void shift(unsigned ext, Reg r, unsigned n)
    {
        rex(false, 0, r);
        byte(0xC1);
        byte(0xC0 | ext << 3 | (r & 7));
        byte(n);
    }
    void imul(Reg dst, Reg src)
    {
        rex(false, dst, src);
        byte(0x0F);
        byte(0xAF);
        byte(0xC0 | (dst & 7) << 3 | (src & 7));
    }
    // movzx / movsx (0F op2) from the low byte or word of RAX, RCX or RDX
    void extend(unsigned op2, Reg dst, Reg src)
    {
        byte(0x0F);
        byte(op2);
        byte(0xC0 | (dst & 7) << 3 | (src & 7));
    }
    void setcc(unsigned cc, Reg r8)
    {
        byte(0x0F);
        byte(0x90 + cc);
        byte(0xC0 | (r8 & 7));
    }
    void load(Reg dst, int32_t disp) { mem({0x8B}, dst, disp); }
    void store(int32_t disp, Reg src) { mem({0x89}, src, disp); }
    void store_imm(int32_t disp, uint32_t v)
    {
        mem({0xC7}, 0, disp);
        u32(v);
    }
    void bt0(int32_t disp)  // CF = bit 0 of the word
    {
        mem({0x0F, 0xBA}, 4, disp);
        byte(0);
    }
    void cmp0(int32_t disp)  // cmp dword [rdi + disp], 0
    {
        mem({0x83}, 7, disp);
        byte(0);
    }
    void xor_mem(Reg dst, int32_t disp) { mem({0x33}, dst, disp); }
    void cmc() { byte(0xF5); }  // complements CF
    void ret() { byte(0xC3); }
    void dec64(Reg r)
    {
        rex(true, 0, r);
        byte(0xFF);
        byte(0xC0 | 1 << 3 | (r & 7));
    }
    void or64_imm8(Reg r, uint8_t v)
    {
        rex(true, 0, r);
        byte(0x83);
        byte(0xC0 | 1 << 3 | (r & 7));
        byte(v);
    }
    void push(Reg r) { rex(false, 0, r); byte(0x50 + (r & 7)); }
    void pop(Reg r) { rex(false, 0, r); byte(0x58 + (r & 7)); }

    void bind(Label& l)
    {
        l.at = static_cast<int>(out.size());
        for (size_t u : l.uses)
            patch(u, l.at);
    }
    void jcc(unsigned cc, Label& l)
    {
        byte(0x0F);
        byte(0x80 + cc);
        target(l);
    }
    void jmp(Label& l)
    {
        byte(0xE9);
        target(l);
    }

private:
    void target(Label& l)
    {
        const size_t at = out.size();
        u32(0);
        if (l.at >= 0)
            patch(at, l.at);
        else
            l.uses.push_back(at);
    }
    void patch(size_t at, int to)
    {
        const uint32_t rel = static_cast<uint32_t>(to - static_cast<int>(at + 4));
        std::memcpy(&out[at], &rel, 4);
    }
};

// Condition codes (jcc, setcc).
constexpr unsigned kJe = 0x4, kJne = 0x5, kJs = 0x8, kJns = 0x9, kJl = 0xC, kJge = 0xD;
constexpr unsigned kSetC = 0x2, kSetNC = 0x3, kSetO = 0x0;

}  // namespace vboard::core::x86
