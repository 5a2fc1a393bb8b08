// vboard: runs a firmware image on the virtual board, the accelerometer on
// SPI0 and a terminal on the UART, as a user would see the real board.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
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
#include "trace/Vcd.h"
#include "vboard/AccelSamples.h"
#include "vboard/Console.h"
#include "vboard/Options.h"
#include "vboard/Outputs.h"
#include "vboard/Scenario.h"

namespace {

using vboard::Board;
using vboard::Cycles;

constexpr int kExitIdle = 0, kExitHang = 1, kExitUsage = 2, kExitTimeLimit = 3, kExitKilled = 4,
              kExitOutputLost = 5, kExitExpectation = 6;

using vboard::cli::to_cycles;

double to_seconds(Cycles cycles)
{
    return static_cast<double>(cycles) / static_cast<double>(vboard::kCoreClockHz);
}

// The signals that end a run as SIGINT and SIGTERM do: the terminal's
// hangup, and those that scripts and resource limits send to end a process.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU};

// Set by the first of those signals; the board looks at it after each access
// of the core on the system bus and each time the core stops, which a busy
// core does at least once a millisecond of virtual time (Board::stop_on).
volatile std::sig_atomic_t stop_signal = 0;
// The handler also writes a byte to this pipe, which wakes whatever waits
// on a descriptor: the debugger's server waiting for a debugger to connect,
// its next packet, or room to send a reply, and an output waiting for room
// (see Outputs).
int stop_pipe[2] = {-1, -1};
int stop_pipe_error = 0;
// What stop_signal holds, in place of a signal's number, once output is lost.
constexpr std::sig_atomic_t kStopOutputLost = -1;
// ... once Ctrl-] ends a live console, and once its input has ended.
constexpr std::sig_atomic_t kStopConsoleQuit = -2, kStopConsoleEnded = -3;

extern "C" void on_stop_signal(int signal)
{
    const int saved = errno;
    if (stop_signal <= 0)
        stop_signal = signal;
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
std::optional<VcdSpill> open_vcd_spill(const std::string& vcd_path)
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
    std::fprintf(stderr, "vboard: --vcd: cannot make a temporary file in '%s': %s\n",
                 vboard::cli::shown(dirs.back().string()).c_str(), std::strerror(error));
    return std::nullopt;
}

// Sleeps so that virtual time never runs ahead of the wall clock, for as
// long as `on` holds. `start` is when virtual time 0 was on the wall clock;
// a debugger's halts move it on.
void pace(Board& board, const std::chrono::steady_clock::time_point& start, const bool& on)
{
    const Cycles step = vboard::kCoreClockHz / 1000;  // every millisecond of virtual time
    board.clock().schedule(board.clock().now() + step, [&board, &start, &on] {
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
    board.clock().schedule(board.clock().now() + vboard::kCoreClockHz / 1000,
                           [&board, &console, ended = std::move(ended)]() mutable {
                               if (board.terminal().sending()) {
                                   poll_console(board, console, std::move(ended));
                                   return;
                               }
                               const vboard::cli::Console::Input in = console.poll();
                               for (uint8_t byte : in.bytes)
                                   board.terminal_send(board.clock().now(), byte);
                               if (in.quit)
                                   stop_signal = kStopConsoleQuit;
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
// halted at reset first.
Debugged debug(Board& board, const vboard::cli::Options& options,
               std::chrono::steady_clock::time_point& pace_start)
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
    switch (server.serve(session, {&stop_signal, stop_pipe[0]})) {
    case vboard::gdb::Server::End::Killed:
        return Debugged::Killed;
    case vboard::gdb::Server::End::Stopped:
        return Debugged::Stopped;
    default:
        return Debugged::Detached;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto parsed = vboard::cli::parse_options(args);
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return kExitUsage;
    }
    const auto& options = std::get<vboard::cli::Options>(parsed);
    if (options.help || options.version) {
        const std::string text = options.help ? vboard::cli::usage() : vboard::cli::version();
        if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "vboard: cannot write to standard output: %s\n",
                         std::strerror(errno));
            return kExitOutputLost;
        }
        return 0;
    }
    // Before any file is read or written.
    if (const std::string clash = vboard::cli::Outputs::check_paths(options); !clash.empty()) {
        std::fprintf(stderr, "%s\n", clash.c_str());
        return kExitUsage;
    }

    // Read and checked whole before anything runs.
    std::optional<vboard::scenario::Scenario> scenario;
    if (!options.scenario.empty()) {
        auto loaded = vboard::scenario::load(options.scenario);
        if (const auto* error = std::get_if<std::string>(&loaded)) {
            std::fprintf(stderr, "%s\n", error->c_str());
            return kExitUsage;
        }
        scenario.emplace(std::move(std::get<vboard::scenario::Scenario>(loaded)));
    }
    std::vector<vboard::cli::AccelSample> accel_samples;
    if (!options.accel_samples.empty()) {
        auto loaded = vboard::cli::load_accel_samples(options.accel_samples);
        if (const auto* error = std::get_if<std::string>(&loaded)) {
            std::fprintf(stderr, "%s\n", error->c_str());
            return kExitUsage;
        }
        accel_samples = std::move(std::get<std::vector<vboard::cli::AccelSample>>(loaded));
    }
    // --expect-text and --fail-text alone: a scenario of no steps.
    if (!scenario && (!options.expect_texts.empty() || !options.fail_texts.empty()))
        scenario.emplace();

    // Read as the terminal sends it, a chunk at a time.
    std::optional<vboard::cli::UartInput> uart_in;
    if (!options.uart_in.empty()) {
        auto opened = vboard::cli::UartInput::open(options.uart_in);
        if (const auto* error = std::get_if<std::string>(&opened)) {
            std::fprintf(stderr, "%s\n", error->c_str());
            return kExitUsage;
        }
        uart_in.emplace(std::move(std::get<vboard::cli::UartInput>(opened)));
    }
    // A live console only when asked for: the same command does the same in
    // a terminal and in a script.
    std::unique_ptr<vboard::cli::Console> console;
    if (options.uart != vboard::cli::Options::Uart::Stdout) {
        auto opened = vboard::cli::Console::open(options.uart, options.uart_port);
        if (const auto* error = std::get_if<std::string>(&opened)) {
            std::fprintf(stderr, "%s\n", error->c_str());
            return kExitUsage;
        }
        console = std::move(std::get<std::unique_ptr<vboard::cli::Console>>(opened));
    }
    // A person types at a console: no time limit unless one is given.
    double max_time = console && !options.max_time_given ? vboard::cli::kMaxSeconds : options.max_time;

    try {
        const vboard::ElfImage image = vboard::load_image(options.image);
        Board board(image);
        // Only what the reports need: the logs are streamed.
        board.keep_history(false);

        // Every output open before the run; the first write lost ends it.
        vboard::cli::Outputs outputs;
        if (const std::string error = outputs.open(options); !error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return kExitUsage;
        }
        catch_stop_signals();
        outputs.stop_on(stop_pipe[0]);
        outputs.on_lost([] {
            if (stop_signal <= 0)
                stop_signal = kStopOutputLost;
        });
        // A log's header is its first write: one that fails is a log that
        // cannot be used, before anything runs.
        const auto header_written = [](vboard::cli::Output& log) {
            log.flush();
            if (!log.lost())
                return true;
            std::fprintf(stderr, "%s\n", log.failure().c_str());
            return false;
        };
        std::optional<MmioLog> mmio_log;
        if (outputs.mmio_log()) {
            mmio_log.emplace(*outputs.mmio_log(), board);
            if (!header_written(*outputs.mmio_log()))
                return kExitUsage;
            board.bus().on_access([&mmio_log](const vboard::Access& a) { mmio_log->write(a); });
            board.bus().on_error([&mmio_log](const vboard::BusError& e) { mmio_log->write(e); });
        }
        // The dump, recorded as the run goes from before reset.
        std::optional<vboard::VcdRecorder> vcd;
        if (outputs.vcd()) {
            std::optional<VcdSpill> spill = open_vcd_spill(options.vcd);
            if (!spill)
                return kExitUsage;
            // The dump cannot be whole once a change is lost: lost as a
            // log is, at that write.
            const std::string failure =
                "vboard: --vcd: cannot write the changes waiting in '" + vboard::cli::shown(spill->dir) + "': ";
            vcd.emplace(board.traced_wires(), std::move(spill->file),
                        [&outputs, failure](int error) { outputs.vcd()->fail(error, failure); });
        }

        vboard::Accelerometer accel;
        accel.keep_history(false);
        if (auto* spi_log = outputs.spi_log()) {
            spi_log->print("# start_s   end_s       bytes out (MOSI) and in (MISO), hex\n");
            if (!header_written(*spi_log))
                return kExitUsage;
            accel.on_frame([spi_log](const vboard::Accelerometer::Frame& f) { write_frame(*spi_log, f); });
        }
        if (options.accel_xyz)
            accel.set_sample((*options.accel_xyz)[0], (*options.accel_xyz)[1], (*options.accel_xyz)[2]);
        for (const auto& [address, value] : options.accel_regs)
            accel.set_register(address, value);
        board.attach_spi0_device(accel);
        if (!accel_samples.empty())
            vboard::cli::replay_accel_samples(board.clock(), accel, accel_samples);

        // The terminal on the UART's pins: it hears the transmit line and
        // reaches the receiver only through pins that have their UART
        // function, as on the real board.
        std::optional<vboard::scenario::Runner> runner;
        if (scenario) {
            runner.emplace(board, accel, *scenario);
            runner->check_texts(options.expect_texts, options.fail_texts);
        }
        bool run_over = false;  // what the UART sends after the run decides no expectation
        board.on_terminal_receive([&outputs, &console, &runner, &run_over](const vboard::Uart::SentFrame& frame) {
            if (runner && !run_over)
                runner->console(static_cast<char>(frame.byte));
            if (console && !console->to_stdout())
                console->write(frame.byte);
            else
                outputs.console().put(static_cast<char>(frame.byte)) && outputs.console().flush();
        });
        if (uart_in) {
            const auto at = options.uart_in_at ? std::optional(to_cycles(*options.uart_in_at)) : std::nullopt;
            board.terminal_send_stream(at, [&uart_in](std::span<uint8_t> buffer) { return uart_in->read(buffer); });
        }
        auto pace_start = std::chrono::steady_clock::now();
        bool paced = options.realtime || console;
        if (paced)
            pace(board, pace_start, paced);

        // Every way the run ends comes through here: finish each output,
        // whole even when another was lost. True if none was; if one was,
        // that is the one line the run reports.
        const auto finish_outputs = [&] {
            // The frame still open, as far as it has gone.
            if (auto* spi_log = outputs.spi_log(); spi_log && accel.selected() && !accel.frames().empty())
                write_frame(*spi_log, accel.frames().back());
            const bool vcd_whole = !vcd || outputs.vcd()->lost() || vcd->write(outputs.vcd()->stream());
            std::string lost = outputs.close();
            if (lost.empty() && !vcd_whole)
                lost = "vboard: --vcd: cannot write '" + vboard::cli::shown(options.vcd) + "'";
            if (lost.empty() && uart_in && !uart_in->error().empty())
                lost = uart_in->error();
            if (!lost.empty())
                vboard::cli::say(lost, outputs.stop_fd());
            return lost.empty();
        };

        board.stop_on(&stop_signal);
        board.reset();
        if (console && console->wait(stop_signal)) {
            // Once the console's input has ended, the run is no longer paced
            // but for --realtime and has the time limit it would have had
            // without the console, passed already if the console outlived
            // it. A scenario just goes on, the firmware's idling free to end
            // it again; any other run is stopped, to go on as without a
            // console.
            if (runner)
                runner->idle_ends(false);
            poll_console(board, *console, [&runner, &paced, &options, &max_time] {
                paced = options.realtime;
                max_time = options.max_time;
                if (runner) {
                    runner->idle_ends(true);
                    runner->limit_time(to_cycles(max_time));
                } else {
                    stop_signal = kStopConsoleEnded;
                }
            });
            pace_start = std::chrono::steady_clock::now();  // the wait is no time for the board
        }
        // A debugger that detaches leaves the run to go on as without one.
        // After a signal, the run below stops before its first instruction,
        // and reports where the core stood as without a debugger.
        if (options.gdb_port && debug(board, options, pace_start) == Debugged::Killed)
            return finish_outputs() ? kExitKilled : kExitOutputLost;
        // A scenario drives the run step by step. With a live console the
        // firmware idles until something is typed; once the console's input
        // has ended, the run goes on as without.
        std::optional<vboard::scenario::Runner::Outcome> steps;
        Board::RunResult result{};
        if (runner) {
            steps = runner->run(to_cycles(max_time));
            result = steps->result;
        } else {
            result = board.run(to_cycles(max_time), !console);
            if (result.stop == Board::RunResult::Stop::Interrupted && stop_signal == kStopConsoleEnded) {
                stop_signal = 0;
                result = board.run(to_cycles(max_time));
            }
        }
        // A core stopped for good leaves the UART's line going, as on the
        // chip: what the UART holds still reaches the terminal and the outputs.
        run_over = true;
        board.finish_sending(to_cycles(max_time));
        if (!finish_outputs())
            return kExitOutputLost;
        // Ctrl-] ends a run as the firmware idling would, but a scenario it
        // cuts short has not passed: the step it stood at fails.
        const bool quit = result.stop == Board::RunResult::Stop::Interrupted && stop_signal == kStopConsoleQuit;
        if (quit && steps && !steps->failure)
            steps->failure = runner->unfinished("Ctrl-] ended the run first");
        if (auto* report = outputs.report(); steps && report) {
            runner->write_junit(report->stream(), *steps);
            if (!report->close()) {
                std::fprintf(stderr, "%s\n", report->failure().c_str());
                return kExitOutputLost;
            }
        }
        if (steps && steps->failure) {
            std::fprintf(stderr, "%s\n", steps->failure->c_str());
            return kExitExpectation;
        }
        if (quit)
            return kExitIdle;

        switch (result.stop) {
        case Board::RunResult::Stop::Idle:
            return kExitIdle;
        case Board::RunResult::Stop::TimeLimit:
            std::fprintf(stderr, "vboard: stopped at --max-time %g s of virtual time: %s\n",
                         max_time, result.detail.c_str());
            return kExitTimeLimit;
        case Board::RunResult::Stop::Interrupted:
            vboard::cli::say(std::string("vboard: stopped by SIG") + sigabbrev_np(stop_signal) + ": " +
                                 result.detail + outputs.cut(),
                             outputs.stop_fd());
            return 128 + stop_signal;
        default:
            std::fprintf(stderr, "vboard: %s\n", result.detail.c_str());
            return kExitHang;
        }
    } catch (const vboard::ImageError& e) {
        std::fprintf(stderr, "vboard: %s\n", vboard::cli::shown(e.what()).c_str());
        return kExitUsage;
    } catch (const vboard::BoardError& e) {
        std::fprintf(stderr, "vboard: %s\n", vboard::cli::shown(e.what()).c_str());
        return kExitUsage;
    } catch (const vboard::gdb::GdbError& e) {
        std::fprintf(stderr, "vboard: --gdb: %s\n", e.what());
        return kExitUsage;
    }
}
