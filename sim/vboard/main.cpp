// vboard: runs a firmware image on the virtual board, the accelerometer on
// SPI0 and a terminal on the UART, as a user would see the real board.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "Accelerometer.h"
#include "Board.h"
#include "ElfImage.h"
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

bool write_mmio_log(const std::string& path, const Board& board)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    std::fprintf(f, "# time_s        pc          access  register                 value\n");
    for (const vboard::Access& a : board.bus().log())
        std::fprintf(f, "%.9f  0x%08X  %s%-2u     %-24s 0x%0*X\n", to_seconds(a.time), a.pc,
                     a.write ? "W" : "R", a.width * 8u, board.bus().describe(a.address).c_str(),
                     a.width * 2, a.value);
    return std::fclose(f) == 0;
}

bool write_spi_log(const std::string& path, const vboard::Accelerometer& accel)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    std::fprintf(f, "# one accelerometer frame a line: chip select low to high\n");
    for (const auto& frame : accel.frames()) {
        std::fprintf(f, "%.9f %.9f MOSI", to_seconds(frame.start), to_seconds(frame.end));
        for (uint8_t b : frame.mosi)
            std::fprintf(f, " %02X", b);
        std::fprintf(f, " MISO");
        for (uint8_t b : frame.miso)
            std::fprintf(f, " %02X", b);
        std::fprintf(f, "\n");
    }
    return std::fclose(f) == 0;
}

bool write_logs(const vboard::cli::Options& options, const Board& board,
                const vboard::Accelerometer& accel)
{
    bool ok = true;
    if (!options.log_mmio.empty() && !write_mmio_log(options.log_mmio, board)) {
        std::fprintf(stderr, "vboard: --log-mmio: cannot write '%s'\n", options.log_mmio.c_str());
        ok = false;
    }
    if (!options.log_spi.empty() && !write_spi_log(options.log_spi, accel)) {
        std::fprintf(stderr, "vboard: --log-spi: cannot write '%s'\n", options.log_spi.c_str());
        ok = false;
    }
    return ok;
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

    std::vector<uint8_t> uart_in;
    if (!options.uart_in.empty()) {
        std::ifstream in(options.uart_in, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "vboard: --uart-in: cannot read '%s'\n", options.uart_in.c_str());
            return kExitUsage;
        }
        uart_in.assign(std::istreambuf_iterator<char>(in), {});
    }

    try {
        const vboard::ElfImage image = vboard::ElfImage::load(options.image);
        Board board(image);

        vboard::Accelerometer accel;
        if (options.accel_xyz)
            accel.set_sample((*options.accel_xyz)[0], (*options.accel_xyz)[1], (*options.accel_xyz)[2]);
        for (const auto& [address, value] : options.accel_regs)
            accel.set_register(address, value);
        board.attach_spi0_device(accel);

        board.uart().on_sent([](const vboard::Uart::SentFrame& frame) {
            std::fputc(frame.byte, stdout);
            std::fflush(stdout);
        });
        const Cycles uart_in_at = to_cycles(options.uart_in_at);
        for (uint8_t b : uart_in)
            board.uart().inject(uart_in_at, b);
        auto pace_start = std::chrono::steady_clock::now();
        if (options.realtime)
            pace(board, pace_start);

        board.reset();
        // A debugger that detaches leaves the run to go on as without one.
        if (options.gdb_port && debug(board, options, pace_start) == Debugged::Killed) {
            write_logs(options, board, accel);
            return kExitKilled;
        }
        const Board::RunResult result = board.run(to_cycles(options.max_time));

        const bool logs_ok = write_logs(options, board, accel);

        switch (result.stop) {
        case Board::RunResult::Stop::Idle:
            return logs_ok ? kExitIdle : kExitUsage;
        case Board::RunResult::Stop::TimeLimit:
            std::fprintf(stderr, "vboard: stopped at --max-time %g s of virtual time: %s\n",
                         options.max_time, result.detail.c_str());
            return kExitTimeLimit;
        default:
            std::fprintf(stderr, "vboard: %s\n", result.detail.c_str());
            return kExitHang;
        }
    } catch (const vboard::ImageError& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return kExitUsage;
    } catch (const vboard::BoardError& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return kExitUsage;
    } catch (const vboard::gdb::GdbError& e) {
        std::fprintf(stderr, "vboard: --gdb: %s\n", e.what());
        return kExitUsage;
    }
}
