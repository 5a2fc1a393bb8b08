/*
 * Models the cycle counter, the event counters and the comparators without work on each cycle. A
 * running counter is a held value plus the growth of the core's totals since a base, so a write to
 * a counter or CTRL, or a change of TRCENA, first calls restart() to bank what the old settings
 * counted, then settle() and schedule_cycle_match(). Comparators become data watches and a set of
 * PC addresses handed to link_, and one clock event for the CYCCNT match. Matches come back
 * through data_matched(), pc_matched() and that event, and set the flag that a read of FUNCTION
 * clears.
 */
#include "scs/Dwt.h"

#include <algorithm>
#include <utility>

#include "bus/MemoryMap.h"
#include "scs/ComponentId.h"

namespace vboard {

namespace {

constexpr const char* kCompAbout = "the comparator's address, stored";
constexpr const char* kMaskAbout = "bits 4:0: the low address bits the comparator ignores";
constexpr const char* kFunctionAbout =
    "0b0100 PC match (with CYCMATCH on comparator 0: CYCCNT reaching COMP0), 0b0101/0b0110/0b0111 data "
    "read/write/access watchpoint, a debug event on a match; MATCHED cleared by a read; other functions and "
    "DATAVMATCH stored";

constexpr std::array<Register, 22> kOwn = {{
    {0x000, 4, "CTRL", false,
     "NUMCOMP reads 4; the counter enables count while TRCENA is set; the trace and sampling fields stored"},
    {0x004, 4, "CYCCNT", false, "counts core clock cycles while CYCCNTENA and TRCENA are set; writable"},
    {0x008, 4, "CPICNT", false,
     "8 bits: extra cycles of multi-cycle instructions and refills while CPIEVTENA and TRCENA; writable"},
    {0x00C, 4, "EXCCNT", false,
     "8 bits: cycles of exception entry and return while EXCEVTENA and TRCENA; writable"},
    {0x010, 4, "SLEEPCNT", false, "8 bits: cycles asleep while SLEEPEVTENA and TRCENA; writable"},
    {0x014, 4, "LSUCNT", false,
     "8 bits: extra cycles of loads and stores while LSUEVTENA and TRCENA; writable"},
    {0x018, 4, "FOLDCNT", false, "8 bits: folded instructions, of which there are none; writable"},
    {0x01C, 4, "PCSR", false, "the PC of the reading instruction; 0xFFFFFFFF while halted; writes ignored"},
    {0x020, 4, "COMP0", false, kCompAbout},
    {0x024, 4, "MASK0", false, kMaskAbout},
    {0x028, 4, "FUNCTION0", false, kFunctionAbout},
    {0x030, 4, "COMP1", false, kCompAbout},
    {0x034, 4, "MASK1", false, kMaskAbout},
    {0x038, 4, "FUNCTION1", false, kFunctionAbout},
    {0x040, 4, "COMP2", false, kCompAbout},
    {0x044, 4, "MASK2", false, kMaskAbout},
    {0x048, 4, "FUNCTION2", false, kFunctionAbout},
    {0x050, 4, "COMP3", false, kCompAbout},
    {0x054, 4, "MASK3", false, kMaskAbout},
    {0x058, 4, "FUNCTION3", false, kFunctionAbout},
    {0xFB0, 4, "LAR", false, "writes ignored: the unit has no software lock; reads 0"},
    {0xFB4, 4, "LSR", false, "reads 0: no software lock"},
}};

constexpr auto kRegisters = with_component_id(kOwn);

constexpr ComponentId kId{{0x02, 0xB0, 0x3B, 0x00, 0x04, 0x00, 0x00, 0x00}, kDebugComponentCid};

constexpr uint32_t kNumComp = Dwt::kComparators << 28;
// CYCCNTENA, POSTPRESET, POSTINIT, CYCTAP, SYNCTAP, PCSAMPLENA (bits 0-12);
// EXCTRCENA, the five counter enables, CYCEVTENA (bits 16-22).
constexpr uint32_t kCtrlBits = 0x00001FFFu | 0x007F0000u;
// Indexed by counter number, which is also the order of the count registers from 0x008 on; the
// three must stay in step.
constexpr uint32_t kCounterEnable[] = {Dwt::kCpiEvtEna, Dwt::kExcEvtEna, Dwt::kSleepEvtEna, Dwt::kLsuEvtEna,
                                       Dwt::kFoldEvtEna};
constexpr uint32_t kCycMatch = 1u << 7, kDatavMatch = 1u << 8;
// FUNCTION, EMITRANGE, DATAVSIZE, DATAVADDR0, DATAVADDR1; CYCMATCH on
// comparator 0 and DATAVMATCH on comparator 1 only.
constexpr uint32_t kFunctionBits = 0x000FFC2Fu & ~(kCycMatch | kDatavMatch);
// comparator_changed() tests for the data functions as a range, so read, write and access must
// stay consecutive.
constexpr uint32_t kFunctionPc = 0x4, kFunctionRead = 0x5, kFunctionWrite = 0x6, kFunctionAccess = 0x7;

}  // namespace

Dwt::Dwt(VirtualClock& clock, std::function<uint32_t()> divisor, CoreLink link)
    : Peripheral("DWT", kBase), clock_(clock), divisor_(std::move(divisor)), link_(std::move(link))
{
}

Dwt::~Dwt()
{
    // The event's callback holds this object, so it must not stay scheduled after it.
    if (cycle_event_)
        clock_.cancel(*cycle_event_);
}

void Dwt::schedule_cycle_match()
{
    // The old event is dropped first: the count, COMP0 or an enable may have changed since it was
    // set.
    if (cycle_event_)
        clock_.cancel(*cycle_event_);
    cycle_event_.reset();
    const Comparator& c = comparators_[0];
    if (!cyc_counting() || (c.function & 0xF) != kFunctionPc || !(c.function & kCycMatch))
        return;
    // The next time the count reaches COMP0: a whole wrap away if it is there now.
    const uint32_t ahead = c.comp - cyccnt();
    // The difference is modulo 2^32: COMP0 0x10 with a count of 0xFFFFFFF0 is 0x20 cycles ahead. A
    // difference of 0 has to mean a whole wrap, or the callback, which schedules again at the
    // match itself, would fire at the same moment without end.
    const uint64_t cycles = ahead == 0 ? uint64_t{1} << 32 : ahead;
    cycle_event_ = clock_.schedule(clock_.now() + cycles * divisor_(), [this] {
        // This event has fired, so it is forgotten before schedule_cycle_match() would try to
        // cancel it.
        cycle_event_.reset();
        comparators_[0].matched = true;
        if (on_cycle_match_)
            on_cycle_match_();
        schedule_cycle_match();
    });
}

std::span<const Register> Dwt::registers() const
{
    return kRegisters;
}

void Dwt::reset()
{
    trace_ = false;
    ctrl_ = start_count_ = 0;
    start_cycle_ = link_.cycles();
    // base_ can keep its old values: with the enables off count() returns held_ alone, and
    // restart() takes new bases before a counter is enabled again.
    std::fill(std::begin(held_), std::end(held_), 0);
    settle();
    for (unsigned n = 0; n < kComparators; ++n) {
        comparators_[n] = {};
        comparator_changed(n);
    }
    schedule_cycle_match();
}

bool Dwt::counting(unsigned c) const
{
    return trace_ && (ctrl_ & kCounterEnable[c]);
}

uint64_t Dwt::total(unsigned c, const core::Core::CycleShares& s) const
{
    switch (c) {
    // What remains after one cycle per instruction and the other shares: of 100 cycles with 60
    // instructions, 10 of exceptions, 5 asleep and 15 of loads and stores, 10 are left.
    case kCpi: return s.cycles - s.instructions - s.exception - s.sleep - s.load_store;
    case kExc: return s.exception;
    case kSleep: return s.sleep;
    case kLsu: return s.load_store;
    }
    return 0;  // the core folds no instruction
}

uint8_t Dwt::count(unsigned c) const
{
    if (!counting(c))
        return held_[c];
    // The cast wraps the count at 8 bits: 250 held and 10 more read as 4.
    return static_cast<uint8_t>(held_[c] + (total(c, link_.shares()) - base_[c]));
}

uint32_t Dwt::cyccnt() const
{
    if (!cyc_counting())
        return start_count_;
    return start_count_ + static_cast<uint32_t>(link_.cycles() - start_cycle_);
}

// Banks each counter's present value and starts it again from there. It must run before trace_ or
// ctrl_ changes, because cyccnt() and count() use the enables to decide whether the time since the
// last base counted.
void Dwt::restart()
{
    // Read before start_cycle_ moves, as cyccnt() measures from it; in the loop, held_ comes
    // before base_ for the same reason.
    start_count_ = cyccnt();
    start_cycle_ = link_.cycles();
    const core::Core::CycleShares s = link_.shares();
    for (unsigned c = 0; c < kCounters; ++c) {
        held_[c] = count(c);
        base_[c] = total(c, s);
    }
}

void Dwt::settle()
{
    // The extra cycles of multi-cycle instructions are what the others leave.
    const bool attribute = counting(kCpi) || counting(kLsu);
    // The core is told only when the need for attribution changes, not on each register write.
    if (attribute != attributing_) {
        attributing_ = attribute;
        link_.attribute_cycles(attribute);
    }
}

void Dwt::set_trace_enabled(bool on)
{
    restart();
    trace_ = on;
    settle();
    schedule_cycle_match();
}

void Dwt::data_matched(uint32_t comparators)
{
    for (unsigned n = 0; n < kComparators; ++n)
        if ((comparators >> n) & 1u)
            comparators_[n].matched = true;
}

uint32_t Dwt::pc_matched(uint32_t address)
{
    uint32_t hits = 0;
    for (unsigned n = 0; n < kComparators; ++n) {
        Comparator& c = comparators_[n];
        // The unsigned difference tests both ends at once. With low 0x08000100 and length 16,
        // 0x0800010E gives 14 and matches, while 0x080000FE wraps to 0xFFFFFFFE and does not. A
        // comparator set to match CYCCNT is left to the clock event.
        if ((c.function & 0xF) == kFunctionPc && !(c.function & kCycMatch) && address - c.low() < c.length()) {
            c.matched = true;
            hits |= 1u << n;
        }
    }
    return hits;
}

void Dwt::comparator_changed(unsigned n)
{
    const Comparator& c = comparators_[n];
    const uint32_t function = c.function & 0xF;
    std::optional<core::Core::WatchRange> watch;
    if (!(c.function & kDatavMatch) && function >= kFunctionRead && function <= kFunctionAccess) {
        using core::Watch;
        const Watch kind = function == kFunctionRead ? Watch::Read
                           : function == kFunctionWrite ? Watch::Write
                                                        : Watch::Access;
        watch = core::Core::WatchRange{c.low(), static_cast<uint32_t>(c.length()), kind};
    }
    // Passed on even when empty, so that a comparator that has stopped watching data is reported
    // too.
    link_.watch(n, watch);

    // The instructions the PC comparators match, of flash and RAM.
    std::set<uint32_t> pcs;
    // The set is built again from all comparators, not just n: ranges can overlap, and taking out
    // the addresses of one could lose those another still matches.
    for (const Comparator& k : comparators_) {
        if ((k.function & 0xF) != kFunctionPc || (k.function & kCycMatch))
            continue;
        // Clipping to flash and RAM bounds the loop, since a large mask can cover far more
        // addresses than can be listed.
        for (const auto& [base, size] : {std::pair{kFlashBase, kFlashSize}, std::pair{kRamBase, kRamSize}}) {
            const uint64_t lo = std::max<uint64_t>(k.low(), base);
            // The end is worked out in 64 bits, since a range at the top of the address space
            // would wrap to 0 in 32.
            const uint64_t hi = std::min<uint64_t>(uint64_t{k.low()} + k.length(), uint64_t{base} + size);
            // Instructions lie on even addresses, so an odd start is rounded up: 0x08000101
            // becomes 0x08000102.
            for (uint64_t a = (lo + 1) & ~uint64_t{1}; a < hi; a += 2)
                pcs.insert(static_cast<uint32_t>(a));
        }
    }
    if (pcs != pc_matches_) {
        // pc_matches_ already holds the new set when link_ is called, and the old one is passed
        // along so that the two can be compared.
        const std::set<uint32_t> before = std::exchange(pc_matches_, std::move(pcs));
        link_.pc_matches_changed(before, pc_matches_);
    }
}

uint32_t Dwt::read(const Register& reg)
{
    switch (reg.offset) {
    case 0x000: return kNumComp | ctrl_;
    case 0x004: return cyccnt();
    case 0x008: return count(kCpi);
    case 0x00C: return count(kExc);
    case 0x010: return count(kSleep);
    case 0x014: return count(kLsu);
    case 0x018: return count(kFold);
    case 0x01C: return link_.sampled_pc().value_or(0xFFFFFFFFu);
    case 0xFB0:
    case 0xFB4: return 0;
    }
    if (reg.offset >= 0x020 && reg.offset < 0x060) {
        // The comparators are 16 bytes apart: 0x038 gives (0x38 - 0x20) / 16 = 1 and low digit 8,
        // which is FUNCTION1.
        Comparator& c = comparators_[(reg.offset - 0x20) / 16];
        switch (reg.offset & 0xF) {
        case 0x0: return c.comp;
        case 0x4: return c.mask;
        // Reading takes the flag with it: a second read shows MATCHED clear unless there was
        // another match between.
        default: return c.function | (std::exchange(c.matched, false) ? kMatched : 0);
        }
    }
    return kId.read(reg.offset).value_or(0);
}

void Dwt::write(const Register& reg, uint32_t value)
{
    if (reg.offset <= 0x018) {
        // Banked under the old enables first; the switch then replaces only the register written,
        // so the other counters keep their values.
        restart();
        switch (reg.offset) {
        case 0x000: ctrl_ = value & kCtrlBits; break;
        case 0x004: start_count_ = value; break;
        // Offset 0x010 gives index 2, the sleep counter; only the low 8 bits are kept.
        default: held_[(reg.offset - 0x008) / 4] = static_cast<uint8_t>(value); break;
        }
        settle();
        schedule_cycle_match();
        return;
    }
    if (reg.offset >= 0x020 && reg.offset < 0x060) {
        const unsigned n = (reg.offset - 0x20) / 16;
        Comparator& c = comparators_[n];
        switch (reg.offset & 0xF) {
        case 0x0: c.comp = value; break;
        case 0x4: c.mask = value & 0x1F; break;
        default:
            c.function = value & (kFunctionBits | (n == 0 ? kCycMatch : 0) | (n == 1 ? kDatavMatch : 0));
            break;
        }
        comparator_changed(n);
        // Only comparator 0 can match CYCCNT, and comparator_changed() does not look after that
        // event.
        if (n == 0)
            schedule_cycle_match();
    }
    // PCSR, LAR, LSR and the identification registers take no writes.
}

}  // namespace vboard
