// Whole images on the board's core and on the engine in lockstep: the shipped
// image, the test image and every image in test-images, from reset (or, for
// the images the tests call into, from a call), compared after every
// instruction up to the first exception (the engine has no exception model),
// a branch to itself, a sleep or a breakpoint.
//
// The shipped image also runs on through its exceptions to idle: our core
// enters and leaves each exception, the engine is handed the state that
// results (registers and RAM), and the comparison goes on from there, so
// that the handlers and the code after the first interrupt are compared
// too. CORE_DIFF_TO_IDLE=1 runs every image so (a minute or more).
//
// Our core reaches the board's own peripheral models, wired as the board
// wires them (a Board serves as their container; its engine never runs), and
// each access it makes is recorded; the engine's peripheral windows replay
// those accesses in order, and each must match in address, width and, for a
// write, value.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>

#include "Board.h"
#include "core/Lockstep.h"
#include "offchip/Accelerometer.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

using core::Core;

// Called functions return here, as Board::call has them do.
constexpr uint32_t kReturnAddress = kFlashBase + kFlashSize - 2;
constexpr uint64_t kInstructionCap = 5'000'000;

struct Transfer {
    uint32_t address;
    uint8_t width;
    uint32_t value;
    bool write;
};

std::string transfer_text(const Transfer& t)
{
    return std::string(t.write ? "write" : "read") + std::to_string(t.width * 8) + " " +
           hex32(t.address) + (t.write ? " = " + hex32(t.value) : "");
}

// Our core's bus: the board's models, with virtual time brought to each
// access first, and every access answered kept for the engine.
class RecordingBus : public core::SystemBus {
public:
    explicit RecordingBus(Board& board) : board_(board) {}

    std::optional<uint32_t> read(uint32_t address, uint8_t width, uint32_t pc, core::Ticks at) override
    {
        catch_up(at);
        const auto v = board_.bus().read(address, width, pc, at);
        if (v)
            transfers.push_back({address, width, *v, false});
        return v;
    }
    bool write(uint32_t address, uint8_t width, uint32_t value, uint32_t pc, core::Ticks at) override
    {
        catch_up(at);
        const bool ok = board_.bus().write(address, width, value, pc, at);
        if (ok)
            transfers.push_back({address, width, value, true});
        return ok;
    }
    void catch_up(core::Ticks t)
    {
        if (t > board_.clock().now())
            board_.clock().advance_to(t);
    }

    std::deque<Transfer> transfers;

private:
    Board& board_;
};

class Exceptions : public core::Observer {
public:
    void exception_entered(const ExceptionEntry& e) override { entered = e.exception; }
    void exception_returned(unsigned) override { returned = true; }
    std::optional<unsigned> entered;
    bool returned = false;
};

// One run: an image from reset, or one of its functions called.
struct ImageRun {
    std::string name;       // for the test
    std::string image;      // path
    std::string call = {};  // a function to call instead of reset
    std::string word = {};  // a word of the image to set first,
    uint32_t value = 0;     // to this
    bool to_idle = false;   // on through exceptions
    bool faults = false;    // may end in a fault the engine cannot show (a bus error)
};

std::vector<ImageRun> runs()
{
    std::vector<ImageRun> out = {
        {"Shipped", FIRMWARE_DIR "/firmware.elf"},
        {"ShippedToIdle", FIRMWARE_DIR "/firmware.elf", "", "", 0, true},
        {"TestImage", FIRMWARE_DIR "/firmware-test.elf"},
    };
    std::vector<std::filesystem::path> images;
    for (const auto& e : std::filesystem::directory_iterator(FIRMWARE_DIR "/test-images"))
        if (e.path().extension() == ".elf")
            images.push_back(e.path());
    std::sort(images.begin(), images.end());
    for (const auto& p : images) {
        std::string id;
        for (char c : p.stem().string())
            if (std::isalnum(static_cast<unsigned char>(c)))
                id += c;
        out.push_back({id, p.string()});
    }
    // The images the tests drive beyond their reset: the exception test's
    // loop, called, and each fault the faults image picks by its word.
    out.push_back({"interruptsLoopUnderTest", FIRMWARE_DIR "/test-images/interrupts.elf", "loop_under_test"});
    for (uint32_t scenario : {1u, 2u, 3u})
        out.push_back({"faultsScenario" + std::to_string(scenario), FIRMWARE_DIR "/test-images/faults.elf",
                       "", "scenario", scenario, false, true});
    return out;
}

void PrintTo(const ImageRun& run, std::ostream* os)
{
    *os << run.name;
}

class ImageLockstep : public ::testing::TestWithParam<ImageRun> {};

TEST_P(ImageLockstep, AgreesAfterEveryInstruction)
{
    const ImageRun& run = GetParam();
    const ElfImage image = ElfImage::load(run.image);

    // The board's models as the board wires them, with the accelerometer
    // answering what `make run` has it answer.
    Board board(image);
    board.keep_history(false);
    Accelerometer accel;
    accel.set_register(0x00, 0x4A);
    accel.set_register(0x01, 0x53);
    accel.set_register(0x02, 0x31);
    accel.set_sample(0x0012, 0xFFE0, 0x0400);
    board.attach_spi0_device(accel);

    RecordingBus bus(board);
    // An IT block is one step here: the engine shows no IT state between
    // (the random streams compare inside blocks).
    Lockstep pair(board.nvic(), bus, Engine::Stepping::ItBlocks);
    Exceptions exceptions;
    pair.core.set_observer(&exceptions);

    std::string replay_error;
    pair.engine().map_peripherals({
        [&](uint32_t address, unsigned width) -> uint32_t {
            const Transfer seen{address, static_cast<uint8_t>(width), 0, false};
            if (bus.transfers.empty() || bus.transfers.front().write || bus.transfers.front().address != address ||
                bus.transfers.front().width != width) {
                if (replay_error.empty())
                    replay_error = "the engine made a " + transfer_text(seen) + ", the core " +
                                   (bus.transfers.empty() ? "nothing more" : transfer_text(bus.transfers.front()));
                return 0;
            }
            const uint32_t v = bus.transfers.front().value;
            bus.transfers.pop_front();
            return v;
        },
        [&](uint32_t address, unsigned width, uint32_t value) {
            const Transfer seen{address, static_cast<uint8_t>(width), value, true};
            const Transfer* want = bus.transfers.empty() ? nullptr : &bus.transfers.front();
            if (!want || !want->write || want->address != address || want->width != width || want->value != value) {
                if (replay_error.empty())
                    replay_error = "the engine made a " + transfer_text(seen) + ", the core " +
                                   (want ? transfer_text(*want) : "nothing more");
                return;
            }
            bus.transfers.pop_front();
        },
    });

    for (const Segment& s : image.segments())
        pair.load(s.load_address, s.bytes);
    if (!run.word.empty()) {
        const uint32_t at = *image.symbol(run.word);
        const uint8_t bytes[4] = {static_cast<uint8_t>(run.value), static_cast<uint8_t>(run.value >> 8),
                                  static_cast<uint8_t>(run.value >> 16), static_cast<uint8_t>(run.value >> 24)};
        pair.load(at, bytes);
    }

    if (run.call.empty()) {
        // Reset as the core does it (SP and PC from the vector table, the
        // Thumb bit from the PC's bit 0, the rest of the registers UNKNOWN to
        // the architecture), given to the engine, which has no reset of its own.
        uint8_t reset_vector[4] = {};
        ASSERT_TRUE(pair.core.read_memory(4, reset_vector));
        if (std::all_of(std::begin(reset_vector), std::end(reset_vector), [](uint8_t b) { return b == 0; }))
            GTEST_SKIP() << "no reset path: the tests call its functions";
        pair.core.reset();
        pair.hand_over();
    } else {
        // A NOP where the call returns: the engine reads ahead at a branch target.
        static constexpr uint8_t kNop[] = {0x00, 0xBF};
        pair.load(kReturnAddress, kNop);
        pair.set_reg(Core::kSp, Board::kCallStackTop);
        pair.set_reg(Core::kLr, kReturnAddress | 1);
        pair.set_reg(Core::kXpsr, 1u << 24);
        pair.set_reg(Core::kPc, *image.symbol(run.call) | 1);
    }
    ASSERT_EQ(pair.differences(), std::vector<std::string>{}) << "before the first instruction";

    uint64_t compared = 0, handed_over = 0;
    const bool through_exceptions = run.to_idle || std::getenv("CORE_DIFF_TO_IDLE");
    std::string stop = "the cap of " + std::to_string(kInstructionCap) + " instructions";
    std::vector<std::string> failure;
    while (compared < kInstructionCap) {
        const uint32_t pc = pair.core.reg(Core::kPc);
        if (!run.call.empty() && pc == kReturnAddress) {
            stop = "the return from " + run.call;
            break;
        }
        pair.core.set_clock_divisor(board.clock_control().core_divisor());
        pair.core.exceptions_changed();
        bus.transfers.clear();
        exceptions.entered.reset();
        exceptions.returned = false;
        const uint64_t executed = pair.core.instructions();
        const Lockstep::CoreStep cs = pair.step_core();
        if (exceptions.entered || exceptions.returned) {
            if (!through_exceptions) {
                stop = "exception " + std::to_string(exceptions.entered.value_or(0)) + " taken before " + hex32(pc);
                break;
            }
            // The engine has no exception model: it takes the state our core
            // reached, and the comparison goes on from there.
            pair.hand_over();
            bus.transfers.clear();
            bus.catch_up(pair.core.time());
            if (const auto d = pair.differences(); !d.empty()) {
                failure = d;
                failure.insert(failure.begin(),
                               "the engine does not take the core's state after the exception entry or return at " +
                                   hex32(pc));
                break;
            }
            ++handed_over;
            continue;
        }
        if (cs.exit == Core::Exit::Fault) {
            // The engine must fault alike; an access nothing answers is the
            // exception: its windows answer every address.
            stop = "a fault at " + hex32(pc) + ": " + cs.what;
            if (cs.fault == FaultKind::BusError && !run.faults)
                failure = {"at " + hex32(pc) + " the core took a bus error: " + cs.what};
            if (cs.fault != FaultKind::BusError) {
                const Engine::Step es = pair.engine().step();
                if (es.fault != cs.fault)
                    failure = {std::string("at ") + hex32(pc) + " the core took a fault (" + fault_name(cs.fault) +
                               "), the engine: " + fault_name(es.fault)};
            }
            break;
        }
        if (cs.exit == Core::Exit::Breakpoint || cs.exit == Core::Exit::Lockup) {
            stop = "a breakpoint or lockup at " + hex32(pc);
            break;
        }
        // The engine does not complete a WFI or WFE: it halts with its PC
        // still at the instruction. The comparison ends before the sleep.
        if (cs.exit == Core::Exit::Sleep) {
            stop = "a WFI or WFE, the core asleep at " + hex32(pair.core.reg(Core::kPc));
            break;
        }
        if (cs.exit != Core::Exit::Budget) {
            failure = {"the core left run() with exit " + std::to_string(static_cast<int>(cs.exit))};
            break;
        }
        // As the engine held them after the instruction before, which agreed.
        const std::array<uint32_t, 17> before = pair.compared_registers();
        replay_error.clear();
        const Engine::Step es = pair.engine().step();
        if (!replay_error.empty())
            failure.push_back(replay_error);
        for (const Transfer& t : bus.transfers)
            failure.push_back("the core made a " + transfer_text(t) + ", the engine did not");
        if (es.fault != FaultKind::None)
            failure.push_back(std::string("the engine faulted: ") + fault_name(es.fault) + " (" + es.what + ")");
        for (const std::string& d : pair.differences())
            failure.push_back(d);
        if (!failure.empty()) {
            failure.insert(failure.begin(), "after the instruction at " + hex32(pc) + " (" +
                                                std::to_string(compared) + " compared before it)\n  before: " +
                                                registers_text(before));
            break;
        }
        compared += pair.core.instructions() - executed;
        bus.catch_up(pair.core.time());
        // A run that starts at a branch to itself runs it: the spin is seen here.
        if (pair.core.reg(Core::kPc) == pc) {
            stop = "a branch to itself at " + hex32(pc);
            break;
        }
    }

    std::printf("[ counts   ] %s: %llu instructions compared, up to %s", run.name.c_str(),
                static_cast<unsigned long long>(compared), stop.c_str());
    if (through_exceptions)
        std::printf("; %llu exception entries and returns handed to the engine",
                    static_cast<unsigned long long>(handed_over));
    std::printf("\n");
    std::string text;
    for (const std::string& l : failure)
        text += "\n  " + l;
    EXPECT_TRUE(failure.empty()) << run.image << (run.call.empty() ? "" : " calling " + run.call) << text;
    EXPECT_GT(compared, 0u) << "nothing compared: " << stop;
    if (run.to_idle) {
        EXPECT_GT(handed_over, 0u) << "no exception handed over on the way to idle";
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ImageLockstep, ::testing::ValuesIn(runs()),
                         [](const ::testing::TestParamInfo<ImageRun>& info) { return info.param.name; });

}  // namespace
}  // namespace vboard::test
