#include "Board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#include "MemoryMap.h"

namespace vboard {

namespace {

constexpr uint32_t kSpi0Base = 0x40004000;
constexpr unsigned kSpi0MisoPin = 4, kSpi0SclkPin = 5, kSpi0MosiPin = 6;  // port 1
constexpr unsigned kSpi0Function = 2;
constexpr unsigned kAccelChipSelectPin = 7;  // port 1
constexpr unsigned kUartRxPin = 1, kUartTxPin = 2;  // port 0
constexpr unsigned kUartFunction = 3;
constexpr unsigned kUartIrq = 17;
constexpr uint32_t kSpi1Base = 0x40004400;
constexpr uint32_t kGp0Base = 0x40006000;
constexpr uint32_t kGp1Base = 0x40006030;
constexpr uint32_t kGp2Base = 0x40006060;

// The engine's exception numbers, as its interrupt hook reports them.
constexpr uint32_t kExcpUndefined = 1, kExcpSvc = 2, kExcpPrefetchAbort = 3,
                   kExcpBreakpoint = 7, kExcpInvalidState = 18;

// Cycles the Cortex-M3 takes to stack a frame and fetch the vector, and to
// unstack on return (zero-wait-state memory).
constexpr uint32_t kEntryCycles = 12;
constexpr uint32_t kReturnCycles = 10;

// xPSR
constexpr uint32_t kIpsrMask = 0x1FF;
constexpr uint32_t kStackAligned = 1u << 9;
constexpr uint32_t kItMask = (3u << 25) | (0x3Fu << 10);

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
    // Before every instruction: the fast path only moves time on; anything
    // rarer (an event due, an interrupt pending, a stop, a branch to itself,
    // measurements) takes the slow path.
    static void instruction(uc_engine*, uint64_t address, uint32_t, void* self)
    {
        Board& b = *static_cast<Board*>(self);
        const uint32_t pc = static_cast<uint32_t>(address);
        b.pc_ = pc;
        if (b.time_ >= b.clock_.next_event() || b.attention_ || pc == b.last_pc_ ||
            b.executed_ == b.budget_end_ || b.nvic_.any_pending() || *b.stop_flag_) [[unlikely]] {
            if (!b.before_instruction(pc))
                return;  // the instruction does not run now
        }
        b.time_ += b.ticks_per_instruction_;
        ++b.executed_;
        b.last_pc_ = pc;
    }

    static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* window)
    {
        auto& w = *static_cast<Board::MmioWindow*>(window);
        Board& b = *w.board;
        b.catch_up();
        const auto value = b.bus_.read(w.base + static_cast<uint32_t>(offset),
                                       static_cast<uint8_t>(size), b.pc_, b.clock_.now());
        if (!value)
            b.request_stop();
        else
            b.note_access(w.base + static_cast<uint32_t>(offset), false);
        return value.value_or(0);
    }

    static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* window)
    {
        auto& w = *static_cast<Board::MmioWindow*>(window);
        Board& b = *w.board;
        b.catch_up();
        if (!b.bus_.write(w.base + static_cast<uint32_t>(offset), static_cast<uint8_t>(size),
                          static_cast<uint32_t>(value), b.pc_, b.clock_.now()))
            b.request_stop();
        else
            b.note_access(w.base + static_cast<uint32_t>(offset), true);
    }

    // The engine's own exceptions: an EXC_RETURN value loaded into the PC in
    // handler mode arrives here as a prefetch abort at 0xFFFFFFF8 or so.
    static void interrupt(uc_engine*, uint32_t intno, void* self)
    {
        Board& b = *static_cast<Board*>(self);
        const uint32_t pc = b.reg(UC_ARM_REG_PC);
        const bool handler_mode = (b.reg(UC_ARM_REG_XPSR) & 0x1FF) != 0;
        switch (intno) {
        case kExcpPrefetchAbort:
            if (handler_mode && pc >= 0xFFFFFFE0u) {
                b.return_from_exception(pc | 1);
                return;
            }
            b.fault(Nvic::kBusFault, 1u << 8 /* IBUSERR */, b.pc_,
                    "instruction fetch from " + hex(pc) + " failed");
            return;
        case kExcpUndefined:
            b.fault(Nvic::kUsageFault, Nvic::kCfsrUndefinedInstruction, b.pc_,
                    "undefined instruction");
            return;
        case kExcpSvc:
            b.enter_exception(Nvic::kSvcall, b.pc_ + 2);
            return;
        case kExcpBreakpoint:
            if (b.running_)
                b.stop_run(Board::RunResult::Stop::Breakpoint, "breakpoint at " + b.where(b.pc_));
            else
                b.fault(Nvic::kHardFault, 0, b.pc_, "breakpoint instruction");
            return;
        case kExcpInvalidState:
            b.fault(Nvic::kUsageFault, Nvic::kCfsrInvalidState, b.pc_,
                    "branch to ARM state (bit 0 of the address clear)");
            return;
        default:
            b.fault(Nvic::kHardFault, 0, b.pc_, "core exception " + std::to_string(intno));
            return;
        }
    }

    static void stack_write(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* self)
    {
        Board& b = *static_cast<Board*>(self);
        b.note_stack_write(static_cast<uint32_t>(address));
    }

    // Only while a watchpoint is set: its range, widened at the front so
    // that a wider access that overlaps it is seen too.
    static void watched_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                               void* watchpoint)
    {
        const auto& w = *static_cast<const Board::Watchpoint*>(watchpoint);
        const uint64_t end = address + static_cast<uint64_t>(size);
        if (end <= w.address || address >= uint64_t{w.address} + w.length)
            return;
        const bool write = type == UC_MEM_WRITE;
        if ((write && w.kind == Watch::Read) || (!write && w.kind == Watch::Write))
            return;
        Board& b = *w.board;
        if (!b.watch_hit_)
            b.watch_hit_ = Board::RunResult::WatchHit{
                std::max(static_cast<uint32_t>(address), w.address), w.kind};
    }

    static bool invalid_memory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                               void* self)
    {
        Board& b = *static_cast<Board*>(self);
        const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        const char* why = type == UC_MEM_WRITE_PROT   ? "flash is read-only"
                          : type == UC_MEM_FETCH_UNMAPPED ? "no memory to execute"
                                                          : "no memory";
        b.bus_.fail(b.pc_, static_cast<uint32_t>(address), static_cast<uint8_t>(size), write,
                    std::string(why) + " at " + hex(static_cast<uint32_t>(address)));
        return false;
    }
};

Board::Board(const ElfImage& image)
    : image_(image),
      watchdog_(clock_),
      spi0_("SPI0", kSpi0Base, clock_, [this] { return clock_control_.spi0_clock(); }),
      spi1_("SPI1", kSpi1Base, clock_, [this] { return clock_control_.spi1_clock(); }),
      // Ports 0 and 1 pull their pins up; port 2's inputs read 0 after reset.
      gp0_("GP0", kGp0Base, clock_, 0xFF),
      gp1_("GP1", kGp1Base, clock_, 0xFF),
      gp2_("GP2", kGp2Base, clock_, 0x00),
      uart_(clock_, [this] { return clock_control_.uart_clock(); }),
      terminal_(clock_,
                [this](uint8_t byte, std::optional<Uart::LineError> error) {
                    if (gp0_.function(kUartRxPin) != kUartFunction)
                        return;
                    if (error)
                        uart_.inject_error(clock_.now(), *error, byte);
                    else
                        uart_.inject(clock_.now(), byte);
                }),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0)
{
    for (Peripheral* m : std::initializer_list<Peripheral*>{&nvic_, &clock_control_, &watchdog_,
                                                            &spi0_, &spi1_, &gp0_, &gp1_, &gp2_, &uart_}) {
        bus_.attach(*m);
        models_.push_back(m);
    }

    clock_control_.on_change([this] {
        set_core_clock_divisor(clock_control_.core_divisor());
        uart_.clock_changed();
    });
    uart_.set_irq_line([this](bool level) { nvic_.set_line(kUartIrq, level); });
    uart_.on_sent([this](const Uart::SentFrame& frame) {
        if (gp0_.function(kUartTxPin) == kUartFunction)
            terminal_.receive(frame);
    });
    watchdog_.set_irq_line([this](bool level) { nvic_.set_line(Watchdog::kIrqNumber, level); });
    // While the image runs, the chip resets at the next instruction boundary;
    // a called function is stopped instead, and the call reports it.
    watchdog_.on_reset_request([this] {
        if (running_) {
            reset_pending_ = true;
            attention_ = true;
            return;
        }
        if (!watchdog_reset_)
            watchdog_reset_ = clock_.now();
        request_stop();
    });

    // SPI0 on port 1: MISO pin 4, SCLK pin 5, MOSI pin 6, each with function 2.
    // MISO idles at the pin's pull-up when nothing drives it.
    spi0_.set_pins(Spi::Pins{
        [this] { return gp1_.function(kSpi0SclkPin) == kSpi0Function &&
                        gp1_.function(kSpi0MosiPin) == kSpi0Function; },
        [this] { return gp1_.function(kSpi0MisoPin) == kSpi0Function; },
        [this] { return gp1_.level(kSpi0MisoPin) ? uint8_t{0xFF} : uint8_t{0x00}; },
    });
    gp1_.on_change(kAccelChipSelectPin, [this](bool level, Cycles time) {
        if (spi0_device_)
            spi0_device_->chip_select(!level, time);
    });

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
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::interrupt), this,
                      1, 0),
          "adding the exception hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID,
                      reinterpret_cast<void*>(&Hooks::invalid_memory), this, 1, 0),
          "adding the memory fault hook");
}

Board::~Board()
{
    if (uc_)
        uc_close(uc_);
}

uint32_t Board::reg(int id) const
{
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Board::set_reg(int id, uint32_t value)
{
    uc_reg_write(uc_, id, &value);
}

bool Board::before_instruction(uint32_t pc)
{
    if (running_ && *stop_flag_ != 0) {
        stop_run(RunResult::Stop::Interrupted, stopped_at("interrupted"));
        uc_emu_stop(uc_);
        return false;
    }
    if (running_ && pc == last_pc_ && !stepping_ && branch_to_self(pc) && !on_spin(pc)) {
        uc_emu_stop(uc_);
        return false;
    }
    // The instruction at pc starts at time_: everything due before it happens now.
    clock_.advance_to(time_);
    if (reset_pending_) {
        reset_pending_ = false;
        update_attention();
        reset();  // the core starts again from the vector table
        return false;
    }
    if (debug_checks_ && debug_halt())
        return false;
    if (nvic_.any_pending() && take_pending_exception(pc))
        return false;  // the instruction at pc runs after the handler
    if (executed_ == budget_end_) {
        budget_spent_ = true;
        stop_requested_ = true;
    }
    if (stop_requested_) {
        uc_emu_stop(uc_);
        return false;
    }
    if (!pc_watches_.empty()) {
        if (const auto w = pc_watches_.find(pc); w != pc_watches_.end())
            for (const auto& fn : w->second)
                fn();
    }
    if (profiling_)
        ++profile_[pc];
    return true;
}

void Board::catch_up()
{
    // Called from inside an instruction, after its start was counted.
    clock_.advance_to(time_ - ticks_per_instruction_);
}

void Board::update_attention()
{
    attention_ = stop_requested_ || reset_pending_ || profiling_ || !pc_watches_.empty() || debug_checks_;
}

bool Board::take_pending_exception(uint32_t pc)
{
    int priority = nvic_.execution_priority();
    if (reg(UC_ARM_REG_PRIMASK) & 1)
        priority = std::min(priority, 0);
    if (reg(UC_ARM_REG_FAULTMASK) & 1)
        priority = std::min(priority, -1);
    if (const uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & 0xFF)
        priority = std::min(priority, static_cast<int>(basepri));
    const auto next = nvic_.next_exception(priority);
    if (!next)
        return false;
    // The core takes interrupts between instructions, and this board never
    // inside an IT block, so the block's conditions stay with its code.
    if (inside_it_block(pc))
        return false;
    return enter_exception(*next, pc);
}

bool Board::inside_it_block(uint32_t pc) const
{
    // An IT instruction covers the next 4 - (trailing zeros of its mask)
    // instructions, so one that covers pc starts at most 14 bytes before it.
    // Decode forward from each candidate. A halfword that only looks like an
    // IT (the second half of a 32-bit instruction) can at worst defer an
    // interrupt by one instruction.
    const auto halfword = [this](uint32_t at) -> std::optional<uint16_t> {
        const uint8_t* code = host_pointer(at, 2);
        if (!code)
            return std::nullopt;
        return static_cast<uint16_t>(code[0] | code[1] << 8);
    };
    for (uint32_t back = 2; back <= 14 && back <= pc; back += 2) {
        const auto it = halfword(pc - back);
        if (!it || (*it & 0xFF00) != 0xBF00 || (*it & 0xF) == 0)
            continue;
        const unsigned covered = 4u - static_cast<unsigned>(std::countr_zero(*it & 0xFu));
        uint32_t at = pc - back + 2;
        for (unsigned k = 0; k < covered && at <= pc; ++k) {
            if (at == pc)
                return true;
            const auto hw = halfword(at);
            if (!hw)
                break;
            at += (*hw >> 11) >= 0x1D ? 4 : 2;  // 0b11101, 0b11110, 0b11111 open 32-bit ones
        }
    }
    return false;
}

bool Board::enter_exception(unsigned exception, uint32_t return_address)
{
    const uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    const uint32_t control = reg(UC_ARM_REG_CONTROL);
    const bool handler_mode = (xpsr & kIpsrMask) != 0;
    const bool process_stack = !handler_mode && (control & 2);

    // The frame goes on the stack in use, 8-byte aligned; xPSR bit 9 in the
    // frame records whether a padding word was left above it.
    const uint32_t sp = reg(UC_ARM_REG_SP);
    const uint32_t frame_at = (sp - 32) & ~7u;
    const uint32_t frame[8] = {
        reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2),  reg(UC_ARM_REG_R3),
        reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR), return_address & ~1u,
        // Never inside an IT block, so its state is 0 whatever the engine says.
        (xpsr & ~(kStackAligned | kItMask)) | ((sp & 4) ? kStackAligned : 0),
    };
    uint8_t* stack = host_pointer(frame_at, sizeof frame);
    if (!stack) {
        core_fault_ = "stacking for exception " + std::to_string(exception) + " at " +
                      where(return_address) + ": SP " + hex(sp) + " is not in RAM";
        request_stop();
        return false;
    }
    std::memcpy(stack, frame, sizeof frame);
    note_stack_write(frame_at);

    const uint32_t vector_at = nvic_.vector_table() + 4 * exception;
    const uint8_t* vector = host_pointer(vector_at, 4);
    uint32_t handler = 0;
    if (vector)
        std::memcpy(&handler, vector, 4);
    if (!(handler & 1)) {
        core_fault_ = "exception " + std::to_string(exception) + " taken at " +
                      where(return_address) + ", but its vector at " + hex(vector_at) +
                      " holds " + hex(handler) + ", not a Thumb handler";
        request_stop();
        return false;
    }

    set_reg(UC_ARM_REG_SP, frame_at);
    if (process_stack)
        set_reg(UC_ARM_REG_CONTROL, control & ~2u);  // handlers run on the main stack
    set_reg(UC_ARM_REG_LR, handler_mode ? 0xFFFFFFF1u : process_stack ? 0xFFFFFFFDu : 0xFFFFFFF9u);
    set_reg(UC_ARM_REG_IPSR, exception);
    set_reg(UC_ARM_REG_PC, handler);
    nvic_.activate(exception);
    const ExceptionEntry entry{exception, return_address & ~1u, time_, frame_at,
                               std::to_array(frame)};
    latest_entry_.insert_or_assign(exception, entry);
    if (keep_history_)
        entries_.push_back(entry);
    last_pc_ = 0;
    time_ += kEntryCycles * ticks_per_instruction_;
    return true;
}

bool Board::return_from_exception(uint32_t exc_return)
{
    const unsigned exception = reg(UC_ARM_REG_XPSR) & kIpsrMask;
    if (exc_return != 0xFFFFFFF1u && exc_return != 0xFFFFFFF9u && exc_return != 0xFFFFFFFDu) {
        fault(Nvic::kUsageFault, Nvic::kCfsrInvalidPc, pc_,
              "exception return with " + hex(exc_return));
        return false;
    }
    const bool to_process_stack = exc_return == 0xFFFFFFFDu;
    const uint32_t frame_at = to_process_stack ? reg(UC_ARM_REG_PSP) : reg(UC_ARM_REG_SP);
    const uint8_t* stack = host_pointer(frame_at, 32);
    if (!stack) {
        core_fault_ = "unstacking at " + hex(frame_at) + ": not in RAM";
        request_stop();
        return false;
    }
    uint32_t frame[8];
    std::memcpy(frame, stack, sizeof frame);
    nvic_.deactivate(exception);

    static constexpr int kStacked[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                                       UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i)
        set_reg(kStacked[i], frame[i]);
    const uint32_t sp = frame_at + 32 + ((frame[7] & kStackAligned) ? 4 : 0);
    if (to_process_stack) {
        set_reg(UC_ARM_REG_IPSR, 0);
        set_reg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) | 2u);
    }
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_XPSR, frame[7] & ~kStackAligned);
    set_reg(UC_ARM_REG_IPSR, frame[7] & kIpsrMask);
    set_reg(UC_ARM_REG_PC, frame[6] | 1);
    ++returns_;
    last_pc_ = 0;
    time_ += kReturnCycles * ticks_per_instruction_;
    return true;
}

void Board::fault(unsigned exception, uint32_t cfsr_bits, uint32_t pc, std::string what)
{
    nvic_.record_fault(cfsr_bits);
    if (!running_) {
        if (!core_fault_)
            core_fault_ = what + " at " + where(pc);
        request_stop();
        return;
    }
    fault_detail_ = what + " at " + where(pc);
    // A configurable fault is taken as itself only when enabled and more
    // urgent than what runs; otherwise it escalates to HardFault.
    int current = nvic_.execution_priority();
    if (reg(UC_ARM_REG_PRIMASK) & 1)
        current = std::min(current, 0);
    unsigned target = exception;
    if (exception != Nvic::kHardFault &&
        (!nvic_.fault_enabled(exception) || nvic_.group_priority(exception) >= current)) {
        target = Nvic::kHardFault;
        nvic_.record_forced_hard_fault();
    }
    if (target == Nvic::kHardFault && current <= -1) {
        stop_run(RunResult::Stop::Lockup, "lockup: " + fault_detail_ + " inside the HardFault handler");
        return;
    }
    enter_exception(target, pc);
}

bool Board::branch_to_self(uint32_t pc) const
{
    const uint8_t* code = host_pointer(pc, 4);
    if (!code)
        return false;
    const uint16_t first = static_cast<uint16_t>(code[0] | code[1] << 8);
    const uint16_t second = static_cast<uint16_t>(code[2] | code[3] << 8);
    return first == 0xE7FE || (first == 0xF7FF && second == 0xBFFE);  // b . / b.w .
}

bool Board::on_spin(uint32_t pc)
{
    const unsigned exception = reg(UC_ARM_REG_XPSR) & kIpsrMask;
    if (exception != 0) {
        std::string detail = where(pc) + " spins in exception " + std::to_string(exception);
        if (const auto e = latest_entry_.find(exception); e != latest_entry_.end()) {
            static constexpr const char* kNames[] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
            detail += "; entered from " + where(e->second.return_address) + ", frame";
            for (int i = 0; i < 8; ++i)
                detail += std::string(" ") + kNames[i] + "=" + hex(e->second.frame[i]);
        }
        if (!fault_detail_.empty() && exception <= Nvic::kUsageFault)
            detail += "; " + fault_detail_;
        stop_run(RunResult::Stop::HandlerHang, detail);
        return false;
    }
    if (stop_when_idle_ && !could_wake() && !nvic_.next_exception(nvic_.execution_priority())) {
        stop_run(RunResult::Stop::Idle, "idle at " + where(pc));
        return false;
    }
    // Nothing can happen before the next event: skip straight to it.
    const Cycles next = clock_.next_event();
    if (next != kNever && next > time_)
        time_ = next;
    return true;
}

void Board::keep_history(bool on)
{
    keep_history_ = on;
    bus_.set_recording(on);
    uart_.keep_history(on);
    spi0_.keep_history(on);
    spi1_.keep_history(on);
    for (GpioPort* port : {&gp0_, &gp1_, &gp2_})
        port->keep_history(on);
}

bool Board::could_wake() const
{
    // The watchdog keeps counting: its time-out matters if it resets the
    // chip or raises an interrupt the NVIC lets through.
    const bool watchdog = watchdog_.counting() &&
                          (watchdog_.resets_on_timeout() || nvic_.enabled(Watchdog::kIrqNumber));
    return watchdog || spi0_.busy() || spi1_.busy() || uart_.busy() || terminal_.sending();
}

void Board::stop_run(RunResult::Stop stop, std::string detail)
{
    if (!run_stop_)
        run_stop_ = RunResult{stop, std::move(detail), std::nullopt};
    request_stop();
}

void Board::on_pc(uint32_t address, std::function<void()> fn)
{
    pc_watches_[address & ~1u].push_back(std::move(fn));
    update_attention();
}

void Board::track_stack(uint32_t low, uint32_t high)
{
    stack_low_ = low;
    stack_high_ = high;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Hooks::stack_write),
                      this, low, high - 1),
          "adding the stack hook");
}

void Board::note_stack_write(uint32_t address)
{
    if (address >= stack_low_ && address < stack_high_ &&
        (!lowest_stack_write_ || address < *lowest_stack_write_))
        lowest_stack_write_ = address;
}

std::string Board::stopped_at(std::string_view what) const
{
    std::string s = std::string(what) + " at " + where(pc_) + " after " + std::to_string(time_) +
                    " oscillator cycles";
    if (const std::string poll = describe_poll(); !poll.empty())
        s += "; " + poll;
    return s;
}

void Board::note_access(uint32_t address, bool write)
{
    std::optional<Poll>& poll = polls_[nvic_.any_active()];
    const Cycles now = clock_.now();
    if (write) {
        poll.reset();
    } else if (poll && poll->address == address && poll->pc == pc_) {
        poll->last = now;
        ++poll->reads;
    } else {
        poll = Poll{address, pc_, now, now, 1};
    }
}

std::optional<Board::Poll> Board::current_poll() const
{
    const std::optional<Poll>& poll = polls_[nvic_.any_active()];
    if (!poll || poll->reads < 2)
        return std::nullopt;
    // A poll loop reads at a steady period; an interrupt handler may stretch
    // one pass, hence the slack.
    constexpr Cycles kSlack = 1024;
    const Cycles period = (poll->last - poll->first) / (poll->reads - 1);
    if (time_ - poll->last > 8 * period + kSlack)
        return std::nullopt;
    return poll;
}

std::string Board::describe_poll() const
{
    const auto poll = current_poll();
    if (!poll)
        return {};
    return "polling " + bus_.describe(poll->address) + " at " + where(poll->pc) + " since cycle " +
           std::to_string(poll->first) + ", " + std::to_string(poll->reads) +
           " reads, the latest at cycle " + std::to_string(poll->last);
}

uint64_t Board::executions(uint32_t address) const
{
    const auto it = profile_.find(address & ~1u);
    return it == profile_.end() ? 0 : it->second;
}

namespace {

constexpr int kCoreRegisterIds[] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
    UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
    UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,
    UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP};
static_assert(std::size(kCoreRegisterIds) == Board::kPsp + 1);

}  // namespace

uint32_t Board::core_register(unsigned n) const
{
    if (n >= std::size(kCoreRegisterIds))
        throw BoardError("core_register: no register " + std::to_string(n));
    return reg(kCoreRegisterIds[n]);
}

void Board::set_core_register(unsigned n, uint32_t value)
{
    if (n >= std::size(kCoreRegisterIds))
        throw BoardError("set_core_register: no register " + std::to_string(n));
    switch (n) {
    case 15:
        set_reg(UC_ARM_REG_PC, value | 1);
        // Whatever ran before is no longer what leads to the PC.
        last_pc_ = 0;
        break;
    case kXpsr:
        set_reg(UC_ARM_REG_XPSR, value);
        set_reg(UC_ARM_REG_IPSR, value & kIpsrMask);
        break;
    default:
        set_reg(kCoreRegisterIds[n], value);
    }
}

void Board::reset()
{
    for (Peripheral* m : models_)
        m->reset();
    uint32_t vectors[2] = {};
    std::memcpy(vectors, flash_.data(), sizeof vectors);
    for (int id : {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL,
                   UC_ARM_REG_IPSR})
        set_reg(id, 0);
    set_reg(UC_ARM_REG_XPSR, 1u << 24);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
    set_reg(UC_ARM_REG_SP, vectors[0] & ~3u);
    set_reg(UC_ARM_REG_PC, vectors[1]);
    last_pc_ = 0;
    fault_detail_.clear();
    for (auto& poll : polls_)
        poll.reset();
}

Board::RunResult Board::run(Cycles time_limit, bool stop_when_idle)
{
    running_ = true;
    stop_when_idle_ = stop_when_idle;
    run_stop_.reset();
    run_start_executed_ = executed_;
    run_start_entries_ = entries_.size();
    watch_hit_.reset();
    time_ = std::max(time_, clock_.now());
    const auto deadline = clock_.schedule(time_limit, [this] {
        stop_run(RunResult::Stop::TimeLimit, stopped_at("time limit reached"));
    });
    while (!run_stop_) {
        stop_requested_ = false;
        update_attention();
        bus_.clear_error();
        core_fault_.reset();
        const uc_err err = uc_emu_start(uc_, reg(UC_ARM_REG_PC) | 1, kReturnAddress, 0, 0);
        if (run_stop_)
            break;
        // Faults the engine could only stop on: an access nothing answered.
        if (const auto& e = bus_.error()) {
            nvic_.record_fault(Nvic::kCfsrPreciseBusError, e->address);
            fault(Nvic::kBusFault, 0, e->pc, "bus error: " + e->what);
        } else if (err == UC_ERR_INSN_INVALID) {
            fault(Nvic::kUsageFault, Nvic::kCfsrUndefinedInstruction, pc_, "undefined instruction");
        } else if (err != UC_ERR_OK) {
            fault(Nvic::kHardFault, 0, pc_, uc_strerror(err));
        } else if (!stop_requested_) {
            stop_run(RunResult::Stop::Breakpoint, "the core stopped at " + where(reg(UC_ARM_REG_PC)));
        }
        // An exception the board could not enter or leave (no stack, no
        // handler), here or in the engine's callbacks: starting again would
        // meet the same wall at once, without time moving on.
        if (core_fault_)
            stop_run(RunResult::Stop::Lockup,
                     "lockup: " + (fault_detail_.empty() ? "" : fault_detail_ + "; ") + *core_fault_);
    }
    clock_.cancel(deadline);
    clock_.advance_to(time_);
    running_ = false;
    return *run_stop_;
}

Board::RunResult Board::step(Cycles time_limit)
{
    stepping_ = true;
    update_debug_checks();
    RunResult result = run(time_limit, false);
    stepping_ = false;
    update_debug_checks();
    return result;
}

bool Board::run_started() const
{
    return executed_ != run_start_executed_ || entries_.size() != run_start_entries_;
}

bool Board::debug_halt()
{
    if (!running_)
        return false;  // a called function: tests, not debuggers, drive those
    const bool started = run_started();
    const bool request = debugger_attached_ && halt_requested_.load(std::memory_order_relaxed);
    const bool step = stepping_ && started;
    const bool breakpoint = started && breakpoints_.contains(pc_);
    if (!request && !watch_hit_ && !step && !breakpoint)
        return false;
    // The engine runs an IT block to its end once it has begun, whatever the
    // hook asks: like interrupts, halts wait for the block to end.
    if (inside_it_block(pc_))
        return false;
    if (request && halt_requested_.exchange(false, std::memory_order_relaxed)) {
        stop_run(RunResult::Stop::HaltRequest, "halted at " + where(pc_));
        return true;
    }
    if (watch_hit_) {
        const RunResult::WatchHit hit = *watch_hit_;
        watch_hit_.reset();
        stop_run(RunResult::Stop::Watchpoint,
                 "watchpoint at " + hex(hit.address) + ", halted at " + where(pc_));
        run_stop_->watch = hit;
        return true;
    }
    if (step) {
        stop_run(RunResult::Stop::Step, "stepped to " + where(pc_));
        return true;
    }
    if (breakpoint) {
        stop_run(RunResult::Stop::DebugBreakpoint, "breakpoint at " + where(pc_));
        return true;
    }
    return false;
}

void Board::update_debug_checks()
{
    debug_checks_ = debugger_attached_ || stepping_ || !breakpoints_.empty() || !watchpoints_.empty();
    update_attention();
}

void Board::add_breakpoint(uint32_t address)
{
    breakpoints_.insert(address & ~1u);
    update_debug_checks();
}

void Board::remove_breakpoint(uint32_t address)
{
    breakpoints_.erase(address & ~1u);
    update_debug_checks();
}

void Board::add_watchpoint(uint32_t address, uint32_t length, Watch kind)
{
    if (length == 0 || length - 1 > ~address)
        throw BoardError("add_watchpoint: bad range " + hex(address) + " + " + std::to_string(length));
    auto w = std::make_unique<Watchpoint>(Watchpoint{this, address, length, kind, 0});
    const int types = kind == Watch::Write  ? UC_HOOK_MEM_WRITE
                      : kind == Watch::Read ? UC_HOOK_MEM_READ
                                            : UC_HOOK_MEM_WRITE | UC_HOOK_MEM_READ;
    // An access of up to 4 bytes that starts 3 bytes early still overlaps.
    const uint32_t first = address < 3 ? 0 : address - 3;
    uc_hook hook = 0;
    check(uc_hook_add(uc_, &hook, types, reinterpret_cast<void*>(&Hooks::watched_access), w.get(),
                      first, uint64_t{address} + length - 1),
          "adding a watchpoint");
    w->hook = hook;
    watchpoints_.push_back(std::move(w));
    update_debug_checks();
}

bool Board::remove_watchpoint(uint32_t address, uint32_t length, Watch kind)
{
    const auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const auto& w) {
        return w->address == address && w->length == length && w->kind == kind;
    });
    if (it == watchpoints_.end())
        return false;
    uc_hook_del(uc_, (*it)->hook);
    watchpoints_.erase(it);
    update_debug_checks();
    return true;
}

void Board::set_debugger_attached(bool attached)
{
    debugger_attached_ = attached;
    if (!attached) {
        breakpoints_.clear();
        for (const auto& w : watchpoints_)
            uc_hook_del(uc_, w->hook);
        watchpoints_.clear();
        clear_halt_request();
    }
    update_debug_checks();
}

Board::Region Board::region(uint32_t address, uint32_t& span) const
{
    struct Area {
        uint32_t base, size;
        Region region;
    };
    static constexpr Area kAreas[] = {
        {kFlashBase, kFlashSize, Region::Host},
        {kRamBase, kRamSize, Region::Host},
        {kPeripheralBase, kPeripheralSize, Region::Bus},
        {kBitBandBase, kBitBandSize, Region::Bus},
        {kScsBase, kScsSize, Region::Bus},
    };
    for (const Area& a : kAreas) {
        if (in_range(address, a.base, a.size)) {
            span = a.size - (address - a.base);
            return a.region;
        }
    }
    span = 0;
    return Region::None;
}

// No region reaches the top of the address space, so a span never wraps.
uint8_t Board::bus_width(uint32_t address, uint32_t left) const
{
    // A whole register with its own width; else the widest access that the
    // alignment allows, which the bus takes only for a register's byte lanes.
    if (const uint8_t width = bus_.register_width(address); width != 0 && width <= left)
        return width;
    if (left >= 4 && address % 4 == 0)
        return 4;
    if (left >= 2 && address % 2 == 0)
        return 2;
    return 1;
}

std::vector<uint8_t> Board::debug_read(uint32_t address, uint32_t length)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(length);
    while (bytes.size() < length) {
        const uint32_t at = address + static_cast<uint32_t>(bytes.size());
        const uint32_t left = length - static_cast<uint32_t>(bytes.size());
        uint32_t span = 0;
        const Region r = region(at, span);
        if (r == Region::Host) {
            const uint32_t n = std::min(span, left);
            const uint8_t* src = host_pointer(at, n);
            bytes.insert(bytes.end(), src, src + n);
        } else if (r == Region::Bus) {
            const uint8_t width = bus_width(at, std::min(span, left));
            const auto value = bus_.read(at, width, reg(UC_ARM_REG_PC), clock_.now());
            bus_.clear_error();  // the debugger's miss is no fault of the core
            if (!value)
                break;
            for (unsigned i = 0; i < width; ++i)
                bytes.push_back(static_cast<uint8_t>(*value >> (8 * i)));
        } else {
            break;
        }
    }
    return bytes;
}

uint32_t Board::debug_write(uint32_t address, std::span<const uint8_t> bytes)
{
    uint32_t done = 0;
    while (done < bytes.size()) {
        const uint32_t at = address + done;
        const uint32_t left = static_cast<uint32_t>(bytes.size()) - done;
        uint32_t span = 0;
        const Region r = region(at, span);
        if (r == Region::Host) {
            const uint32_t n = std::min(span, left);
            write_memory(at, bytes.subspan(done, n));
            done += n;
        } else if (r == Region::Bus) {
            const uint8_t width = bus_width(at, std::min(span, left));
            uint32_t value = 0;
            for (unsigned i = 0; i < width; ++i)
                value |= uint32_t{bytes[done + i]} << (8 * i);
            const bool ok = bus_.write(at, width, value, reg(UC_ARM_REG_PC), clock_.now());
            bus_.clear_error();
            if (!ok)
                break;
            done += width;
        } else {
            break;
        }
    }
    return done;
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
    attention_ = true;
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

void Board::attach_spi0_device(SpiDevice& device)
{
    spi0_device_ = &device;
    spi0_.attach(&device);
    device.chip_select(!gp1_.level(kAccelChipSelectPin), clock_.now());
}

GpioPort& Board::gpio(unsigned port)
{
    switch (port) {
    case 0: return gp0_;
    case 1: return gp1_;
    case 2: return gp2_;
    }
    throw BoardError("there is no GPIO port " + std::to_string(port));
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
    // An empty span may have no data pointer at all, which memcpy must not see.
    if (bytes.empty())
        return;
    std::memcpy(dst, bytes.data(), bytes.size());
    // The engine runs code it translated earlier, not the bytes it came from:
    // drop whatever it translated from what just changed.
    check(uc_ctl_remove_cache(uc_, address, address + static_cast<uint32_t>(bytes.size())),
          "write_memory: dropping translated code");
}

std::vector<uint8_t> Board::read_memory(uint32_t address, uint32_t length) const
{
    const uint8_t* src = host_pointer(address, length);
    if (!src)
        throw BoardError("read_memory: " + hex(address) + " is not flash or RAM");
    return {src, src + length};
}

BoardError Board::watchdog_error(const std::string& function, bool during_call)
{
    const Cycles at = *watchdog_reset_;
    watchdog_reset_.reset();  // reported once
    return BoardError(function + ": the watchdog reset the chip at cycle " + std::to_string(at) +
                      (during_call ? ", stopped at " + where(pc_)
                                   : ", before the call, while the core stood still"));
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

    if (watchdog_reset_)
        throw watchdog_error(std::string(function), false);

    stop_requested_ = false;
    update_attention();
    budget_spent_ = false;
    bus_.clear_error();
    core_fault_.reset();
    budget_end_ = executed_ + budget;
    // Time may have been moved on by the caller while the core stood still.
    time_ = std::max(time_, clock_.now());

    const uc_err err = uc_emu_start(uc_, entry | 1, kReturnAddress, 0, 0);
    budget_end_ = ~uint64_t{0};
    clock_.advance_to(time_);

    const std::string name(function);
    if (watchdog_reset_)
        throw watchdog_error(name, true);
    if (const auto& e = bus_.error())
        throw BoardError(name + ": bus error, " + (e->write ? "write" : "read") + " of " +
                         std::to_string(e->width * 8) + " bits at " + hex(e->address) + " by " +
                         where(e->pc) + ": " + e->what);
    if (core_fault_)
        throw BoardError(name + ": " + *core_fault_);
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
