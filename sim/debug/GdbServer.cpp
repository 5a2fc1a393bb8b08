#include "debug/GdbServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "bus/MemoryMap.h"

namespace vboard::gdb {

namespace {

// Error replies: the number means nothing to the debugger beyond "failed",
// but tells a reader of the packet log which check refused the packet.
constexpr std::string_view kMalformed = "E01";
constexpr std::string_view kBadChecksum = "E02";
constexpr std::string_view kNoSuchRegister = "E03";
constexpr std::string_view kUnreachable = "E14";  // as EFAULT: no memory answers there
constexpr std::string_view kUnknownAnnex = "E00";

// Signals of stop replies, in GDB's own numbering.
constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11, kSigXcpu = 24;

// Watchpoints cover at most this many bytes: more than all of RAM.
constexpr uint32_t kMaxWatchLength = 0x10000;

constexpr char kDigits[] = "0123456789abcdef";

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

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One to eight hex digits, nothing else.
std::optional<uint32_t> parse_hex(std::string_view text)
{
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0)
            return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return value;
}

std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

void append_hex_byte(std::string& out, uint8_t b)
{
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
}

std::string hex_bytes(std::span<const uint8_t> bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes)
        append_hex_byte(out, b);
    return out;
}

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

std::string hex_number(uint32_t value)
{
    char buf[9];
    const auto [end, err] = std::to_chars(buf, buf + sizeof buf, value, 16);
    return std::string(buf, end);
}

// "ADDR,LENGTH", both hex; the range must not wrap past the top.
std::optional<std::pair<uint32_t, uint32_t>> parse_range(std::string_view text)
{
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    const auto address = parse_hex(text.substr(0, comma));
    const auto length = parse_hex(text.substr(comma + 1));
    if (!address || !length || (*length > 0 && *length - 1 > ~*address))
        return std::nullopt;
    return std::pair{*address, *length};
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

// The binary data of X and vFlashWrite, '}' escapes undone; none when an
// escape has nothing after it.
std::optional<std::vector<uint8_t>> unescape_binary(std::string_view data)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '}')
            bytes.push_back(static_cast<uint8_t>(data[i]));
        else if (i + 1 < data.size())
            bytes.push_back(static_cast<uint8_t>(data[++i] ^ 0x20));
        else
            return std::nullopt;
    }
    return bytes;
}

std::string console_hex(std::string_view text)
{
    return hex_bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

// --- PacketReader ---

std::optional<Event> PacketReader::feed(char byte)
{
    switch (state_) {
    case State::Between:
        if (byte == '$') {
            state_ = State::Payload;
            payload_.clear();
            too_long_ = false;
            sum_ = 0;
        } else if (byte == '+') {
            return Event{Event::Kind::Ack, {}};
        } else if (byte == '-') {
            return Event{Event::Kind::Nak, {}};
        } else if (byte == '\x03') {
            return Event{Event::Kind::Interrupt, {}};
        }
        return std::nullopt;
    case State::Payload:
        if (byte == '$') {
            payload_.clear();  // the packet before was cut short
            too_long_ = false;
            sum_ = 0;
        } else if (byte == '#') {
            state_ = State::Check1;
        } else {
            sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(byte));
            if (payload_.size() < kPacketSize)
                payload_ += byte;
            else
                too_long_ = true;
        }
        return std::nullopt;
    case State::Check1:
        check_ = hex_digit(byte);
        state_ = State::Check2;
        return std::nullopt;
    case State::Check2: {
        state_ = State::Between;
        const int low = hex_digit(byte);
        if (check_ < 0 || low < 0 || (check_ << 4 | low) != sum_)
            return Event{Event::Kind::BadChecksum, {}};
        if (too_long_)
            return Event{Event::Kind::TooLong, {}};
        return Event{Event::Kind::Packet, std::move(payload_)};
    }
    }
    return std::nullopt;
}

std::string frame(std::string_view payload)
{
    std::string out = "$";
    uint8_t sum = 0;
    auto put = [&](char c) {
        out += c;
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    };
    for (char c : payload) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            put('}');
            put(static_cast<char>(c ^ 0x20));
        } else {
            put(c);
        }
    }
    out += '#';
    append_hex_byte(out, sum);
    return out;
}

// --- Session ---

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
        board_.reset();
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
        board_.reset();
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

namespace {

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
    switch (result.stop) {
    case Board::RunResult::Stop::DebugBreakpoint:
    case Board::RunResult::Stop::Step:
    case Board::RunResult::Stop::HaltRequest:
    case Board::RunResult::Stop::Watchpoint:
        break;
    default: {
        // A halt the debugger did not ask for: say why on its console.
        const std::string line = "vboard: " + result.detail + "\n";
        packets.push_back("O" + hex_bytes(std::span(reinterpret_cast<const uint8_t*>(line.data()),
                                                    line.size())));
    }
    }
    packets.push_back(stop_reply(result));
    return packets;
}

std::string Session::interrupted()
{
    last_stop_ = "T" + std::string{kDigits[kSigInt >> 4], kDigits[kSigInt & 0xF]};
    return last_stop_;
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
    case Stop::Idle:
        break;
    }
    last_stop_ = "T" + std::string{kDigits[signal >> 4], kDigits[signal & 0xF]} + why;
    return last_stop_;
}

// --- Server ---

namespace {

std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// The connection's incoming side: a thread reads the socket, so that a
// Ctrl-C reaches the board while it runs, and queues what it reads for the
// thread that serves the session. That one waits for the queue and the stop
// signal at once: the reader makes an eventfd readable as it queues.
//
// The queue holds kIncomingEvents at most. A full queue stops the reader
// while the board stands halted, and TCP's flow control holds the debugger
// back. While the board runs, the reader goes on reading, so that a Ctrl-C
// in the stream, behind any amount of other bytes, is still found: what
// else comes then finds no room and is dropped. A Ctrl-C always has room,
// but one right behind another queued Ctrl-C adds nothing to it (whatever
// was between them was dropped), so at most one waits beyond the bound,
// and the connection's end after it.
class Incoming {
public:
    Incoming(int fd, Board& board, std::atomic<size_t>& most_queued)
        : fd_(fd), board_(board), most_queued_(most_queued), thread_([this] { read_loop(); })
    {
    }
    ~Incoming()
    {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        room_.notify_all();          // ends a wait for room
        ::shutdown(fd_, SHUT_RDWR);  // ends the reader's recv()
        thread_.join();
        ::close(ready_);
    }
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;

    // The next event; none once the stop has come.
    std::optional<Event> next(const StopSignal& stop)
    {
        for (;;) {
            if (stop.raised())
                return std::nullopt;
            {
                std::lock_guard lock(mutex_);
                if (!events_.empty()) {
                    Event e = std::move(events_.front());
                    events_.pop_front();
                    room_.notify_one();
                    return e;
                }
            }
            // An event queued since the look above has made `ready_`
            // readable: none is missed.
            pollfd fds[2] = {{ready_, POLLIN, 0}, {stop.fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                throw GdbError(errno_text("poll"));
            if (fds[1].revents != 0)
                return std::nullopt;
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] const ssize_t n = ::read(ready_, &count, sizeof count);
            }
        }
    }

    // Told true while the board runs for the debugger.
    void set_running(bool running)
    {
        {
            std::lock_guard lock(mutex_);
            running_ = running;
        }
        room_.notify_all();
    }

private:
    void push(Event e)
    {
        std::unique_lock lock(mutex_);
        if (e.kind == Event::Kind::Closed) {
            events_.push_back(std::move(e));
        } else if (e.kind == Event::Kind::Interrupt) {
            if (events_.size() >= kIncomingEvents && events_.back().kind == Event::Kind::Interrupt)
                return;
            events_.push_back(std::move(e));
        } else {
            room_.wait(lock, [this] { return closing_ || running_ || events_.size() < kIncomingEvents; });
            if (closing_ || events_.size() >= kIncomingEvents)
                return;  // the session is over, or the board runs: dropped
            events_.push_back(std::move(e));
        }
        if (events_.size() > most_queued_.load(std::memory_order_relaxed))
            most_queued_.store(events_.size(), std::memory_order_relaxed);
        lock.unlock();
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(ready_, &one, sizeof one);
    }

    void read_loop()
    {
        PacketReader reader;
        char buf[1024];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                board_.debugger().request_halt();  // a run in progress ends, and the session with it
                push(Event{Event::Kind::Closed, {}});
                return;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (auto e = reader.feed(buf[i])) {
                    if (e->kind == Event::Kind::Interrupt)
                        board_.debugger().request_halt();
                    push(std::move(*e));
                }
            }
        }
    }

    int fd_;
    Board& board_;
    std::atomic<size_t>& most_queued_;
    int ready_ = make_eventfd();
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<Event> events_;
    bool running_ = false;
    bool closing_ = false;
    std::thread thread_;  // last: it starts once the rest is ready

    static int make_eventfd()
    {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0)
            throw GdbError(errno_text("eventfd"));
        return fd;
    }
};

// Turns away every debugger that connects while one is attached, on a
// thread of its own so that the session never waits for it: each is sent
// one error reply, which GDB prints ("Remote failure reply: E.vboard: ..."),
// to its first packet (or after a second, to a client that sends none), and
// its connection is closed. Before the close, what else it sends is read
// and dropped for a moment, so that it finds the connection ended, not reset.
class Doorman {
public:
    explicit Doorman(int listener) : listener_(listener), thread_([this] { loop(); }) {}
    ~Doorman()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
        for (const Visitor& v : visitors_)
            ::close(v.fd);
        ::close(wake_);
    }
    Doorman(const Doorman&) = delete;
    Doorman& operator=(const Doorman&) = delete;

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kPatience = std::chrono::seconds(1);

    struct Visitor {
        int fd;
        Clock::time_point deadline;
        bool answered = false;
        PacketReader reader;
    };

    void loop()
    {
        for (;;) {
            std::vector<pollfd> fds = {{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
            auto timeout = std::chrono::milliseconds(-1);
            for (const Visitor& v : visitors_) {
                fds.push_back({v.fd, POLLIN, 0});
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(v.deadline - Clock::now());
                if (timeout.count() < 0 || left < timeout)
                    timeout = std::max(left, std::chrono::milliseconds(0));
            }
            if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) < 0 && errno != EINTR)
                return;
            if (fds[0].revents != 0)
                return;
            const auto now = Clock::now();
            // Visitors in the order of fds[2...]; one admitted below comes after them.
            std::vector<Visitor> staying;
            for (size_t i = 0; i < visitors_.size(); ++i) {
                Visitor& v = visitors_[i];
                bool gone = false;
                if (fds[2 + i].revents != 0) {
                    char buf[1024];
                    const ssize_t n = ::recv(v.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        gone = true;
                    } else if (n > 0 && !v.answered) {
                        for (ssize_t k = 0; k < n && !v.answered; ++k) {
                            const auto e = v.reader.feed(buf[k]);
                            if (e && e->kind != Event::Kind::Ack && e->kind != Event::Kind::Nak &&
                                e->kind != Event::Kind::Interrupt)
                                answer(v, true, now);
                        }
                    }
                }
                if (!gone && now >= v.deadline) {
                    if (v.answered)
                        gone = true;
                    else
                        answer(v, false, now);
                }
                if (gone)
                    ::close(v.fd);
                else
                    staying.push_back(std::move(v));
            }
            visitors_ = std::move(staying);
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0)
                    visitors_.push_back(Visitor{fd, now + kPatience, false, {}});
            }
        }
    }

    static void answer(Visitor& v, bool ack, Clock::time_point now)
    {
        const std::string reply =
            (ack ? "+" : "") + frame("E.vboard: another debugger is attached already; one at a time");
        [[maybe_unused]] const ssize_t n = ::send(v.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(v.fd, SHUT_WR);
        v.answered = true;
        v.deadline = now + kPatience;
    }

    int listener_;
    int wake_ = make_wake();
    std::vector<Visitor> visitors_;
    std::thread thread_;  // last: it starts once the rest is ready

    static int make_wake()
    {
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        if (fd < 0)
            throw GdbError(errno_text("eventfd"));
        return fd;
    }
};

// Sends the whole of `data` as the socket takes it; false when the
// connection fails or the stop comes first.
bool send_all(int fd, std::string_view data, const StopSignal& stop)
{
    while (!data.empty()) {
        if (stop.raised())
            return false;
        // No SIGPIPE when the debugger has gone: the reader reports that.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The debugger reads no replies: wait for it, or for the stop.
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stop.fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return false;
            if (fds[1].revents != 0)
                return false;
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

}  // namespace

Server::Server(uint16_t port)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw GdbError(errno_text("socket"));
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only, never the network
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::string why = errno_text(("127.0.0.1 port " + std::to_string(port)).c_str());
        ::close(listener_);
        throw GdbError(why);
    }
    if (::listen(listener_, 1) != 0) {
        const std::string why = errno_text("listen");
        ::close(listener_);
        throw GdbError(why);
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
}

Server::~Server()
{
    if (listener_ >= 0)
        ::close(listener_);
}

Server::End Server::serve(Session& session, StopSignal stop)
{
    int fd = -1;
    while (fd < 0) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop.fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            throw GdbError(errno_text("poll"));
        if (stop.raised() || fds[1].revents != 0)
            return End::Stopped;
        if (fds[0].revents == 0)
            continue;
        fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno != EINTR && errno != ECONNABORTED)
            throw GdbError(errno_text("accept"));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    End end = End::Disconnected;
    {
        // One debugger at a time: any other is told so while this one stays.
        Doorman doorman(listener_);
        Incoming incoming(fd, session.board(), most_queued_);
        std::string last_sent;
        auto send = [&](const std::string& payload) {
            last_sent = frame(payload);
            send_all(fd, last_sent, stop);
        };
        bool running = false;  // resumed, the firmware idling until interrupted
        bool done = false;
        while (!done) {
            std::optional<Event> next = incoming.next(stop);
            if (!next) {
                // A debugger waiting for the board to halt hears why it
                // never will; one at its prompt finds the connection closed.
                if (const int signal = stop.raised() ? gdb_signal(*stop.flag) : 0; running && signal > 0) {
                    const std::string exited =
                        frame("X" + std::string{kDigits[(signal >> 4) & 0xF], kDigits[signal & 0xF]});
                    [[maybe_unused]] const ssize_t n =
                        ::send(fd, exited.data(), exited.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                end = End::Stopped;
                break;
            }
            Event& e = *next;
            switch (e.kind) {
            case Event::Kind::Closed:
                done = true;
                break;
            case Event::Kind::Ack:
                break;
            case Event::Kind::Nak:
                if (session.acks())
                    send_all(fd, last_sent, stop);
                break;
            case Event::Kind::Interrupt:
                // The reader has already made the halt request, and events
                // come in the order the debugger sent them: one for a run
                // that has ended, or for the idling firmware, is answered
                // here, and must not halt the next run.
                session.board().debugger().clear_halt_request();
                if (running) {
                    running = false;
                    send(session.interrupted());
                }
                break;
            case Event::Kind::BadChecksum:
                if (session.acks())
                    send_all(fd, "-", stop);
                else
                    send(std::string(kBadChecksum));
                break;
            case Event::Kind::TooLong:
                if (session.acks())
                    send_all(fd, "+", stop);
                send(std::string(kMalformed));
                break;
            case Event::Kind::Packet: {
                if (session.acks())
                    send_all(fd, "+", stop);
                const Session::Response r = session.handle(e.payload);
                switch (r.kind) {
                case Session::Response::Kind::Reply:
                    send(r.reply);
                    break;
                case Session::Response::Kind::Resume: {
                    incoming.set_running(true);
                    const std::vector<std::string> packets = session.resume(r.step);
                    incoming.set_running(false);
                    running = true;
                    if (stop.raised())
                        break;  // the run was stopped: the next look at the queue ends the session
                    running = packets.empty();
                    for (const std::string& p : packets)
                        send(p);
                    break;
                }
                case Session::Response::Kind::Detach:
                    send(r.reply);
                    end = End::Detached;
                    done = true;
                    break;
                case Session::Response::Kind::Kill:
                    if (!r.reply.empty())
                        send(r.reply);
                    end = End::Killed;
                    done = true;
                    break;
                }
                break;
            }
            }
        }
    }
    ::close(fd);
    ::close(listener_);  // and no other after it
    listener_ = -1;
    return end;
}

}  // namespace vboard::gdb
