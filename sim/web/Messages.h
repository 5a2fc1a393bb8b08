#pragma once
// The page's protocol: JSON text messages over the WebSocket. The board
// sends hello (once a connection), state, uart, wave and done; the page
// sends key, run, pause, step, reset, speed and accel. Bytes travel as
// strings of code points 0 to 255, one a byte.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/Wave.h"

namespace vboard::web {

// How fast virtual time goes: with the wall clock, ten times as fast, or
// as fast as the board runs.
enum class Speed { Wall, Ten, Max };
std::string_view speed_name(Speed speed);  // "1x", "10x", "max"

struct PinName {
    std::string name;  // "P0.2"
    std::string role;  // "UART TX", or "" for a plain pin
};
struct PinState {
    bool level;
    bool output;
};
struct BoardState {
    uint64_t time_ns;
    uint64_t cycles;
    bool running;
    Speed speed;
    std::vector<PinState> pins;  // in hello's order
    std::array<int16_t, 3> accel;
};

std::string hello_message(std::span<const PinName> pins, uint64_t clock_hz, std::string_view image);
std::string state_message(const BoardState& state);
std::string uart_message(std::string_view bytes);
std::string wave_message(const Wave::Window& window);
std::string done_message(std::string_view what, uint64_t at_ns);

// What the page asks for.
struct Command {
    enum class Kind { Key, Run, Pause, Step, Reset, Speed, Accel };
    Kind kind = Kind::Run;
    std::string bytes;                  // Key
    Speed speed = Speed::Wall;          // Speed
    std::array<uint16_t, 3> xyz{};      // Accel: raw 16-bit samples
};
// The message as a command, or one line on why it is none.
std::variant<Command, std::string> parse_command(std::string_view text);

}  // namespace vboard::web
