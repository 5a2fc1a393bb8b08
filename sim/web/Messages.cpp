/*
 * Turns the board's data into JSON text for a page, and the page's JSON back into commands. The
 * outgoing functions each build one object with a "type" field and serialize it through one
 * helper. The incoming parser returns either a filled command or a sentence saying why the message
 * was ignored, so bad input is reported without an exception. Raw bytes cross in both directions
 * as code points 0 to 255, since JSON strings cannot hold arbitrary bytes.
 */
#include "web/Messages.h"

#include <nlohmann/json.hpp>

#include "text/Text.h"

namespace vboard::web {

using nlohmann::json;

namespace {

// Each byte as its code point, in UTF-8 as JSON text is.
std::string code_points(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            text += c;
        } else {
            // 0xE9 becomes 0xC3 0xA9: the top two bits go in the lead byte, the low six in the
            // second.
            text += static_cast<char>(0xC0 | (b >> 6));
            text += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return text;
}

// The bytes back from code points 0 to 255 in UTF-8; nothing if there is a
// higher one.
std::optional<std::string> bytes_of(const std::string& text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            bytes += text[i];
            continue;
        }
        // The parser has checked the UTF-8: a lead byte of 0xC2 or 0xC3 is
        // a code point from 0x80 to 0xFF, anything else is above it.
        if ((b != 0xC2 && b != 0xC3) || i + 1 >= text.size())
            return std::nullopt;
        // Undoes code_points: 0xC3 0xA9 gives 0xC0 | 0x29 = 0xE9. The ++i consumes the second
        // byte, so the loop goes on at the next character.
        bytes += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    }
    return bytes;
}

Command command(Command::Kind kind)
{
    // Only the kind is set here; parse_command fills in the field that goes with a key, speed or
    // accel command.
    Command c;
    c.kind = kind;
    return c;
}

std::string text_of(const json& j)
{
    // Compact, with UTF-8 left unescaped. The strict handler throws on invalid UTF-8, so raw bytes
    // must go through code_points first.
    return j.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace

std::string_view speed_name(Speed speed)
{
    switch (speed) {
    case Speed::Wall: return "1x";
    case Speed::Ten: return "10x";
    case Speed::Max: return "max";
    }
    return "1x";
}

std::string hello_message(std::span<const PinName> pins, uint64_t clock_hz, std::string_view image)
{
    json list = json::array();
    for (const PinName& p : pins)
        list.push_back({{"name", p.name}, {"role", p.role}});
    return text_of({{"type", "hello"}, {"pins", list}, {"clock_hz", clock_hz}, {"image", code_points(image)}});
}

std::string state_message(const BoardState& s)
{
    // The entries carry no name, so a pin is known only by its position; the order of s.pins must
    // be kept.
    json pins = json::array();
    for (const PinState& p : s.pins)
        pins.push_back({{"level", p.level ? 1 : 0}, {"output", p.output}});
    return text_of({{"type", "state"},
                    {"time_ns", s.time_ns},
                    {"cycles", s.cycles},
                    {"running", s.running},
                    {"speed", speed_name(s.speed)},
                    {"pins", pins},
                    {"accel", {{"x", s.accel[0]}, {"y", s.accel[1]}, {"z", s.accel[2]}}}});
}

std::string uart_message(std::string_view bytes)
{
    // As each byte is encoded alone, a chunk may end in the middle of a multi-byte character.
    return text_of({{"type", "uart"}, {"data", code_points(bytes)}});
}

std::string wave_message(const Wave::Window& w)
{
    json signals = json::array();
    for (const Wave::Signal& s : w.signals) {
        // Made an array explicitly, so that a signal without edges gives [] and not null.
        json edges = json::array();
        for (const Wave::Edge& e : s.edges)
            edges.push_back({e.ns, e.level ? 1 : 0});
        signals.push_back({{"name", s.name}, {"edges", std::move(edges)}});
    }
    return text_of({{"type", "wave"}, {"from_ns", w.from_ns}, {"to_ns", w.to_ns}, {"signals", std::move(signals)}});
}

std::string done_message(std::string_view what, uint64_t at_ns)
{
    return text_of({{"type", "done"}, {"what", what}, {"at_ns", at_ns}});
}

std::variant<Command, std::string> parse_command(std::string_view text)
{
    // With exceptions off, a syntax error gives a discarded value instead of a throw.
    const json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded())
        return std::string("a message from the page that is not JSON, ignored");
    // The order matters: on a const json, operator[] needs the key to exist, so contains comes
    // first.
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
        return std::string("a message from the page without a type, ignored");
    const std::string type = j["type"].get<std::string>();
    const auto bad = [&type](const std::string& why) {
        return "a '" + type + "' message from the page " + why + ", ignored";
    };
    if (type == "run")
        return command(Command::Kind::Run);
    if (type == "pause")
        return command(Command::Kind::Pause);
    if (type == "step")
        return command(Command::Kind::Step);
    if (type == "reset")
        return command(Command::Kind::Reset);
    if (type == "key") {
        if (!j.contains("data") || !j["data"].is_string())
            return bad("without a string of data");
        auto bytes = bytes_of(j["data"].get<std::string>());
        if (!bytes)
            return bad("with a character above code point 255");
        Command c = command(Command::Kind::Key);
        c.bytes = std::move(*bytes);
        return c;
    }
    if (type == "speed") {
        const std::string value = j.contains("value") && j["value"].is_string() ? j["value"].get<std::string>() : "";
        // Matching against speed_name keeps the accepted spellings the same as those state_message
        // sends.
        for (const Speed s : {Speed::Wall, Speed::Ten, Speed::Max})
            if (value == speed_name(s)) {
                Command c = command(Command::Kind::Speed);
                c.speed = s;
                return c;
            }
        return bad("without a value of 1x, 10x or max");
    }
    if (type == "accel") {
        Command c = command(Command::Kind::Accel);
        const char* axes[] = {"x", "y", "z"};
        for (size_t i = 0; i < 3; ++i) {
            // A raw sample: -32768 to 32767, or the same 16 bits unsigned.
            if (!j.contains(axes[i]) || !j[axes[i]].is_number_integer())
                return bad(std::string("without a whole number for ") + axes[i]);
            const int64_t v = j[axes[i]].get<int64_t>();
            if (v < -32768 || v > 65535)
                return bad(std::string("with ") + axes[i] + " beyond 16 bits");
            // The range check must come before this cast, which would wrap larger values. -1 and
            // 65535 both end as 0xFFFF.
            c.xyz[i] = static_cast<uint16_t>(v);
        }
        return c;
    }
    // The type is the page's own text here, so at most 32 bytes of it are quoted.
    return "a message of unknown type '" + vboard::shown(type.substr(0, 32)) + "' from the page, ignored";
}

}  // namespace vboard::web
