#include "core/EngineOracle.h"

#include <unicorn/unicorn.h>

#include <stdexcept>

#include "bus/MemoryMap.h"

namespace vboard::test {

namespace {

using core::Core;

// The core's register numbers, as the engine names them.
constexpr int kEngineRegs[Core::kRegCount] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,   UC_ARM_REG_R3,      UC_ARM_REG_R4,
    UC_ARM_REG_R5,  UC_ARM_REG_R6,   UC_ARM_REG_R7,   UC_ARM_REG_R8,      UC_ARM_REG_R9,
    UC_ARM_REG_R10, UC_ARM_REG_R11,  UC_ARM_REG_R12,  UC_ARM_REG_SP,      UC_ARM_REG_LR,
    UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_MSP,  UC_ARM_REG_PSP,     UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
};

// An odd address: no Thumb PC is ever there.
constexpr uint64_t kNoEnd = 0xFFFFFFFF;

// The engine's exception numbers, as its interrupt hook reports them.
constexpr int kExcpUndefined = 1, kExcpPrefetchAbort = 3, kExcpDataAbort = 4, kExcpNoCp = 17,
              kExcpInvalidState = 18, kExcpUnaligned = 22;

void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string("engine: ") + what + ": " + uc_strerror(err));
}

}  // namespace

const char* fault_name(FaultKind kind)
{
    switch (kind) {
    case FaultKind::None: return "no fault";
    case FaultKind::Undefined: return "undefined instruction";
    case FaultKind::InvalidState: return "invalid state (Thumb bit clear)";
    case FaultKind::NoCoprocessor: return "no coprocessor";
    case FaultKind::Unaligned: return "unaligned access";
    case FaultKind::BusError: return "bus error";
    case FaultKind::Other: return "other fault";
    }
    return "?";
}

FaultKind fault_kind(const core::Observer::Fault& fault)
{
    const uint32_t bits = fault.cfsr_bits;
    if (bits & (1u << 16))
        return FaultKind::Undefined;
    if (bits & (1u << 17))
        return FaultKind::InvalidState;
    if (bits & (1u << 19))
        return FaultKind::NoCoprocessor;
    if (bits & (1u << 24))
        return FaultKind::Unaligned;
    if (bits & 0xFFFFu)  // BusFault and MemManage status
        return FaultKind::BusError;
    return FaultKind::Other;
}

struct EngineHooks {
    static void interrupt(uc_engine* uc, uint32_t intno, void* self)
    {
        static_cast<Engine*>(self)->interrupt_ = static_cast<int>(intno);
        uc_emu_stop(uc);
    }
    static uint64_t read(uc_engine*, uint64_t offset, unsigned size, void* base)
    {
        const auto* w = static_cast<const Engine::Window*>(base);
        return w->engine->peripherals_.read(w->base + static_cast<uint32_t>(offset), size);
    }
    static void write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* base)
    {
        const auto* w = static_cast<const Engine::Window*>(base);
        w->engine->peripherals_.write(w->base + static_cast<uint32_t>(offset), size,
                                      static_cast<uint32_t>(value));
    }
};

Engine::Engine(std::span<uint8_t> flash, std::span<uint8_t> ram, Stepping stepping) : stepping_(stepping)
{
    // The Cortex-M3, not the engine's default M-profile core (which has the
    // DSP and floating-point instructions), chosen before memory is mapped.
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "selecting the Cortex-M3");
    check(uc_mem_map_ptr(uc_, kFlashBase, flash.size(), UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "mapping flash");
    check(uc_mem_map_ptr(uc_, kRamBase, ram.size(), UC_PROT_ALL, ram.data()), "mapping RAM");
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&EngineHooks::interrupt),
                      this, 1, 0),
          "adding the exception hook");
}

Engine::~Engine()
{
    uc_close(uc_);
}

void Engine::map_peripherals(Peripherals peripherals)
{
    peripherals_ = std::move(peripherals);
    static constexpr std::pair<uint32_t, uint32_t> kWindows[] = {
        {kPeripheralBase, kPeripheralSize}, {kBitBandBase, kBitBandSize},
        {kItmBase, 3 * kDebugComponentSize},  // ITM, DWT, FPB
        {kScsBase, kScsSize}, {kRomTableBase, kDebugComponentSize}};
    for (const auto& [base, size] : kWindows) {
        windows_.push_back(std::make_unique<Window>(Window{this, base}));
        Window* w = windows_.back().get();
        check(uc_mmio_map(uc_, base, size, &EngineHooks::read, w, &EngineHooks::write, w),
              "mapping the peripheral windows");
    }
}

Engine::Step Engine::step()
{
    const uint32_t pc = reg(Core::kPc);
    // The engine starts in Thumb state whatever EPSR.T says; the core takes
    // a UsageFault for an instruction with T clear (after BX to an even address).
    if (!(reg(Core::kXpsr) & (1u << 24)))
        return {FaultKind::InvalidState, "the Thumb bit is clear"};
    uint8_t code[2] = {0xFF, 0xFF};
    uc_mem_read(uc_, pc, code, 2);
    const uint16_t first = static_cast<uint16_t>(code[0] | code[1] << 8);
    const uint32_t length = (first >> 11) >= 0x1D ? 4 : 2;
    interrupt_ = -1;
    uc_err err;
    if (stepping_ == Stepping::ItBlocks) {
        // An end the PC never reaches: the engine keeps its translations.
        err = uc_emu_start(uc_, pc | 1, kNoEnd, 0, 1);
    } else {
        // The end is read when code is translated, and translations are
        // kept: what was translated at this address before could run on past it.
        uc_ctl_remove_cache(uc_, pc, pc + length);
        err = uc_emu_start(uc_, pc | 1, pc + length, 0, 1);
        // After a taken branch the engine has already translated the code
        // at the target for this run, up to this run's end: dropped too.
        if (const uint32_t next = reg(Core::kPc); next != pc + length)
            uc_ctl_remove_cache(uc_, next, next + 2);
    }
    if (interrupt_ >= 0) {
        const std::string what = "engine exception " + std::to_string(interrupt_);
        switch (interrupt_) {
        case kExcpUndefined: return {FaultKind::Undefined, what};
        case kExcpNoCp: return {FaultKind::NoCoprocessor, what};
        case kExcpInvalidState: return {FaultKind::InvalidState, what};
        case kExcpUnaligned:
        case kExcpDataAbort: return {FaultKind::Unaligned, what};  // RAM answers every other access
        case kExcpPrefetchAbort: return {FaultKind::BusError, what};
        default: return {FaultKind::Other, what};
        }
    }
    switch (err) {
    case UC_ERR_OK:
        return {};
    case UC_ERR_INSN_INVALID:
        // A branch to an address with bit 0 clear has completed when the
        // engine reports the fault of the instruction at its target.
        if (!(reg(Core::kXpsr) & (1u << 24)))
            return {};
        return {FaultKind::Undefined, uc_strerror(err)};
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_READ_PROT:
    case UC_ERR_FETCH_PROT:
        return {FaultKind::BusError, uc_strerror(err)};
    default:
        return {FaultKind::Other, uc_strerror(err)};
    }
}

uint32_t Engine::reg(unsigned n) const
{
    uint32_t v = 0;
    uc_reg_read(uc_, kEngineRegs[n], &v);
    return v;
}

std::array<uint32_t, Core::kRegCount> Engine::regs() const
{
    int ids[Core::kRegCount];
    void* slots[Core::kRegCount];
    std::array<uint32_t, Core::kRegCount> out{};
    for (unsigned n = 0; n < Core::kRegCount; ++n) {
        ids[n] = kEngineRegs[n];
        slots[n] = &out[n];
    }
    uc_reg_read_batch(uc_, ids, slots, Core::kRegCount);
    return out;
}

void Engine::set_reg(unsigned n, uint32_t value)
{
    if (n == Core::kPc)
        value |= 1;  // stays in Thumb state
    check(uc_reg_write(uc_, kEngineRegs[n], &value), "writing a register");
}

void Engine::code_changed(uint32_t begin, uint32_t end)
{
    check(uc_ctl_remove_cache(uc_, begin, end), "dropping translated code");
}

}  // namespace vboard::test
