#include "debug/Session.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <span>

#include "bus/MemoryMap.h"
#include "debug/Packet.h"

namespace vboard::gdb {

namespace {

// Signals of stop replies, in GDB's own numbering.
constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11, kSigXcpu = 24;

// GDB's number for a signal that ends a run: its own table agrees with
// Linux's for SIGHUP, SIGINT, SIGALRM, SIGTERM and SIGXCPU, not for these.
int gdb_signal(int signal)
{
    switch (signal) {
    case SIGUSR1:
        return 30;
    case SIGUSR2:
        return 31;
    default:
        return signal;
    }
}

// Watchpoints cover at most this many bytes: more than all of RAM.
constexpr uint32_t kMaxWatchLength = 0x10000;

// Registers travel as the target's bytes in memory order: little-endian.
std::string register_hex(uint32_t value)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        append_hex_byte(out, static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

std::optional<uint32_t> parse_register_hex(std::string_view text)
{
    if (text.size() != 8)
        return std::nullopt;
    const auto bytes = parse_hex_bytes(text);
    if (!bytes)
        return std::nullopt;
    return uint32_t{(*bytes)[0]} | uint32_t{(*bytes)[1]} << 8 | uint32_t{(*bytes)[2]} << 16 |
           uint32_t{(*bytes)[3]} << 24;
}

// The registers in the order of the target description below, which is the
// order of the g packet and the numbers of the p and P packets.
constexpr unsigned kRegisters = Board::kControl + 1;

// r0 to r12, sp, lr, pc and xpsr as GDB's M-profile feature names them, then
// the system feature: the two stack pointers, so that GDB can unwind
// exception frames from either stack, and the exception mask registers and
// CONTROL, which GDB shows and writes as plain registers. The OS ABI is
// none, bare metal: left to itself, a GDB built for Linux takes the image
// for a Linux program, and stops every backtrace at an address below the
// lowest such a program uses.

constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <osabi>none</osabi>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr"/>
    <reg name="psp" bitsize="32" type="data_ptr"/>
    <reg name="primask" bitsize="32" type="int"/>
    <reg name="basepri" bitsize="32" type="int"/>
    <reg name="faultmask" bitsize="32" type="int"/>
    <reg name="control" bitsize="32" type="int"/>
  </feature>
</target>
)";

// Where things are, for GDB: with this map it reads and writes nothing
// outside these regions, programs flash through the vFlash packets a page
// at a time (and sets breakpoints there as hardware ones), and lists the
// regions under `info mem`. The peripherals, their bit-band alias and the
// core's private peripheral bus are "ram" to GDB: memory it may read and
// write. A word there that no register holds is refused (kUnreachable), which
// GDB shows as memory it cannot access.
const std::string& memory_map_xml()
{
    static const std::string xml = [] {
        auto region = [](const char* type, uint32_t base, uint32_t size, std::string_view inside) {
            char head[96];
            std::snprintf(head, sizeof head, "  <memory type=\"%s\" start=\"0x%x\" length=\"0x%x\"", type,
                          base, size);
            return std::string(head) + (inside.empty() ? "/>\n" : ">\n" + std::string(inside) + "  </memory>\n");
        };
        char block[64];
        std::snprintf(block, sizeof block, "    <property name=\"blocksize\">0x%x</property>\n", kFlashPageSize);
        return "<?xml version=\"1.0\"?>\n"
               "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\"\n"
               "    \"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
               "<memory-map>\n" +
               region("flash", kFlashBase, kFlashSize, block) + region("ram", kRamBase, kRamSize, "") +
               region("ram", kPeripheralBase, kPeripheralSize, "") +
               region("ram", kBitBandBase, kBitBandSize, "") +
               region("ram", kPrivateBusBase, kPrivateBusSize, "") +
               "</memory-map>\n";
    }();
    return xml;
}

// "OFFSET,LENGTH" of a qXfer read, answered from `document`.
std::string xfer_read(std::string_view document, std::string_view args)
{
    const auto range = parse_range(args);
    if (!range)
        return std::string(kMalformed);
    const auto [offset, length] = *range;
    if (offset > document.size())
        return std::string(kMalformed);
    const size_t n = std::min<size_t>({length, document.size() - offset, kPacketSize - 1});
    const bool last = offset + n == document.size();
    return (last ? "l" : "m") + std::string(document.substr(offset, n));
}

std::string console_hex(std::string_view text)
{
    return hex_bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A stop reply's start: "T" and the signal's number.
std::string stopped_by(int signal)
{
    std::string out = "T";
    append_hex_byte(out, static_cast<uint8_t>(signal));
    return out;
}

// Whether the step from `pc` in exception `ipsr` entered an interrupt
// instead of running the instruction: an asynchronous exception (NMI,
// PendSV, SysTick or an external interrupt) whose frame returns to `pc`.
// A fault or an SVC the instruction itself raised is entered as a step.
bool entered_interrupt(Board& board, uint32_t pc, unsigned ipsr)
{
    const unsigned now = board.core_register(Board::kXpsr) & 0x1FF;
    if (now == ipsr || !(now == 2 || now >= 14))
        return false;
    if (board.core_register(14) < 0xFFFFFFF0u)  // EXC_RETURN in LR
        return false;
    const uint32_t frame = board.core_register(13);
    if (!in_range(frame, kRamBase, kRamSize - 32 + 1))
        return false;
    const std::vector<uint8_t> ret = board.read_memory(frame + 24, 4);
    const uint32_t return_address = ret[0] | ret[1] << 8 | ret[2] << 16 | uint32_t{ret[3]} << 24;
    return (return_address & ~1u) == pc;
}

}  // namespace

Session::Session(Board& board, Cycles time_limit) : board_(board), time_limit_(time_limit)
{
    board_.debugger().set_attached(true);
}

Session::~Session()
{
    board_.debugger().set_attached(false);
}

Session::Response Session::handle(std::string_view packet)
{
    using Kind = Response::Kind;
    auto reply = [](std::string_view text) { return Response{Kind::Reply, std::string(text), false}; };
    if (packet.empty())
        return reply("");
    const std::string_view args = packet.substr(1);
    switch (packet[0]) {
    case '?':
        return reply(last_stop_);
    case 'g':
        return reply(args.empty() ? read_registers() : std::string(kMalformed));
    case 'G':
        return reply(write_registers(args));
    case 'p':
        return reply(read_register(args));
    case 'P':
        return reply(write_register(args));
    case 'm':
        return reply(read_memory(args));
    case 'M':
        return reply(write_memory(args, false));
    case 'X':
        return reply(write_memory(args, true));
    case 'Z':
    case 'z':
        return reply(breakpoint(packet));
    case 'c':
    case 's':
    case 'C':
    case 'S': {
        // c [ADDR], s [ADDR], C SIG[;ADDR], S SIG[;ADDR]: the signal is
        // dropped, as the board has no signals to deliver.
        std::string_view address = args;
        if (packet[0] == 'C' || packet[0] == 'S') {
            const size_t semi = args.find(';');
            if (!parse_hex(args.substr(0, semi)))
                return reply(kMalformed);
            address = semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
        }
        if (!address.empty()) {
            const auto pc = parse_hex(address);
            if (!pc)
                return reply(kMalformed);
            board_.set_core_register(15, *pc);
        }
        return Response{Kind::Resume, {}, packet[0] == 's' || packet[0] == 'S'};
    }
    case 'D':
        return Response{Kind::Detach, "OK", false};
    case 'k':
        return Response{Kind::Kill, {}, false};
    case 'H':
    case 'T':
        return reply("OK");  // one thread: every thread is it
    default:
        break;
    }

    if (packet.starts_with("qSupported"))
        return reply("PacketSize=" + hex_number(kPacketSize) +
                     ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;hwbreak+");
    if (packet == "QStartNoAckMode") {
        acks_ = false;
        return reply("OK");
    }
    if (packet.starts_with("qXfer:features:read:"))
        return reply(features(packet.substr(std::string_view("qXfer:features:read:").size())));
    if (packet.starts_with("qXfer:memory-map:read:")) {
        // The map has no annex: "qXfer:memory-map:read::OFFSET,LENGTH".
        const std::string_view args = packet.substr(std::string_view("qXfer:memory-map:read:").size());
        if (!args.starts_with(':'))
            return reply(kUnknownAnnex);
        return reply(xfer_read(memory_map_xml(), args.substr(1)));
    }
    if (packet.starts_with("vFlashErase:"))
        return reply(flash_erase(packet.substr(std::string_view("vFlashErase:").size())));
    if (packet.starts_with("vFlashWrite:"))
        return reply(flash_write(packet.substr(std::string_view("vFlashWrite:").size())));
    if (packet == "vFlashDone") {
        // Programmed, the chip starts from reset, halted for the debugger,
        // which then sets the PC to the image's entry point.
        board_.reset(Board::ResetCause::Debugger);
        last_stop_ = "S05";
        return reply("OK");
    }
    if (packet == "qAttached")
        return reply("1");  // the board was there before the debugger: quitting detaches
    if (packet.starts_with("qSymbol"))
        return reply("OK");
    if (packet.starts_with("qRcmd,"))
        return reply(monitor(packet.substr(6)));
    if (packet.starts_with("vKill"))
        return Response{Kind::Kill, "OK", false};
    // Everything else is a packet this server does not offer: the empty
    // reply says so, and the debugger does without it.
    return reply("");
}

std::string Session::read_registers() const
{
    std::string out;
    for (unsigned n = 0; n < kRegisters; ++n)
        out += register_hex(board_.core_register(n));
    return out;
}

std::string Session::write_registers(std::string_view hex)
{
    if (hex.size() != kRegisters * 8)
        return std::string(kMalformed);
    uint32_t values[kRegisters];
    for (unsigned n = 0; n < kRegisters; ++n) {
        const auto v = parse_register_hex(hex.substr(n * 8, 8));
        if (!v)
            return std::string(kMalformed);
        values[n] = *v;
    }
    for (unsigned n = 0; n < kRegisters; ++n)
        board_.set_core_register(n, values[n]);
    return "OK";
}

std::string Session::read_register(std::string_view args) const
{
    const auto n = parse_hex(args);
    if (!n)
        return std::string(kMalformed);
    if (*n >= kRegisters)
        return std::string(kNoSuchRegister);
    return register_hex(board_.core_register(*n));
}

std::string Session::write_register(std::string_view args)
{
    const size_t eq = args.find('=');
    if (eq == std::string_view::npos)
        return std::string(kMalformed);
    const auto n = parse_hex(args.substr(0, eq));
    const auto value = parse_register_hex(args.substr(eq + 1));
    if (!n || !value)
        return std::string(kMalformed);
    if (*n >= kRegisters)
        return std::string(kNoSuchRegister);
    board_.set_core_register(*n, *value);
    return "OK";
}

std::string Session::read_memory(std::string_view args)
{
    const auto range = parse_range(args);
    if (!range)
        return std::string(kMalformed);
    // Two hex digits a byte must fit one packet; the debugger may be sent
    // fewer bytes than it asked for, and asks again for the rest.
    const uint32_t length = std::min<uint32_t>(range->second, kPacketSize / 2);
    const std::vector<uint8_t> bytes = board_.debugger().read(range->first, length);
    if (bytes.empty() && length > 0)
        return std::string(kUnreachable);
    return hex_bytes(bytes);
}

std::string Session::write_memory(std::string_view args, bool binary)
{
    const size_t colon = args.find(':');
    if (colon == std::string_view::npos)
        return std::string(kMalformed);
    const auto range = parse_range(args.substr(0, colon));
    if (!range)
        return std::string(kMalformed);
    const std::string_view data = args.substr(colon + 1);
    auto parsed = binary ? unescape_binary(data) : parse_hex_bytes(data);
    if (!parsed)
        return std::string(kMalformed);
    const std::vector<uint8_t>& bytes = *parsed;
    if (bytes.size() != range->second)
        return std::string(kMalformed);
    if (board_.debugger().write(range->first, bytes) != bytes.size())
        return std::string(kUnreachable);
    return "OK";
}

std::string Session::breakpoint(std::string_view packet)
{
    // Z|z TYPE,ADDR,KIND
    const bool insert = packet[0] == 'Z';
    if (packet.size() < 3 || packet[2] != ',')
        return std::string(kMalformed);
    const char type = packet[1];
    const auto range = parse_range(packet.substr(3));
    if (!range)
        return std::string(kMalformed);
    const auto [address, kind] = *range;
    if (type == '0' || type == '1') {
        // KIND is the instruction's size: 2 for Thumb, 3 for 32-bit Thumb-2,
        // 4 as GDB gives for ARM code.
        if (kind < 2 || kind > 4)
            return std::string(kMalformed);
        auto& mine = type == '0' ? software_breakpoints_ : hardware_breakpoints_;
        auto& other = type == '0' ? hardware_breakpoints_ : software_breakpoints_;
        const uint32_t at = address & ~1u;
        if (insert) {
            mine.insert(at);
            board_.debugger().add_breakpoint(at);
        } else {
            mine.erase(at);
            if (!other.contains(at))
                board_.debugger().remove_breakpoint(at);
        }
        return "OK";
    }
    if (type >= '2' && type <= '4') {
        if (kind == 0 || kind > kMaxWatchLength)
            return std::string(kMalformed);
        const Watch watch = type == '2' ? Watch::Write : type == '3' ? Watch::Read : Watch::Access;
        if (insert) {
            board_.debugger().add_watchpoint(address, kind, watch);
            return "OK";
        }
        return board_.debugger().remove_watchpoint(address, kind, watch) ? "OK" : std::string(kMalformed);
    }
    return "";  // no such kind of breakpoint here
}

std::string Session::features(std::string_view args) const
{
    // ANNEX:OFFSET,LENGTH
    const size_t colon = args.find(':');
    if (colon == std::string_view::npos)
        return std::string(kMalformed);
    if (args.substr(0, colon) != "target.xml")
        return std::string(kUnknownAnnex);
    return xfer_read(kTargetXml, args.substr(colon + 1));
}

std::string Session::flash_erase(std::string_view args)
{
    // ADDR,LENGTH: whole pages, as the memory map gives their size.
    const auto range = parse_range(args);
    if (!range)
        return std::string(kMalformed);
    const auto [address, length] = *range;
    if (!in_range(address, kFlashBase, kFlashSize) || length > kFlashSize - (address - kFlashBase))
        return std::string(kUnreachable);
    if (address % kFlashPageSize != 0 || length % kFlashPageSize != 0)
        return std::string(kMalformed);
    board_.write_memory(address, std::vector<uint8_t>(length, 0xFF));
    return "OK";
}

std::string Session::flash_write(std::string_view args)
{
    // ADDR:DATA, the data binary.
    const size_t colon = args.find(':');
    const auto address = parse_hex(args.substr(0, colon));
    if (colon == std::string_view::npos || !address)
        return std::string(kMalformed);
    const auto bytes = unescape_binary(args.substr(colon + 1));
    if (!bytes)
        return std::string(kMalformed);
    if (!in_range(*address, kFlashBase, kFlashSize) || bytes->size() > kFlashSize - (*address - kFlashBase))
        return "E.memtype";  // as the protocol names a write outside flash
    // Programming only clears bits: a byte written twice without an erase
    // between holds what both writes have in common.
    std::vector<uint8_t> cells = board_.read_memory(*address, static_cast<uint32_t>(bytes->size()));
    for (size_t i = 0; i < cells.size(); ++i)
        cells[i] &= (*bytes)[i];
    board_.write_memory(*address, cells);
    return "OK";
}

std::string Session::monitor(std::string_view hex_command)
{
    // The reply is the command's output, in hex, which GDB prints.
    const auto bytes = parse_hex_bytes(hex_command);
    if (!bytes)
        return std::string(kMalformed);
    // The words as typed, one space between them.
    std::string command;
    for (size_t at = 0; at < bytes->size();) {
        const auto is_space = [](uint8_t c) { return c == ' ' || c == '\t'; };
        while (at < bytes->size() && is_space((*bytes)[at]))
            ++at;
        if (at == bytes->size())
            break;
        if (!command.empty())
            command += ' ';
        while (at < bytes->size() && !is_space((*bytes)[at]))
            command += static_cast<char>((*bytes)[at++]);
    }
    if (command == "help" || command.empty()) {
        return console_hex(
            "vboard monitor commands:\n"
            "  monitor reset        reset the chip as its reset pin does: every\n"
            "                       peripheral to its reset state, SP and PC from the\n"
            "                       vector table, RAM as it was; the core stays halted\n"
            "  monitor reset halt   the same\n"
            "  monitor halt         halt the core: it is halted already whenever gdb asks\n"
            "  monitor help         this list\n");
    }
    // The core runs only between a continue or a step and its stop reply:
    // a command comes while it stands halted.
    if (command == "halt")
        return "OK";
    if (command == "reset" || command == "reset halt") {
        // As the reset pin: the core starts again from the vector table,
        // halted until the debugger lets it run.
        board_.reset(Board::ResetCause::Debugger);
        last_stop_ = "S05";
        const uint32_t pc = board_.core_register(15);
        const Symbol* at = board_.image().symbol_at(pc);
        char line[128];
        std::snprintf(line, sizeof line, "reset: the core halts at 0x%08X%s%s%s, SP 0x%08X\n", pc,
                      at ? " <" : "", at ? at->name.c_str() : "", at ? ">" : "", board_.core_register(13));
        return console_hex(line);
    }
    return console_hex("vboard: no monitor command \"" + command + "\"; \"monitor help\" lists them\n");
}


Board::RunResult Session::step_over_interrupts()
{
    // A debug probe steps with interrupts masked: a line stepped in main
    // stays in main however busy the UART is. Here an interrupt that comes
    // due runs to its end, and the step is made once it has returned.
    for (;;) {
        const uint32_t pc = board_.core_register(15);
        const unsigned ipsr = board_.core_register(Board::kXpsr) & 0x1FF;
        Board::RunResult result = board_.debugger().step(time_limit_);
        if (result.stop != Board::RunResult::Stop::Step || !entered_interrupt(board_, pc, ipsr))
            return result;
        // A breakpoint of the debugger's at the handler's entry stops there.
        const uint32_t entry = board_.core_register(15);
        if (software_breakpoints_.contains(entry) || hardware_breakpoints_.contains(entry))
            return result;
        const bool kept = software_breakpoints_.contains(pc) || hardware_breakpoints_.contains(pc);
        board_.debugger().add_breakpoint(pc);
        do {
            result = board_.run(time_limit_);
            // The handler may run the same code: only the return counts.
        } while (result.stop == Board::RunResult::Stop::DebugBreakpoint && board_.core_register(15) == pc &&
                 (board_.core_register(Board::kXpsr) & 0x1FF) != ipsr);
        if (!kept)
            board_.debugger().remove_breakpoint(pc);
        if (result.stop != Board::RunResult::Stop::DebugBreakpoint || board_.core_register(15) != pc)
            return result;  // a stop of its own inside the handler
    }
}

std::vector<std::string> Session::resume(bool step)
{
    if (on_run_)
        on_run_(true);
    const Board::RunResult result = step ? step_over_interrupts() : board_.run(time_limit_);
    if (on_run_)
        on_run_(false);
    if (result.stop == Board::RunResult::Stop::Idle)
        return {};
    std::vector<std::string> packets;
    if (result.stop == Board::RunResult::Stop::Exit) {
        // The program has ended: its line, then its exit status.
        exited_ = result;
        packets.push_back("O" + console_hex("vboard: " + result.detail + "\n"));
        std::string reply = "W";
        append_hex_byte(reply, static_cast<uint8_t>(result.exit_status));
        last_stop_ = reply;
        packets.push_back(reply);
        return packets;
    }
    switch (result.stop) {
    case Board::RunResult::Stop::DebugBreakpoint:
    case Board::RunResult::Stop::Step:
    case Board::RunResult::Stop::HaltRequest:
    case Board::RunResult::Stop::Watchpoint:
        break;
    default: {
        // A halt the debugger did not ask for: say why on its console.
        const std::string line = "vboard: " + result.detail + "\n";
        packets.push_back("O" + console_hex(line));
    }
    }
    packets.push_back(stop_reply(result));
    return packets;
}

std::string Session::interrupted()
{
    last_stop_ = stopped_by(kSigInt);
    return last_stop_;
}

std::string Session::ended_by(int signal) const
{
    std::string out = "X";
    append_hex_byte(out, static_cast<uint8_t>(gdb_signal(signal)));
    return out;
}

std::string Session::stop_reply(const Board::RunResult& result)
{
    using Stop = Board::RunResult::Stop;
    int signal = kSigTrap;
    std::string why;
    switch (result.stop) {
    case Stop::DebugBreakpoint: {
        const uint32_t pc = board_.core_register(15);
        why = software_breakpoints_.contains(pc) ? "swbreak:;" : "hwbreak:;";
        break;
    }
    case Stop::Watchpoint:
        if (result.watch) {
            const char* name = result.watch->kind == Watch::Write  ? "watch"
                               : result.watch->kind == Watch::Read ? "rwatch"
                                                                   : "awatch";
            why = std::string(name) + ":" + hex_number(result.watch->address) + ";";
        }
        break;
    case Stop::HaltRequest:
    case Stop::Interrupted:  // SIGINT or SIGTERM to vboard itself
        signal = kSigInt;
        break;
    case Stop::HandlerHang:
    case Stop::Lockup:
        signal = kSigSegv;
        break;
    case Stop::TimeLimit:
        signal = kSigXcpu;
        break;
    case Stop::Step:
    case Stop::Breakpoint:
    case Stop::Exit:
    case Stop::Idle:
        break;
    }
    last_stop_ = stopped_by(signal) + why;
    return last_stop_;
}

}  // namespace vboard::gdb
