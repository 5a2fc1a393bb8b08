#pragma once
// Model of the core's data watchpoint and trace unit, at 0xE0001000.
//
//   CTRL      0x000  NUMCOMP reads 4; CYCCNTENA and the event counters'
//                    enables (CPIEVTENA, EXCEVTENA, SLEEPEVTENA, LSUEVTENA,
//                    FOLDEVTENA) count; POSTPRESET, POSTINIT, CYCTAP,
//                    SYNCTAP, PCSAMPLENA, EXCTRCENA, CYCEVTENA stored
//   CYCCNT    0x004  32-bit count of core clock cycles, writable
//   CPICNT    0x008  8-bit counts, writable: the extra cycles of multi-cycle
//   EXCCNT    0x00C  instructions and refills; exception entry and return;
//   SLEEPCNT  0x010  sleep; the extra cycles of loads and stores; folded
//   LSUCNT    0x014  instructions (none: the core folds nothing, so FOLDCNT
//   FOLDCNT   0x018  keeps what was written)
//   PCSR      0x01C  the PC of the instruction that reads it; 0xFFFFFFFF
//                    to a debugger while the core is halted
//   COMPn, MASKn, FUNCTIONn  0x020 + 16n, 4 comparators
//   LAR, LSR  0xFB0, 0xFB4  no software lock: LSR reads 0, LAR ignores writes
//   PID4-CID3 0xFD0-0xFFC   the identification registers
//
// Each counter counts while its enable bit and the debug control block's
// TRCENA (DEMCR bit 24) are set. The counts are worked out from the core's
// totals (core::Core::CycleShares) when they are read, so that over any
// stretch CYCCNT's change is the instructions executed plus CPICNT, EXCCNT,
// SLEEPCNT and LSUCNT, less FOLDCNT, the small ones modulo 256. While CPICNT
// or LSUCNT counts, the core attributes each instruction's cycles and runs
// no loop as host code. No event packets go out when a counter wraps.
//
// A comparator matches by address with the low MASK bits ignored. FUNCTION
// 0b0100 matches the PC of an instruction about to execute; 0b0101, 0b0110
// and 0b0111 match data reads, writes, or both, once the access completes.
// Comparator 0 with CYCMATCH and FUNCTION 0b0100 matches when CYCCNT,
// counting, reaches COMP0: an event on the virtual clock at that cycle.
// A match sets FUNCTION.MATCHED (cleared when FUNCTION is read) and is a
// debug event, which the board takes (Board). The other functions and the
// data value match (DATAVMATCH) are stored and match nothing. The
// comparators work whatever TRCENA says.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "bus/Clock.h"
#include "bus/Peripheral.h"
#include "core/Core.h"

namespace vboard {

class Dwt : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE0001000;
    static constexpr unsigned kComparators = 4;
    static constexpr uint32_t kCycCntEna = 1u << 0, kCpiEvtEna = 1u << 17, kExcEvtEna = 1u << 18,
                              kSleepEvtEna = 1u << 19, kLsuEvtEna = 1u << 20, kFoldEvtEna = 1u << 21;
    static constexpr uint32_t kMatched = 1u << 24;

    // What the unit needs of the core.
    struct CoreLink {
        // Core clock cycles up to the present, inside an access too.
        std::function<uint64_t()> cycles;
        std::function<core::Core::CycleShares()> shares;
        std::function<void(bool)> attribute_cycles;
        // The PC of the instruction making the access; nullopt for a
        // debugger's access while the core is halted.
        std::function<std::optional<uint32_t>()> sampled_pc;
        // Comparator n watches a data range, or nothing.
        std::function<void(unsigned, std::optional<core::Core::WatchRange>)> watch;
        // The instruction addresses the PC comparators match have changed.
        std::function<void(const std::set<uint32_t>& before, const std::set<uint32_t>& after)> pc_matches_changed;
    };
    // `divisor`: oscillator cycles per core clock cycle.
    Dwt(VirtualClock& clock, std::function<uint32_t()> divisor, CoreLink link);
    ~Dwt() override;

    // Called when CYCCNT reaches COMP0 with comparator 0 matching it.
    void on_cycle_match(std::function<void()> fn) { on_cycle_match_ = std::move(fn); }
    // The core clock's divisor has changed: the cycle match moves in time.
    void clock_changed() { schedule_cycle_match(); }

    // TRCENA from the debug control block.
    void set_trace_enabled(bool on);
    uint32_t cyccnt() const;

    // The comparators the core saw a data access of: their MATCHED is set.
    void data_matched(uint32_t comparators);
    // The comparators matching an instruction at `address`, their MATCHED set.
    uint32_t pc_matched(uint32_t address);
    bool matches_pc(uint32_t address) const { return pc_matches_.contains(address); }

    void reset() override;
    bool could_wake(const IrqEnables&) const override { return false; }
    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;

private:
    enum Counter : unsigned { kCpi, kExc, kSleep, kLsu, kFold, kCounters };
    bool counting(unsigned c) const;
    uint64_t total(unsigned c, const core::Core::CycleShares& s) const;
    uint8_t count(unsigned c) const;
    bool cyc_counting() const { return trace_ && (ctrl_ & kCycCntEna); }
    // Takes every count at the present as its new starting point.
    void restart();
    // After a change of CTRL or TRCENA: the core attributes cycles while needed.
    void settle();

    struct Comparator {
        uint32_t comp = 0, mask = 0, function = 0;
        bool matched = false;
        uint32_t low() const { return comp & ~((uint32_t{1} << mask) - 1); }
        uint64_t length() const { return uint64_t{1} << mask; }
    };
    void comparator_changed(unsigned n);
    void schedule_cycle_match();

    VirtualClock& clock_;
    std::function<uint32_t()> divisor_;
    CoreLink link_;
    std::function<void()> on_cycle_match_;
    std::optional<VirtualClock::EventId> cycle_event_;
    bool trace_ = false;
    bool attributing_ = false;
    uint32_t ctrl_ = 0;
    uint32_t start_count_ = 0;  // CYCCNT at start_cycle_, or held while not counting
    uint64_t start_cycle_ = 0;
    uint8_t held_[kCounters] = {};    // each counter at base_, or held while not counting
    uint64_t base_[kCounters] = {};  // its total at the last restart
    Comparator comparators_[kComparators];
    std::set<uint32_t> pc_matches_;
};

}  // namespace vboard
