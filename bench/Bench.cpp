// make bench: the firmware's footprint, stack and timing, and the virtual
// board's speed, as one table. Every figure is measured here; virtual-time
// figures are exact, wall-clock figures are this machine's. A goal missed is
// a figure like any other; a figure that cannot be measured ends the bench
// with one line on standard error and status 1.

#include <unicorn/unicorn.h>
#include <valgrind/callgrind.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "Board.h"
#include "bus/MemoryMap.h"
#include "image/ElfImage.h"
#include "images/ComputeKernels.h"
#include "images/TickKernels.h"
#include "offchip/Accelerometer.h"

namespace {

using namespace vboard;
using Clock = std::chrono::steady_clock;

// The span is 0x400, the 1024 bytes that whole_run prints as the stack's size. Both ends go to
// track_stack, and the depth is counted down from kStackTop, so they must match the stack the
// firmware is linked with.
constexpr uint32_t kStackLimit = 0x200002A0, kStackTop = 0x200006A0;
// In bytes. Going over it changes only the remark in the table, not the exit status.
constexpr uint32_t kStackBudget = 192;
// The label of the flash row spells 1280 out as text, so a new goal has to be entered in both
// places.
constexpr uint32_t kFlashGoal = 1280;

// The multiplication is done in double, so a long run cannot overflow an integer. At 16 MHz, 160
// cycles give 10 us.
double us(Cycles c)
{
    return static_cast<double>(c) * 1e6 / static_cast<double>(kCoreClockHz);
}

// A steady clock never steps back, so a change of the system's time during a run cannot spoil the
// figure.
double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void row(const char* what, const std::string& value)
{
    std::printf("  %-46s %s\n", what, value.c_str());
}

[[noreturn]] void fail(const std::string& why)
{
    throw std::runtime_error(why);
}

// Every conversion in `f` must take a double, hence the casts at the callers. Arguments the format
// does not use are ignored, and a result over 127 characters is cut.
std::string fmt(const char* f, double a, double b = 0, double c = 0)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// --- footprint -------------------------------------------------------------

struct Sizes {
    // The zeros matter: sizes_by_module creates an entry by looking it up and then adds to it.
    uint64_t text = 0, rodata = 0, data = 0, bss = 0;
};

// The input sections of a GNU ld map file, by the module (object file) they
// came from and their kind.
std::map<std::string, Sizes> sizes_by_module(const std::string& map_path)
{
    std::ifstream in(map_path);
    if (!in)
        fail(map_path + ": cannot be read");
    std::map<std::string, Sizes> modules;
    std::string line, pending;
    bool in_memory_map = false;
    const auto is_kind = [](const std::string& name) {
        return name.starts_with(".text") || name.starts_with(".rodata") || name.starts_with(".data") ||
               name.starts_with(".bss");
    };
    while (std::getline(in, line)) {
        if (line.starts_with("Linker script and memory map"))
            in_memory_map = true;
        if (!in_memory_map || line.empty())
            continue;
        std::istringstream tokens(line);
        std::vector<std::string> t;
        for (std::string w; tokens >> w;)
            t.push_back(w);
        std::string section, object, size;
        if (line.starts_with(" .") && is_kind(t[0])) {
            // " .text.f  0xADDR  0xSIZE object", or the name alone with the
            // rest on the next line.
            if (t.size() == 1) {
                pending = t[0];
                continue;
            }
            if (t.size() < 4 || !t[1].starts_with("0x") || !t[2].starts_with("0x"))
                continue;
            section = t[0], size = t[2], object = t[3];
        } else if (!pending.empty() && t.size() == 3 && t[0].starts_with("0x") && t[1].starts_with("0x")) {
            section = pending, size = t[1], object = t[2];
        } else {
            pending.clear();
            continue;
        }
        pending.clear();
        std::string module = std::filesystem::path(object).filename().string();
        module = module.substr(0, module.find('.'));
        Sizes& m = modules[module];
        const uint64_t bytes = std::stoull(size, nullptr, 16);
        if (section.starts_with(".text"))
            m.text += bytes;
        else if (section.starts_with(".rodata"))
            m.rodata += bytes;
        else if (section.starts_with(".data"))
            m.data += bytes;
        else
            m.bss += bytes;
    }
    if (modules.empty())
        fail(map_path + ": no input sections in its memory map");
    return modules;
}

uint64_t section_size(const std::string& elf, const char* name)
{
    const std::string cmd = "arm-none-eabi-size -A " + elf;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        fail(cmd + ": cannot be run");
    char line[256];
    std::optional<uint64_t> size;
    while (std::fgets(line, sizeof line, p)) {
        char sec[64];
        unsigned long long sz, addr;
        if (std::sscanf(line, "%63s %llu %llu", sec, &sz, &addr) == 3 && std::string(sec) == name)
            size = sz;
    }
    if (pclose(p) != 0)
        fail(cmd + ": failed");
    if (!size)
        fail(elf + ": no section " + name);
    return *size;
}

void footprint(const std::string& dir)
{
    const std::string elf = dir + "/firmware.elf";
    const ElfImage image = ElfImage::load(elf);
    uint64_t flash = 0;
    // Chosen by load address, not by run address, so the initial values of .data, which are stored
    // in flash and used in RAM, are counted as flash.
    for (const Segment& s : image.segments())
        if (in_range(s.load_address, kFlashBase, kFlashSize))
            flash += s.bytes.size();
    const Sizes shipped = [&] {
        Sizes t;
        for (const auto& [name, s] : sizes_by_module(dir + "/firmware.map")) {
            t.text += s.text;
            t.rodata += s.rodata;
            t.data += s.data;
            t.bss += s.bss;
        }
        return t;
    }();
    std::printf("Footprint of firmware.elf (bytes)\n");
    row("flash in all (goal 1280, the tests fail above 1536)",
        fmt("%.0f", double(flash)) + (flash <= kFlashGoal ? "  (goal met)" : "  (above the goal)"));
    row("  code, vector table included", fmt("%.0f", double(shipped.text)));
    row("  constants", fmt("%.0f", double(shipped.rodata)));
    row("  initial values of the data", fmt("%.0f", double(section_size(elf, ".data"))));
    // .data appears a second time on purpose: its initial values take flash and the live variables
    // take RAM.
    row("RAM: data, bss, heap, stack",
        fmt("%.0f, %.0f, ", double(section_size(elf, ".data")), double(section_size(elf, ".bss"))) +
            fmt("%.0f, %.0f", double(section_size(elf, ".heap")), double(section_size(elf, ".stack"))));
    // These rows come from another link than the rows above and keep functions the shipped image
    // may drop, so they need not add up to its figures.
    std::printf("  per module, linked one by one with every function kept (firmware-test.elf):\n");
    std::printf("    %-16s %6s %6s %6s %6s\n", "module", "text", "rodata", "data", "bss");
    for (const auto& [name, s] : sizes_by_module(dir + "/firmware-test.map"))
        std::printf("    %-16s %6llu %6llu %6llu %6llu\n", name.c_str(), (unsigned long long)s.text,
                    (unsigned long long)s.rodata, (unsigned long long)s.data, (unsigned long long)s.bss);
}

// --- stack -----------------------------------------------------------------

void stack_usage(const std::string& dir)
{
    std::vector<std::pair<std::string, unsigned>> frames;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir + "/firmware")) {
        if (entry.path().extension() != ".su" ||
            entry.path().string().find("firmware-test.elf.dir") == std::string::npos)
            continue;
        std::ifstream in(entry.path());
        // file:line:column:signature <tab> bytes <tab> static|dynamic
        std::string line;
        while (std::getline(in, line)) {
            const auto tab = line.find('\t');
            if (tab == std::string::npos)
                continue;
            std::string where = line.substr(0, tab);
            where = where.substr(where.rfind(':') + 1);
            const auto paren = where.find('(');
            const auto space = where.rfind(' ', paren);
            where = where.substr(space == std::string::npos ? 0 : space + 1,
                                 paren == std::string::npos ? std::string::npos : paren - space - 1);
            frames.emplace_back(where, static_cast<unsigned>(std::stoul(line.substr(tab + 1))));
        }
    }
    if (frames.empty())
        fail(dir + "/firmware: no -fstack-usage frames of firmware-test.elf");
    std::sort(frames.begin(), frames.end(), [](auto& a, auto& b) { return a.second > b.second; });
    std::printf("  GCC's frames, largest first (-fstack-usage, firmware-test.elf):");
    for (size_t i = 0; i < frames.size() && i < 8; ++i)
        std::printf("%s %s %u", i ? "," : "", frames[i].first.c_str(), frames[i].second);
    std::printf("\n");
}

// --- the whole run ---------------------------------------------------------

Cycles whole_run(const std::string& dir)
{
    const ElfImage image = ElfImage::load(dir + "/firmware.elf");
    Board board(image);
    Accelerometer accel;
    accel.set_sample(0x0012, 0xFFE0, 0x0400);
    board.attach_spi0_device(accel);
    board.track_stack(kStackLimit, kStackTop);

    Cycles main_at = 0;
    // The start-up zero-fills the whole stack: what the firmware uses counts from main.
    board.on_pc(board.symbol("main"), [&] {
        main_at = board.clock().now();
        board.restart_stack_record();
    });
    board.reset();
    const auto t0 = Clock::now();
    const Board::RunResult r = board.run(10 * kCoreClockHz);
    const double wall = seconds_since(t0);
    const Cycles end = board.clock().now();
    // The figures below are those of a whole report.
    if (r.stop != Board::RunResult::Stop::Idle)
        fail("the shipped image did not run to its idle: " + r.detail);

    std::printf("\nStack (budget %u of 1024 bytes)\n", kStackBudget);
    const uint32_t depth = board.lowest_stack_write() ? kStackTop - *board.lowest_stack_write() : 0;
    row("peak depth of the whole run, interrupt frames in",
        fmt("%.0f bytes", depth) + (depth <= kStackBudget ? "  (within budget)" : "  (over budget)"));
    stack_usage(dir);

    std::printf("\nTiming of the shipped image (virtual time, 16 MHz core)\n");
    row("reset to main", fmt("%.0f cycles, %.1f us", double(main_at), us(main_at)));
    const auto& log = board.bus().log();
    const auto nvic_store = std::find_if(log.begin(), log.end(), [](const Access& a) {
        return a.write && a.address == 0xE000E100;
    });
    if (nvic_store != log.end())
        row("BoardInitialise (main to the NVIC store)",
            fmt("%.0f cycles, %.1f us", double(nvic_store->time - main_at), us(nvic_store->time - main_at)));

    for (size_t i = 0; i < accel.frames().size(); ++i) {
        const auto& f = accel.frames()[i];
        Cycles busy = 0;
        for (const auto& t : board.spi0().transfers())
            if (t.start >= f.start && t.end <= f.end)
                busy += t.end - t.start;
        char what[64];
        std::snprintf(what, sizeof what, "accelerometer frame %zu (%zu bytes)", i + 1, f.mosi.size());
        // The first frame opens at bring-up, when chip select goes low.
        row(what, fmt("%.0f cycles, SPI busy %.0f%%", double(f.end - f.start),
                      100.0 * double(busy) / double(f.end - f.start)) +
                      (i == 0 ? " (opens at bring-up)" : ""));
    }

    // The line is busy while a frame is on it; a line's span runs from its
    // first start bit to its last stop bit. The two delays of the sequence
    // fall between lines, not inside them.
    const auto& sent = board.uart().sent();
    Cycles busy_all = 0, span_all = 0, line_busy = 0;
    size_t first = 0;
    int line = 1;
    for (size_t i = 0; i < sent.size(); ++i) {
        line_busy += sent[i].end - sent[i].start;
        if (sent[i].byte == 0x0A) {
            const Cycles span = sent[i].end - sent[first].start;
            char what[64];
            std::snprintf(what, sizeof what, "report line %d: first and last stop bit", line++);
            row(what, fmt("%.0f .. %.0f cycles, ", double(sent[first].stop), double(sent[i].stop)) +
                          fmt("line busy %.2f%%", 100.0 * double(line_busy) / double(span)));
            busy_all += line_busy;
            span_all += span;
            line_busy = 0;
            first = i + 1;
        }
    }
    if (span_all)
        row("UART line busy within the report lines (goal 98%)",
            fmt("%.2f%%", 100.0 * double(busy_all) / double(span_all)));

    row("reset to idle: the whole report", fmt("%.0f cycles, %.3f ms", double(end), us(end) / 1000) +
                                                 " (" + r.detail + ")");
    row("  in the board alone, wall", fmt("%.4f s", wall));
    return end;
}

void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK)
        fail(std::string("the bare engine: ") + what + ": " + uc_strerror(err));
}

// Runs code of an image from `entry` to its return in the engine alone, with
// no hooks and no peripherals: the speed of the translator the board used to
// run on, for comparison. Returns the wall time.
double bare_engine(const ElfImage& image, uint32_t entry, uint32_t r0)
{
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "the Cortex-M3 model");
    std::vector<uint8_t> flash(kFlashSize, 0xFF), ram(kRamSize, 0);
    for (const Segment& s : image.segments()) {
        auto& mem = in_range(s.load_address, kFlashBase, kFlashSize) ? flash : ram;
        const uint32_t base = &mem == &flash ? kFlashBase : kRamBase;
        std::copy(s.bytes.begin(), s.bytes.end(), mem.begin() + (s.load_address - base));
    }
    check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "flash");
    check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram.data()), "RAM");
    uint32_t sp = kRamBase + kRamSize, lr = (kFlashSize - 2) | 1;
    uc_reg_write(uc, UC_ARM_REG_R0, &r0);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc, UC_ARM_REG_LR, &lr);
    const auto t0 = Clock::now();
    const uc_err ran = uc_emu_start(uc, entry | 1, kFlashSize - 2, 0, 0);
    const double wall = seconds_since(t0);
    uc_close(uc);
    check(ran, "the run");
    return wall;
}

// One function of an image on the full board, and the same code in the bare
// engine: instructions a second of each.
void speed_row(const char* what, const ElfImage& image, const char* function, uint32_t r0,
               double goal_mips)
{
    Board board(image);
    const uint64_t before = board.instructions();
    const auto t0 = Clock::now();
    board.call(function, {r0}, 4'000'000'000);
    const double full = seconds_since(t0);
    const double instructions = double(board.instructions() - before);
    const double bare = bare_engine(image, board.symbol(function), r0);
    const double mips = instructions / full / 1e6;
    row(what, fmt("%.0f instructions, %.0f million a second (goal %.0f)", instructions, mips, goal_mips) +
                  (mips >= goal_mips ? "  (goal met)" : "  (below the goal)"));
    row("  the same code in the bare engine",
        fmt("%.0f million a second: the board runs %.1fx its speed", instructions / bare / 1e6, bare / full));
}

// Virtual time of the firmware's waits under the core's cycle model.
void waits(const std::string& dir)
{
    const ElfImage image = ElfImage::load(dir + "/firmware-test.elf");
    Board board(image);
    // Subtracted below, so that only the call's own cycles are shown.
    const Cycles t0 = board.clock().now();
    board.call("Delay1", {10000}, 1'000'000'000);
    const Cycles t = board.clock().now() - t0;
    row("Delay1(10000)", fmt("%.0f cycles, %.3f ms", double(t), us(t) / 1000));
}

// Sorts its own copy. The list must not be empty; seven values give the fourth, an even count the
// upper of the middle two.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The whole vboard process as `make run` starts it, against the chip.
void whole_process(const std::string& vboard, const std::string& dir, Cycles virtual_end)
{
    const std::string cmd = vboard +
                            " --accel-reg 0x00=0x4A --accel-reg 0x01=0x53 --accel-reg 0x02=0x31"
                            " --accel-xyz 0x0012,0xFFE0,0x0400 " +
                            dir + "/firmware.elf >/dev/null";
    std::vector<double> walls;
    for (int i = 0; i < 7; ++i) {
        const auto t0 = Clock::now();
        if (std::system(cmd.c_str()) != 0)
            fail("vboard failed: " + cmd);
        walls.push_back(seconds_since(t0));
    }
    const double wall = median(walls);
    const double ratio = double(virtual_end) / kCoreClockHz / wall;
    row("the make run process, median of 7 (goal 30x the chip)",
        fmt("%.1f ms wall for %.3f ms virtual: %.1fx the chip", wall * 1e3,
            double(virtual_end) * 1e3 / kCoreClockHz, ratio) +
            (ratio >= 30 ? "  (goal met)" : "  (below the goal)"));
}

void board_speed(const std::string& dir, const std::string& vboard, Cycles virtual_end)
{
    std::printf("\nThe virtual board on this machine (optimised, no sanitizers)\n");
    speed_row("compute workload on the full board", ElfImage::load(dir + "/test-images/compute.elf"),
              "compute_workload", 0, 200);
    speed_row("Delay1(100000) on the full board", ElfImage::load(dir + "/firmware-test.elf"), "Delay1",
              100000, 400);
    whole_process(vboard, dir, virtual_end);
}

// --- beside QEMU -----------------------------------------------------------

// What a program printed and how long its whole process took.
struct ProcessRun {
    std::string out;
    double wall;
};

// Runs the command `runs` times, standard input empty, standard output
// captured: the median wall time and what the last run printed. A run that
// ends with a non-zero status is a figure that cannot be measured.
ProcessRun timed_process(const std::string& cmd, int runs)
{
    std::vector<double> walls;
    std::string out;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        FILE* p = popen((cmd + " </dev/null").c_str(), "r");
        if (!p)
            fail(cmd + ": cannot be run");
        out.clear();
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        const int status = pclose(p);
        walls.push_back(seconds_since(t0));
        if (status != 0)
            fail(cmd + ": ended with status " + std::to_string(status) + " after printing '" + out + "'");
    }
    return {out, median(walls)};
}

// "label: 0123ABCD" lines, by label.
std::map<std::string, uint32_t> results_of(const std::string& text)
{
    std::map<std::string, uint32_t> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos)
            values[line.substr(0, colon)] =
                static_cast<uint32_t>(std::stoul(line.substr(colon + 2), nullptr, 16));
    }
    return values;
}

std::string tick_report(const ticks::Results& r)
{
    char text[128];
    std::snprintf(text, sizeof text, "ticks: %08X\nunits: %08X\nmix: %08X\nfold: %08X\n", r.ticks, r.units,
                  r.mix, r.fold);
    return text;
}

// The interrupt-heavy image on the board, exactly: from reset to idle, and
// the ticks alone (tick_workload's entry to tick_report's).
void tick_load_on_board(const std::string& dir)
{
    const ElfImage image = ElfImage::load(dir + "/test-images/tick-load.elf");
    Board board(image);
    Cycles from = 0, to = 0;
    uint64_t first = 0, last = 0;
    board.on_pc(board.symbol("tick_workload"), [&] {
        from = board.clock().now();
        first = board.instructions();
    });
    board.on_pc(board.symbol("tick_report"), [&] {
        to = board.clock().now();
        last = board.instructions();
    });
    board.reset();
    const Board::RunResult r = board.run(10 * kCoreClockHz);
    if (r.stop != Board::RunResult::Stop::Idle || to == 0)
        fail("tick-load.elf did not run to its idle: " + r.detail);
    const Cycles end = board.clock().now();
    board.finish_sending(end + kCoreClockHz);
    std::string console;
    for (const auto& f : board.uart().sent())
        console.push_back(static_cast<char>(f.byte));
    if (console != tick_report(ticks::expected()))
        fail("tick-load.elf printed '" + console + "', not what its kernels give");
    row("interrupt workload, board, reset to idle",
        fmt("%.0f cycles (%.0f SysTick interrupts)", double(end), ticks::kTicks));
    row("  the ticks alone, exact",
        fmt("%.0f cycles, %.0f instructions", double(to - from), double(last - first)));
}

// Instructions QEMU runs from the first one of `function` until the code
// `caller` runs again: one translation block per instruction (-singlestep),
// each logged as it executes (-d exec), with the symbol it lies in last.
// The process is killed once the count is taken: the image's later passes
// over the same function are not logged.
uint64_t qemu_instructions(const std::string& qemu, const std::string& image, const std::string& function,
                           const std::string& caller)
{
    const std::string cmd =
        "exec " + qemu + "-singlestep -d exec,nochain -D /dev/stdout -kernel " + image +
        " </dev/null 2>/dev/null";
    int out[2];
    if (pipe(out) != 0)
        fail("a pipe for QEMU's log: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        fail(cmd + ": cannot be run");
    }
    FILE* log = fdopen(out[0], "r");
    uint64_t count = 0;
    bool inside = false, done = false;
    char line[512];
    while (!done && log && std::fgets(line, sizeof line, log)) {
        if (std::strncmp(line, "Trace ", 6) != 0)
            continue;
        std::string name = line;
        name = name.substr(name.rfind(' ') + 1);
        name.erase(name.find_last_not_of("\r\n") + 1);
        if (!inside && name == function)
            inside = true;
        else if (inside && name == caller)
            done = true;
        count += inside && !done;
    }
    if (done)
        kill(pid, SIGKILL);
    if (log)
        std::fclose(log);
    else
        close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!done)
        fail(cmd + ": no run of " + function + " back to " + caller + " in its log");
    return count;
}

// Each side's start-up and exit: its process for an image that does nothing.
struct StartUps {
    double board, qemu;
};

// One workload side by side, as whole processes and as the work alone, each
// side's start-up subtracted. The goal is judged on the work alone.
struct SideBySide {
    std::map<std::string, uint32_t> board, qemu;
};

SideBySide side_by_side(const char* what, const std::string& board_cmd, const std::string& qemu_cmd,
                        const StartUps& start, int runs)
{
    const ProcessRun board = timed_process(board_cmd, runs);
    const ProcessRun peer = timed_process(qemu_cmd, runs);
    const double board_work = board.wall - start.board, peer_work = peer.wall - start.qemu;
    if (peer_work < 10 * start.qemu)
        fail(std::string(what) +
             fmt(": QEMU's work took %.1f ms, less than ten times its start-up of %.1f ms", peer_work * 1e3,
                 start.qemu * 1e3));
    if (board_work <= 0)
        fail(std::string(what) + ": the board's process took no longer than its start-up");
    row(what, fmt("board %.1f ms, QEMU %.1f ms: %.2fx QEMU's time", board.wall * 1e3, peer.wall * 1e3,
                  board.wall / peer.wall));
    const double ratio = board_work / peer_work;
    row("  the work alone (goal 0.8x QEMU's or less)",
        fmt("board %.1f ms, QEMU %.1f ms: %.2fx QEMU's time", board_work * 1e3, peer_work * 1e3, ratio) +
            (ratio <= 0.8 ? "  (goal met)" : "  (goal not met)"));
    return {results_of(board.out), results_of(peer.out)};
}

// The compute and interrupt workloads as whole processes: vboard with the
// board's image, qemu-system-arm with the port to mps2-an385 (bench/qemu).
void beside_qemu(const std::string& dir, const std::string& vboard)
{
    std::printf("\nBeside QEMU (qemu-system-arm -M mps2-an385; medians of 3 runs)\n");
    tick_load_on_board(dir);
    if (std::system("command -v qemu-system-arm >/dev/null 2>&1") != 0) {
        row("qemu-system-arm", "missing: the peer is not run (scripts/install-deps --bench installs it)");
        return;
    }
    constexpr int kRuns = 3;
    const std::string qemu_base = "qemu-system-arm -M mps2-an385 -nographic -semihosting ";
    const std::string qemu = qemu_base + "-kernel ";
    // The compute image runs for over a minute of virtual time.
    const std::string board = vboard + " --max-time 1000 ";
    const StartUps start{timed_process(board + dir + "/test-images/idle.elf", 7).wall,
                         timed_process(qemu + dir + "/qemu/mps2-exit.elf", 7).wall};
    row("start-up and exit alone, median of 7",
        fmt("board %.1f ms (idle.elf, idle at once), QEMU %.1f ms (mps2-exit.elf, exits at once)",
            start.board * 1e3, start.qemu * 1e3));

    const ElfImage compute_image = ElfImage::load(dir + "/test-images/compute.elf");
    const SideBySide compute =
        side_by_side(fmt("compute workload, %.0f passes", compute::kPasses).c_str(),
                     board + dir + "/test-images/compute.elf", qemu + dir + "/qemu/mps2-compute.elf", start,
                     kRuns);
    if (compute.board.size() != 4 || compute.board != compute.qemu)
        fail("the compute workload printed other results on QEMU than on the board");
    row("  results", "the same four on both");
    Board counter(compute_image);
    const uint64_t before = counter.instructions();
    counter.call("compute_workload", {0}, 4'000'000'000);
    const double on_board = double(counter.instructions() - before);
    const double on_qemu =
        double(qemu_instructions(qemu_base, dir + "/qemu/mps2-compute.elf", "compute_workload", "port_main"));
    if (on_board != on_qemu)
        fail(fmt("compute_workload ran %.0f instructions on the board, %.0f on QEMU", on_board, on_qemu));
    row("  instructions in one pass of compute_workload",
        fmt("%.0f on both (QEMU's counted by -singlestep -d exec)", on_board));

    // With -icount shift=0 each instruction is 1 ns of QEMU's virtual time
    // and its SysTick follows the instructions run, not the host's clock;
    // sleep=off lets the time a WFI sleeps pass at once rather than in host
    // time. The port's reload gives 1,000 instructions a tick.
    const SideBySide tick = side_by_side(
        fmt("interrupt workload, %.0f ticks (QEMU: -icount shift=0,sleep=off)", ticks::kTicks).c_str(),
        board + dir + "/test-images/tick-load.elf",
        qemu_base + "-icount shift=0,sleep=off -kernel " + dir + "/qemu/mps2-ticks.elf", start, kRuns);
    if (tick.board.size() != 4 || tick.board != tick.qemu)
        fail("the interrupt workload printed other results on QEMU than on the board");
    row("  results", fmt("the same %.0f ticks, units of work, handler mix and fold on both", ticks::kTicks));
}

// --- a polled register read --------------------------------------------------

constexpr const char* kPollMode = "--poll-status";

// Under callgrind, started by polled_read(): one of the image's two loops on
// the board for `passes`, with only that call collected. A first call
// beforehand decodes the loop and the register, as a long poll has long done.
int poll_status(const std::string& image_path, const std::string& function, uint32_t passes)
{
    const ElfImage image = ElfImage::load(image_path);
    Board board(image);
    board.keep_history(false);
    board.call(function, {1});
    CALLGRIND_TOGGLE_COLLECT;
    board.call(function, {passes}, 4ull * passes + 100);
    CALLGRIND_TOGGLE_COLLECT;
    return 0;
}

// Host instructions (callgrind's Ir) the call costs, or nothing when
// valgrind did not run it.
std::optional<uint64_t> poll_cost(const std::string& self, const std::string& image,
                                  const std::string& function, uint32_t passes)
{
    const std::string out = std::filesystem::temp_directory_path() /
                            ("bench-poll-" + std::to_string(getpid()) + "-" + function);
    const std::string cmd = "valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=" + out +
                            " " + self + " " + kPollMode + " " + image + " " + function + " " +
                            std::to_string(passes) + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream in(out);
    std::optional<uint64_t> total;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("totals: "))
            total = std::stoull(line.substr(line.find(' ') + 1));
    std::filesystem::remove(out);
    if (status != 0)
        return std::nullopt;
    if (!total)
        fail(out + ": callgrind wrote no total");
    return total;
}

// What a read of a polled status register costs the host beyond a load
// from RAM: N passes of a loop that reads it and a byte of RAM, N of one
// that reads it twice, the difference over N. The instructions' dispatch,
// the call and the board's run around it drop out.
void polled_read(const std::string& self, const std::string& dir)
{
    const char* what = "host instructions per polled read (goal 60 or fewer)";
    if (std::system("valgrind --version >/dev/null 2>&1") != 0) {
        row(what, "not measured: valgrind cannot be run");
        return;
    }
    constexpr uint32_t kPasses = 100'000;
    const std::string image = dir + "/test-images/poll-status.elf";
    const auto ram = poll_cost(self, image, "poll_status", kPasses);
    const auto twice = poll_cost(self, image, "poll_status_twice", kPasses);
    if (!ram || !twice)
        fail("valgrind --tool=callgrind on " + self + " " + kPollMode + " failed");
    const double per = (double(*twice) - double(*ram)) / kPasses;
    row(what, fmt("%.1f beyond a load from RAM (callgrind, COMLSR)", per) +
                  (per <= 60 ? "  (goal met)" : "  (above the goal)"));
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : "build/firmware";
    const std::string vboard = argc > 2 ? argv[2] : "build/bench/vboard";
    try {
        if (argc == 5 && std::string(argv[1]) == kPollMode)
            return poll_status(argv[2], argv[3], static_cast<uint32_t>(std::stoul(argv[4])));
        footprint(dir);
        const Cycles end = whole_run(dir);
        waits(dir);
        board_speed(dir, vboard, end);
        beside_qemu(dir, vboard);
        polled_read(argv[0], dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "bench: standard output: a write failed\n");
        return 1;
    }
}
