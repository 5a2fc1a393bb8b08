// vboard: runs a firmware image on the virtual board, the accelerometer on
// SPI0 and a terminal on the UART, as a user would see the real board.

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <thread>
#include <unordered_map>

#include <unistd.h>

#include "Accelerometer.h"
#include "Board.h"
#include "ElfImage.h"
#include "Vcd.h"
#include "GdbServer.h"
#include "vboard/Options.h"

namespace {

using vboard::Board;
using vboard::Cycles;

constexpr int kExitIdle = 0, kExitHang = 1, kExitUsage = 2, kExitTimeLimit = 3, kExitKilled = 4;

Cycles to_cycles(double seconds)
{
    return static_cast<Cycles>(std::llround(seconds * static_cast<double>(vboard::kCoreClockHz)));
}

double to_seconds(Cycles cycles)
{
    return static_cast<double>(cycles) / static_cast<double>(vboard::kCoreClockHz);
}

// Set by SIGINT and SIGTERM; the board looks at it before every instruction.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int signal)
{
    stop_signal = signal;
}

void catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // A second signal finds the default action again and ends the process at
    // once, should finishing the outputs itself hang.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// --log-mmio, written as the accesses happen: a run that polls a register
// for minutes would not fit in memory otherwise.
class MmioLog {
public:
    MmioLog(std::FILE* f, const vboard::Bus& bus) : f_(f), bus_(bus)
    {
        std::fprintf(f_, "# time_s        pc          access  register                 value\n");
    }
    void write(const vboard::Access& a)
    {
        auto name = names_.find(a.address);
        if (name == names_.end())
            name = names_.emplace(a.address, bus_.describe(a.address)).first;
        std::fprintf(f_, "%.9f  0x%08X  %s%-2u     %-24s 0x%0*X\n", to_seconds(a.time), a.pc,
                     a.write ? "W" : "R", a.width * 8u, name->second.c_str(), a.width * 2, a.value);
    }
    // False if anything went wrong on the way.
    bool close() { return std::ferror(f_) == 0 && std::fclose(f_) == 0; }

private:
    std::FILE* f_;
    const vboard::Bus& bus_;
    std::unordered_map<uint32_t, std::string> names_;
};

// --log-spi, one line per accelerometer frame, written as each frame ends.
void write_frame(std::FILE* f, const vboard::Accelerometer::Frame& frame)
{
    char line[64];
    std::snprintf(line, sizeof line, "%.9f %.9f MOSI", to_seconds(frame.start), to_seconds(frame.end));
    std::string text = line;
    const auto bytes = [&text](const std::vector<uint8_t>& wire) {
        for (const uint8_t b : wire) {
            constexpr char kHex[] = "0123456789ABCDEF";
            text += ' ';
            text += kHex[b >> 4];
            text += kHex[b & 0xF];
        }
    };
    bytes(frame.mosi);
    text += " MISO";
    bytes(frame.miso);
    text += '\n';
    std::fputs(text.c_str(), f);
}

// Opens a log before the run, so that a path that cannot be written is
// refused at once rather than after minutes of running.
std::FILE* open_log(const char* option, const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        std::fprintf(stderr, "vboard: %s: cannot write '%s': %s\n", option,
                     vboard::cli::shown(path).c_str(), std::strerror(errno));
    return f;
}

// Where the dump's changes wait for its header, which lists the wires and
// so is known only at the end: an unnamed file beside the dump, on the disk
// it goes to, else (the dump is no regular file, or its folder takes no new
// file) in the temporary folder.
std::unique_ptr<std::fstream> open_vcd_spill(const std::string& vcd_path)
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
            return spill;
    }
    std::fprintf(stderr, "vboard: --vcd: cannot make a temporary file in '%s': %s\n",
                 vboard::cli::shown(dirs.back().string()).c_str(), std::strerror(error));
    return nullptr;
}

// Sleeps so that virtual time never runs ahead of the wall clock. `start`
// is when virtual time 0 was on the wall clock; a debugger's halts move it on.
void pace(Board& board, const std::chrono::steady_clock::time_point& start)
{
    const Cycles step = vboard::kCoreClockHz / 1000;  // every millisecond of virtual time
    board.clock().schedule(board.clock().now() + step, [&board, &start] {
        std::this_thread::sleep_until(
            start + std::chrono::nanoseconds(board.clock().now() * 1'000'000'000 / vboard::kCoreClockHz));
        pace(board, start);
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

enum class Debugged { Detached, Killed };

// Serves the debugger until it leaves, the board halted at reset first.
Debugged debug(Board& board, const vboard::cli::Options& options,
               std::chrono::steady_clock::time_point& pace_start)
{
    vboard::gdb::Server server(*options.gdb_port);
    const std::string image = std::filesystem::absolute(options.image).string();
    std::fprintf(stderr,
                 "vboard: halted at reset, waiting for the debugger on 127.0.0.1:%u; attach with\n"
                 "  gdb-multiarch -q -ex 'target remote 127.0.0.1:%u' %s\n",
                 server.port(), server.port(), shell_word(image).c_str());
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
    const vboard::gdb::Server::End end = server.serve(session);
    return end == vboard::gdb::Server::End::Killed ? Debugged::Killed : Debugged::Detached;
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
    if (options.help) {
        std::fputs(vboard::cli::usage().c_str(), stdout);
        return 0;
    }

    std::optional<vboard::cli::UartInput> uart_in;
    if (!options.uart_in.empty()) {
        auto opened = vboard::cli::UartInput::open(options.uart_in);
        if (const auto* error = std::get_if<std::string>(&opened)) {
            std::fprintf(stderr, "%s\n", error->c_str());
            return kExitUsage;
        }
        uart_in.emplace(std::move(std::get<vboard::cli::UartInput>(opened)));
    }

    try {
        const vboard::ElfImage image = vboard::ElfImage::load(options.image);
        Board board(image);
        // Only what the reports need: the logs are streamed.
        board.keep_history(false);

        std::optional<MmioLog> mmio_log;
        if (!options.log_mmio.empty()) {
            std::FILE* f = open_log("--log-mmio", options.log_mmio);
            if (!f)
                return kExitUsage;
            mmio_log.emplace(f, board.bus());
            board.bus().on_access([&mmio_log](const vboard::Access& a) { mmio_log->write(a); });
        }
        std::FILE* spi_log = nullptr;
        if (!options.log_spi.empty() && !(spi_log = open_log("--log-spi", options.log_spi)))
            return kExitUsage;
        std::ofstream vcd_out;
        std::optional<vboard::VcdRecorder> vcd;
        if (!options.vcd.empty()) {
            vcd_out.open(options.vcd, std::ios::binary);
            if (!vcd_out) {
                std::fprintf(stderr, "vboard: --vcd: cannot write '%s': %s\n",
                             vboard::cli::shown(options.vcd).c_str(), std::strerror(errno));
                return kExitUsage;
            }
            std::unique_ptr<std::fstream> spill = open_vcd_spill(options.vcd);
            if (!spill)
                return kExitUsage;
            vcd.emplace(board, std::move(spill));
        }

        vboard::Accelerometer accel;
        accel.keep_history(false);
        if (spi_log) {
            std::fprintf(spi_log, "# one accelerometer frame a line: chip select low to high\n");
            accel.on_frame([spi_log](const vboard::Accelerometer::Frame& f) { write_frame(spi_log, f); });
        }
        if (options.accel_xyz)
            accel.set_sample((*options.accel_xyz)[0], (*options.accel_xyz)[1], (*options.accel_xyz)[2]);
        for (const auto& [address, value] : options.accel_regs)
            accel.set_register(address, value);
        board.attach_spi0_device(accel);

        // The terminal on the UART's pins: it hears the transmit line and
        // reaches the receiver only through pins that have their UART
        // function, as on the real board.
        board.on_terminal_receive([](const vboard::Uart::SentFrame& frame) {
            std::fputc(frame.byte, stdout);
            std::fflush(stdout);
        });
        if (uart_in) {
            board.terminal().send_stream(to_cycles(options.uart_in_at),
                                         [&uart_in](std::span<uint8_t> buffer) {
                                             return uart_in->read(buffer);
                                         });
        }
        auto pace_start = std::chrono::steady_clock::now();
        if (options.realtime)
            pace(board, pace_start);

        // Every way the run ends comes through here: finish each output.
        const auto finish_outputs = [&] {
            std::fflush(stdout);
            bool ok = true;
            if (mmio_log && !mmio_log->close()) {
                std::fprintf(stderr, "vboard: --log-mmio: cannot write '%s'\n",
                             vboard::cli::shown(options.log_mmio).c_str());
                ok = false;
            }
            if (spi_log) {
                // The frame still open, as far as it has gone.
                if (accel.selected() && !accel.frames().empty())
                    write_frame(spi_log, accel.frames().back());
                if (std::ferror(spi_log) != 0 || std::fclose(spi_log) != 0) {
                    std::fprintf(stderr, "vboard: --log-spi: cannot write '%s'\n",
                                 vboard::cli::shown(options.log_spi).c_str());
                    ok = false;
                }
            }
            if (vcd) {
                const bool written = vcd->write(vcd_out);
                vcd_out.close();
                if (!written || !vcd_out) {
                    std::fprintf(stderr, "vboard: --vcd: cannot write '%s'\n",
                                 vboard::cli::shown(options.vcd).c_str());
                    ok = false;
                }
            }
            if (uart_in && !uart_in->error().empty()) {
                std::fprintf(stderr, "%s\n", uart_in->error().c_str());
                ok = false;
            }
            return ok;
        };

        catch_stop_signals();
        board.stop_on(&stop_signal);
        board.reset();
        // A debugger that detaches leaves the run to go on as without one.
        if (options.gdb_port && debug(board, options, pace_start) == Debugged::Killed) {
            finish_outputs();
            return kExitKilled;
        }
        const Board::RunResult result = board.run(to_cycles(options.max_time));
        const bool logs_ok = finish_outputs();

        switch (result.stop) {
        case Board::RunResult::Stop::Idle:
            return logs_ok ? kExitIdle : kExitUsage;
        case Board::RunResult::Stop::TimeLimit:
            std::fprintf(stderr, "vboard: stopped at --max-time %g s of virtual time: %s\n",
                         options.max_time, result.detail.c_str());
            return kExitTimeLimit;
        case Board::RunResult::Stop::Interrupted:
            std::fprintf(stderr, "vboard: stopped by SIG%s: %s\n", sigabbrev_np(stop_signal),
                         result.detail.c_str());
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
