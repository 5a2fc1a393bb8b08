// vboard: runs a firmware image on the virtual board, the accelerometer on
// SPI0 and a terminal on the UART, as a user would see the real board.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <unordered_map>

#include "Board.h"
#include "debug/GdbServer.h"
#include "image/ImageFile.h"
#include "offchip/Accelerometer.h"
#include "profile/CallProfile.h"
#include "profile/InstructionTrace.h"
#include "semihost/Semihost.h"
#include "trace/Vcd.h"
#include "vboard/AccelSamples.h"
#include "vboard/Console.h"
#include "vboard/Coverage.h"
#include "vboard/Options.h"
#include "vboard/Outputs.h"
#include "vboard/Scenario.h"
#include "web/PageRun.h"

namespace {

using vboard::Board;
using vboard::Cycles;

using namespace vboard::cli::exits;
using vboard::cli::Error;

using vboard::cli::to_cycles;
using vboard::cli::to_seconds;

// The signals that end a run as SIGINT and SIGTERM do: the terminal's
// hangup, and those that scripts and resource limits send to end a process.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU};

// The stop flag: raised once the run is to stop, to the number of the
// signal that stops it or, when the run stops itself (RunControl), to
// kStoppedByRun. The board looks at it after each access of the core that
// the bus serves and each time the core stops, which a busy core does at
// least once a millisecond of virtual time (Board::stop_on); the
// debugger's server looks at it too, and tells a debugger of the signal.
volatile std::sig_atomic_t stop_signal = 0;
constexpr std::sig_atomic_t kStoppedByRun = -1;  // no signal for the debugger
// The first of those signals, set by its handler before the flag.
volatile std::sig_atomic_t caught_signal = 0;
// The handler also writes a byte to this pipe, which wakes whatever waits
// on a descriptor: the debugger's server waiting for a debugger to connect,
// its next packet, or room to send a reply, and an output waiting for room
// (see Outputs).
int stop_pipe[2] = {-1, -1};
int stop_pipe_error = 0;

extern "C" void on_stop_signal(int signal)
{
    const int saved = errno;
    if (caught_signal == 0)
        caught_signal = signal;
    stop_signal = caught_signal;
    // The run ends now; a second signal would end the process at once.
    vboard::cli::Console::restore_terminal();
    if (stop_pipe[1] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], "", 1);
    }
    errno = saved;
}

void catch_stop_signals()
{
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        stop_pipe_error = errno;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // The calls a signal interrupts are not restarted: a read of --uart-in
    // from a pipe that sends nothing returns, and the board sees the flag.
    // What waits on a descriptor (the debugger's server, an output whose
    // reader takes no more) waits on the pipe too. The same signal again
    // finds the default action and ends the process at once, should
    // finishing the outputs itself hang.
    action.sa_flags = SA_RESETHAND;
    for (const int signal : kStopSignals)
        sigaction(signal, &action, nullptr);
}

// Why a run stopped before the firmware, the time limit or the debugger
// ended it.
enum class Stop {
    None,
    Signal,        // caught_signal
    OutputLost,    // a write to an output failed
    ConsoleQuit,   // Ctrl-] on a live console
    ConsoleEnded,  // a live console's input has ended: the run goes on as without
};

// Stops the run for a reason of its own, beside the signals: raises the stop
// flag and keeps the first reason. A signal, once caught, is the reason
// whatever came before it. The flag is written before the signal is looked
// at, so that a handler that runs in between leaves its signal there.
class RunControl {
public:
    void stop(Stop why)
    {
        if (why_ == Stop::None)
            why_ = why;
        stop_signal = kStoppedByRun;
        if (caught_signal != 0)
            stop_signal = caught_signal;
    }
    Stop why() const { return caught_signal != 0 ? Stop::Signal : why_; }
    int signal() const { return caught_signal; }
    // Lets the board run again after a stop of its own, unless a signal has
    // come meanwhile.
    void resume()
    {
        why_ = Stop::None;
        stop_signal = 0;
        if (caught_signal != 0)
            stop_signal = caught_signal;
    }

private:
    Stop why_ = Stop::None;
};
RunControl run_control;

// --log-mmio, written as the accesses happen: a run that polls a register
// for minutes would not fit in memory otherwise. One line an access: its
// virtual time, the PC and the symbol that holds it, R or W and the width,
// the register and the value; "debugger" at the end of a debugger's. An
// access that nothing answered has "bus-error" and why in place of its value.
class MmioLog {
public:
    MmioLog(vboard::cli::Output& out, const Board& board) : out_(out), board_(board)
    {
        out_.print("# time_s     pc                                   access  register                 value\n");
    }
    void write(const vboard::Access& a)
    {
        out_.print("%.9f  %-36s %s%-2u     %-24s 0x%0*X%s\n", to_seconds(a.time), pc(a.pc).c_str(),
                   a.write ? "W" : "R", a.width * 8u, name(a.address).c_str(), a.width * 2, a.value,
                   a.debugger ? "  debugger" : "");
    }
    void write(const vboard::BusError& e)
    {
        out_.print("%.9f  %-36s %s%-2u     %-24s bus-error (%s)%s\n", to_seconds(e.time), pc(e.pc).c_str(),
                   e.write ? "W" : "R", e.width * 8u, name(e.address).c_str(), e.what.c_str(),
                   e.debugger ? "  debugger" : "");
    }

private:
    const std::string& pc(uint32_t pc)
    {
        auto known = pcs_.find(pc);
        if (known == pcs_.end())
            known = pcs_.emplace(pc, board_.image().describe(pc)).first;
        return known->second;
    }
    const std::string& name(uint32_t address)
    {
        auto known = names_.find(address);
        if (known == names_.end())
            known = names_.emplace(address, board_.bus().describe(address)).first;
        return known->second;
    }

    vboard::cli::Output& out_;
    const Board& board_;
    std::unordered_map<uint32_t, std::string> pcs_;
    std::unordered_map<uint32_t, std::string> names_;
};

// --log-spi, one line per accelerometer frame, written as each frame ends:
// chip select low, chip select high, then the bytes each way in the order
// they crossed.
void write_frame(vboard::cli::Output& out, const vboard::Accelerometer::Frame& frame)
{
    out.print("%.9f %.9f MOSI", to_seconds(frame.start), to_seconds(frame.end));
    for (uint8_t b : frame.mosi)
        out.print(" %02X", b);
    out.print(" MISO");
    for (uint8_t b : frame.miso)
        out.print(" %02X", b);
    out.print("\n");
}

// Where the dump's changes wait for its header, which lists the wires and
// so is known only at the end: an unnamed file beside the dump, on the disk
// it goes to, else (the dump is no regular file, or its folder takes no new
// file) in the temporary folder.
struct VcdSpill {
    std::unique_ptr<std::fstream> file;
    std::string dir;
};
VcdSpill open_vcd_spill(const std::string& vcd_path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> dirs;
    if (fs::is_regular_file(vcd_path, ec))
        dirs.push_back(fs::absolute(vcd_path, ec).parent_path());
    const fs::path temp = fs::temp_directory_path(ec);
    dirs.push_back(ec ? fs::path("/tmp") : temp);
    int error = 0;
    for (const fs::path& dir : dirs) {
        std::string name = (dir / ".vboard-vcd-XXXXXX").string();
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            error = errno;
            continue;
        }
        auto spill = std::make_unique<std::fstream>(
            name, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
        close(fd);
        unlink(name.c_str());
        if (*spill)
            return VcdSpill{std::move(spill), dir.string()};
    }
    throw Error(kExitUsage, "--vcd: cannot make a temporary file in '" +
                                vboard::cli::shown(dirs.back().string()) + "': " + std::strerror(error));
}

// Sleeps so that virtual time never runs ahead of the wall clock, for as
// long as `on` holds. `start` is when virtual time 0 was on the wall clock;
// a debugger's halts move it on.
void pace(Board& board, const std::chrono::steady_clock::time_point& start, const bool& on)
{
    board.clock().schedule(board.clock().now() + vboard::kCyclesPerMs, [&board, &start, &on] {
        if (!on)
            return;
        std::this_thread::sleep_until(
            start + std::chrono::nanoseconds(board.clock().now() * 1'000'000'000 / vboard::kCoreClockHz));
        pace(board, start, on);
    });
}

// Every millisecond of virtual time, what the live console's other end has
// sent goes to the terminal device, from now, at its own baud rate. Once its
// input has ended, polling stops and `ended` says so. Nothing is read while
// the terminal still has bytes to send: the rest of a paste or a pipe waits
// in the system's buffer, not in ours, and a Ctrl-] behind it is read as
// soon as the line has taken what came before.
void poll_console(Board& board, vboard::cli::Console& console, std::function<void()> ended)
{
    board.clock().schedule(board.clock().now() + vboard::kCyclesPerMs,
                           [&board, &console, ended = std::move(ended)]() mutable {
                               if (board.terminal().sending()) {
                                   poll_console(board, console, std::move(ended));
                                   return;
                               }
                               const vboard::cli::Console::Input in = console.poll();
                               for (uint8_t byte : in.bytes)
                                   board.terminal_send(board.clock().now(), byte);
                               if (in.quit)
                                   run_control.stop(Stop::ConsoleQuit);
                               else if (in.ended)
                                   ended();
                               else
                                   poll_console(board, console, std::move(ended));
                           });
}

// The shell word for a path, quoted when it needs to be.
std::string shell_word(const std::string& text)
{
    if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
        std::string::npos)
        return text;
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

enum class Debugged { Detached, Killed, Stopped };

// Serves the debugger until it leaves or a signal stops the run, the board
// halted at reset first. A firmware that exits meanwhile (semihosting)
// leaves `exited` set to how: the run is over.
Debugged debug(Board& board, const vboard::cli::Options& options,
               std::chrono::steady_clock::time_point& pace_start, std::optional<Board::RunResult>& exited)
{
    if (stop_pipe[0] < 0)
        throw vboard::gdb::GdbError(std::string("pipe: ") + std::strerror(stop_pipe_error));
    vboard::gdb::Server server(*options.gdb_port);
    // gdb reads symbols from an ELF file only; the server tells it the
    // architecture, so a HEX or binary image needs no file.
    const std::string image =
        board.image().symbols().empty() ? "" : " " + shell_word(std::filesystem::absolute(options.image).string());
    // `make debug`'s settings for gdb, in the source tree this vboard was
    // built from, while that is there to read.
    std::error_code no_script;
    const std::string script = std::filesystem::is_regular_file(VBOARD_GDB_SCRIPT, no_script)
                                   ? " -x " + shell_word(VBOARD_GDB_SCRIPT)
                                   : "";
    std::fprintf(stderr,
                 "vboard: halted at reset, waiting for the debugger on 127.0.0.1:%u; attach with\n"
                 "  gdb-multiarch -q%s -ex 'target remote 127.0.0.1:%u'%s\n",
                 server.port(), script.c_str(), server.port(), image.c_str());
    vboard::gdb::Session session(board, to_cycles(options.max_time));
    // With --realtime, the wall clock that passes while the board stands
    // halted is no time for it.
    auto halted_at = std::chrono::steady_clock::now();
    session.on_run([&](bool running) {
        if (running)
            pace_start += std::chrono::steady_clock::now() - halted_at;
        else
            halted_at = std::chrono::steady_clock::now();
    });
    const vboard::gdb::Server::End served = server.serve(session, {&stop_signal, stop_pipe[0]});
    exited = session.exited();
    switch (served) {
    case vboard::gdb::Server::End::Killed:
        return Debugged::Killed;
    case vboard::gdb::Server::End::Stopped:
        return Debugged::Stopped;
    default:
        return Debugged::Detached;
    }
}

// What the run reads, each opened and checked before anything runs.
struct Inputs {
    std::optional<vboard::scenario::Scenario> scenario;
    std::vector<vboard::cli::AccelSample> accel_samples;
    std::optional<vboard::cli::UartInput> uart_in;  // read as the terminal sends it
    std::unique_ptr<vboard::cli::Console> console;
};

void open_inputs(const vboard::cli::Options& options, Inputs& in)
{
    // Before any file is read or written.
    vboard::cli::Outputs::check_paths(options);
    // Read and checked whole before anything runs.
    if (!options.scenario.empty())
        in.scenario.emplace(vboard::scenario::load(options.scenario));
    if (!options.accel_samples.empty())
        in.accel_samples = vboard::cli::load_accel_samples(options.accel_samples);
    // --expect-text and --fail-text alone: a scenario of no steps.
    if (!in.scenario && (!options.expect_texts.empty() || !options.fail_texts.empty()))
        in.scenario.emplace();
    if (!options.uart_in.empty())
        in.uart_in.emplace(vboard::cli::UartInput::open(options.uart_in));
    // A live console only when asked for: the same command does the same in
    // a terminal and in a script.
    if (options.uart != vboard::cli::Options::Uart::Stdout)
        in.console = vboard::cli::Console::open(options.uart, options.uart_port);
}

// How the board's run ended, for report().
struct End {
    bool killed = false;  // by the debugger
    Board::RunResult result{};
    std::optional<vboard::scenario::Runner::Outcome> steps;  // with a scenario
};

// The board and every output of one run, wired together before it starts.
class Run {
public:
    // Loads the image and opens every output; an Error if one cannot be used.
    Run(const vboard::cli::Options& options, Inputs& in);
    End run();
    // The exit status for how the run ended, once the outputs are finished;
    // an Error when a line says why.
    int report(End end);

private:
    void wire_logs();
    void wire_terminal();
    // Every reset after the power-on, one line on standard error: its cause
    // and the virtual time.
    void say_reset(const Board::ResetRecord& reset);
    // --semihosting: the firmware's calls served with vboard's standard
    // streams, the command line after --, and the host files under
    // --semihosting-root.
    void serve_semihosting();
    // Every way the run ends comes through here: finishes each output,
    // whole even when another was lost. If one was, that is the one line
    // the run reports, as an Error.
    void finish_outputs();

    const vboard::cli::Options& options_;
    Inputs& in_;
    const vboard::ElfImage image_;
    Board board_;
    vboard::cli::Outputs outputs_;
    std::optional<MmioLog> mmio_log_;
    std::optional<vboard::VcdRecorder> vcd_;
    std::optional<vboard::profile::CallProfile> profile_;
    std::optional<vboard::profile::InstructionTrace> trace_;
    vboard::Accelerometer accel_;
    std::optional<vboard::scenario::Runner> runner_;
    std::optional<vboard::semihost::Semihost> semihost_;
    // --coverage: the image's map, read before the run, and its file.
    std::optional<vboard::cli::CoverageMap> coverage_;
    // --web: the run under the page's control.
    std::optional<vboard::web::PageRun> page_;
    bool run_over_ = false;  // what the UART sends after the run decides no expectation
    // A person types at a console or works the page: no time limit unless
    // one is given.
    double max_time_;
    bool paced_;
    std::chrono::steady_clock::time_point pace_start_;
};

Run::Run(const vboard::cli::Options& options, Inputs& in)
    : options_(options),
      in_(in),
      image_(vboard::load_image(options.image)),
      board_(image_),
      max_time_((in.console || options.web_port) && !options.max_time_given ? vboard::cli::kMaxSeconds
                                                                            : options.max_time),
      paced_(options.realtime || in.console)
{
    // Its root directory opened before any output is.
    if (options.semihosting)
        serve_semihosting();
    // Only what the reports need: the logs are streamed.
    board_.keep_history(false);
    accel_.keep_history(false);
    // An image without a line table fails before anything runs.
    if (!options.coverage.empty()) {
        try {
            coverage_.emplace(options.image);
        } catch (const vboard::cli::CoverageError& e) {
            throw Error(kExitUsage, std::string("--coverage: ") + vboard::cli::shown(e.what()));
        }
        // From the power-on reset on: the reset handler's entry counts.
        board_.set_profiling(true);
    }
    // Every output open before the run; the first write lost ends it.
    outputs_.open(options);
    catch_stop_signals();
    outputs_.stop_on(stop_pipe[0]);
    outputs_.on_lost([] { run_control.stop(Stop::OutputLost); });
    wire_logs();

    if (options.accel_xyz)
        accel_.set_sample((*options.accel_xyz)[0], (*options.accel_xyz)[1], (*options.accel_xyz)[2]);
    for (const auto& [address, value] : options.accel_regs)
        accel_.set_register(address, value);
    board_.attach_spi0_device(accel_);
    if (!in.accel_samples.empty())
        vboard::cli::replay_accel_samples(board_.clock(), accel_, in.accel_samples);
    if (in.scenario) {
        runner_.emplace(board_, accel_, *in.scenario);
        runner_->check_texts(options.expect_texts, options.fail_texts);
    }
    wire_terminal();
    board_.on_reset([this](const Board::ResetRecord& reset) { say_reset(reset); });
    if (options.web_port) {
        try {
            page_.emplace(vboard::web::PageRun::Setup{
                board_, accel_, *vcd_, std::filesystem::path(options.image).filename().string(), *options.web_port,
                to_cycles(max_time_), stop_signal,
                [](const std::string& line) { vboard::cli::say(line, stop_pipe[0]); }});
        } catch (const std::runtime_error& e) {  // the port, or no random bytes for the token
            throw Error(kExitUsage, std::string("--web: ") + e.what());
        }
    }
    pace_start_ = std::chrono::steady_clock::now();
    if (paced_)
        pace(board_, pace_start_, paced_);
}

void Run::wire_logs()
{
    // A log's header is its first write: one that fails is a log that
    // cannot be used, before anything runs.
    const auto header_written = [](vboard::cli::Output& log) {
        log.flush();
        if (log.lost())
            throw Error(kExitUsage, log.failure());
    };
    if (outputs_.mmio_log()) {
        mmio_log_.emplace(*outputs_.mmio_log(), board_);
        header_written(*outputs_.mmio_log());
        board_.bus().on_access([this](const vboard::Access& a) { mmio_log_->write(a); });
        board_.bus().on_error([this](const vboard::BusError& e) { mmio_log_->write(e); });
    }
    // The dump, recorded as the run goes from before reset.
    if (outputs_.vcd()) {
        VcdSpill spill = open_vcd_spill(options_.vcd);
        // The dump cannot be whole once a change is lost: lost as a
        // log is, at that write.
        const std::string failure =
            "--vcd: cannot write the changes waiting in '" + vboard::cli::shown(spill.dir) + "': ";
        vcd_.emplace(board_.traced_wires(), std::move(spill.file),
                     [this, failure](int error) { outputs_.vcd()->fail(error, failure); });
    } else if (options_.web_port) {
        // The page's waveform: the same recorder, keeping no dump.
        vcd_.emplace(board_.traced_wires(), nullptr);
    }
    // What printf over the ITM writes to stimulus port 0: each write's
    // bytes, the lowest first.
    if (auto* itm = outputs_.itm()) {
        board_.itm().on_write([itm](unsigned port, uint32_t value, uint8_t width) {
            if (port != 0)
                return;
            char bytes[4];
            for (unsigned i = 0; i < width; ++i)
                bytes[i] = static_cast<char>(value >> (8 * i));
            itm->write(bytes, width);
        });
    }
    if (auto* spi_log = outputs_.spi_log()) {
        spi_log->print("# start_s   end_s       bytes out (MOSI) and in (MISO), hex\n");
        header_written(*spi_log);
        accel_.on_frame([spi_log](const vboard::Accelerometer::Frame& f) { write_frame(*spi_log, f); });
    }
    // The profile hears every instruction from the power-on reset on, and
    // is written once the run is over; the trace, those of its window.
    // Both name code by the image's function symbols: without any (a binary
    // or HEX image, a stripped ELF) they say so once, and go on by address.
    if (outputs_.profile() || outputs_.trace()) {
        const auto& symbols = image_.symbols();
        if (std::none_of(symbols.begin(), symbols.end(), [](const auto& s) { return s.function; }))
            vboard::cli::say(std::string(outputs_.profile() ? "--profile" : "--trace") +
                                 ": the image has no function symbols, so code is named by address only" +
                                 (outputs_.profile() ? " (the profile charges every cycle to '\?\?\?')" : ""),
                             stop_pipe[0]);
    }
    if (outputs_.profile()) {
        profile_.emplace(image_, board_.cycles());
        board_.observe_execution(*profile_);
        board_.on_reset([this](const Board::ResetRecord&) { profile_->reset(board_.cycles()); });
    }
    if (auto* trace = outputs_.trace()) {
        const vboard::Cycles from = to_cycles(options_.trace_from.value_or(0));
        const vboard::Cycles to = options_.trace_to ? to_cycles(*options_.trace_to) : ~vboard::Cycles{0};
        trace_.emplace(image_, board_.core(), trace->stream(), from, to,
                       vboard::profile::InstructionTrace::kDefaultLimit,
                       [this] { board_.forget_execution_observer(*trace_); });
        // The core keeps its full speed until the window opens.
        if (from == 0)
            board_.observe_execution(*trace_);
        else
            board_.clock().schedule(from, [this] { board_.observe_execution(*trace_); });
    }
}

// The terminal on the UART's pins: it hears the transmit line and reaches
// the receiver only through pins that have their UART function, as on the
// real board.
void Run::wire_terminal()
{
    board_.on_terminal_receive([this](const vboard::Uart::SentFrame& frame) {
        if (runner_ && !run_over_)
            runner_->console(static_cast<char>(frame.byte));
        if (in_.console && !in_.console->to_stdout())
            in_.console->write(frame.byte);
        else
            outputs_.console().put(static_cast<char>(frame.byte)) && outputs_.console().flush();
        if (page_)
            page_->uart_sent(frame.byte);
    });
    if (in_.uart_in) {
        const auto at = options_.uart_in_at ? std::optional(to_cycles(*options_.uart_in_at)) : std::nullopt;
        board_.terminal_send_stream(at, [this](std::span<uint8_t> buffer) { return in_.uart_in->read(buffer); });
    }
}

void Run::say_reset(const Board::ResetRecord& reset)
{
    using Cause = Board::ResetCause;
    std::string by;
    switch (reset.cause) {
    case Cause::PowerOn:
        return;  // every run starts with it
    case Cause::ResetPin:
        // Only a scenario's reset step and the page's button pull the pin.
        by = runner_ ? "the scenario's step " + runner_->place() : page_ ? "the page's reset button" : "the reset pin";
        break;
    case Cause::Watchdog: by = "the watchdog"; break;
    case Cause::SystemResetRequest: by = "SYSRESETREQ (AIRCR)"; break;
    case Cause::Debugger: by = "the debugger"; break;
    }
    char at[32];
    std::snprintf(at, sizeof at, "%.9f", to_seconds(reset.time));
    vboard::cli::say("reset by " + by + " at " + at + " s", stop_pipe[0]);
}

void Run::serve_semihosting()
{
    vboard::semihost::Config config;
    if (!options_.semihosting_root.empty())
        config.root = options_.semihosting_root;
    // argv[0] first, as a C library's start-up splits it.
    config.command_line = options_.image;
    for (const std::string& arg : options_.firmware_args)
        config.command_line += " " + arg;
    config.lay_out_ram(image_.ram_end().value_or(vboard::kRamBase), vboard::kRamBase, vboard::kRamSize);
    vboard::semihost::Host host;
    // The firmware's standard output shares vboard's with the UART's
    // console, each written as it comes in virtual time.
    host.out = [this](std::span<const uint8_t> bytes) {
        outputs_.console().write(reinterpret_cast<const char*>(bytes.data()), bytes.size()) &&
            outputs_.console().flush();
    };
    host.err = [this](std::span<const uint8_t> bytes) {
        vboard::cli::write_stderr({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, stop_pipe[0]);
    };
    // A signal that stops the run while the firmware waits for input ends
    // the input there; the board sees the signal next.
    host.in = [](std::span<uint8_t> buffer) -> size_t {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        return n > 0 ? static_cast<size_t>(n) : 0;
    };
    host.say = [](const std::string& line) { vboard::cli::say(line, stop_pipe[0]); };
    host.ticks = [this] { return board_.clock().now(); };
    host.ticks_per_second = vboard::kCoreClockHz;
    host.wall_seconds = [] { return static_cast<int64_t>(std::time(nullptr)); };
    try {
        semihost_.emplace(std::move(config), std::move(host));
    } catch (const std::runtime_error& e) {
        throw Error(kExitUsage, e.what());
    }
    board_.serve_semihosting(&*semihost_);
}

End Run::run()
{
    board_.stop_on(&stop_signal);
    board_.reset(Board::ResetCause::PowerOn);
    auto& console = in_.console;
    if (console && console->wait(stop_signal)) {
        // Once the console's input has ended, the run is no longer paced
        // but for --realtime and has the time limit it would have had
        // without the console, passed already if the console outlived
        // it. A scenario just goes on, the firmware's idling free to end
        // it again; any other run is stopped, to go on as without a
        // console.
        if (runner_)
            runner_->idle_ends(false);
        poll_console(board_, *console, [this] {
            paced_ = options_.realtime;
            max_time_ = options_.max_time;
            if (runner_) {
                runner_->idle_ends(true);
                runner_->limit_time(to_cycles(max_time_));
            } else {
                run_control.stop(Stop::ConsoleEnded);
            }
        });
        pace_start_ = std::chrono::steady_clock::now();  // the wait is no time for the board
    }
    // A debugger that detaches leaves the run to go on as without one.
    // After a signal, the run below stops before its first instruction,
    // and reports where the core stood as without a debugger.
    End end;
    std::optional<Board::RunResult> exited;
    if (options_.gdb_port && debug(board_, options_, pace_start_, exited) == Debugged::Killed) {
        end.killed = true;
        return end;
    }
    // A scenario drives the run step by step. With a live console the
    // firmware idles until something is typed; once the console's input
    // has ended, the run goes on as without.
    if (exited) {
        end.result = *exited;
    } else if (page_) {
        end.result = page_->run();
    } else if (runner_) {
        end.steps = runner_->run(to_cycles(max_time_));
        end.result = end.steps->result;
    } else {
        end.result = board_.run(to_cycles(max_time_), !console);
        if (end.result.stop == Board::RunResult::Stop::Interrupted && run_control.why() == Stop::ConsoleEnded) {
            run_control.resume();
            end.result = board_.run(to_cycles(max_time_));
        }
    }
    // A core stopped for good leaves the UART's line going, as on the
    // chip: what the UART holds still reaches the terminal and the outputs.
    run_over_ = true;
    board_.finish_sending(to_cycles(max_time_));
    return end;
}

void Run::finish_outputs()
{
    // The frame still open, as far as it has gone.
    if (auto* spi_log = outputs_.spi_log(); spi_log && accel_.selected() && !accel_.frames().empty())
        write_frame(*spi_log, accel_.frames().back());
    if (coverage_ && !outputs_.coverage()->lost()) {
        coverage_->write(outputs_.coverage()->stream(), board_.core());
        outputs_.coverage()->flush();
    }
    const bool vcd_whole = !outputs_.vcd() || outputs_.vcd()->lost() || vcd_->write(outputs_.vcd()->stream());
    if (profile_)
        profile_->write(outputs_.profile()->stream(), board_.cycles(), options_.image);
    if (trace_)
        trace_->finish();
    outputs_.close();
    if (!vcd_whole)
        throw Error(kExitOutputLost, "--vcd: cannot write '" + vboard::cli::shown(options_.vcd) + "'");
    if (in_.uart_in && !in_.uart_in->error().empty())
        throw Error(kExitOutputLost, in_.uart_in->error());
}

int Run::report(End end)
{
    finish_outputs();
    if (end.killed)
        return kExitKilled;
    const Board::RunResult& result = end.result;
    // Ctrl-] ends a run as the firmware idling would, but a scenario it
    // cuts short has not passed: the step it stood at fails.
    const bool quit = result.stop == Board::RunResult::Stop::Interrupted && run_control.why() == Stop::ConsoleQuit;
    auto& steps = end.steps;
    if (quit && steps && !steps->failure)
        steps->failure = runner_->unfinished("Ctrl-] ended the run first");
    if (auto* report = outputs_.report(); steps && report) {
        runner_->write_junit(report->stream(), *steps);
        if (!report->close())
            throw Error(kExitOutputLost, report->failure());
    }
    if (steps && steps->failure)
        throw Error(kExitExpectation, *steps->failure);
    if (quit)
        return kExitIdle;

    switch (result.stop) {
    case Board::RunResult::Stop::Idle:
        return kExitIdle;
    case Board::RunResult::Stop::Exit:
        // A status other than 0 says whose it is: the firmware's, not one
        // of vboard's own.
        if (result.exit_status != 0)
            throw Error(result.exit_status, result.detail);
        return kExitIdle;
    case Board::RunResult::Stop::TimeLimit: {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", max_time_);
        // The watchdog runs from reset: an image that never stops it never
        // idles, and nothing else would say why.
        const std::string watchdog =
            result.idle_but_for_watchdog
                ? "; idle but for the watchdog, which counts from reset: write 0 to its T3CON (0x40002588) to stop it"
                : "";
        throw Error(kExitTimeLimit, std::string("stopped at --max-time ") + limit +
                                        " s of virtual time: " + result.detail + watchdog);
    }
    case Board::RunResult::Stop::Interrupted:
        throw Error(128 + run_control.signal(), std::string("stopped by SIG") +
                                                    sigabbrev_np(run_control.signal()) + ": " + result.detail +
                                                    outputs_.cut());
    default:
        throw Error(kExitHang, result.detail);
    }
}

// --help or --version: the text on standard output.
int print_text(const std::string& text)
{
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
        throw Error(kExitOutputLost,
                    std::string("cannot write to standard output: ") + std::strerror(errno));
    return kExitIdle;
}

}  // namespace

int main(int argc, char** argv)
{
    // Before the try: a live console keeps its terminal as the run set it
    // until the last line is said.
    Inputs in;
    try {
        const std::vector<std::string_view> args(argv + 1, argv + argc);
        const auto options = vboard::cli::parse_options(args);
        if (options.help || options.version)
            return print_text(options.help ? vboard::cli::usage() : vboard::cli::version());
        open_inputs(options, in);
        Run run(options, in);
        return run.report(run.run());
    } catch (const Error& e) {
        vboard::cli::say(e.what(), stop_pipe[0]);
        return e.status();
    } catch (const vboard::ImageError& e) {
        vboard::cli::say(vboard::cli::shown(e.what()), stop_pipe[0]);
        return kExitUsage;
    } catch (const vboard::BoardError& e) {
        vboard::cli::say(vboard::cli::shown(e.what()), stop_pipe[0]);
        return kExitUsage;
    } catch (const vboard::gdb::GdbError& e) {
        vboard::cli::say(std::string("--gdb: ") + e.what(), stop_pipe[0]);
        return kExitUsage;
    }
}
