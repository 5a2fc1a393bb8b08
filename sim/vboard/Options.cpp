/*
 * Turns the command line into an Options value, reads the input files it names, and builds the
 * help text. One table, kOptions, serves both sides: parse_options() looks an argument up there
 * and hands its value to the row's take function, and option_list() prints the same rows for
 * usage(). A take function answers false for a bad value, which parse_options() makes an Error
 * with the row's own wording. Checks across options wait until the arguments are read, so the
 * order of options does not matter to them. UartInput streams one file, having tried its first
 * read at open().
 */
#include "vboard/Options.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef VBOARD_VERSION
#error "VBOARD_VERSION: the build gives it, from the version in CMakeLists.txt's project()"
#endif

namespace vboard::cli {

// The whole text must be the number: signs, blanks and trailing characters are refused, as is a
// value over max or over 32 bits. A leading zero does not mean octal, so 010 is 10.
std::optional<uint32_t> parse_number(std::string_view text, uint32_t max)
{
    int base = 10;
    // from_chars() takes no 0x itself, so it is cut off here. A bare 0x is too short for this
    // branch; read as decimal, it stops at the x and is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    uint32_t value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (err != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

// The first character must be a digit or a dot, which keeps out a minus sign and the words inf and
// nan that from_chars() would accept.
std::optional<double> parse_decimal(std::string_view text)
{
    if (text.empty() || (text.front() != '.' && (text.front() < '0' || text.front() > '9')))
        return std::nullopt;
    double value = 0;
    const auto [end, err] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // Text left over, as in 1.5s, is refused, and so is a value outside double's range, such as
    // 1e999.
    if (err != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Negative values need no test here, because parse_decimal() has already refused the sign.
std::optional<double> parse_seconds(std::string_view text)
{
    const auto value = parse_decimal(text);
    if (!value || *value > kMaxSeconds)
        return std::nullopt;
    return value;
}

// Rounds to the nearest cycle, since a decimal fraction is seldom exact as a double. With a factor
// of 100, 0.29 gives 28.999999999999996, which a plain cast would cut to 28.
Cycles to_cycles(double seconds)
{
    return static_cast<Cycles>(std::llround(seconds * static_cast<double>(kCoreClockHz)));
}

// The option's name is used just for the messages. A failure is thrown as an Error with the usage
// status, and a file of exactly limit bytes is still accepted.
std::string read_whole_file(std::string_view option, const std::string& path, size_t limit)
{
    const std::string name = std::string(option) + ": ";
    const auto cannot = [&](const std::string& why) {
        return Error(kExitUsage, name + "cannot read '" + shown(path) + "': " + why);
    };
    // Not blocking on a FIFO that nobody writes: it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw cannot(std::strerror(errno));
    // Declared once the open has succeeded, so it has a real descriptor to close on the return and
    // on the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw cannot(std::strerror(errno));
    // A directory can be opened for reading, so it has to be refused by its type; EISDIR supplies
    // the usual wording.
    if (S_ISDIR(st.st_mode))
        throw cannot(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode))
        throw cannot("not a regular file (it is read whole)");
    const std::string most = std::to_string(limit);
    const auto too_large = [&](const std::string& size) {
        return Error(kExitUsage, name + "'" + shown(path) + "' is too large: " + size);
    };
    // Checked before the allocation, so the size the file reports cannot ask for more than limit +
    // 1 bytes.
    if (static_cast<uint64_t>(st.st_size) > limit)
        throw too_large(std::to_string(st.st_size) + " bytes, more than " + most);
    // One byte more than the limit, for a file that grows meanwhile.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        // A file that kept its size leaves one byte free, and the next read returns 0 without
        // coming here. With limit 100 and 60 bytes at first, the buffer is 61; a file that grows
        // gets min(122, 101) = 101, and filling that means it is too large.
        if (got == text.size()) {
            if (text.size() > limit)
                throw too_large("more than " + most + " bytes");
            text.resize(std::min(text.size() * 2, limit + 1));
        }
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // A signal came before any byte was read, so the same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw cannot(std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Drops the zero bytes of the buffer that no read has filled.
    text.resize(got);
    return text;
}

namespace {

Error usage_error(const std::string& what)
{
    return Error(kExitUsage, what);
}

Error unknown(std::string_view option)
{
    return usage_error("unknown option " + shown(option) + " (see --help)");
}

// The values gather in a local array, so a bad third number leaves the options as they were. The
// last axis takes all that remains: in 1,2,3,4 it gets 3,4, which parse_number() refuses.
bool take_xyz(Options& o, std::string_view value)
{
    std::array<uint16_t, 3> xyz{};
    std::string_view rest = value;
    for (int axis = 0; axis < 3; ++axis) {
        const size_t comma = rest.find(',');
        if (axis < 2 && comma == std::string_view::npos)
            return false;
        const auto n = parse_number(axis < 2 ? rest.substr(0, comma) : rest, 0xFFFF);
        if (!n)
            return false;
        xyz[axis] = static_cast<uint16_t>(*n);
        if (axis < 2)
            rest = rest.substr(comma + 1);
    }
    o.accel_xyz = xyz;
    return true;
}

bool take_reg(Options& o, std::string_view value)
{
    const size_t eq = value.find('=');
    const auto address = parse_number(value.substr(0, eq), 0xFF);
    // The test for npos matters: npos + 1 wraps to 0, so a value of 5 without an equals sign would
    // otherwise serve as both address and content.
    const auto content = eq == std::string_view::npos ? std::nullopt : parse_number(value.substr(eq + 1), 0xFF);
    if (!address || !content)
        return false;
    // Appended, so repeated options keep their order on the command line, and a register named
    // twice has two entries.
    o.accel_regs.emplace_back(static_cast<uint8_t>(*address), static_cast<uint8_t>(*content));
    return true;
}

// The words must match exactly. The port is stored for tcp alone, and an empty one, as in tcp:, is
// refused by parse_number().
bool take_uart(Options& o, std::string_view value)
{
    if (value == "stdout")
        o.uart = Options::Uart::Stdout;
    else if (value == "stdio")
        o.uart = Options::Uart::Stdio;
    else if (value == "pty")
        o.uart = Options::Uart::Pty;
    else if (!value.starts_with("tcp:"))
        return false;
    else if (const auto port = parse_number(value.substr(4), 0xFFFF)) {
        o.uart = Options::Uart::Tcp;
        o.uart_port = static_cast<uint16_t>(*port);
    } else
        return false;
    return true;
}

// The member is a template argument, so each port option gets a plain function that fits the
// table's take field. Being optional, the member tells port 0 from no port given.
template <std::optional<uint16_t> Options::*Port>
bool take_port(Options& o, std::string_view value)
{
    const auto port = parse_number(value, 0xFFFF);
    if (port)
        o.*Port = static_cast<uint16_t>(*port);
    return port.has_value();
}

bool take_uart_in_at(Options& o, std::string_view value)
{
    // A bad value leaves the member empty, and the false answer then makes parse_options() throw.
    o.uart_in_at = parse_seconds(value);
    return o.uart_in_at.has_value();
}

template <std::optional<double> Options::*field>
bool take_trace_bound(Options& o, std::string_view value)
{
    o.*field = parse_seconds(value);
    return (o.*field).has_value();
}

bool take_max_time(Options& o, std::string_view value)
{
    const auto s = parse_seconds(value);
    // parse_seconds() allows 0, which would leave the run no time at all.
    if (!s || *s <= 0)
        return false;
    o.max_time = *s;
    // Kept apart because max_time has a default: the value alone cannot show whether the user
    // asked for it.
    o.max_time_given = true;
    return true;
}

// A file name, or a text: anything but nothing.
template <std::string Options::*field>
bool take_text(Options& o, std::string_view value)
{
    // parse_options() reads an empty string as the option not being given, so --trace= must fail
    // here or it would be silently ignored.
    if (value.empty())
        return false;
    o.*field = value;
    return true;
}

// Like take_text(), but adds to a list, so repeated texts stay in the order given.
template <std::vector<std::string> Options::*field>
bool take_texts(Options& o, std::string_view value)
{
    if (value.empty())
        return false;
    (o.*field).emplace_back(value);
    return true;
}

// Has a value parameter just to match the table's function type; parse_options() passes an empty
// one.
template <bool Options::*field>
bool take_flag(Options& o, std::string_view)
{
    o.*field = true;
    return true;
}

// Shown in brackets after a bad value. For the file options that use it, the one bad value is an
// empty name.
constexpr std::string_view kFileName = "a file name";

// In --help's order.
constexpr OptionSpec kOptions[] = {
    {"--accel-xyz", "X,Y,Z", false, "X,Y,Z: three numbers from 0 to 0xFFFF", take_xyz,
     "the accelerometer's raw 16-bit X, Y and Z samples"},
    {"--accel-reg", "ADDR=VAL", true, "ADDR=VALUE, both from 0 to 0xFF", take_reg,
     "set any accelerometer register (repeatable)"},
    {"--accel-samples", "FILE", false, kFileName, take_text<&Options::accel_samples>,
     "replay rows of time_s,x,y,z: each read of the data\n"
     "registers sees the last row whose time has passed"},
    {"--uart-in", "FILE", false, kFileName, take_text<&Options::uart_in>,
     "send the file's bytes to the UART's receive line,\n"
     "back to back at the line rate, reading them as they\n"
     "go (a pipe or /dev/zero will do)"},
    {"--uart-in-at", "SECONDS", false, "seconds of virtual time, 0 or more", take_uart_in_at,
     "when those bytes start, in virtual time (default: once\n"
     "the firmware has set the UART up)"},
    {"--max-time", "SECONDS", false, "seconds of virtual time, more than 0, at most a year", take_max_time,
     "bound the run's virtual time (default 10)"},
    {"--log-mmio", "FILE", false, kFileName, take_text<&Options::log_mmio>,
     "write every peripheral access to FILE"},
    {"--log-spi", "FILE", false, kFileName, take_text<&Options::log_spi>,
     "write every accelerometer frame to FILE"},
    {"--vcd", "FILE", false, kFileName, take_text<&Options::vcd>,
     "write the board's wires to FILE as a Value Change\n"
     "Dump (1 ns timescale): UART lines, SPI0 lines, the\n"
     "accelerometer's chip select, the GPIO outputs"},
    {"--itm", "FILE", false, kFileName, take_text<&Options::itm>,
     "write the bytes the firmware writes to the ITM's\n"
     "stimulus port 0 to FILE, in order"},
    {"--coverage", "FILE", false, kFileName, take_text<&Options::coverage>,
     "write the lines, functions and branch outcomes the run\n"
     "executed to FILE as an lcov tracefile, through the\n"
     "image's DWARF line table (an image built with -g)"},
    {"--profile", "FILE", false, kFileName, take_text<&Options::profile>,
     "write the cycles of each function, self and with its\n"
     "calls, and the calls between them to FILE in\n"
     "callgrind's format (callgrind_annotate, KCachegrind)"},
    {"--trace", "FILE", false, kFileName, take_text<&Options::trace>,
     "write each instruction executed to FILE: time, cycle,\n"
     "PC, symbol, disassembly, the registers it changed;\n"
     "and each exception entry and return (at most 1 GiB)"},
    {"--trace-from", "SECONDS", false, "seconds of virtual time, 0 or more", take_trace_bound<&Options::trace_from>,
     "where --trace begins, in virtual time (default 0)"},
    {"--trace-to", "SECONDS", false, "seconds of virtual time, 0 or more", take_trace_bound<&Options::trace_to>,
     "where --trace ends, in virtual time (default: the end)"},
    {"--scenario", "FILE", false, kFileName, take_text<&Options::scenario>,
     "run the YAML file's timed steps (delay, wait-serial,\n"
     "expect-serial, uart-send, accel, accel-reg, set-pin,\n"
     "expect-pin, reset) against virtual time; the run\n"
     "ends after the last step, or at the first\n"
     "expectation that fails"},
    {"--expect-text", "TEXT", true, "some text", take_texts<&Options::expect_texts>,
     "the console must show TEXT before the run ends; the\n"
     "run ends once every one has come (repeatable)"},
    {"--fail-text", "TEXT", true, "some text", take_texts<&Options::fail_texts>,
     "the console must never show TEXT; the run ends when\n"
     "it does (repeatable)"},
    {"--junit", "FILE", false, kFileName, take_text<&Options::junit>,
     "write the expectations' results to FILE as JUnit XML:\n"
     "one test case each, with failures and virtual times"},
    {"--realtime", "", false, "", take_flag<&Options::realtime>, "pace virtual time to the wall clock"},
    {"--uart", "WHERE", false, "stdout, stdio, pty or tcp:PORT, PORT from 0 to 65535", take_uart,
     "the terminal on the UART: stdout (what it receives on\n"
     "standard output, no input), or a live console paced\n"
     "to the wall clock (--realtime) with no time limit\n"
     "unless --max-time gives one: stdio (the keystrokes of\n"
     "this terminal, raw; Ctrl-] ends the run), pty (a\n"
     "pseudo-terminal whose path is printed, for a program\n"
     "such as picocom --imap lfcrlf; the run starts once\n"
     "it is opened) or tcp:PORT (one client on\n"
     "127.0.0.1:PORT, 0 for any free port, printed). The\n"
     "default: stdout"},
    {"--gdb", "PORT", false, "a TCP port from 0 to 65535, 0 for any free one", take_port<&Options::gdb_port>,
     "serve the GDB remote protocol on 127.0.0.1:PORT (0 for\n"
     "any free port, which is then printed): the board waits\n"
     "halted at reset until the debugger lets it run, and\n"
     "virtual time stands still while it is halted"},
    {"--web", "PORT", false, "a TCP port from 0 to 65535, 0 for any free one", take_port<&Options::web_port>,
     "serve the board's page on 127.0.0.1:PORT (0 for any\n"
     "free port), its URL with its token printed: the\n"
     "console, the pins, the accelerometer's samples, run,\n"
     "pause, step, reset, the speed and the waveform, live;\n"
     "the run starts at the wall clock's pace, with no time\n"
     "limit unless --max-time gives one"},
    {"--semihosting", "", false, "", take_flag<&Options::semihosting>,
     "serve the firmware's semihosting calls (bkpt 0xAB):\n"
     "its standard input, output and error are vboard's,\n"
     "the arguments after -- its command line, and its exit\n"
     "code vboard's exit status"},
    {"--semihosting-root", "DIR", false, "a directory", take_text<&Options::semihosting_root>,
     "the directory whose files the firmware may open by\n"
     "semihosting, by paths below it (no '..', no leading\n"
     "'/', no symbolic link); without it, none"},
    {"--help", "", false, "", take_flag<&Options::help>, "this text"},
    {"--version", "", false, "", take_flag<&Options::version>, "the version of vboard"},
};

// Matches the full name, so the caller must cut off any =VALUE first. The pointer leads into the
// constant table and stays valid; an unknown name gives null.
const OptionSpec* find_option(std::string_view name)
{
    for (const OptionSpec& o : kOptions)
        if (o.name == name)
            return &o;
    return nullptr;
}

// The option of that name if it is a flag.
const OptionSpec* flag(std::string_view name)
{
    const OptionSpec* o = find_option(name);
    // An empty argument text in the table is what makes an option a flag.
    return o && o->argument.empty() ? o : nullptr;
}

}  // namespace

// The span views a constant array with static lifetime, so callers may keep it.
std::span<const OptionSpec> option_table()
{
    return kOptions;
}

// Works from left to right and throws at the first thing wrong. Each value is stored by its row's
// take function, and the combinations are checked after the loop.
Options parse_options(const std::vector<std::string_view>& args)
{
    Options o;
    // Holds the table's names, not the arguments as typed, so -h followed by --help, or --vcd=a
    // followed by --vcd b, counts as given twice.
    std::vector<std::string_view> given;  // the flags and single-value options met so far
    const auto given_before = [&given](std::string_view name) {
        return std::find(given.begin(), given.end(), name) != given.end();
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i] == "-h" ? "--help" : args[i];
        // The whole argument is compared, so a flag written with a value, such as --realtime=1, is
        // not found here and is refused further down as taking none.
        if (const OptionSpec* f = flag(arg)) {
            if (given_before(f->name))
                throw usage_error(std::string(arg) + " given twice");
            given.push_back(f->name);
            f->take(o, "");
            continue;
        }
        // Must come before the test for a leading --, which would take it for an option with an
        // unknown name.
        if (arg == "--") {
            // The rest is the firmware's, as it is.
            o.firmware_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // A single dash passes this test and ends up as the image's name.
        if (arg.starts_with("-") && !arg.starts_with("--") && arg.size() > 1)
            throw unknown(arg);
        if (arg.starts_with("--")) {
            // Every other option takes a value: --opt VALUE or --opt=VALUE.
            const size_t eq = arg.find('=');
            // Cut at the first equals sign only: --accel-reg=0x10=8 gives the name --accel-reg and
            // the value 0x10=8. Without one, substr() returns the whole argument.
            const std::string_view name = arg.substr(0, eq);
            const OptionSpec* option = find_option(name);
            if (!option)
                throw unknown(name);
            if (option->argument.empty())
                throw usage_error(shown(name) + " takes no value");
            // The next argument is the value whatever it looks like, so --expect-text --done waits
            // for the text --done. Advancing i keeps the loop from reading it again as an option.
            std::string_view value;
            if (eq != std::string_view::npos)
                value = arg.substr(eq + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                throw usage_error(shown(arg) + " needs a value");
            // Tested before take, so a second value is refused before it can replace the first.
            if (!option->repeatable) {
                if (given_before(option->name))
                    throw usage_error(shown(name) + " given twice (it takes one value)");
                given.push_back(option->name);
            }
            if (!option->take(o, value))
                throw usage_error(shown(name) + ": bad value '" + shown(value) + "' (" + std::string(option->want) +
                                  ")");
            continue;
        }
        // What is left is the image. An empty argument leaves o.image empty and so ends in the
        // error for a missing image.
        if (!o.image.empty())
            throw usage_error("one image only, got '" + shown(o.image) + "' and '" + shown(arg) + "'");
        o.image = arg;
    }
    // --help and --version need no image, but the checks that follow still apply to them.
    if (o.image.empty() && !o.help && !o.version)
        throw usage_error("no image given (see --help)");
    if (!o.semihosting_root.empty() && !o.semihosting)
        throw usage_error("--semihosting-root gives files to semihosting calls: give --semihosting");
    // A closing -- with nothing after it leaves the list empty and is accepted without
    // --semihosting.
    if (!o.firmware_args.empty() && !o.semihosting)
        throw usage_error("the arguments after -- are the firmware's command line: give --semihosting");
    // Both would read standard input.
    if (o.semihosting && o.uart == Options::Uart::Stdio)
        throw usage_error("--semihosting takes standard input for the firmware: --uart stdio cannot have it too");
    if ((o.trace_from || o.trace_to) && o.trace.empty())
        throw usage_error("--trace-from and --trace-to bound the trace: give --trace");
    // Without --trace-from the start counts as 0, so --trace-to 0 is refused; equal bounds are
    // refused too.
    if (o.trace_to && *o.trace_to <= o.trace_from.value_or(0))
        throw usage_error("--trace-to must come after --trace-from (or 0): the trace would be empty");
    // The page drives the run: nothing else may.
    if (o.web_port) {
        // Pairs of whether an option is in use and how to name it. The first one in use is
        // reported, so the message names one conflict even if there are several.
        const std::pair<bool, const char*> others[] = {
            {o.gdb_port.has_value(), "--gdb"},        {o.uart != Options::Uart::Stdout, "a live --uart console"},
            {!o.scenario.empty(), "--scenario"},      {!o.expect_texts.empty(), "--expect-text"},
            {!o.fail_texts.empty(), "--fail-text"},   {o.semihosting, "--semihosting"},
            {o.realtime, "--realtime (the page sets the speed)"},
        };
        for (const auto& [given, name] : others)
            if (given)
                throw usage_error(std::string("--web runs the board under the page's control: ") + name +
                                  " cannot drive it too");
    }
    if (!o.junit.empty() && o.scenario.empty() && o.expect_texts.empty() && o.fail_texts.empty())
        throw usage_error("--junit reports expectations: give --scenario, --expect-text or --fail-text");
    return o;
}

// Opens without O_NONBLOCK, so a FIFO keeps it waiting for a writer, and then for the first bytes
// or the end of input.
UartInput UartInput::open(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Error(kExitUsage, "--uart-in: cannot read '" + shown(path) + "': " + std::strerror(errno));
    // Takes over the descriptor at once, so a throw below closes it through the destructor.
    UartInput in(fd, path);
    // A directory opens, and fails only at its first read: refused now,
    // before anything runs.
    in.first_.resize(4096);
    // Cut to the bytes that came, which may be fewer than 4096 or none. They are kept for read(),
    // because a pipe cannot give them a second time.
    in.first_.resize(in.read_file(in.first_));
    if (!in.error_.empty())
        throw Error(kExitUsage, in.error_);
    return in;
}

// The source is left with -1, so its destructor closes nothing; a plain copy of the descriptor
// would have it closed twice, the first time while still in use.
UartInput::UartInput(UartInput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      first_(std::move(other.first_)),
      first_taken_(other.first_taken_),
      error_(std::move(other.error_))
{
}

UartInput::~UartInput()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Serves the bytes kept by open() first, then the file. One call does not mix the two: with 4096
// kept and a buffer of 3000, the calls give 3000, then 1096, then what the file has. A return of 0
// can mean the end, an empty buffer or a failure, and error_ tells a failure apart.
size_t UartInput::read(std::span<uint8_t> buffer)
{
    if (first_taken_ < first_.size()) {
        const size_t n = std::min(buffer.size(), first_.size() - first_taken_);
        std::memcpy(buffer.data(), first_.data() + first_taken_, n);
        first_taken_ += n;
        return n;
    }
    return read_file(buffer);
}

size_t UartInput::read_file(std::span<uint8_t> buffer)
{
    // After a failure nothing more is read, so the first error's text is the one that stays.
    if (!error_.empty() || buffer.empty())
        return 0;
    // May return fewer bytes than asked, and on a pipe it waits until some arrive.
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0)
        return static_cast<size_t>(n);
    // A signal that stops the run may come while a pipe keeps it waiting:
    // the input ends there, and the run sees the signal next.
    if (errno != EINTR)
        error_ = "--uart-in: cannot read '" + shown(path_) + "': " + std::strerror(errno);
    return 0;
}

std::string version()
{
    // The literals are joined at compile time, so VBOARD_VERSION has to be defined as a quoted
    // string.
    return "vboard " VBOARD_VERSION "\n";
}

namespace {

// --help's lines for each option of the table: its name and argument, then
// what it does from the 25th column on.
std::string option_list()
{
    std::string list;
    for (const OptionSpec& o : kOptions) {
        std::string head = "  " + std::string(o.name);
        if (!o.argument.empty())
            head += " " + std::string(o.argument);
        // Pads to 24 columns but leaves at least two spaces. "  --vcd FILE" grows from 12
        // characters to 24, while "  --semihosting-root DIR" already has 24 and becomes 26, so its
        // help starts two columns late.
        head.resize(std::max<size_t>(head.size() + 2, 24), ' ');
        std::string_view help = o.help;
        // The first line of help takes the head, and the exchange leaves 24 spaces for the lines
        // after it. The last line has no line feed in the table and is added below.
        for (size_t end; (end = help.find('\n')) != std::string_view::npos; help.remove_prefix(end + 1))
            list += std::exchange(head, std::string(24, ' ')) + std::string(help.substr(0, end)) + "\n";
        list += head + std::string(help) + "\n";
    }
    return list;
}

}  // namespace

// The option list is built from the table, so a new row shows up by itself; the prose around it,
// such as the list of repeatable options, has to be changed by hand.
std::string usage()
{
    // Raw strings print as they stand here, with their line breaks and indentation, so
    // reformatting this text changes what the user sees.
    return R"(usage: vboard [options] IMAGE

Runs a firmware image on the virtual board: the Cortex-M3 starts from the
image's vector table, and every byte the UART sends appears on standard
output as its stop bit ends. The run ends when the firmware idles, when a
fault or default handler spins, or at the time limit.

IMAGE is an ELF file, Intel HEX (found by its ':' records, or a name that
ends in .hex) or a raw binary of flash from address 0 (a name that ends in
.bin). HEX and binary images have no symbols: reports show bare addresses.

options:
)" + option_list() + R"(
Numbers are decimal or 0x-prefixed hexadecimal. Seconds are decimal, with a
fraction or an exponent if wanted: 2, 0.5, .5, 5. and 1e-3 all count. Each
option but --accel-reg, --expect-text and --fail-text is given at most once.
A --scenario file (at most 256 KiB) and an --accel-samples file (at most
4 MiB) are read whole, and must be regular files.

Each output is opened before the run; one that cannot be written, two on one
file, or one on the image or the --uart-in file is refused.

With --semihosting, `vboard [options] IMAGE -- ARGUMENTS...` gives the
firmware the command line IMAGE ARGUMENTS..., joined by spaces.

exit status: 0 the firmware idled, Ctrl-] ended the console, or every step
of a scenario passed; 1 it hung in a handler, locked up or hit a
breakpoint; 2 bad options, outputs, image or scenario file; 3 the time
limit ended the run; 4 the debugger killed the run; 5 a write to standard
output or to a log failed; 6 a scenario's expectation failed (one line
names the step, the virtual time, what was expected and what was seen), or
an --expect-text never came or a --fail-text did; with --semihosting, the
firmware's exit code (its low 8 bits) once it exits; 128 + N signal N stopped
it (SIGHUP 129, SIGINT 130, SIGUSR1 138, SIGUSR2 140, SIGALRM 142, SIGTERM
143, SIGXCPU 152). A live console's run ends at Ctrl-] or a signal,
--web's at a signal or --max-time; once a console's input ends (the program
or client gone), it goes on as without. However the run ends, the output so
far and the logs are complete. A debugger that detaches, or goes away,
leaves the run to go on and end as it would without one.

Each reset after the power-on (the watchdog's, SYSRESETREQ, the debugger's,
a scenario's reset step, the page's reset button) is one line on standard
error, with its cause and virtual time. The watchdog counts from reset: an
image that never stops it never idles, and the time limit's line then says
so.
)";
}

}  // namespace vboard::cli
