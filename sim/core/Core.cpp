/*
 * Carries the parts of the simulated processor that lie outside plain instruction execution:
 * memory accesses the fast path cannot serve, exception entry and return, and the controls a
 * caller uses around a run. Slow accesses are cut into aligned pieces for host memory or the bus;
 * an error there becomes a fault that raise() turns into a handler entry, a stop or a lockup.
 * Decoded instructions are cached in one Op record per halfword, so changed memory needs its
 * records invalidated. Changes the run loop has to notice set attention.
 */
#include "core/Core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/State.h"

namespace vboard::core {

std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string exception_name(unsigned exception)
{
    switch (exception) {
    case ExceptionController::kNmi: return "NMI";
    case ExceptionController::kHardFault: return "HardFault";
    case ExceptionController::kMemManage: return "MemManage";
    case ExceptionController::kBusFault: return "BusFault";
    case ExceptionController::kUsageFault: return "UsageFault";
    case ExceptionController::kSvcall: return "SVCall";
    case ExceptionController::kDebugMonitor: return "DebugMonitor";
    case ExceptionController::kPendSv: return "PendSV";
    case ExceptionController::kSysTick: return "SysTick";
    }
    // External interrupts are counted from zero, so exception kFirstIrq reads "IRQ 0" and the one
    // after it "IRQ 1".
    if (exception >= ExceptionController::kFirstIrq)
        return "IRQ " + std::to_string(exception - ExceptionController::kFirstIrq);
    return "exception " + std::to_string(exception);
}

// --- state --------------------------------------------------------------------

namespace {
// For a bus that lets the core read nothing itself.
const DirectReads kNoDirectReads{};
}  // namespace

// Sizes are rounded down to a whole number of halfwords, since each record covers two bytes: a
// span of 1025 bytes counts as 1024. The record arrays are sized from flash_size and ram_size, so
// those members have to be initialised first. ram_ops starts one record into its store, which
// leaves a guard before RAM as well as after it.
Core::State::State(ExceptionController& nv, SystemBus& b, std::span<uint8_t> fl, std::span<uint8_t> rm)
    : nvic(nv),
      bus(b),
      direct(b.direct_reads() ? *b.direct_reads() : kNoDirectReads),
      flash(fl.data()),
      flash_size(static_cast<uint32_t>(fl.size() & ~size_t{1})),
      ram(rm.data()),
      ram_size(static_cast<uint32_t>(rm.size() & ~size_t{1})),
      // Guard records past each region's end: running off it leaves the fast path.
      flash_ops(zeroed_records(flash_size / 2 + 2)),
      ram_ops_store(zeroed_records(ram_size / 2 + 3)),
      ram_ops(ram_ops_store.get() + 1),
      translator(layout())
{
}

// Gives the translator each register and flag as a byte offset from the start of this object, so
// the offsets hold wherever the State is allocated.
Translator::Layout Core::State::layout() const
{
    const auto at = [this](const void* p) {
        return static_cast<int32_t>(static_cast<const char*>(p) - reinterpret_cast<const char*>(this));
    };
    return {at(r), at(&nf), at(&zf), at(&c), at(&vf), at(&loop_exit_rec), at(&loop_exit_prv)};
}

// The records come back zeroed, which has to mean "not decoded yet": invalidate_all() relies on
// it. A failed allocation throws, so callers get no null array.
Core::State::Records Core::State::zeroed_records(size_t count)
{
    // calloc leaves the pages of a large block untouched until they are used.
    Op* o = static_cast<Op*>(std::calloc(count, sizeof(Op)));
    if (!o)
        throw std::bad_alloc();
    return Records(o);
}

// r[13] holds the stack pointer in use and sp_other the one that is not. Which is which depends on
// both ipsr and control, so the answer is compared before and after the change and the two are
// swapped if it differs. Writing either field directly would leave r[13] on the wrong stack.
void Core::State::set_mode(uint32_t new_ipsr, uint32_t new_control)
{
    const bool before = psp_active();
    ipsr = new_ipsr;
    control = new_control;
    if (psp_active() != before)
        std::swap(r[13], sp_other);
}

// Unpacks a whole xPSR value. The IT state is stored in two places: its low two bits at 25 and 26,
// its upper six at 10 to 15. With bit 11 alone set, the six-bit field is 2 and it becomes 8. The
// exception number goes through set_mode() because it can change the active stack.
void Core::State::set_xpsr(uint32_t x)
{
    set_apsr(x);
    tbit = (x >> 24) & 1;
    it = ((x >> 25) & 3) | (((x >> 10) & 0x3F) << 2);
    set_mode(x & 0x1FF, control);
    attention = true;
}

// Finds the record of the halfword at an address, or null outside flash and RAM. Bit 0 of the
// address is dropped by the shift.
Op* Core::State::record(uint32_t address)
{
    if (address < flash_size)
        return &flash_ops[address >> 1];
    // Below kRamBase the unsigned subtraction wraps to a huge value, so this one comparison checks
    // both ends of RAM.
    if (address - kRamBase < ram_size)
        return &ram_ops[(address - kRamBase) >> 1];
    return nullptr;
}

// Makes the instructions that overlap a changed range decode again. Four bytes changed at 0x100
// undecode the records at 0xFE, 0x100 and 0x102.
void Core::State::invalidate(uint32_t address, uint32_t len)
{
    if (address < flash_size)  // loops in RAM look at their own bytes
        drop_loops();
    // A 32-bit instruction that starts one halfword before holds the first byte.
    const uint64_t first = address >= 2 ? address - 2 : 0;
    // Counted in 64 bits, so a range that reaches the top of the address space does not wrap and
    // end the loop early.
    for (uint64_t a = first & ~uint64_t{1}; a < uint64_t{address} + len; a += 2)
        if (Op* o = record(static_cast<uint32_t>(a)))
            undecode(*o);
}

void Core::State::invalidate_all()
{
    // Fresh zeroed records: cheaper than clearing every page of the old.
    flash_ops = zeroed_records(flash_size / 2 + 2);
    ram_ops_store = zeroed_records(ram_size / 2 + 3);
    ram_ops = ram_ops_store.get() + 1;
    translator.drop(false, loop_handler);
    // The arrays these described have just been replaced, so nothing may go on fetching through
    // the old pointer.
    code_ops = nullptr;
    code_size = 0;
    // Stop marks live in the records and went with the old ones; the stops set is the lasting copy
    // they are restored from.
    for (uint32_t address : stops)
        if (Op* o = record(address))
            o->flags |= kStop;
}

// --- memory beyond the fast path ------------------------------------------------

bool Core::State::system_access_allowed(uint32_t a, bool write) const
{
    // Unprivileged code still reaches the ITM registers.
    if (access_privileged() || in_range(a, kItmBase, kDebugComponentSize))
        return true;
    // The one other opening is a write to STIR, and that needs CCR.USERSETMPEND; reading it stays
    // refused.
    return write && a == kStirAddress && (nvic.ccr() & ExceptionController::kCcrUserSetMPend);
}

// Returns what the access itself should return: true if the error is ignored and the instruction
// carries on, false once a fault is set. A load whose error is ignored yields zero, because its
// callers clear the value beforehand.
bool Core::State::precise_bus_error(uint32_t a, std::string what)
{
    // Handlers at priority -1 or -2 (HardFault, NMI, FAULTMASK) may have
    // data bus errors ignored, to probe for memory without locking up.
    if ((nvic.ccr() & ExceptionController::kCcrBfhfnmign) && execution_priority() <= -1)
        return true;
    set_fault(ExceptionController::kBusFault, ExceptionController::kCfsrPreciseBusError, a, std::move(what));
    return false;
}

// Makes one aligned transfer of w bytes. Directly readable memory is tried first; the privilege
// check applies to the private bus region and comes before the bus sees the access, so a refused
// read has no side effects on a device.
bool Core::State::bus_piece_read(uint32_t a, unsigned w, uint32_t& value, Ticks at)
{
    value = 0;
    if (const uint8_t* p = host(a, w)) {
        std::memcpy(&value, p, w);
        return true;
    }
    if (in_range(a, kPrivateBusBase, kPrivateBusSize) && !system_access_allowed(a, false))
        return precise_bus_error(a, "unprivileged read of " + hex32(a));
    const auto got = bus.read(a, static_cast<uint8_t>(w), pc, at);
    // Run whether or not the bus answered, before the result is looked at.
    after_bus();
    if (!got)
        return read_bus_error(a);
    value = *got;
    return true;
}

// Makes one aligned transfer to RAM or to the bus. A true result means the instruction goes on,
// which includes a store whose error will arrive later.
bool Core::State::bus_piece_write(uint32_t a, unsigned w, uint32_t value, Ticks at)
{
    // The second test compares w with the room left instead of adding to the offset, so it cannot
    // overflow. At an offset equal to ram_size the room is 0 and any width fails.
    if (a - kRamBase <= ram_size && w <= ram_size - (a - kRamBase)) {
        std::memcpy(ram + (a - kRamBase), &value, w);
        // RAM can hold code, so a store has to discard what was decoded from these bytes.
        invalidate_ram(a - kRamBase, w);
        if (a - track_lo < track_size && a < lowest)
            lowest = a;
        return true;
    }
    if (in_range(a, kPrivateBusBase, kPrivateBusSize) && !system_access_allowed(a, true))
        return precise_bus_error(a, "unprivileged write of " + hex32(a));
    // Flash is read-only to code: a store there goes out on the bus, which
    // refuses it as it refuses any address nothing answers.
    const bool ok = bus.write(a, static_cast<uint8_t>(w), value, pc, at);
    after_bus();
    if (ok) {
        // A write to the system control space can change priorities, enables or masks, so the run
        // loop must look at them again before it goes on.
        if (in_range(a, kScsBase, kScsSize)) {
            controls_stale = true;
            attention = true;
        }
        return true;
    }
    if (bufferable(a) && !(nvic.actlr() & ExceptionController::kActlrDisDefWbuf)) {
        // The write buffer took the store and the instruction went on: the
        // error comes back after it, with no address.
        imprecise_pending = true;
        attention = true;
        return true;
    }
    return precise_bus_error(a, "bus error writing " + hex32(a));
}

bool Core::State::read_bus_error(uint32_t a)
{
    return precise_bus_error(a, "bus error reading " + hex32(a));
}

// An aligned load from the peripheral region that the core does not make
// itself (load()): one transfer, which the bus answers with no more bits
// than the access is wide.
bool Core::State::load_peripheral(uint32_t a, unsigned w, uint32_t& value, Ticks at)
{
    const auto got = bus.read(a, static_cast<uint8_t>(w), pc, at);
    after_bus();
    if (!got) [[unlikely]] {
        value = 0;
        return read_bus_error(a);
    }
    value = *got;
    if (watching) [[unlikely]]
        note_watch(a, w, false);
    return true;
}

// An access that is not wholly in flash or RAM, or not aligned: split into
// the aligned transfers the bus makes of it.
bool Core::State::load_slow(uint32_t a, unsigned w, uint32_t& value, Ticks at)
{
    // An address that stands for a single RAM bit: the load gives 0 or 1 at whatever width it is
    // made.
    if (const auto b = ram_bit(a)) {
        value = (ram[b->offset] >> b->bit) & 1;
        if (watching)
            note_watch(a, w, false);
        return true;
    }
    uint32_t result = 0;
    if ((a & (w - 1)) == 0) {
        if (!bus_piece_read(a, w, result, at))
            return false;
    } else {
        // Each piece is the widest that is aligned where it starts and still fits. A word at an
        // address ending in 1 is read as 1, 2 and 1 bytes, placed at bits 0, 8 and 24 of the
        // result.
        unsigned done = 0;
        while (done < w) {
            const uint32_t at_addr = a + done;
            unsigned piece = (at_addr & 1) ? 1 : (w - done >= 2 ? 2 : 1);
            if (piece == 2 && (at_addr & 2) == 0 && w - done >= 4)
                piece = 4;
            uint32_t part;
            if (!bus_piece_read(at_addr, piece, part, at))
                return false;
            result |= part << (8 * done);
            done += piece;
        }
    }
    // A word needs no mask, and shifting a 32-bit 1 by 32 would be undefined. A halfword is masked
    // with 0xFFFF.
    value = w == 4 ? result : result & ((1u << (8 * w)) - 1);
    if (watching)
        note_watch(a, w, false);
    return true;
}

// The store counterpart of load_slow(), with the same three cases: a single RAM bit, an aligned
// transfer, or several pieces.
bool Core::State::store_slow(uint32_t a, unsigned w, uint32_t value, Ticks at)
{
    // A byte or halfword store carries only the low bits of its register.
    if (w < 4)
        value &= (1u << (8 * w)) - 1;
    if (const auto b = ram_bit(a)) {
        // One access that reads the byte, changes its bit and writes it back:
        // nothing else runs in between.
        uint8_t& byte = ram[b->offset];
        byte = static_cast<uint8_t>((value & 1) ? byte | (1u << b->bit) : byte & ~(1u << b->bit));
        invalidate_ram(b->offset, 1);
        // The write record is kept in terms of the RAM byte that changed, while the watchpoint
        // check below uses the address the program stored to.
        const uint32_t held = kRamBase + b->offset;
        if (held - track_lo < track_size && held < lowest)
            lowest = held;
        if (watching)
            note_watch(a, w, true);
        return true;
    }
    if ((a & (w - 1)) == 0) {
        if (!bus_piece_write(a, w, value, at))
            return false;
    } else {
        // Pieces go out from the lowest address up. 0x11223344 stored at an address ending in 2
        // becomes 0x3344 there and 0x1122 two bytes on. If a later piece faults, the earlier ones
        // stay written.
        unsigned done = 0;
        while (done < w) {
            const uint32_t at_addr = a + done;
            unsigned piece = (at_addr & 1) ? 1 : (w - done >= 2 ? 2 : 1);
            if (piece == 2 && (at_addr & 2) == 0 && w - done >= 4)
                piece = 4;
            const uint32_t part = piece == 4 ? value : (value >> (8 * done)) & ((1u << (8 * piece)) - 1);
            if (!bus_piece_write(at_addr, piece, part, at))
                return false;
            done += piece;
        }
    }
    if (watching)
        note_watch(a, w, true);
    return true;
}

// Compares an access with each watchpoint, after the access has succeeded. One access can match
// several.
void Core::State::note_watch(uint32_t a, unsigned w, bool write)
{
    for (const Watchpoint& wp : watchpoints) {
        if ((write && wp.kind == Watch::Read) || (!write && wp.kind == Watch::Write))
            continue;
        // Both ranges exclude their end, and 64 bits keep the sums from wrapping. A word access at
        // 0x20000000 ends at 0x20000004, so it touches a one-byte watchpoint at 0x20000003, and
        // that address is the one reported.
        const uint64_t end = uint64_t{a} + w, wend = uint64_t{wp.address} + wp.length;
        if (end <= wp.address || a >= wend)
            continue;
        // Comparator matches gather as bits until take_comparator_hits() collects them. For the
        // other watchpoints the first hit is kept, and later ones neither replace it nor raise
        // hit_pending again.
        if (wp.comparator >= 0)
            comparator_hits |= 1u << wp.comparator;
        else if (!hit)
            hit = WatchHit{std::max(a, wp.address), wp.kind};
        else
            continue;
        hit_pending = true;
        attention = true;
    }
}

// --- the exception model ----------------------------------------------------------

int Core::State::basepri_group() const
{
    // Clears the subpriority bits, which do not take part in preemption. With PRIGROUP 3 the mask
    // is (2 << 3) - 1 = 15, so a BASEPRI of 0x5A masks from 0x50.
    const uint32_t subpriority_bits = (2u << nvic.prigroup()) - 1;
    return static_cast<int>(basepri & ~subpriority_bits & 0xFF);
}

// The priority an exception has to beat to be taken now. Lower numbers are more urgent, so each
// mask can only lower the result. A BASEPRI of 0 masks nothing. wakes() passes false to leave
// PRIMASK out.
int Core::State::execution_priority(bool with_primask) const
{
    int p = nvic.execution_priority();
    if (basepri != 0)
        p = std::min(p, basepri_group());
    if (primask && with_primask)
        p = std::min(p, 0);
    if (faultmask)
        p = std::min(p, -1);
    return p;
}

bool Core::State::wakes()
{
    // WFI wakes for an exception that would preempt were PRIMASK clear.
    if (sleep_wfe && event_set())
        return true;
    return nvic.next_exception(execution_priority(false)).has_value();
}

// Words for a lockup message that say where the core was. NMI and HardFault are tested first
// because they explain the lack of a higher priority without mention of FAULTMASK.
std::string Core::State::context() const
{
    const int p = execution_priority();
    if (ipsr == ExceptionController::kNmi)
        return "inside the NMI handler";
    if (ipsr == ExceptionController::kHardFault)
        return "inside the HardFault handler";
    std::string where = ipsr ? "inside the " + exception_name(ipsr) + " handler" : "in thread mode";
    if (p <= -1 && faultmask)
        where += " with FAULTMASK set";
    return where;
}

// Marks the core as locked up and keeps the reason; Core::reset() clears both. It does not stop
// the caller, which has to return without going on.
void Core::State::lockup(const std::string& what)
{
    locked = true;
    lockup_reason = what;
    attention = true;
}

// Reads the handler address from the vector table, four bytes per exception: exception 15 is at
// table + 60. An empty result means the core is already locked up. at_pc serves the message alone.
std::optional<uint32_t> Core::State::fetch_vector(unsigned exception, std::optional<uint32_t> at_pc)
{
    const uint32_t vector_at = nvic.vector_table() + 4 * exception;
    const uint8_t* vp = host(vector_at, 4);
    if (!vp) {
        lockup("vector fetch for " + exception_name(exception) + (at_pc ? " at PC " + hex32(*at_pc) : "") +
               ": the table entry at " + hex32(vector_at) + " is not in flash or RAM");
        return std::nullopt;
    }
    uint32_t v;
    std::memcpy(&v, vp, 4);
    return v;
}

// Takes an exception: pushes the eight-word frame, switches to handler mode and jumps to the
// vector. Both checks that can fail come before the first change to memory or registers, so a
// lockup leaves the interrupted state as it was. False means lockup.
bool Core::State::enter(unsigned exception, uint32_t return_address)
{
    const uint32_t sp = r[13];
    // CCR.STKALIGN: the frame starts on 8 bytes, and bit 9 of the stacked
    // xPSR records the word it skipped; clear, on the word SP is on.
    const uint32_t align = (nvic.ccr() & ExceptionController::kCcrStkAlign) ? sp & 4 : 0;
    // With SP at 0x20001004 and STKALIGN set, align is 4: 0x20000FE4 becomes 0x20000FE0, and bit 9
    // of the stacked xPSR is set.
    const uint32_t frame_at = (sp - 32) & ~align;
    const uint32_t off = frame_at - kRamBase;
    if (off > ram_size || 32 > ram_size - off) {
        lockup("stacking for " + exception_name(exception) + " at PC " + hex32(return_address & ~1u) +
               " " + context() + ": SP " + hex32(sp) + " is not in RAM");
        return false;
    }
    const auto fetched = fetch_vector(exception, return_address & ~1u);
    if (!fetched)
        return false;
    const uint32_t vector = *fetched;

    // Gathered before the mode and the IT state change below, as xpsr() has to describe the
    // interrupted code.
    const std::array<uint32_t, 8> frame = {r[0], r[1], r[2], r[3], r[12], r[14], return_address & ~1u,
                                           xpsr() | (align ? 1u << 9 : 0)};
    std::memcpy(ram + off, frame.data(), 32);
    invalidate_ram(off, 32);
    if (frame_at - track_lo < track_size && frame_at < lowest)
        lowest = frame_at;

    // Time and cycle count are taken before the cost of entry is added, so the observer is told
    // the moment of the boundary itself.
    const Ticks boundary_time = now();
    const uint64_t boundary_cycles = cycles;
    // Has to be worked out before set_mode(), while ipsr and the active stack are still those of
    // the interrupted code: ending in 1 for a return to a handler, D for thread mode on the
    // process stack, 9 for thread mode on the main stack.
    const uint32_t exc_return = ipsr ? 0xFFFFFFF1u : psp_active() ? 0xFFFFFFFDu : 0xFFFFFFF9u;
    // Lowered before the mode switch, so that if the frame went to the process stack, the swap in
    // set_mode() saves the lowered pointer.
    r[13] = frame_at;
    set_mode(exception, control & ~2u);  // handlers run on the main stack
    r[14] = exc_return;
    it = 0;
    tbit = vector & 1;
    pc = vector & ~1u;
    if (profiling)
        note_entry(pc);
    nvic.activate(exception);
    // An exclusive reservation does not survive an exception, so a store-exclusive resumed
    // afterwards fails and the program tries again.
    excl_valid = false;
    cycles += 12;
    exception_cycles += 12;
    prev = 0;
    attention = true;
    ++entries;
    if (observer) {
        observer->exception_entered(
            Observer::ExceptionEntry{exception, return_address & ~1u, boundary_time, frame_at, frame,
                                     boundary_cycles});
        attention = true;
    }
    return true;
}

// Takes an exception that cannot wait. One that is disabled, or not more urgent than what runs
// now, becomes a HardFault: a BusFault at priority 0x40 raised at priority 0x20 escalates, since
// 0x40 >= 0x20. An empty result means a handler was entered.
std::optional<Core::Exit> Core::State::synchronous(unsigned exception, uint32_t return_address,
                                             const std::string& what)
{
    const int current = execution_priority();
    unsigned target = exception;
    if (exception != ExceptionController::kHardFault &&
        (!nvic.fault_enabled(exception) || nvic.group_priority(exception) >= current)) {
        target = ExceptionController::kHardFault;
        nvic.record_forced_hard_fault();
    }
    // HardFault has priority -1, so it cannot preempt code already at -1 or above it in urgency;
    // nothing is left but lockup.
    if (target == ExceptionController::kHardFault && current <= -1) {
        lockup(what + " at PC " + hex32(pc) + " " + context());
        return Exit::Lockup;
    }
    if (!enter(target, return_address))
        return Exit::Lockup;
    return std::nullopt;
}

// Delivers the fault held in pending. Status registers and last_fault are filled in before the
// choice between reporting and entering a handler, so both ways leave the same record.
std::optional<Core::Exit> Core::State::raise(uint32_t at_pc)
{
    // A copy, so the fault being delivered stays the same even if pending is overwritten along the
    // way.
    const Pending f = pending;
    // The controller gets the address of a bus fault alone; last_fault keeps it for the other
    // kinds too.
    nvic.record_fault(f.cfsr, f.exception == ExceptionController::kBusFault ? f.address : std::nullopt);
    last_fault = Observer::Fault{f.exception, f.cfsr, at_pc, f.address, f.what};
    if (observer) {
        observer->fault_raised(*last_fault);
        attention = true;
    }
    if (handling == FaultHandling::Report)
        return Exit::Fault;
    // The return address is that of the faulting instruction, so a handler that simply returns
    // runs it again.
    return synchronous(f.exception, at_pc, f.what);
}

// Delivers the late error of a buffered store. The pc recorded is where execution has got to, not
// that of the store, and no address is known. Unlike raise(), it makes an exception pending
// instead of entering one.
std::optional<Core::Exit> Core::State::raise_imprecise()
{
    nvic.record_fault(ExceptionController::kCfsrImpreciseBusError);
    last_fault = Observer::Fault{ExceptionController::kBusFault, ExceptionController::kCfsrImpreciseBusError, pc,
                                 std::nullopt, "imprecise bus error (a buffered store)"};
    if (observer) {
        observer->fault_raised(*last_fault);
        attention = true;
    }
    if (handling == FaultHandling::Report)
        return Exit::Fault;
    // Asynchronous: taken when its priority lets it, never escalated for
    // want of priority, nor a lockup inside HardFault or NMI.
    if (nvic.fault_enabled(ExceptionController::kBusFault)) {
        nvic.set_exception_pending(ExceptionController::kBusFault);
    } else {
        nvic.record_forced_hard_fault();
        nvic.set_exception_pending(ExceptionController::kHardFault);
    }
    attention = true;
    return std::nullopt;
}

// Ends the current handler. From here the core enters a waiting exception, goes to sleep with the
// frame still stacked, or unstacks and resumes the interrupted code.
std::optional<Core::Exit> Core::State::exception_return(uint32_t exc_return)
{
    const unsigned exception = ipsr;
    const unsigned kind = exc_return & 0xF;
    const bool others = nvic.active_besides(exception);
    // The upper 28 bits must all be ones and the last digit 1, 9 or D: 0xFFFFFFF9 passes,
    // 0xFFFFFFF5 does not.
    const bool valid = (exc_return | 0xF) == 0xFFFFFFFFu && (kind == 1 || kind == 9 || kind == 13);
    // To a handler only from a nested exception; to thread mode only from
    // the last one active, unless CCR.NONBASETHRDENA allows it.
    const bool nesting_ok = kind == 1 ? others : !others || (nvic.ccr() & ExceptionController::kCcrNonBaseThrdEna);
    // A refused return raises a UsageFault before anything is deactivated, so the handler is still
    // active when that fault is weighed.
    if (!valid || !nvic.exception_active(exception) || !nesting_ok) {
        set_fault(ExceptionController::kUsageFault, ExceptionController::kCfsrInvalidPc, std::nullopt,
                  "exception return with " + hex32(exc_return) + " from " + exception_name(exception));
        return raise(pc);
    }
    // Deactivation and the clearing of FAULTMASK come before the search for a next exception;
    // otherwise the finished handler's priority, or -1 from FAULTMASK, would hold back the ones
    // waiting. A return from NMI leaves FAULTMASK alone.
    nvic.deactivate(exception);
    if (exception != ExceptionController::kNmi)
        faultmask = 0;
    excl_valid = false;
    // An exception return counts as an event, so a WFE that follows does not sleep.
    event_reg = true;
    attention = true;
    if (observer)
        observer->exception_returned(exception);

    // Tail-chaining: another exception would preempt what we return to.
    if (const auto next = nvic.next_exception(execution_priority()))
        return tail_chain(*next, exc_return) ? std::nullopt : std::optional{Exit::Lockup};

    // SCR.SLEEPONEXIT: back in thread mode the core sleeps at once, as WFI
    // would, with the frame still stacked; the exception that wakes it
    // tail-chains from there (boundary()).
    if (kind != 1 && (nvic.scr() & ExceptionController::kScrSleepOnExit)) {
        set_mode(0, kind == 13 ? control | 2u : control & ~2u);
        // Keeps what the postponed return needs. The stack choice was already put in control
        // above, so r[13] is right while the core sleeps.
        sleep_return = DeferredReturn{exc_return, exception};
        sleeping = true;
        sleep_wfe = false;
        return std::nullopt;
    }
    return unstack(exc_return, exception) ? std::nullopt : std::optional{Exit::Lockup};
}

// Goes from one handler straight to the next without unstacking and stacking again, which is why
// it costs 6 cycles where enter() costs 12. False means the vector could not be read and the core
// is locked up.
bool Core::State::tail_chain(unsigned exception, uint32_t exc_return)
{
    const auto fetched = fetch_vector(exception, std::nullopt);
    if (!fetched)
        return false;
    const uint32_t vector = *fetched;
    const Ticks boundary_time = now();
    const uint64_t boundary_cycles = cycles;
    // The frame on the stack is the one the first exception pushed.
    const uint32_t frame_at = (exc_return & 0xF) == 13 ? psp() : msp();
    set_mode(exception, control & ~2u);
    // The next handler inherits the same return value, so the last one in the chain unstacks the
    // frame the first one pushed.
    r[14] = exc_return;
    tbit = vector & 1;
    it = 0;
    pc = vector & ~1u;
    if (profiling)
        note_entry(pc);
    nvic.activate(exception);
    cycles += 6;
    exception_cycles += 6;
    prev = 0;
    attention = true;
    ++entries;
    if (observer) {
        // The frame is read back for the observer's benefit; the core does not need it here. If it
        // cannot be read, the observer gets zeros.
        std::array<uint32_t, 8> frame{};
        if (const uint8_t* p = host(frame_at, 32))
            std::memcpy(frame.data(), p, 32);
        observer->exception_entered(
            Observer::ExceptionEntry{exception, frame[6], boundary_time, frame_at, frame, boundary_cycles});
    }
    return true;
}

// Restores the registers from the frame and resumes the code it describes. The location is checked
// before any register changes; false means lockup.
bool Core::State::unstack(uint32_t exc_return, unsigned from)
{
    const unsigned kind = exc_return & 0xF;
    const uint32_t frame_at = kind == 13 ? psp() : msp();
    const uint8_t* p = host(frame_at, 32);
    // host() can also answer for flash, so being readable is not enough: the frame has to be in
    // RAM.
    if (!p || frame_at - kRamBase >= ram_size) {
        lockup("unstacking at " + hex32(frame_at) + " for the return from " + exception_name(from) +
               " at PC " + hex32(pc) + ": not in RAM");
        return false;
    }
    uint32_t frame[8];
    std::memcpy(frame, p, 32);
    r[0] = frame[0];
    r[1] = frame[1];
    r[2] = frame[2];
    r[3] = frame[3];
    r[12] = frame[4];
    r[14] = frame[5];
    const uint32_t x = frame[7];
    // Bit 9 of the stacked xPSR gives back the word the entry skipped, as
    // long as CCR.STKALIGN is set.
    const bool skipped = (x >> 9) & 1 && (nvic.ccr() & ExceptionController::kCcrStkAlign);
    // Undoes the alignment made in enter(): a frame at 0x20000FE0 gives 0x20001000, and with bit 9
    // set 0x20001004, the SP of the earlier example.
    const uint32_t sp_after = (frame_at + 32) | (skipped ? 4u : 0u);
    // The popped pointer is stored before the mode changes, so set_mode() brings the new value
    // into r[13] if it has to swap.
    if (kind == 13)
        set_psp(sp_after);
    else
        set_msp(sp_after);
    // The stacked exception number counts for a return to a handler; a return to thread mode sets
    // 0 whatever the frame says. Bit 1 of CONTROL follows the kind of return.
    set_mode(kind == 1 ? (x & 0x1FF) : 0, kind == 13 ? control | 2u : control & ~2u);
    set_apsr(x);
    tbit = (x >> 24) & 1;
    // Code interrupted inside an IT block goes on with the conditions it had left.
    it = ((x >> 25) & 3) | (((x >> 10) & 0x3F) << 2);
    pc = frame[6] & ~1u;
    cycles += 10;
    exception_cycles += 10;
    return true;
}

// --- the public face --------------------------------------------------------------

Core::Core(ExceptionController& nvic, SystemBus& bus, std::span<uint8_t> flash, std::span<uint8_t> ram)
    : s_(std::make_unique<State>(nvic, bus, flash, ram))
{
}

Core::~Core() = default;

void Core::set_observer(Observer* observer)
{
    s_->observer = observer;
}

void Core::set_fault_handling(FaultHandling handling)
{
    s_->handling = handling;
}

// Starts the program from the first two words of flash. Cycle and instruction counts, watchpoints
// and stops are kept; stops are put back by invalidate_all().
void Core::reset()
{
    State& s = *s_;
    // With less than 8 bytes of flash both vectors stay zero, and so do SP and PC.
    uint32_t vectors[2] = {};
    if (s.flash_size >= 8)
        std::memcpy(vectors, s.flash, 8);
    std::fill(std::begin(s.r), std::end(s.r), 0u);
    // Written directly and not through set_mode(), as both stack pointers are given fresh values
    // just below.
    s.ipsr = 0;
    s.control = 0;
    s.primask = s.faultmask = s.basepri = 0;
    s.r[13] = vectors[0] & ~3u;
    s.sp_other = 0;
    s.r[14] = 0xFFFFFFFFu;
    // Bit 0 of the vector is the Thumb bit, not part of the address: 0x00000101 starts at 0x100
    // with tbit 1.
    s.pc = vectors[1] & ~1u;
    s.tbit = vectors[1] & 1;
    if (s.profiling)
        s.note_entry(s.pc);  // the reset handler, entered as an exception's
    s.set_apsr(0);
    s.it = 0;
    s.prev = 0;
    s.locked = false;
    s.lockup_reason.clear();
    s.last_fault.reset();
    s.sleeping = s.event_reg = false;
    s.sleep_return.reset();
    s.excl_valid = false;
    s.imprecise_pending = s.unprivileged_access = false;
    s.exit_requested = false;
    s.hit.reset();
    s.hit_pending = false;
    s.attention = true;
    s.invalidate_all();
}

// The deadline is a reference, and its address is kept for the length of the call, so code called
// during the run can reach the same variable. The caller's object must outlive the run.
Core::Exit Core::run(const Ticks& deadline, uint64_t budget)
{
    s_->run_deadline = &deadline;
    const Exit e = s_->run(deadline, budget);
    s_->run_deadline = nullptr;
    return e;
}

// Leaves a request for the run loop to find; attention makes it look. A reset withdraws it.
void Core::request_exit()
{
    s_->exit_requested = true;
    s_->attention = true;
}

void Core::exceptions_changed()
{
    s_->attention = true;
}

// Advances a branch to itself up to a given time without running it pass by pass. Does nothing if
// that time has come.
void Core::skip_spin(Ticks until)
{
    State& s = *s_;
    // Time so far is settled before the divisor changes, so cycles already counted keep their old
    // length.
    s.rebase();
    s.div = s.next_div;
    if (s.now() >= until)
        return;
    const unsigned cost = 1 + s.refill(s.pc);
    const Ticks per_pass = Ticks{cost} * s.div;
    // Rounded up to whole passes, so the core may end a little late but not early. With 100 ticks
    // to go, 3 cycles a pass and 10 ticks a cycle, a pass takes 30 ticks: 4 passes, 12 cycles, 20
    // ticks over.
    const uint64_t passes = (until - s.now() + per_pass - 1) / per_pass;
    // One call stands for all the passes, and carries the cycle count and time at which the first
    // one starts.
    if (s.stepper)
        s.stepper->instruction({s.pc, s.cycles, s.now(), passes, 0});
    s.cycles += passes * cost;
    s.instr += passes;
    s.prev = 0;
    s.it = 0;
    if (s.profiling) {
        if (s.pc < s.flash_size)
            s.prof_flash[s.pc >> 1] += passes;
        else if (s.pc - kRamBase < s.ram_size)
            s.prof_ram[(s.pc - kRamBase) >> 1] += passes;
    }
}

// Steps over a breakpoint instruction, which is one halfword long, as if it had run: it counts as
// an instruction, costs the given cycles and uses up one place in an IT block.
void Core::resume_after_breakpoint(unsigned cost)
{
    State& s = *s_;
    s.rebase();
    s.div = s.next_div;
    if (s.stepper)
        s.stepper->instruction({s.pc, s.cycles, s.now(), 1, 0});
    s.cycles += cost;
    ++s.instr;
    s.pc += 2;
    s.prev = 0;
    s.it = it_advance(s.it);
    s.attention = true;
}

// Passes sleeping time at the current clock. An awake core, or a time already reached, changes no
// count.
void Core::sleep_until(Ticks until)
{
    State& s = *s_;
    s.rebase();
    s.div = s.next_div;
    if (!s.sleeping || s.now() >= until)
        return;
    // Rounded up to whole cycles: 25 ticks at 10 ticks a cycle take 3 cycles. Sleep cycles are
    // part of the total as well as being counted on their own.
    const uint64_t n = (until - s.now() + s.div - 1) / s.div;
    s.cycles += n;
    s.sleep_cycles += n;
}

bool Core::sleeping() const
{
    return s_->sleeping;
}

bool Core::waiting_for_event() const
{
    return s_->sleeping && s_->sleep_wfe;
}

Ticks Core::time() const
{
    return s_->now();
}

// Ties the given time to the present cycle count; later times are measured from that pair, and the
// cycle count itself is untouched.
void Core::set_time(Ticks t)
{
    s_->time_base = t;
    s_->cycles_base = s_->cycles;
    s_->attention = true;
}

uint32_t Core::clock_divisor() const
{
    return s_->next_div;
}

// Zero is taken as 1, because skip_spin() and sleep_until() divide by the divisor.
void Core::set_clock_divisor(uint32_t ticks_per_cycle)
{
    // From inside a bus access the instruction ends at its old pace: the
    // divisor changes at the next boundary.
    s_->next_div = ticks_per_cycle ? ticks_per_cycle : 1;
    s_->attention = true;
}

uint64_t Core::cycles() const
{
    return s_->cycles;
}

uint64_t Core::instructions() const
{
    return s_->instr;
}

// Enters a handler for a breakpoint and returns which one, or nothing if the core locked up.
// DebugMonitor is used if the caller allows it and its priority beats the current one; HardFault
// otherwise. The return address is the breakpoint itself, so it is met again unless the handler
// moves past it.
std::optional<unsigned> Core::take_debug_event(bool monitor)
{
    State& s = *s_;
    const int current = s.execution_priority();
    unsigned target = ExceptionController::kHardFault;
    if (monitor && s.nvic.group_priority(ExceptionController::kDebugMonitor) < current)
        target = ExceptionController::kDebugMonitor;
    if (target == ExceptionController::kHardFault && current <= -1) {
        s.lockup("breakpoint at PC " + hex32(s.pc) + " " + s.context());
        return std::nullopt;
    }
    if (!s.enter(target, s.pc))
        return std::nullopt;
    return target;
}

Core::CycleShares Core::cycle_shares() const
{
    const State& s = *s_;
    return {s.cycles, s.instr, s.exception_cycles, s.sleep_cycles, s.load_store_cycles};
}

void Core::attribute_cycles(bool on)
{
    State& s = *s_;
    // Repeating the present setting leaves a pending attribution alone.
    if (on == s.attributing)
        return;
    s.attributing = on;
    // Several features share extra, one bit each, so the others' bits are kept.
    s.extra = (s.extra & ~State::kExtraAttributing) | (on ? State::kExtraAttributing : 0);
    s.attribution_pending = false;
    s.attention = true;
    // Turned on from inside a bus access: the instruction making it is the
    // first one attributed.
    if (on)
        if (const Op* o = s.record(s.pc); o && o->kind != K::Undecoded)
            s.note_attributed(s.pc, *o, o->kind);
}

// Register 13 is the stack pointer in use, while kMsp and kPsp each name one stack whichever is
// active. A number outside the known ones reads as 0.
uint32_t Core::reg(unsigned n) const
{
    const State& s = *s_;
    switch (n) {
    case kPc: return s.pc;
    case kXpsr: return s.xpsr();
    case kMsp: return s.msp();
    case kPsp: return s.psp();
    case kPrimask: return s.primask;
    case kBasepri: return s.basepri;
    case kFaultmask: return s.faultmask;
    case kControl: return s.control;
    }
    return n < 15 ? s.r[n] : 0;
}

// Writes a register as a debugger would, with the bits a register cannot hold dropped. Numbers
// outside the known ones are ignored.
void Core::set_reg(unsigned n, uint32_t value)
{
    State& s = *s_;
    s.attention = true;
    switch (n) {
    case kPc:
        // Bit 0 goes to tbit, so a caller has to pass the address with it set to stay in Thumb
        // state. reg(kPc) returns the address without it.
        s.pc = value & ~1u;
        s.tbit = value & 1;
        s.prev = 0;
        return;
    case kXpsr: s.set_xpsr(value); return;
    case kMsp: s.set_msp(value & ~3u); return;
    case kPsp: s.set_psp(value & ~3u); return;
    case kPrimask: s.primask = value & 1; return;
    case kBasepri: s.basepri = value & 0xFF; return;
    case kFaultmask: s.faultmask = value & 1; return;
    // Through set_mode(), as bit 1 can change which stack r[13] stands for.
    case kControl: s.set_mode(s.ipsr, value & 3); return;
    }
    if (n < 15)
        s.r[n] = n == kSp ? value & ~3u : value;
}

bool Core::handler_mode() const
{
    return s_->ipsr != 0;
}

unsigned Core::current_exception() const
{
    return s_->ipsr;
}

bool Core::privileged() const
{
    return s_->access_privileged();
}

void Core::translate_loops(bool on)
{
    // Loops are found as their branches are decoded: decode again.
    s_->translator.set_enabled(on);
    s_->invalidate_all();
}

size_t Core::translated_loops() const
{
    return s_->translator.size();
}

uint64_t Core::host_code_runs() const
{
    return s_->host_code_runs;
}

bool Core::in_it_block() const
{
    return s_->it != 0;
}

// Writes straight to host memory, flash included, past the bus, the watchpoints and the write
// record. Bytes with no host memory behind them are skipped without notice.
void Core::write_memory(uint32_t address, std::span<const uint8_t> bytes)
{
    State& s = *s_;
    for (size_t i = 0; i < bytes.size(); ++i)
        if (uint8_t* p = s.host(address + static_cast<uint32_t>(i), 1))
            *p = bytes[i];
    // After the bytes are in place, instructions decoded from the old ones are discarded.
    s.invalidate(address, static_cast<uint32_t>(bytes.size()));
}

// Stops at the first byte it cannot read and returns false, with the bytes before it already
// filled in. An empty span succeeds.
bool Core::read_memory(uint32_t address, std::span<uint8_t> bytes) const
{
    State& s = *s_;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t* p = s.host(address + static_cast<uint32_t>(i), 1);
        if (!p)
            return false;
        bytes[i] = *p;
    }
    return true;
}

void Core::set_stop(uint32_t address, bool stop)
{
    State& s = *s_;
    address &= ~1u;
    // A translated loop that contains this address was built without the new setting, so loops are
    // dropped before it changes.
    s.drop_loops();
    if (stop)
        s.stops.insert(address);
    else
        s.stops.erase(address);
    // An address without a record is still remembered in stops, but has nothing to mark.
    if (Op* o = s.record(address)) {
        o->flags = static_cast<uint8_t>(stop ? (o->flags | kStop) : (o->flags & ~kStop));
        s.thread(*o);
    }
}

// Comparator -1 marks a watchpoint set from outside, apart from those of set_comparator_watch().
// The same range added twice is held twice.
void Core::add_watchpoint(uint32_t address, uint32_t length, Watch kind)
{
    s_->watchpoints.push_back({address, length, kind, -1});
    s_->watching = true;
}

bool Core::remove_watchpoint(uint32_t address, uint32_t length, Watch kind)
{
    // Address, length and kind must all match, and one entry is removed per call. A comparator's
    // range is not touched even if it is the same.
    auto& w = s_->watchpoints;
    const auto it = std::find_if(w.begin(), w.end(), [&](const State::Watchpoint& p) {
        return p.comparator < 0 && p.address == address && p.length == length && p.kind == kind;
    });
    if (it == w.end())
        return false;
    w.erase(it);
    s_->update_watching();
    return true;
}

void Core::clear_watchpoints()
{
    std::erase_if(s_->watchpoints, [](const State::Watchpoint& p) { return p.comparator < 0; });
    s_->update_watching();
}

std::optional<Core::WatchHit> Core::watch_hit() const
{
    return s_->hit;
}

void Core::set_comparator_watch(unsigned comparator, std::optional<WatchRange> range)
{
    // A comparator has at most one range: the old one goes first, and an empty argument just
    // removes it.
    auto& w = s_->watchpoints;
    const int n = static_cast<int>(comparator);
    std::erase_if(w, [n](const State::Watchpoint& p) { return p.comparator == n; });
    if (range)
        w.push_back({range->address, range->length, range->kind, n});
    s_->update_watching();
}

// Reading clears the bits, so each match is handed out once.
uint32_t Core::take_comparator_hits()
{
    return std::exchange(s_->comparator_hits, 0u);
}

// Starts a fresh record of the lowest address written from low up to, but not including, high. If
// high is not above low the size is 0 and no store counts. ~0 in lowest means none so far.
void Core::track_writes(uint32_t low, uint32_t high)
{
    s_->track_lo = low;
    s_->track_size = high > low ? high - low : 0;
    s_->lowest = ~0u;
}

std::optional<uint32_t> Core::lowest_write() const
{
    if (s_->lowest == ~0u)
        return std::nullopt;
    return s_->lowest;
}

void Core::restart_write_record()
{
    s_->lowest = ~0u;
}

void Core::set_instruction_observer(InstructionObserver* observer)
{
    State& s = *s_;
    s.stepper = observer;
    s.extra = (s.extra & ~State::kExtraObserving) | (observer ? State::kExtraObserving : 0);
    s.attention = true;
}

void Core::set_profiling(bool on)
{
    State& s = *s_;
    s.profiling = on;
    s.extra = (s.extra & ~State::kExtraProfiling) | (on ? State::kExtraProfiling : 0);
    // Counters are allocated the first time, one per halfword, and kept when profiling is turned
    // off, so turning it on again adds to the earlier counts.
    if (on && s.prof_flash.empty()) {
        for (auto* v : {&s.prof_flash, &s.taken_flash, &s.entered_flash})
            v->assign(s.flash_size / 2, 0);
        for (auto* v : {&s.prof_ram, &s.taken_ram, &s.entered_ram})
            v->assign(s.ram_size / 2, 0);
    }
}

// Bit 0 is ignored, so a Thumb function pointer can be passed as it is. An address with no counter
// gives 0, as does one that has not run.
uint64_t Core::executions(uint32_t address) const
{
    const uint64_t* n = s_->prof_slot(s_->prof_flash, s_->prof_ram, address & ~1u);
    return n ? *n : 0;
}

uint64_t Core::taken(uint32_t address) const
{
    const uint64_t* n = s_->prof_slot(s_->taken_flash, s_->taken_ram, address & ~1u);
    return n ? *n : 0;
}

uint64_t Core::calls(uint32_t address) const
{
    const uint64_t* n = s_->prof_slot(s_->entered_flash, s_->entered_ram, address & ~1u);
    return n ? *n : 0;
}

const std::optional<Observer::Fault>& Core::last_fault() const
{
    return s_->last_fault;
}

const std::string& Core::lockup_reason() const
{
    return s_->lockup_reason;
}

}  // namespace vboard::core
