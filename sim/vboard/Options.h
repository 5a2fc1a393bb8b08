#pragma once
// The vboard command line.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Text.h"

namespace vboard::cli {

struct Options {
    std::string image;
    std::optional<std::array<uint16_t, 3>> accel_xyz;
    std::vector<std::pair<uint8_t, uint8_t>> accel_regs;  // address, value, in order given
    std::string uart_in;
    double uart_in_at = 0;  // seconds of virtual time
    std::string log_mmio;
    std::string log_spi;
    std::string vcd;
    bool realtime = false;
    double max_time = 10;  // seconds of virtual time
    // Serve a debugger on 127.0.0.1 at this port (0: any free port), the
    // board halted at reset until it lets the core run.
    std::optional<uint16_t> gdb_port;
    bool help = false;
    bool version = false;
};

// Numbers are decimal or 0x-prefixed hexadecimal; seconds are decimal, with
// a fraction or an exponent (0.5, .5, 5., 1e-3). An option that takes one
// value may be given once. On an error the result is one line naming the
// option, and the bad value if that is what is wrong.
std::variant<Options, std::string> parse_options(const std::vector<std::string_view>& args);

// Text as an error line shows it (Text.h).
using vboard::shown;

// The bytes of a --uart-in file, or one line that names the option, the
// file and why it cannot be read.
std::variant<std::vector<uint8_t>, std::string> read_uart_input(const std::string& path);

// The text of --help.
std::string usage();
// The line of --version: "vboard 0.1.0".
std::string version();

}  // namespace vboard::cli
