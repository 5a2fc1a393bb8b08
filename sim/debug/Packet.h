#pragma once
// The remote protocol's packets: the debugger's byte stream split into them,
// replies framed, and the fields inside them (hex numbers and bytes,
// ranges, binary data) read and written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vboard::gdb {

// The longest packet payload either side may send, as qSupported offers it.
inline constexpr size_t kPacketSize = 4096;

// Error replies: the number means nothing to the debugger beyond "failed",
// but tells a reader of the packet log which check refused the packet.
inline constexpr std::string_view kMalformed = "E01";
inline constexpr std::string_view kBadChecksum = "E02";
inline constexpr std::string_view kNoSuchRegister = "E03";
inline constexpr std::string_view kUnreachable = "E14";  // as EFAULT: no memory answers there
inline constexpr std::string_view kUnknownAnnex = "E00";

// One event of the debugger's byte stream.
struct Event {
    enum class Kind {
        Packet,       // a well-formed packet: `payload`
        BadChecksum,  // a packet whose checksum does not match, or is not hex
        TooLong,      // a packet over kPacketSize, checksum good, payload dropped
        Interrupt,    // 0x03 between packets
        Ack,          // '+'
        Nak,          // '-': send the last packet again
        Closed,       // the connection is gone (the Server's, never the reader's)
    };
    Kind kind;
    std::string payload;
};

// Splits "$payload#cs" packets from acknowledgements and interrupts. A '$'
// inside a packet starts a new one: the debugger never sends one unescaped,
// so the old one was cut short. Bytes between packets other than '+', '-'
// and 0x03 are ignored. The payload is given as sent, escapes and all:
// only binary fields (the X packet's data) are unescaped, by their reader.
class PacketReader {
public:
    std::optional<Event> feed(char byte);

private:
    enum class State { Between, Payload, Check1, Check2 };
    State state_ = State::Between;
    std::string payload_;
    bool too_long_ = false;
    uint8_t sum_ = 0;
    int check_ = 0;  // the first checksum digit, or -1 when it is not hex
};

// "$payload#cs", escaping '$', '#', '}' and '*' (which the debugger would
// take for run-length encoding).
std::string frame(std::string_view payload);

// One to eight hex digits, nothing else.
std::optional<uint32_t> parse_hex(std::string_view text);
// Two hex digits a byte.
std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text);
// "ADDR,LENGTH", both hex; the range must not wrap past the top.
std::optional<std::pair<uint32_t, uint32_t>> parse_range(std::string_view text);
// The binary data of X and vFlashWrite, '}' escapes undone; none when an
// escape has nothing after it.
std::optional<std::vector<uint8_t>> unescape_binary(std::string_view data);

void append_hex_byte(std::string& out, uint8_t b);
std::string hex_bytes(std::span<const uint8_t> bytes);
// Lower-case, without leading zeros.
std::string hex_number(uint32_t value);

}  // namespace vboard::gdb
