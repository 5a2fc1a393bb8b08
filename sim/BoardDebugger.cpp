/*
 * Lets a debugger step the board, stop it and reach its memory. Breakpoint addresses are kept
 * here, and refresh_stop_ is called for an address whenever its entry changes; watchpoints are
 * held by the core. A step is an ordinary run of the board with stepping_ set, which
 * exception_entered() looks at to stop the core. Transfers walk the range piece by piece, through
 * the board's memory calls or through bus accesses marked Bus::kDebugger, and end early at the
 * first piece that cannot be served.
 */
#include "BoardDebugger.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "Board.h"
#include "bus/MemoryMap.h"
#include "text/Text.h"

namespace vboard {

BoardDebugger::BoardDebugger(Board& board, std::function<void(uint32_t)> refresh_stop,
                             std::function<void()> after_write)
    : board_(board), refresh_stop_(std::move(refresh_stop)), after_write_(std::move(after_write))
{
}

RunResult BoardDebugger::step(Cycles time_limit)
{
    // Set only around run(), so that exceptions entered in an ordinary run request no exit. The
    // false argument keeps an idle core from ending the step.
    stepping_ = true;
    step_entered_exception_ = false;
    RunResult result = board_.run(time_limit, false);
    stepping_ = false;
    return result;
}

void BoardDebugger::exception_entered()
{
    if (stepping_) {
        step_entered_exception_ = true;
        board_.core().request_exit();
    }
}

void BoardDebugger::add_breakpoint(uint32_t address)
{
    // Bit 0 is dropped, so 0x21F and 0x21E name the same breakpoint. The set changes before the
    // refresh, and adding an address twice keeps one entry, which a single removal lifts.
    breakpoints_.insert(address & ~1u);
    refresh_stop_(address & ~1u);
}

void BoardDebugger::remove_breakpoint(uint32_t address)
{
    breakpoints_.erase(address & ~1u);
    refresh_stop_(address & ~1u);
}

void BoardDebugger::add_watchpoint(uint32_t address, uint32_t length, Watch kind)
{
    // Zero is tested first because length - 1 would wrap. ~address is the number of bytes above
    // address: at 0xFFFFFFFC it is 3, so a length of 4 passes and 5 throws.
    if (length == 0 || length - 1 > ~address)
        throw BoardError("add_watchpoint: bad range " + hex32(address) + " + " + std::to_string(length));
    board_.core().add_watchpoint(address, length, kind);
}

bool BoardDebugger::remove_watchpoint(uint32_t address, uint32_t length, Watch kind)
{
    return board_.core().remove_watchpoint(address, length, kind);
}

void BoardDebugger::set_attached(bool attached)
{
    attached_ = attached;
    if (!attached) {
        // The set is emptied before any refresh, so each one already finds no breakpoints; the
        // moved copy keeps the addresses to go through.
        const std::set<uint32_t> lifted = std::move(breakpoints_);
        breakpoints_.clear();
        for (uint32_t a : lifted)
            refresh_stop_(a);
        board_.core().clear_watchpoints();
        clear_halt_request();
    }
}

namespace {

// Never returns more than `left`, which must be at least 1. Where no register starts, 6 bytes from
// an address ending in 2 go as 2, then 4.
uint8_t bus_width(const Bus& bus, uint32_t address, uint32_t left)
{
    // A whole register with its own width; else the widest access that the
    // alignment allows, which the bus takes only for a register's byte lanes.
    if (const uint8_t width = bus.register_width(address); width != 0 && width <= left)
        return width;
    if (left >= 4 && address % 4 == 0)
        return 4;
    if (left >= 2 && address % 2 == 0)
        return 2;
    return 1;
}

struct WholeRegister {
    uint32_t address;
    uint8_t width;
};

// The register whose bytes include the address, an alias word counting as a
// 4-byte register: none starts more than 3 bytes before it.
std::optional<WholeRegister> register_containing(const Bus& bus, uint32_t address)
{
    // The second condition keeps address - back from wrapping below zero. The nearest register
    // start decides: with a 2-byte register at 0x40, 0x41 lies in it, while 0x42 gives nullopt.
    for (uint32_t back = 0; back < 4 && back <= address; ++back) {
        const uint8_t width = bus.register_width(address - back);
        if (width != 0)
            return width > back ? std::optional<WholeRegister>({address - back, width}) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Returns the bytes read up to the first failure, so a result shorter than `length` tells the
// caller where it stopped.
std::vector<uint8_t> BoardDebugger::read(uint32_t address, uint32_t length)
{
    Bus& bus = board_.bus();
    const uint32_t pc = board_.core().reg(15);
    const Cycles now = board_.clock().now();
    std::vector<uint8_t> bytes;
    bytes.reserve(length);
    while (bytes.size() < length) {
        const uint32_t at = address + static_cast<uint32_t>(bytes.size());
        const uint32_t left = length - static_cast<uint32_t>(bytes.size());
        const Region r = region_of(at);
        if (r.host()) {
            const uint32_t n = std::min(r.span, left);
            const std::vector<uint8_t> held = board_.read_memory(at, n);
            bytes.insert(bytes.end(), held.begin(), held.end());
        } else if (r.bus()) {
            const uint32_t n = std::min(r.span, left);
            const uint8_t width = bus_width(bus, at, n);
            auto value = bus.read(at, width, pc, now, Bus::kDebugger);
            uint32_t first = 0, count = width;  // the bytes of the access that were asked for
            if (!value) {
                // Part of a register: the bridge reads all of it. The access
                // refused above reached no model.
                if (const auto whole = register_containing(bus, at)) {
                    value = bus.read(whole->address, whole->width, pc, now, Bus::kDebugger);
                    // Two bytes wanted from offset 1 of a 4-byte register give first 1 and count
                    // 2, so bits 8 to 23 are kept. Capping at n keeps the result within the length
                    // asked for.
                    first = at - whole->address;
                    count = std::min<uint32_t>(whole->width - first, n);
                }
            }
            bus.clear_error();  // the debugger's miss is no fault of the core
            if (!value)
                break;
            for (unsigned i = 0; i < count; ++i)
                bytes.push_back(static_cast<uint8_t>(*value >> (8 * (first + i))));
        } else {
            break;
        }
    }
    return bytes;
}

// Returns how many bytes were taken; those written before a failure stay written.
uint32_t BoardDebugger::write(uint32_t address, std::span<const uint8_t> bytes)
{
    Bus& bus = board_.bus();
    const uint32_t pc = board_.core().reg(15);
    const Cycles now = board_.clock().now();
    uint32_t done = 0;
    while (done < bytes.size()) {
        const uint32_t at = address + done;
        const uint32_t left = static_cast<uint32_t>(bytes.size()) - done;
        const Region r = region_of(at);
        if (r.host()) {
            const uint32_t n = std::min(r.span, left);
            board_.write_memory(at, bytes.subspan(done, n));
            done += n;
        } else if (r.bus()) {
            const uint32_t n = std::min(r.span, left);
            const uint8_t width = bus_width(bus, at, n);
            uint32_t value = 0;
            for (unsigned i = 0; i < width; ++i)
                value |= uint32_t{bytes[done + i]} << (8 * i);
            bool ok = bus.write(at, width, value, pc, now, Bus::kDebugger);
            uint32_t count = width;
            if (!ok) {
                // Part of a register: the bridge writes all of it, with
                // zeros in the byte lanes the access does not drive.
                if (const auto whole = register_containing(bus, at)) {
                    // One byte 0xAB at offset 2 of a 4-byte register gives first 2, count 1 and
                    // lanes 0x00AB0000.
                    const uint32_t first = at - whole->address;
                    count = std::min<uint32_t>(whole->width - first, n);
                    uint32_t lanes = 0;
                    for (unsigned i = 0; i < count; ++i)
                        lanes |= uint32_t{bytes[done + i]} << (8 * (first + i));
                    ok = bus.write(whole->address, whole->width, lanes, pc, now, Bus::kDebugger);
                }
            }
            // Cleared before the break, so that a refused write leaves no bus error behind either.
            bus.clear_error();
            if (!ok)
                break;
            done += count;
        } else {
            break;
        }
    }
    // Runs once per call, after a short write too, since earlier pieces may already have changed a
    // model.
    after_write_();
    return done;
}

}  // namespace vboard
