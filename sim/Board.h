#pragma once
// The virtual board: a Cortex-M3 core (Unicorn) with the chip's flash and RAM,
// the peripheral models behind the bus, and one virtual clock.
//
// Debian's Unicorn 2.0.1 reports the PC of a translated block's first
// instruction inside memory callbacks, so the board follows execution with a
// per-instruction hook: it knows the exact PC of every access and advances
// virtual time one core clock cycle per instruction, running each model's
// events at the instruction boundary where they fall due.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Bus.h"
#include "Clock.h"
#include "ElfImage.h"
#include "Nvic.h"
#include "Spi.h"
#include "Uart.h"

struct uc_struct;

namespace vboard {

class BoardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Board {
public:
    // Instructions a called function may run before the call is abandoned.
    static constexpr uint64_t kCallBudget = 10'000'000;
    // Called functions run on a stack at the top of RAM, and tests place
    // their buffers just below it, well above the image's own RAM.
    static constexpr uint32_t kCallStackTop = 0x20002000;
    static constexpr uint32_t kScratchBase = 0x20001000;
    static constexpr uint32_t kScratchSize = 0x800;

    explicit Board(const ElfImage& image);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const ElfImage& image() const { return image_; }
    VirtualClock& clock() { return clock_; }
    Bus& bus() { return bus_; }
    const Bus& bus() const { return bus_; }
    Nvic& nvic() { return nvic_; }
    Spi& spi0() { return spi0_; }
    Spi& spi1() { return spi1_; }
    Uart& uart() { return uart_; }

    // Calls a firmware function by its symbol as C code would: arguments in
    // r0 to r3, the result from r0. Throws BoardError, with the PC and what
    // happened, on a bus error, a fault, or when the function has not
    // returned within `budget` instructions.
    uint32_t call(std::string_view function, const std::vector<uint32_t>& args = {},
                  uint64_t budget = kCallBudget);
    // The same for code at an address (a Thumb entry; bit 0 is added).
    uint32_t call_at(uint32_t entry, const std::vector<uint32_t>& args = {},
                     uint64_t budget = kCallBudget, std::string_view name = "call");

    // Address of a symbol of the image; throws if there is none.
    uint32_t symbol(std::string_view name) const;

    // A buffer of the scratch area, zero-filled; valid for the board's life.
    uint32_t alloc(uint32_t bytes);
    void write_memory(uint32_t address, std::span<const uint8_t> bytes);
    std::vector<uint8_t> read_memory(uint32_t address, uint32_t length) const;

    uint64_t instructions() const { return executed_; }

    // Oscillator cycles per core clock cycle, as the clock control block sets
    // them: how far virtual time moves per executed instruction.
    void set_core_clock_divisor(uint32_t divisor) { ticks_per_instruction_ = divisor; }

private:
    struct MmioWindow {
        Board* board;
        uint32_t base;
    };

    friend struct Hooks;  // the engine's callbacks, in Board.cpp

    void map_window(uint32_t base, uint32_t size);
    uint8_t* host_pointer(uint32_t address, uint32_t length);
    const uint8_t* host_pointer(uint32_t address, uint32_t length) const;
    void request_stop();
    std::string where(uint32_t pc) const;

    const ElfImage& image_;
    VirtualClock clock_;
    Bus bus_;
    Nvic nvic_;
    Spi spi0_;
    Spi spi1_;
    Uart uart_;

    uc_struct* uc_ = nullptr;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::vector<std::unique_ptr<MmioWindow>> windows_;

    uint64_t executed_ = 0;
    Cycles time_ = 0;  // when the next instruction starts
    uint32_t ticks_per_instruction_ = 1;
    uint64_t budget_end_ = ~uint64_t{0};
    uint32_t pc_ = 0;
    bool stop_requested_ = false;
    bool budget_spent_ = false;
    std::optional<BusError> memory_fault_;
    uint32_t scratch_used_ = 0;
};

}  // namespace vboard
