#pragma once
// The vboard command line.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/Clock.h"
#include "text/Text.h"
#include "vboard/Error.h"

namespace vboard::cli {

struct Options {
    std::string image;
    std::optional<std::array<uint16_t, 3>> accel_xyz;
    std::vector<std::pair<uint8_t, uint8_t>> accel_regs;  // address, value, in order given
    std::string accel_samples;  // --accel-samples: rows of time_s,x,y,z
    std::string uart_in;
    // Seconds of virtual time; without, once the firmware has set the UART up.
    std::optional<double> uart_in_at;
    std::string log_mmio;
    std::string log_spi;
    std::string vcd;
    std::string itm;  // --itm: the bytes of the ITM's stimulus port 0
    std::string coverage;  // --coverage: an lcov tracefile of the run (vboard/Coverage.h)
    std::string profile;  // --profile: cycles per function, in callgrind's format
    std::string trace;    // --trace: one line per instruction, from --trace-from to --trace-to
    // Seconds of virtual time; without, from the start or to the end.
    std::optional<double> trace_from, trace_to;
    std::string scenario;  // --scenario: a YAML file of timed steps (vboard/Scenario.h)
    std::vector<std::string> expect_texts;  // --expect-text, in order given
    std::vector<std::string> fail_texts;    // --fail-text
    std::string junit;  // --junit: the expectations' results as JUnit XML
    bool realtime = false;
    double max_time = 10;  // seconds of virtual time
    bool max_time_given = false;
    // Where the UART's terminal is (--uart): Stdout, standard output for
    // the console and no input, whatever standard input is; Stdio, Pty and
    // Tcp, a live console: keystrokes or a client's bytes go to the UART as
    // they come, paced to the wall clock.
    enum class Uart { Stdout, Stdio, Pty, Tcp };
    Uart uart = Uart::Stdout;
    uint16_t uart_port = 0;  // Tcp: 127.0.0.1's port, 0 for any free one
    // Serve a debugger on 127.0.0.1 at this port (0: any free port), the
    // board halted at reset until it lets the core run.
    std::optional<uint16_t> gdb_port;
    // Serve the board's page on 127.0.0.1 at this port (0: any free port):
    // the run under the page's control, with no time limit unless
    // --max-time gives one.
    std::optional<uint16_t> web_port;
    // --semihosting: `bkpt 0xAB` is a call served from here (semihost/);
    // --semihosting-root: the one directory whose files it may open.
    bool semihosting = false;
    std::string semihosting_root;
    // What follows `--`: the firmware's arguments (SYS_GET_CMDLINE).
    std::vector<std::string> firmware_args;
    bool help = false;
    bool version = false;
};

// One option of the command line, as parsing and --help both take it.
struct OptionSpec {
    std::string_view name;      // "--accel-xyz"
    std::string_view argument;  // what --help calls its value, "X,Y,Z"; "" for a flag, which takes none
    bool repeatable;            // given more than once, each value taken in turn
    std::string_view want;      // what a good value is, for the line that refuses a bad one
    // Takes a value (a flag's is ""): false if it is a bad one.
    bool (*take)(Options&, std::string_view value);
    std::string_view help;  // --help's lines for it, without their indent
};
// Every option, in --help's order.
std::span<const OptionSpec> option_table();

// Numbers are decimal or 0x-prefixed hexadecimal; seconds are decimal, with
// a fraction or an exponent (0.5, .5, 5., 1e-3). An option that takes one
// value may be given once. On an error, an Error (status 2) of one line
// naming the option, and the bad value if that is what is wrong.
Options parse_options(const std::vector<std::string_view>& args);

// Text as an error line shows it (text/Text.h).
using vboard::shown;

// The longest virtual time that an option or a file may give: a year.
inline constexpr double kMaxSeconds = 365.0 * 24 * 3600;

// The values that options and files share: a number, decimal or
// 0x-prefixed hexadecimal, at most `max`; a decimal with a fraction or an
// exponent (2, 0.5, .5, 5., 1e-3), no sign, no hexadecimal, no infinity or
// NaN; the same as seconds, at most kMaxSeconds. Nothing if the text is not
// one whole.
std::optional<uint32_t> parse_number(std::string_view text, uint32_t max);
std::optional<double> parse_decimal(std::string_view text);
std::optional<double> parse_seconds(std::string_view text);
// Seconds of virtual time as the core's cycles, to the nearest, and back.
Cycles to_cycles(double seconds);
inline double to_seconds(Cycles cycles)
{
    return static_cast<double>(cycles) / static_cast<double>(kCoreClockHz);
}
// The largest files that vboard reads whole, in bytes: a --accel-samples
// file, whose rows take 16 bytes each in memory, and a --scenario file,
// smaller, as the YAML parser holds a flow collection ([...] or {...})
// whole, some hundred bytes a token, before it gives any of it.
inline constexpr size_t kMaxSamplesFileSize = size_t{4} << 20;     // 4 MiB
inline constexpr size_t kMaxScenarioFileSize = size_t{256} << 10;  // 256 KiB
// A regular file of at most `limit` bytes read whole: its text, or an
// Error (status 2) that names the option, the file and why it cannot be
// read (a directory, a pipe or a device, a larger file) before a byte is read.
std::string read_whole_file(std::string_view option, const std::string& path, size_t limit);

// A --uart-in file, read as a stream a chunk at a time as the terminal
// sends it: a regular file, a pipe or a device such as /dev/zero, in memory
// that does not grow with its length.
class UartInput {
public:
    // Opens the file and reads its first bytes, or throws an Error (status
    // 2) that names the option, the file and why it cannot be read.
    static UartInput open(const std::string& path);
    UartInput(UartInput&& other) noexcept;
    UartInput& operator=(UartInput&&) = delete;
    ~UartInput();

    // The next bytes, as many as there are up to the buffer's size, waiting
    // until there is one; 0 at the end of the file or once a read failed.
    size_t read(std::span<uint8_t> buffer);
    // Why a read failed, as one line like open()'s, or "" while none has.
    const std::string& error() const { return error_; }

private:
    UartInput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    size_t read_file(std::span<uint8_t> buffer);

    int fd_;
    std::string path_;
    std::vector<uint8_t> first_;  // read by open(), not yet taken
    size_t first_taken_ = 0;
    std::string error_;
};

// The text of --help.
std::string usage();
// The line of --version: "vboard 0.1.0".
std::string version();

}  // namespace vboard::cli
