#pragma once
// The core's state and its executor, shared by Core.cpp (the public face)
// and Execute.cpp (the dispatch loop).

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/AddressMap.h"
#include "core/Core.h"
#include "core/Decode.h"
#include "core/Translator.h"

namespace vboard::core {

// Fault status bits beyond those ExceptionController.h names.
inline constexpr uint32_t kIaccViol = 1u << 0, kIbusErr = 1u << 8, kUnaligned = 1u << 24;

// ITSTATE after one instruction of the block: the next condition, or 0 at its end.
inline uint32_t it_advance(uint32_t it)
{
    return (it & 7) == 0 ? 0 : (it & 0xE0) | ((it << 1) & 0x1F);
}

struct Core::State {
    State(ExceptionController& n, SystemBus& b, std::span<uint8_t> flash, std::span<uint8_t> ram);

    // --- registers -------------------------------------------------------
    uint32_t r[16] = {};
    uint32_t pc = 0;        // the instruction at the next boundary (bit 0 clear)
    uint32_t sp_other = 0;  // the stack pointer not in use (MSP or PSP)
    // The flags as the instructions leave them, so that setting them costs
    // no more than the stores: N is bit 31 of nf, Z is set when zf is 0, V
    // is bit 31 of vf; C and Q are 0 or 1.
    uint32_t nf = 0, zf = 1, c = 0, vf = 0, q = 0;
    uint32_t flag_n() const { return nf >> 31; }
    uint32_t flag_z() const { return zf == 0; }
    uint32_t flag_v() const { return vf >> 31; }
    uint32_t it = 0;        // ITSTATE
    // Nonzero while profiling, attributing cycles or telling an instruction
    // observer: every instruction takes
    // the slow side.
    uint32_t extra = 0;
    static constexpr uint32_t kExtraProfiling = 0x100, kExtraAttributing = 0x200, kExtraObserving = 0x400;
    bool tbit = true;
    uint32_t ipsr = 0;
    uint32_t primask = 0, faultmask = 0, basepri = 0, control = 0;

    // --- time ---------------------------------------------------------------
    // Kept as cycles: the time is time_base + (cycles - cycles_base) * div,
    // rebased whenever the divisor or the time is set, so that an
    // instruction only counts its cycles.
    Ticks time_base = 0;
    uint64_t cycles_base = 0;
    uint32_t div = 1;
    uint32_t next_div = 1;  // set_clock_divisor(): from the next boundary on
    uint64_t cycles = 0, instr = 0;
    Ticks now() const { return time_base + (cycles - cycles_base) * div; }
    void rebase()
    {
        time_base = now();
        cycles_base = cycles;
    }
    // The first cycle count at which the time is at or after t.
    uint64_t cycles_at(Ticks t) const
    {
        if (t <= time_base)
            return cycles_base;
        const uint64_t span = t - time_base;
        const uint64_t d = span / div + (span % div != 0);
        return d > ~cycles_base ? ~uint64_t{0} : cycles_base + d;
    }
    uint32_t prev = 0;
    uint64_t budget_end = ~uint64_t{0};

    // --- attention: the next boundary looks at everything ------------------
    bool attention = true;
    bool exit_requested = false;
    bool locked = false;
    bool sleeping = false, sleep_wfe = false, event_reg = false;
    // Asleep on exit (SCR.SLEEPONEXIT): the return to thread mode that the
    // sleep put off, its frame still on the stack.
    struct DeferredReturn {
        uint32_t exc_return;
        unsigned exception;  // the one that returned
    };
    std::optional<DeferredReturn> sleep_return;
    bool excl_valid = false;
    uint32_t excl_addr = 0;
    // A store the write buffer took has met a bus error: an imprecise
    // BusFault, raised at the next boundary.
    bool imprecise_pending = false;
    // A write to the system control space may have changed CCR: the next
    // boundary looks (sync_controls()).
    bool controls_stale = false;
    // An LDRT or STRT access under way: unprivileged whatever the mode.
    bool unprivileged_access = false;
    std::string lockup_reason;
    std::optional<Observer::Fault> last_fault;

    // --- memory and the predecoded records --------------------------------
    ExceptionController& nvic;
    SystemBus& bus;
    // SystemBus::direct_reads(), or empty slots.
    const DirectReads& direct;
    uint8_t* flash;
    uint32_t flash_size;
    uint8_t* ram;
    uint32_t ram_size;
    // Zeroed memory, all Undecoded, taken from the system only where code
    // runs; a guard record past each region's end, and one before RAM's first.
    struct FreeRecords {
        void operator()(Op* o) const { std::free(o); }
    };
    using Records = std::unique_ptr<Op[], FreeRecords>;
    static Records zeroed_records(size_t count);
    Records flash_ops;
    Records ram_ops_store;
    Op* ram_ops;
    // The region the PC is in: its base, size, bytes and records.
    uint32_t code_lo = 0, code_size = 0;
    const uint8_t* code_mem = nullptr;
    Op* code_ops = nullptr;

    Observer* observer = nullptr;
    InstructionObserver* stepper = nullptr;  // set_instruction_observer()
    FaultHandling handling = FaultHandling::Take;

    std::set<uint32_t> stops;
    struct Watchpoint {
        uint32_t address, length;
        Watch kind;
        int comparator;  // the trace unit's comparator, or -1: the debugger's
    };
    std::vector<Watchpoint> watchpoints;
    bool watching = false;
    std::optional<WatchHit> hit;        // the debugger's
    uint32_t comparator_hits = 0;       // by comparator number
    bool hit_pending = false;           // either: run() exits at the next boundary
    void update_watching() { watching = !watchpoints.empty(); }

    uint32_t track_lo = 0, track_size = 0, lowest = ~0u;

    bool profiling = false;
    // Per halfword of flash and RAM while profiling: executions; the taken
    // outcomes of conditional branches and of the instructions an IT block
    // makes conditional (executions less these: not taken); entries by a
    // call (BL, BLX) or as an exception's handler.
    std::vector<uint64_t> prof_flash, prof_ram;
    std::vector<uint64_t> taken_flash, taken_ram;
    std::vector<uint64_t> entered_flash, entered_ram;
    // The slot of `address` in one of those pairs, or null outside flash and RAM.
    uint64_t* prof_slot(std::vector<uint64_t>& in_flash, std::vector<uint64_t>& in_ram, uint32_t address)
    {
        if (address < flash_size && !in_flash.empty())
            return &in_flash[address >> 1];
        if (address - kRamBase < ram_size && !in_ram.empty())
            return &in_ram[(address - kRamBase) >> 1];
        return nullptr;
    }
    void note_entry(uint32_t address)
    {
        if (uint64_t* n = prof_slot(entered_flash, entered_ram, address & ~1u))
            ++*n;
    }
    // The outcome of the instruction about to run at `at`, off the
    // dispatch loop: a conditional branch's, or a call's target.
    void note_flow(uint32_t at, const Op& o, K k);

    // Where the cycles go (Core::CycleShares): the cycles of exception entry
    // and return and those asleep, counted where they are spent, off the
    // dispatch loop; the extra cycles of loads and stores, counted only
    // while attributing, from each instruction's cycles as the slow side
    // sees them before the next one.
    uint64_t exception_cycles = 0, sleep_cycles = 0, load_store_cycles = 0;
    bool attributing = false;
    struct Attributed {
        uint64_t cycles, exception_cycles, instr;
        uint32_t next_pc;  // where it goes when it does not branch
        K kind;
    } attributed{};
    bool attribution_pending = false;  // the instruction in `attributed` is still to be looked at
    // Notes the instruction about to run, whose cycles attribute() shares out.
    void note_attributed(uint32_t at, const Op& o, K k)
    {
        attributed = {cycles, exception_cycles, instr, at + 2 + (o.flags & k32), k};
        attribution_pending = true;
    }
    void attribute();

    // The executor's handlers by kind (Op::handler), filled on the first run.
    int32_t handler_of[2][static_cast<unsigned>(K::Count)] = {};  // by width: 16, 32 bits
    int32_t cmp_branch_of[2][14] = {};  // CMPI_B, CMPR_B by condition
    int32_t loop_handler = 0;           // a loop's first record, run as host code
    // CCR.UNALIGN_TRP as the tables have it: while set, handler_of sends the
    // kinds traps_unaligned() names to the alignment check, which goes on to
    // their own handlers (own_handler_of).
    bool unalign_trp = false;
    int32_t own_handler_of[2][static_cast<unsigned>(K::Count)] = {};
    int32_t align_check_handler = 0;
    bool dispatch_ready = false;
    Translator translator;
    Translator::Layout layout() const;
    // Where a loop run as host code left: the record, in bytes from the
    // loop's first, and the pipelining state there.
    int32_t loop_exit_rec = 0;
    uint32_t loop_exit_prv = 0;
    uint64_t host_code_runs = 0;
    // Tries the loop closed by the branch record `branch` at `at`, decoded
    // just now, and those closed by the branches decoded for it.
    void translate_loop(Op& branch, uint32_t at);
    void translate_one(Op& branch, uint32_t at);
    std::vector<std::pair<Op*, uint32_t>> loops_found;
    // The halfwords of the instruction at `off` in the region the PC is in
    // (hw2 0 past its end): false for a 32-bit one its end cuts off.
    bool fetch_halfwords(uint32_t off, uint16_t& hw1, uint16_t& hw2) const;
    // Decodes the record of `cur` in the region the PC is in, whose
    // halfwords are hw1 and hw2, joins a compare with the branch after it
    // and links a direct branch to its target: true for a branch that may
    // close a loop.
    bool decode_record(uint32_t cur, Op& rec, uint16_t hw1, uint16_t hw2);
    // The record of an address in that region for the translator, decoded
    // if it was not; null when it cannot be (a 32-bit instruction cut off
    // by the region's end).
    Op* loop_record(uint32_t at);
    void drop_loops() { translator.drop(true, loop_handler); }

    uint64_t entries = 0;  // exceptions entered
    uint64_t run_start_instr = 0, run_start_entries = 0;

    // The synchronous fault an instruction raised, for the dispatch loop.
    struct Pending {
        unsigned exception;
        uint32_t cfsr;
        std::optional<uint32_t> address;
        std::string what;
    } pending;

    // --- helpers --------------------------------------------------------------
    bool psp_active() const { return ipsr == 0 && (control & 2); }
    uint32_t msp() const { return psp_active() ? sp_other : r[13]; }
    uint32_t psp() const { return psp_active() ? r[13] : sp_other; }
    void set_msp(uint32_t v) { (psp_active() ? sp_other : r[13]) = v; }
    void set_psp(uint32_t v) { (psp_active() ? r[13] : sp_other) = v; }
    // Changes IPSR and CONTROL, moving the stack pointers with them.
    void set_mode(uint32_t new_ipsr, uint32_t new_control);
    bool privileged() const { return ipsr != 0 || !(control & 1); }
    // Of the access under way: LDRT and STRT make theirs as unprivileged code.
    bool access_privileged() const { return privileged() && !unprivileged_access; }
    uint32_t apsr() const { return flag_n() << 31 | flag_z() << 30 | c << 29 | flag_v() << 28 | q << 27; }
    void set_apsr(uint32_t x)
    {
        nf = x & 0x80000000u;
        zf = ~x & (1u << 30);
        c = (x >> 29) & 1;
        vf = (x << 3) & 0x80000000u;
        q = (x >> 27) & 1;
    }
    uint32_t xpsr() const
    {
        return apsr() | ipsr | (tbit ? 1u << 24 : 0) | ((it & 3) << 25) | ((it >> 2) << 10);
    }
    void set_xpsr(uint32_t x);

    bool ge() const { return static_cast<int32_t>(nf ^ vf) >= 0; }  // N == V
    bool cond_pass(unsigned cond) const
    {
        switch (cond) {
        case 0: return zf == 0;
        case 1: return zf != 0;
        case 2: return c;
        case 3: return !c;
        case 4: return flag_n();
        case 5: return !flag_n();
        case 6: return flag_v();
        case 7: return !flag_v();
        case 8: return c && zf != 0;
        case 9: return !c || zf == 0;
        case 10: return ge();
        case 11: return !ge();
        case 12: return zf != 0 && ge();
        case 13: return zf == 0 || !ge();
        default: return true;
        }
    }

    // Host memory: flash or RAM holding [a, a + len), or null.
    uint8_t* host(uint32_t a, uint32_t len)
    {
        if (a - kRamBase <= ram_size && len <= ram_size - (a - kRamBase))
            return ram + (a - kRamBase);
        if (a < flash_size && len <= flash_size - a)
            return flash + a;
        return nullptr;
    }
    // The refill after a write of `target` to the PC.
    unsigned refill(uint32_t target)
    {
        const uint8_t* p = host(target, 2);
        if (!p)
            return 1;
        const uint16_t hw = static_cast<uint16_t>(p[0] | p[1] << 8);
        return 1 + ((target & 2) && is_32bit(hw) ? 1 : 0);
    }

    void invalidate_ram(uint32_t off, uint32_t len)
    {
        Op* first = ram_ops + (off >> 1) - 1;
        Op* last = ram_ops + ((off + len - 1) >> 1);
        for (Op* o = first; o <= last; ++o)
            undecode(*o);
    }
    void invalidate(uint32_t address, uint32_t len);
    void invalidate_all();
    Op* record(uint32_t address);
    // Fills in the executor's fields of a record decode() has filled, or
    // whose stop has changed.
    void thread(Op& o) const;

    // Data accesses by instructions, `at` the tick of the transfer. A load
    // stays in the handler that makes it: RAM's and flash's cost no call.
    template <unsigned W>
    [[gnu::always_inline]] bool load(uint32_t a, uint32_t& value, Ticks at)
    {
        const uint32_t off = a - kRamBase;
        if (off <= ram_size - W) {
            value = 0;
            std::memcpy(&value, ram + off, W);
        } else if (a <= flash_size - W) {
            value = 0;
            std::memcpy(&value, flash + a, W);
        } else if (a - kPeripheralBase < kPeripheralSize && (a & (W - 1)) == 0) {
            // A peripheral register, most often a status register polled:
            // one the bus lets the core read itself, or one for the bus.
            const DirectReads::Slot& slot = direct.slots[DirectReads::table_of(W)][DirectReads::slot_of(a)];
            if (slot.address != a || at >= *direct.next_event) [[unlikely]]
                return load_peripheral(a, W, value, at);
            const uint64_t got = slot.read(slot.model);
            if (got == DirectReads::kGeneral) [[unlikely]]
                return load_peripheral(a, W, value, at);
            value = static_cast<uint32_t>(got);
            direct.runs[*direct.active != 0].count(DirectReads::Run::site_of(a, pc), at);
        } else {
            return load_slow(a, W, value, at);
        }
        if (watching) [[unlikely]]
            note_watch(a, W, false);
        return true;
    }
    template <unsigned W>
    bool store(uint32_t a, uint32_t value, Ticks at)
    {
        const uint32_t off = a - kRamBase;
        if (off <= ram_size - W) {
            std::memcpy(ram + off, &value, W);
            invalidate_ram(off, W);
            if (a - track_lo < track_size && a < lowest)
                lowest = a;
            if (watching) [[unlikely]]
                note_watch(a, W, true);
            return true;
        }
        return store_slow(a, W, value, at);
    }
    // The bus may have run clock events, changed what the NVIC has pending
    // or moved the deadline: the next boundary looks closely if so. (What
    // asks to leave, or changes the clock, calls for attention itself.)
    void after_bus()
    {
        if (nvic.any_pending() || !run_deadline || *run_deadline != lim_deadline)
            attention = true;
    }
    const Ticks* run_deadline = nullptr;  // run()'s, while it runs
    Ticks lim_deadline = 0;               // the deadline its allowance was worked out from
    // The RAM byte and bit a word of RAM's bit-band alias stands for (the
    // address's low two bits aside), when the chip has RAM there.
    struct RamBit {
        uint32_t offset;  // into RAM
        unsigned bit;
    };
    std::optional<RamBit> ram_bit(uint32_t a) const
    {
        const uint32_t word = (a - kRamBitBandBase) >> 2;
        if (word >= std::min(ram_size, kRamBitBandSize / 32) * 8)
            return std::nullopt;
        return RamBit{word >> 3, word & 7};
    }
    // Unprivileged code reaches of the private peripheral bus only the ITM,
    // whose model decides itself, and STIR while CCR.USERSETMPEND is set.
    bool system_access_allowed(uint32_t a, bool write) const;
    // A precise bus error at data address a: the fault, or false when
    // CCR.BFHFNMIGN has it ignored (true: a load gives 0, a store is lost).
    bool precise_bus_error(uint32_t a, std::string what);
    // The same for a read the bus refused, kept out of the read's own code.
    [[gnu::cold, gnu::noinline]] bool read_bus_error(uint32_t a);
    bool load_slow(uint32_t a, unsigned w, uint32_t& value, Ticks at);
    bool load_peripheral(uint32_t a, unsigned w, uint32_t& value, Ticks at);
    bool store_slow(uint32_t a, unsigned w, uint32_t value, Ticks at);
    bool bus_piece_read(uint32_t a, unsigned w, uint32_t& value, Ticks at);
    bool bus_piece_write(uint32_t a, unsigned w, uint32_t value, Ticks at);
    void note_watch(uint32_t a, unsigned w, bool write);

    // Records a synchronous fault for the dispatch loop to raise.
    void set_fault(unsigned exception, uint32_t cfsr, std::optional<uint32_t> address, std::string what)
    {
        pending = Pending{exception, cfsr, address, std::move(what)};
    }

    // --- the exception model ---------------------------------------------------
    // PRIMASK left out, the priority an exception must beat to wake WFI.
    int execution_priority(bool with_primask = true) const;
    int basepri_group() const;
    // The table's vector for the exception, or nullopt with the core locked
    // up (the reason naming at_pc when given).
    std::optional<uint32_t> fetch_vector(unsigned exception, std::optional<uint32_t> at_pc);
    bool enter(unsigned exception, uint32_t return_address);
    // A synchronous fault (the pending one) at the instruction at pc.
    std::optional<Exit> raise(uint32_t at_pc);
    // The imprecise BusFault of a buffered store, at the boundary after it:
    // pending as an interrupt is (or HardFault, BusFault disabled).
    std::optional<Exit> raise_imprecise();
    // Takes in CCR as the NVIC holds it now: UNALIGN_TRP changes the dispatch
    // tables, and every record is decoded again with them.
    void sync_controls();
    void apply_unalign_trp();
    // Takes SVCall (or what it escalates to) with the given return address.
    std::optional<Exit> synchronous(unsigned exception, uint32_t return_address, const std::string& what);
    std::optional<Exit> exception_return(uint32_t exc_return);
    // The two ends of a return: straight into the next exception with the
    // frame left where it is, or the frame popped back into the registers.
    // False: the core locked up.
    bool tail_chain(unsigned exception, uint32_t exc_return);
    bool unstack(uint32_t exc_return, unsigned from);
    // The event register, with what the NVIC has signalled (SEVONPEND) taken in.
    bool event_set()
    {
        if (nvic.take_pend_event())
            event_reg = true;
        return event_reg;
    }
    void lockup(const std::string& what);
    std::string context() const;
    bool wakes();

    // --- the executor -----------------------------------------------------------
    Exit run(const Ticks& deadline, uint64_t budget);
    // The slow side of an instruction boundary: nullopt to go on, a value
    // to leave run(); `again` when an exception was entered and the new
    // boundary must be looked at afresh.
    std::optional<Exit> boundary(const Ticks& deadline, bool& again);
    bool first_of_run() const { return instr == run_start_instr && entries == run_start_entries; }
    bool select_region();
    uint32_t read_special(unsigned sysm) const;
    void write_special(unsigned sysm, unsigned mask, uint32_t value);
};

std::string hex32(uint32_t v);
std::string exception_name(unsigned exception);

}  // namespace vboard::core
