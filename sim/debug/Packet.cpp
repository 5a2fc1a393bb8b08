/*
 * Turns the debugger's bytes into events, wraps replies for sending, and converts the text fields
 * inside packets to and from numbers and bytes. The reader is a state machine fed one byte at a
 * time, so its state, payload and running sum carry over between calls and a packet may arrive in
 * pieces. The parsers keep no state and return nullopt for malformed text, never a partial value.
 * Both directions sum the bytes as they travel, escapes included, modulo 256.
 */
#include "debug/Packet.h"

#include <charconv>

#include "text/Text.h"

namespace vboard::gdb {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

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
            // Bytes past the size limit still count in the sum, so an overlong packet can be told
            // from a damaged one when it ends.
            sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(byte));
            if (payload_.size() < kPacketSize)
                payload_ += byte;
            else
                too_long_ = true;
        }
        return std::nullopt;
    case State::Check1:
        // A digit that is not hex is only judged after the second one, so both checksum bytes are
        // consumed either way.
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
        // The moved-from payload_ is cleared at the next '$' before anything is appended to it.
        return Event{Event::Kind::Packet, std::move(payload_)};
    }
    }
    return std::nullopt;
}

std::string frame(std::string_view payload)
{
    std::string out = "$";
    uint8_t sum = 0;
    // Sums what is really sent: the '}' and the changed byte of an escape both count. "OK" gives
    // 0x4f + 0x4b = 0x9a, hence "$OK#9a".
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

std::optional<uint32_t> parse_hex(std::string_view text)
{
    // Eight digits fill 32 bits exactly, so the shift below never loses any.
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
    // Empty text passes and yields an empty vector, which is not a failure.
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

std::optional<std::pair<uint32_t, uint32_t>> parse_range(std::string_view text)
{
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    const auto address = parse_hex(text.substr(0, comma));
    const auto length = parse_hex(text.substr(comma + 1));
    // Compares the last byte's offset with the room above the address, which cannot overflow: at
    // 0xfffffff0 a length of 0x10 passes (15 > 15 is false) and 0x11 is refused. Length 0 passes
    // at any address.
    if (!address || !length || (*length > 0 && *length - 1 > ~*address))
        return std::nullopt;
    return std::pair{*address, *length};
}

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

std::string hex_number(uint32_t value)
{
    // Eight digits at most, and to_chars writes no terminator, so `end` marks the length.
    char buf[9];
    const auto [end, err] = std::to_chars(buf, buf + sizeof buf, value, 16);
    return std::string(buf, end);
}

}  // namespace vboard::gdb
