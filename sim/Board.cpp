#include "Board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "MemoryMap.h"

namespace vboard {

namespace {

constexpr uint32_t kSpi0Base = 0x40004000;
constexpr uint32_t kSpi1Base = 0x40004400;

// Called functions return to the last halfword of flash, where the engine
// stops before executing anything. It must be executable memory: the core
// faults on a branch into the system region above 0xE0000000.
constexpr uint32_t kReturnAddress = kFlashBase + kFlashSize - 2;

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK)
        throw BoardError(std::string(what) + ": " + uc_strerror(err));
}

}  // namespace

struct Hooks {
    static void instruction(uc_engine*, uint64_t address, uint32_t, void* self)
    {
        Board& b = *static_cast<Board*>(self);
        b.pc_ = static_cast<uint32_t>(address);
        // The instruction at `address` starts at this time; everything due
        // before it has happened.
        b.clock_.advance_to(b.time_);
        if (b.executed_ == b.budget_end_) {
            b.budget_spent_ = true;
            b.stop_requested_ = true;
        }
        if (b.stop_requested_) {
            uc_emu_stop(b.uc_);
            return;
        }
        b.time_ += b.ticks_per_instruction_;
        ++b.executed_;
    }

    static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* window)
    {
        auto& w = *static_cast<Board::MmioWindow*>(window);
        Board& b = *w.board;
        const auto value = b.bus_.read(w.base + static_cast<uint32_t>(offset),
                                       static_cast<uint8_t>(size), b.pc_, b.clock_.now());
        if (!value)
            b.request_stop();
        return value.value_or(0);
    }

    static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* window)
    {
        auto& w = *static_cast<Board::MmioWindow*>(window);
        Board& b = *w.board;
        if (!b.bus_.write(w.base + static_cast<uint32_t>(offset), static_cast<uint8_t>(size),
                          static_cast<uint32_t>(value), b.pc_, b.clock_.now()))
            b.request_stop();
    }

    static bool invalid_memory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                               void* self)
    {
        Board& b = *static_cast<Board*>(self);
        const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        const char* why = type == UC_MEM_WRITE_PROT   ? "flash is read-only"
                          : type == UC_MEM_FETCH_UNMAPPED ? "no memory to execute"
                                                          : "no memory";
        if (!b.memory_fault_)
            b.memory_fault_ = BusError{b.pc_, static_cast<uint32_t>(address),
                                       static_cast<uint8_t>(size), write,
                                       std::string(why) + " at " + hex(static_cast<uint32_t>(address))};
        return false;
    }
};

Board::Board(const ElfImage& image)
    : image_(image),
      spi0_("SPI0", kSpi0Base, clock_, [] { return std::optional<uint32_t>(1); }),
      spi1_("SPI1", kSpi1Base, clock_, [] { return std::optional<uint32_t>(1); }),
      uart_(clock_, [] { return std::optional<uint32_t>(1); }),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0)
{
    bus_.attach(nvic_);
    bus_.attach(spi0_);
    bus_.attach(spi1_);
    bus_.attach(uart_);

    for (const Segment& s : image.segments()) {
        uint8_t* dst = host_pointer(s.load_address, static_cast<uint32_t>(s.bytes.size()));
        if (!dst)
            throw BoardError(image.path() + ": segment at " + hex(s.load_address) +
                             " does not fit flash or RAM");
        std::memcpy(dst, s.bytes.data(), s.bytes.size());
        if (in_range(kReturnAddress, s.load_address, static_cast<uint32_t>(s.bytes.size())))
            throw BoardError(image.path() + ": the image fills flash to its last halfword, "
                                            "which the board keeps for returns from calls");
    }

    // The engine must not pick its default M-profile core (a Cortex-M33 with
    // DSP and FPU instructions): select the Cortex-M3 before mapping memory.
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "selecting the Cortex-M3");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "mapping flash");
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "mapping RAM");
    map_window(kPeripheralBase, kPeripheralSize);
    map_window(kBitBandBase, kBitBandSize);
    map_window(kScsBase, kScsSize);

    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::instruction), this,
                      1, 0),
          "adding the instruction hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID,
                      reinterpret_cast<void*>(&Hooks::invalid_memory), this, 1, 0),
          "adding the memory fault hook");
}

Board::~Board()
{
    if (uc_)
        uc_close(uc_);
}

void Board::map_window(uint32_t base, uint32_t size)
{
    windows_.push_back(std::make_unique<MmioWindow>(MmioWindow{this, base}));
    MmioWindow* w = windows_.back().get();
    check(uc_mmio_map(uc_, base, size, &Hooks::mmio_read, w, &Hooks::mmio_write, w),
          "mapping the peripheral bus");
}

void Board::request_stop()
{
    stop_requested_ = true;
    uc_emu_stop(uc_);
}

uint8_t* Board::host_pointer(uint32_t address, uint32_t length)
{
    return const_cast<uint8_t*>(std::as_const(*this).host_pointer(address, length));
}

const uint8_t* Board::host_pointer(uint32_t address, uint32_t length) const
{
    if (length <= kFlashSize && in_range(address, kFlashBase, kFlashSize - length + 1))
        return flash_.data() + (address - kFlashBase);
    if (length <= kRamSize && in_range(address, kRamBase, kRamSize - length + 1))
        return ram_.data() + (address - kRamBase);
    return nullptr;
}

uint32_t Board::symbol(std::string_view name) const
{
    const auto value = image_.symbol(name);
    if (!value)
        throw BoardError(image_.path() + ": no symbol " + std::string(name));
    return *value;
}

uint32_t Board::alloc(uint32_t bytes)
{
    const uint32_t aligned = (bytes + 3) & ~3u;
    if (aligned > kScratchSize - scratch_used_)
        throw BoardError("scratch RAM exhausted");
    const uint32_t address = kScratchBase + scratch_used_;
    scratch_used_ += aligned;
    std::memset(host_pointer(address, aligned), 0, aligned);
    return address;
}

void Board::write_memory(uint32_t address, std::span<const uint8_t> bytes)
{
    uint8_t* dst = host_pointer(address, static_cast<uint32_t>(bytes.size()));
    if (!dst)
        throw BoardError("write_memory: " + hex(address) + " is not flash or RAM");
    std::memcpy(dst, bytes.data(), bytes.size());
}

std::vector<uint8_t> Board::read_memory(uint32_t address, uint32_t length) const
{
    const uint8_t* src = host_pointer(address, length);
    if (!src)
        throw BoardError("read_memory: " + hex(address) + " is not flash or RAM");
    return {src, src + length};
}

std::string Board::where(uint32_t pc) const
{
    std::string s = "PC " + hex(pc);
    if (const Symbol* f = image_.symbol_at(pc))
        s += " (" + f->name + ")";
    return s;
}

uint32_t Board::call(std::string_view function, const std::vector<uint32_t>& args,
                     uint64_t budget)
{
    return call_at(symbol(function), args, budget, function);
}

uint32_t Board::call_at(uint32_t entry, const std::vector<uint32_t>& args, uint64_t budget,
                        std::string_view function)
{
    if (args.size() > 4)
        throw BoardError(std::string(function) + ": at most four arguments go in registers");

    static constexpr int kArgRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    int i = 0;
    for (uint32_t a : args)
        uc_reg_write(uc_, kArgRegs[i++], &a);
    uint32_t sp = kCallStackTop;
    uint32_t lr = kReturnAddress | 1;
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);

    stop_requested_ = false;
    budget_spent_ = false;
    bus_.clear_error();
    memory_fault_.reset();
    budget_end_ = executed_ + budget;
    // Time may have been moved on by the caller while the core stood still.
    time_ = std::max(time_, clock_.now());

    const uc_err err = uc_emu_start(uc_, entry | 1, kReturnAddress, 0, 0);
    budget_end_ = ~uint64_t{0};
    clock_.advance_to(time_);

    const std::string name(function);
    if (const auto& e = bus_.error())
        throw BoardError(name + ": bus error, " + (e->write ? "write" : "read") + " of " +
                         std::to_string(e->width * 8) + " bits at " + hex(e->address) + " by " +
                         where(e->pc) + ": " + e->what);
    if (memory_fault_)
        throw BoardError(name + ": bus error, " + (memory_fault_->write ? "write" : "read") +
                         " of " + std::to_string(memory_fault_->width * 8) + " bits by " +
                         where(memory_fault_->pc) + ": " + memory_fault_->what);
    if (budget_spent_)
        throw BoardError(name + ": did not return within " + std::to_string(budget) +
                         " instructions; stopped at " + where(pc_));
    if (err != UC_ERR_OK)
        throw BoardError(name + ": " + uc_strerror(err) + " at " + where(pc_));

    uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    if (pc != kReturnAddress)
        throw BoardError(name + ": stopped at " + where(pc) + " without returning");
    uint32_t r0 = 0;
    uc_reg_read(uc_, UC_ARM_REG_R0, &r0);
    return r0;
}

}  // namespace vboard
