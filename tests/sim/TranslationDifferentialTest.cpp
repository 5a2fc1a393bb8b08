// Whole images on two boards side by side, loops run as host code on one
// and in the dispatch loop alone on the other: both cut at the same fixed
// pseudo-random deadlines (many of them a few cycles apart, so that cuts
// fall inside loops) and at every other end of a run, they must agree at
// every cut in the core's registers, counters, time and RAM, and at the end
// in every bus access, exception entry and frame on a wire the board kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "semihost/Semihost.h"
#include "support/Bench.h"
#include "support/Differential.h"
#include "support/Firmware.h"
#include "text/Text.h"

namespace vboard::test {
namespace {

#if defined(__x86_64__)
constexpr bool kHostCode = true;
#else
constexpr bool kHostCode = false;
#endif

std::string line(const Access& a)
{
    return std::string(a.write ? "W" : "R") + std::to_string(a.width * 8) + " " + hex32(a.address) + " " +
           hex32(a.value) + " pc " + hex32(a.pc) + " at " + std::to_string(a.time) + (a.debugger ? " debugger" : "");
}

std::string line(const Board::ExceptionEntry& e)
{
    std::string s = "exception " + std::to_string(e.exception) + " at " + std::to_string(e.time) + " cycle " +
                    std::to_string(e.cycles) + " return " + hex32(e.return_address) + " frame " +
                    hex32(e.frame_address);
    for (uint32_t w : e.frame)
        s += " " + hex32(w);
    return s;
}

std::string line(const Uart::SentFrame& f)
{
    return hex32(f.byte) + " bits " + std::to_string(f.data_bits) + " parity " +
           (f.parity ? std::to_string(*f.parity) : "-") + " " + std::to_string(f.start) + " " +
           std::to_string(f.stop) + " " + std::to_string(f.end) + (f.broken ? " break" : "") + " origin " +
           std::to_string(f.origin) + " bit " + std::to_string(f.bit_time) + " stop " +
           std::to_string(f.stop_halves) + (f.stop_low ? " low" : "");
}

std::string line(const Spi::Transfer& t)
{
    return std::to_string(t.start) + "-" + std::to_string(t.end) + " mosi " + hex32(t.mosi) + " miso " +
           hex32(t.miso) + (t.driven ? " driven" : "") + " cpol " + std::to_string(t.cpol) + " cpha " +
           std::to_string(t.cpha);
}

std::string line(const Spi::ClockIdle& c)
{
    return std::to_string(c.time) + (c.high ? " high" : " low");
}

std::string line(const PinEvent& e)
{
    return std::to_string(e.time) + " pin " + std::to_string(e.pin) + " " + std::to_string(e.level);
}

std::string line(const Accelerometer::Frame& f)
{
    std::string s = std::to_string(f.start) + "-" + std::to_string(f.end) + " mosi";
    for (uint8_t b : f.mosi)
        s += " " + std::to_string(b);
    s += " miso";
    for (uint8_t b : f.miso)
        s += " " + std::to_string(b);
    return s;
}

template <typename T>
Record record(std::string name, const std::vector<T>& entries)
{
    Record r{std::move(name), {}};
    r.lines.reserve(entries.size());
    for (const T& e : entries)
        r.lines.push_back(line(e));
    return r;
}

// A board as a test bench wires it (the accelerometer on SPI0, a terminal
// on the UART), semihosting served, set up as the test has it, loops
// translated or not.
class Side {
public:
    using Setup = std::function<void(Board&)>;
    Side(const ElfImage& image, bool translate, const Setup& setup = {}) : bench(image)
    {
        semihost::Host host;
        host.out = [this](std::span<const uint8_t> b) { out.append(b.begin(), b.end()); };
        host.err = host.out;
        host.in = [](std::span<uint8_t>) -> size_t { return 0; };
        host.say = [](const std::string&) {};
        host.ticks = [this] { return bench.board.clock().now(); };
        host.ticks_per_second = kCoreClockHz;
        host.wall_seconds = [] { return int64_t{0}; };
        semihost.emplace(semihost::Config{}, std::move(host));
        bench.board.serve_semihosting(&*semihost);
        bench.accel.set_register(0x00, 0x4A);
        bench.accel.set_register(0x01, 0x53);
        bench.accel.set_register(0x02, 0x31);
        bench.accel.set_sample(0x0012, 0xFFE0, 0x0400);
        bench.board.core().translate_loops(translate);
        bench.board.reset();
        if (setup)
            setup(bench.board);
    }

    Cut run(Cycles until)
    {
        const Board::RunResult r = bench.board.run(until);
        stop = r.stop;
        detail = r.detail;
        loops = std::max(loops, bench.board.core().translated_loops());
        return cut_of(bench.board.core(), std::to_string(static_cast<int>(r.stop)) + " " + r.detail, kRamBase,
                      kRamSize);
    }

    std::vector<Record> records()
    {
        Board& board = bench.board;
        return {record("bus access", board.bus().log()),
                record("exception entry", board.exception_entries()),
                record("UART frame sent", board.uart().sent()),
                record("UART frame received", board.uart().line_in()),
                record("terminal frame heard", bench.heard),
                record("SPI0 byte", board.spi0().transfers()),
                record("SPI0 clock idle", board.spi0().clock_idle()),
                record("SPI1 byte", board.spi1().transfers()),
                record("SPI1 clock idle", board.spi1().clock_idle()),
                record("port 0 pin change", board.gpio(0).events()),
                record("port 1 pin change", board.gpio(1).events()),
                record("port 2 pin change", board.gpio(2).events()),
                record("accelerometer frame", bench.accel.frames()),
                {"semihosting output", {out}},
                {"exception returns", {std::to_string(board.exception_returns())}}};
    }

    Bench bench;
    std::optional<semihost::Semihost> semihost;
    std::string out;
    RunResult::Stop stop = RunResult::Stop::TimeLimit;  // of the latest run
    std::string detail;
    size_t loops = 0;  // the most loops held as host code at any cut
};

struct ImageRun {
    std::string name;
    std::string path;
};

// Every image in test-images, the shipped image and the test image: each
// is run from reset; one whose vector table has no reset path is one the
// tests only call into, and is skipped.
std::vector<ImageRun> images()
{
    std::vector<ImageRun> out = {{"Shipped", FIRMWARE_DIR "/firmware.elf"},
                                 {"TestImage", FIRMWARE_DIR "/firmware-test.elf"}};
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(FIRMWARE_DIR "/test-images"))
        if (e.path().extension() == ".elf")
            paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        std::string id;
        for (char c : p.stem().string())
            if (std::isalnum(static_cast<unsigned char>(c)))
                id += c;
        out.push_back({id, p.string()});
    }
    return out;
}

void PrintTo(const ImageRun& run, std::ostream* os)
{
    *os << run.name;
}

// Virtual time a run may take: the firmware images reach idle in some 3.4
// million cycles, the compute workload is cut after a few of its passes,
// and the images that never end (a pin toggled, a register polled, a line
// echoed) after half a million cycles.
Cycles cap(const std::string& name)
{
    if (name == "Shipped" || name == "TestImage" || name.starts_with("firmware"))
        return 4'000'000;
    if (name == "compute")
        return 6'000'000;
    return 500'000;
}

// Every image runs some loop as host code but these: their loops poll a
// peripheral, sleep or wait on an exception, or they have none that is hot.
bool has_translated_loops(const std::string& name)
{
    static const std::set<std::string> kWithout = {"calls",  "coverage", "faults",      "idle",     "kernel",
                                                   "oddname", "sleeptimer", "sysresetreq", "uartecho", "watchdogwait"};
    return !kWithout.contains(name);
}

// The seed of an image's cuts, from its name alone.
uint64_t seed_of(const std::string& name)
{
    uint64_t h = 14695981039346656037ull;
    for (char c : name)
        h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return h;
}

// Both sides cut at the same deadlines from `spans` until the dispatch
// side's run ends otherwise than at its time limit, or at `end`; then
// their records.
void run_both(Comparison& cmp, Side& dispatch, Side& translated, Spans spans, Cycles end)
{
    for (Cycles t = dispatch.bench.board.clock().now(); t < end;) {
        t = std::min(end, t + spans.next());
        if (!cmp.cut(dispatch.run(t), translated.run(t)) || dispatch.stop != RunResult::Stop::TimeLimit)
            break;
    }
    cmp.records(dispatch.records(), translated.records());
}

class ImageTranslation : public ::testing::TestWithParam<ImageRun> {};

TEST_P(ImageTranslation, AgreesWithTheDispatchLoopAtEveryCut)
{
    const ImageRun& run = GetParam();
    const ElfImage image = ElfImage::load(run.path);
    // A line typed 2 ms in, for the images that read the console.
    const Side::Setup type = [](Board& board) {
        for (char c : std::string_view("echo 42\r"))
            board.terminal_send(2 * kCyclesPerMs, static_cast<uint8_t>(c));
    };
    Side dispatch(image, false, type), translated(image, true, type);
    uint8_t reset_vector[4] = {};
    ASSERT_TRUE(dispatch.bench.board.core().read_memory(4, reset_vector));
    if (std::all_of(std::begin(reset_vector), std::end(reset_vector), [](uint8_t b) { return b == 0; }))
        GTEST_SKIP() << "no reset path: the tests call its functions";

    Comparison cmp(run.name);
    run_both(cmp, dispatch, translated, Spans(seed_of(run.name), cap(run.name) / 100),
             dispatch.bench.board.clock().now() + cap(run.name));
    EXPECT_EQ(cmp.failure(), "");
    EXPECT_EQ(dispatch.loops, 0u);
    if (kHostCode && has_translated_loops(run.name)) {
        EXPECT_GT(translated.loops, 0u) << "no loop ran as host code: the comparison proves nothing";
    }
    std::printf("[ counts   ] %s: %zu cuts, %zu loops translated, stop %d, %llu instructions\n", run.name.c_str(),
                cmp.cuts(), translated.loops, static_cast<int>(dispatch.stop),
                static_cast<unsigned long long>(dispatch.bench.board.instructions()));
}

// The loops of loop-ticks: which the image runs, where its pass lies.
struct TickLoop {
    const char* id;
    uint32_t which;  // the image's choice of loop
    const char* head;
    const char* exit;  // just after the branch back
    bool in_ram;       // run from the image's copy at ram_loop
    size_t instructions;
    bool host_code;
};

void PrintTo(const TickLoop& loop, std::ostream* os)
{
    *os << loop.id;
}

const TickLoop kTickLoops[] = {
    {"RegistersInFlash", 0, "loop_regs", "loop_regs_exit", false, 6, true},
    {"LoadsStoresBranchesInFlash", 1, "loop_mem", "loop_mem_exit", false, 15, true},
    {"LoadsStoresBranchesInRam", 2, "loop_mem", "loop_mem_exit", true, 15, true},
};

class LoopTicks : public ::testing::TestWithParam<TickLoop> {};

// SysTick through a loop that runs as host code: the reload swept so that
// the first tick, and the ticks after it, arrive at every cycle of a pass
// in turn. The entries (their cycle, the stacked frame), what the handler
// saw (RAM), the registers at every cut and after the loop agree; and the
// ticks were taken at every instruction of the loop, so that no slot of a
// pass went untried.
TEST_P(LoopTicks, InterruptsAtEveryCycleOfAPassAgreeWithTheDispatchLoop)
{
    const TickLoop& c = GetParam();
    const ElfImage& image = test_image("loop-ticks");
    constexpr uint32_t kFirstReload = 150, kReloads = 48;  // a pass is well under 48 cycles
    const uint32_t head = *image.symbol(c.head) & ~1u, exit = *image.symbol(c.exit);
    const uint32_t at = c.in_ram ? *image.symbol("ram_loop") : head;
    std::set<uint32_t> interrupted;  // return addresses inside the pass
    size_t loops = 0;
    for (uint32_t reload = kFirstReload; reload < kFirstReload + kReloads; ++reload) {
        const Side::Setup setup = [&](Board& b) {
            std::vector<uint8_t> words;  // reload, then which, little-endian
            for (uint32_t w : {reload, c.which})
                for (int i = 0; i < 4; ++i)
                    words.push_back(static_cast<uint8_t>(w >> (8 * i)));
            b.write_memory(b.symbol("reload"), words);
        };
        Side dispatch(image, false, setup), translated(image, true, setup);
        Comparison cmp(std::string(c.id) + ", reload " + std::to_string(reload));
        run_both(cmp, dispatch, translated, Spans(reload, 2000), dispatch.bench.board.clock().now() + 200'000);
        ASSERT_EQ(cmp.failure(), "");
        ASSERT_EQ(dispatch.stop, RunResult::Stop::Idle) << "reload " << reload << ": " << dispatch.detail;
        for (const Board::ExceptionEntry& e : dispatch.bench.board.exception_entries())
            if (e.return_address - at < exit - head)
                interrupted.insert(e.return_address);
        loops = std::max(loops, translated.loops);
    }
    EXPECT_EQ(interrupted.size(), c.instructions);
    if (c.host_code && kHostCode) {
        EXPECT_GT(loops, 0u) << "the loop never ran as host code: the comparison proves nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopTicks, ::testing::ValuesIn(kTickLoops),
                         [](const ::testing::TestParamInfo<TickLoop>& info) { return info.param.id; });

INSTANTIATE_TEST_SUITE_P(Images, ImageTranslation, ::testing::ValuesIn(images()),
                         [](const ::testing::TestParamInfo<ImageRun>& info) { return info.param.name; });

}  // namespace
}  // namespace vboard::test
