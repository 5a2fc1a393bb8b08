#pragma once
// A core on its own: flash and RAM, the NVIC model, and a fake system bus
// with a few word registers in the peripheral region that records every
// access with its tick. The NVIC's registers answer through the bus as on
// the board, so code can pend and enable interrupts itself; a test may put
// words of its own on the private peripheral bus where the NVIC has none.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "Asm.h"
#include "bus/MemoryMap.h"
#include "core/Core.h"
#include "scs/Nvic.h"

namespace core_test {

using vboard::core::Core;
using vboard::core::Ticks;
using Exit = Core::Exit;

struct Access {
    bool write;
    uint32_t address;
    uint8_t width;
    uint32_t value;
    uint32_t pc;
    Ticks at;
    bool operator==(const Access&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Access& a)
{
    return os << (a.write ? "W" : "R") << int(a.width) * 8 << " 0x" << std::hex << a.address << " = 0x"
              << a.value << " pc 0x" << a.pc << std::dec << " at " << a.at;
}

// Peripheral words at 0x40000000 .. 0x400000FF; everything else there is a hole.
inline constexpr uint32_t kPeriph = 0x40000000;

class FakeBus : public vboard::core::SystemBus {
public:
    // Its direct reads start with every slot empty; a test fills them.
    explicit FakeBus(vboard::Nvic& nvic) : nvic_(nvic)
    {
        directs.next_event = &next_event;
        directs.runs = runs;
        directs.active = &nvic.active_bits();
    }
    const vboard::core::DirectReads* direct_reads() const override { return &directs; }
    std::optional<uint32_t> read(uint32_t address, uint8_t width, uint32_t pc, Ticks at) override
    {
        if (const vboard::Register* r = scs(address, width)) {
            const uint32_t v = nvic_.read(*r);
            log.push_back({false, address, width, v, pc, at});
            return v;
        }
        if (const auto w = system_words.find(address); w != system_words.end() && width == 4) {
            log.push_back({false, address, width, w->second, pc, at});
            return w->second;
        }
        if (!periph(address))
            return std::nullopt;
        const uint32_t shift = 8 * (address & 3);
        const uint32_t v = (words[address & ~3u] >> shift) & mask(width);
        log.push_back({false, address, width, v, pc, at});
        if (on_access)
            on_access();
        return v;
    }
    bool write(uint32_t address, uint8_t width, uint32_t value, uint32_t pc, Ticks at) override
    {
        if (const vboard::Register* r = scs(address, width)) {
            nvic_.write(*r, value);
            log.push_back({true, address, width, value, pc, at});
            return true;
        }
        if (const auto w = system_words.find(address); w != system_words.end() && width == 4) {
            w->second = value;
            log.push_back({true, address, width, value, pc, at});
            return true;
        }
        if (!periph(address))
            return false;
        const uint32_t shift = 8 * (address & 3);
        uint32_t& w = words[address & ~3u];
        w = (w & ~(mask(width) << shift)) | ((value & mask(width)) << shift);
        log.push_back({true, address, width, value, pc, at});
        if (on_access)
            on_access();
        return true;
    }

    std::map<uint32_t, uint32_t> words;
    // Word registers beyond the NVIC's, by address (the ITM's, say).
    std::map<uint32_t, uint32_t> system_words;
    std::vector<Access> log;
    std::function<void()> on_access;
    vboard::core::DirectReads directs;
    Ticks next_event = ~Ticks{0};
    vboard::core::DirectReads::Run runs[2]{};

private:
    static uint32_t mask(uint8_t width) { return width == 4 ? ~0u : (1u << (8 * width)) - 1; }
    static bool periph(uint32_t a) { return a - kPeriph < 0x100; }
    const vboard::Register* scs(uint32_t a, uint8_t width) const
    {
        if (a - vboard::kScsBase >= vboard::kScsSize || width != 4)
            return nullptr;
        return nvic_.register_at(a - vboard::kScsBase);
    }
    vboard::Nvic& nvic_;
};

// Code goes at kCode; the stack starts at the top of RAM; the vector table
// at 0 points every exception at handler(n), which the test fills.
class CoreTest : public ::testing::Test {
public:
    static constexpr uint32_t kCode = 0x1000;
    static constexpr uint32_t kStackTop = vboard::kRamBase + vboard::kRamSize;
    static constexpr uint32_t kData = vboard::kRamBase + 0x100;

    CoreTest() : flash_(vboard::kFlashSize, 0xFF), ram_(vboard::kRamSize, 0), bus(nvic), core(nvic, bus, flash_, ram_)
    {
        nvic.attach_core(core);
        for (unsigned n = 1; n < vboard::Nvic::kExceptions; ++n)
            set_vector(n, handler(n) | 1);
        set_vector(0, kStackTop);
    }

    // Where exception n's handler goes, when a test gives it code.
    static uint32_t handler(unsigned n) { return 0x4000 + 0x100 * n; }

protected:

    void set_vector(unsigned n, uint32_t value) { poke32(4 * n, value); }
    void poke32(uint32_t address, uint32_t value)
    {
        const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        core.write_memory(address, b);
    }
    uint32_t peek32(uint32_t address)
    {
        uint8_t b[4] = {};
        EXPECT_TRUE(core.read_memory(address, b));
        return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
    }
    void load(const asm_t::Asm& a)
    {
        std::vector<uint8_t> bytes;
        for (uint16_t h : a.halfwords()) {
            bytes.push_back(uint8_t(h));
            bytes.push_back(uint8_t(h >> 8));
        }
        core.write_memory(a.start(), bytes);
    }
    // Loads the code, starts the core at its first instruction in thread
    // mode and marks its end as the stop.
    void start(const asm_t::Asm& a)
    {
        load(a);
        core.set_reg(Core::kPc, a.start() | 1);
        core.set_reg(Core::kSp, kStackTop);
        core.set_stop(a.pc(), true);
        end_ = a.pc();
        // A 16-bit instruction at the stop, so that a branch there refills as to one.
        const uint8_t nop[2] = {0x00, 0xBF};
        core.write_memory(end_, nop);
    }
    // Runs to the stop (or another exit), counting cycles from here.
    Exit run(uint64_t budget = 10'000)
    {
        const uint64_t c0 = core.cycles();
        const Exit e = core.run(deadline, budget);
        spent = core.cycles() - c0;
        return e;
    }
    void run_to_end()
    {
        ASSERT_EQ(run(), Exit::StopAddress) << last_words();
        ASSERT_EQ(core.reg(Core::kPc), end_);
    }
    std::string last_words() const
    {
        std::string s = "pc " + std::to_string(core.reg(Core::kPc));
        if (core.last_fault())
            s += ", fault: " + core.last_fault()->what;
        if (!core.lockup_reason().empty())
            s += ", lockup: " + core.lockup_reason();
        return s;
    }
    uint32_t flags() const { return core.reg(Core::kXpsr) & 0xF8000000u; }
    void set_flags(uint32_t nzcvq) { core.set_reg(Core::kXpsr, (core.reg(Core::kXpsr) & 0x07FFFFFFu) | nzcvq); }

    std::vector<uint8_t> flash_, ram_;
    vboard::Nvic nvic;
    FakeBus bus;
    Core core;
    Ticks deadline = ~Ticks{0};
    uint64_t spent = 0;
    uint32_t end_ = 0;
};

// What the core reports of its exceptions, in order: entries, returns and
// the synchronous faults it raises.
class ExceptionLog : public vboard::core::Observer {
public:
    void exception_entered(const ExceptionEntry& e) override { entries.push_back(e); }
    void exception_returned(unsigned exception) override { returns.push_back(exception); }
    void fault_raised(const Fault& f) override { faults.push_back(f); }
    std::vector<ExceptionEntry> entries;
    std::vector<unsigned> returns;
    std::vector<Fault> faults;
};

// A core whose exceptions are logged, for tests of the exception model:
// the NVIC's registers written as code would, interrupt lines enabled and
// pended, handlers given code.
class ExceptionCoreTest : public CoreTest {
protected:
    ExceptionCoreTest() { core.set_observer(&rec); }

    // The core and the NVIC as from reset, with nothing seen yet and no stop
    // left from the case before: each case of a table starts here.
    void fresh()
    {
        core.set_stop(end_, false);
        nvic.reset();
        core.reset();
        rec = {};
        bus.log.clear();
    }
    // A register of the system control space, by its offset there.
    void nvic_write(uint32_t offset, uint32_t value) { nvic.write(*nvic.register_at(offset), value); }
    uint32_t nvic_read(uint32_t offset) { return nvic.read(*nvic.register_at(offset)); }
    void enable_irq(unsigned line, uint8_t priority = 0)
    {
        nvic_write(0x100 + 4 * (line / 32), 1u << (line % 32));
        const uint32_t ipr = 0x400 + (line & ~3u);
        const uint32_t old = nvic_read(ipr);
        const unsigned shift = 8 * (line & 3);
        nvic_write(ipr, (old & ~(0xFFu << shift)) | uint32_t{priority} << shift);
    }
    void pend_irq(unsigned line)
    {
        nvic.set_exception_pending(vboard::Nvic::kFirstIrq + line);
        core.exceptions_changed();
    }
    // The exception's handler: the code given, as it is.
    void handler_code(unsigned exception, const std::vector<asm_t::Insn>& body)
    {
        asm_t::Asm h(handler(exception));
        for (const asm_t::Insn& i : body)
            h << i;
        load(h);
    }
    // A handler that runs the code given, then returns with BX LR.
    void returning_handler(unsigned exception, std::vector<asm_t::Insn> body = {})
    {
        body.push_back(asm_t::bx(14));
        handler_code(exception, body);
    }
    // A handler that branches to itself.
    void spinning_handler(unsigned exception)
    {
        asm_t::Asm h(handler(exception));
        h << asm_t::b(handler(exception), handler(exception));
        load(h);
    }
    // A handler for the exception, where run() stops as it is entered.
    void stop_at_handler(unsigned exception)
    {
        spinning_handler(exception);
        core.set_stop(handler(exception), true);
    }
    // Runs to `address` (a stop there for the run), counting from here.
    Exit run_to(uint32_t address)
    {
        core.set_stop(address, true);
        const Exit e = run();
        core.set_stop(address, false);
        return e;
    }

    ExceptionLog rec;
};

inline constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28, Q = 1u << 27;

}  // namespace core_test
