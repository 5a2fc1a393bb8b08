#pragma once
// The virtual board: the wiring of the board's own Cortex-M3 core (sim/core)
// with the chip's flash and RAM, the peripheral models behind the bus, the
// devices on the board, and one virtual clock.
//
// The core counts the cycles of each instruction and makes each bus access
// at its own time; the board runs each model's events when the core reaches
// them (at an access, or at the instruction boundary where they fall due).
//
// Its parts, each in its own files: CoreBus, the core's side of the bus;
// PollTracker, where a wait spins; BoardDebugger, the board as a debugger
// sees it; CallHarness, calls into the image for the tests and the bench.
// What is here is the wiring and the run: how the core stops, and why.

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BoardDebugger.h"
#include "CallHarness.h"
#include "CoreBus.h"
#include "PollTracker.h"
#include "RunResult.h"
#include "bus/Bus.h"
#include "bus/Clock.h"
#include "core/Core.h"
#include "devices/ClockControl.h"
#include "devices/Gpio.h"
#include "devices/Spi.h"
#include "devices/Uart.h"
#include "devices/Watchdog.h"
#include "image/ElfImage.h"
#include "offchip/Terminal.h"
#include "scs/DebugControl.h"
#include "scs/Dwt.h"
#include "scs/Fpb.h"
#include "scs/Itm.h"
#include "scs/Nvic.h"
#include "scs/RomTable.h"
#include "scs/SysTick.h"
#include "trace/Wires.h"

namespace vboard::semihost {
class Semihost;
}

namespace vboard {

class BoardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a trace or a profile hears of a run (Board::observe_execution()):
// each instruction as it starts, and each exception entry and return as
// core::Observer reports them.
class ExecutionObserver : public core::InstructionObserver {
public:
    virtual void exception_entered(const core::Observer::ExceptionEntry&) {}
    virtual void exception_returned(unsigned /*exception*/) {}
};

class Board : private core::Observer, private core::InstructionObserver {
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
    SysTick& systick() { return systick_; }
    Dwt& dwt() { return dwt_; }
    // The debug and trace components: what the stimulus ports take goes to
    // Itm::on_write's listener.
    Itm& itm() { return itm_; }
    Fpb& fpb() { return fpb_; }
    DebugControl& debug_control() { return debug_control_; }
    Spi& spi0() { return spi0_; }
    Spi& spi1() { return spi1_; }
    // Port 0, 1 or 2.
    GpioPort& gpio(unsigned port);
    // The pins the board wires to something, and what: "UART TX" on
    // P0.2, "accelerometer CS" on P1.7, in port and pin order.
    struct WiredPin {
        unsigned port, pin;
        std::string_view role;
    };
    static std::span<const WiredPin> wired_pins();
    // Whether the chip drives the pin: as the port's own output, or as a
    // line that a peripheral sends on while the pin has its function (the
    // UART's transmit line, SPI0's clock and MOSI).
    bool pin_output(unsigned port, unsigned pin);

    // Puts a device on SPI0 with its chip select on port 1 pin 7, as the
    // accelerometer is wired.
    void attach_spi0_device(SpiDevice& device);
    ClockControl& clock_control() { return clock_control_; }
    Watchdog& watchdog() { return watchdog_; }
    Uart& uart() { return uart_; }
    // What a waveform dump draws (trace/Vcd.h), the chip select among them.
    TracedWires traced_wires();

    // The serial terminal on the UART's pins (receive port 0 pin 1, transmit
    // pin 2). It hears a frame only while the transmit pin has its UART
    // function, and what it sends reaches the UART only while the receive pin
    // has it: a frame that starts before bring-up has routed the pin, or
    // while the UART has no clock, is lost, as on the board.
    Terminal& terminal() { return terminal_; }
    void on_terminal_receive(std::function<void(const Uart::SentFrame&)> listener)
    {
        terminal_.on_receive(std::move(listener));
    }
    // The terminal starts sending a byte at `at`, or as soon as its line is
    // free: bytes given the same time follow each other back to back at the
    // terminal's 115200 baud, 8N1.
    void terminal_send(Cycles at, uint8_t byte) { terminal_.send(at, byte); }
    void terminal_send_error(Cycles at, Uart::LineError error, uint8_t byte = 0)
    {
        terminal_.send_error(at, error, byte);
    }
    // The terminal sends the stream's bytes (Terminal::send_stream) from
    // `at`; without a time, from the moment the firmware has set the UART
    // up to receive (its clock on, COMLCR written since reset, the receive
    // pin routed to it), as a person types once the board has booted.
    void terminal_send_stream(std::optional<Cycles> at, Terminal::Source source);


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
    // Flash too, as a debugger would write it: code already run from there
    // runs as written next time.
    void write_memory(uint32_t address, std::span<const uint8_t> bytes);
    std::vector<uint8_t> read_memory(uint32_t address, uint32_t length) const;

    uint64_t instructions() const { return core_.instructions(); }
    // Cycles of the core clock since the board was made.
    uint64_t cycles() const { return core_.cycles(); }
    core::Core& core() { return core_; }
    // Counts how often each instruction address executes, from now on; for
    // tests that count loop iterations, and for benchmarks.
    void set_profiling(bool on) { core_.set_profiling(on); }
    uint64_t executions(uint32_t address) const { return core_.executions(address); }

    // Tells `observer` of every instruction, exception entry and return from
    // now on, until forget_execution_observer(), which an observer may call
    // from inside its own calls. While any is set, every instruction takes
    // the core's slow side.
    void observe_execution(ExecutionObserver& observer);
    void forget_execution_observer(ExecutionObserver& observer);

    // Calls fn each time the core is about to execute the instruction at
    // `address`: for measurements at points of the code.
    void on_pc(uint32_t address, std::function<void()> fn);

    // Records the lowest address written in [low, high), the stack's reach,
    // exception frames included. Slows every store into that range.
    void track_stack(uint32_t low, uint32_t high) { core_.track_writes(low, high); }
    std::optional<uint32_t> lowest_stack_write() const { return core_.lowest_write(); }
    // Starts the record afresh, e.g. once the start-up has zero-filled the stack.
    void restart_stack_record() { core_.restart_write_record(); }

    // r0 to r15 as the core holds them between instructions, then the
    // special registers a debugger shows.
    static constexpr unsigned kXpsr = core::Core::kXpsr, kMsp = core::Core::kMsp,
                              kPsp = core::Core::kPsp, kPrimask = core::Core::kPrimask,
                              kBasepri = core::Core::kBasepri, kFaultmask = core::Core::kFaultmask,
                              kControl = core::Core::kControl;
    uint32_t core_register(unsigned n) const;
    // As a debugger writes them while the core is halted. The PC keeps the
    // Thumb state whatever bit 0 says; writing xPSR writes its exception
    // number too.
    void set_core_register(unsigned n, uint32_t value);

    // What reset the chip. Every cause resets it the same way; they differ
    // only in who asked.
    enum class ResetCause {
        PowerOn,             // the supply coming up: the first reset of a run
        ResetPin,            // the chip's reset pin pulled low (a scenario's reset step)
        Watchdog,            // the watchdog timed out in its reset mode
        SystemResetRequest,  // the firmware wrote AIRCR with SYSRESETREQ set
        Debugger,            // monitor reset, or a debugger's flash programming done
    };
    struct ResetRecord {
        ResetCause cause;
        Cycles time;  // virtual time of the reset itself
    };
    // Resets the chip: every model to its reset state, the core's SP and PC
    // from words 0 and 1 of the vector table at address 0. RAM keeps what it
    // held. Every reset of the board comes through here, so that this is the
    // one place that knows why the chip last reset.
    void reset(ResetCause cause = ResetCause::ResetPin);
    // The latest reset, if any has been made since the board was built.
    const std::optional<ResetRecord>& last_reset() const { return last_reset_; }
    // Called after each reset, with its cause and time.
    void on_reset(std::function<void(const ResetRecord&)> listener) { reset_listeners_.push_back(std::move(listener)); }

    using RunResult = vboard::RunResult;
    // Runs the image from where the core stands, as the chip would: interrupts
    // and faults enter their handlers. While the core spins on a branch to
    // itself in thread mode, virtual time skips to the next event. Without
    // stop_when_idle the run goes on to the time limit.
    RunResult run(Cycles time_limit, bool stop_when_idle = true);
    // After a run that ended with the core stopped for good (idle, a
    // handler that spins, a lockup, a breakpoint instruction), the UART's
    // line goes on as the chip's would: what its holding and shift
    // registers hold goes out to the terminal, the core standing still.
    // Virtual time moves to the end of those frames, no further than
    // `limit`, and no further once the stop flag is raised; the core's
    // cycles and the run's result stay as they were. After any other end of
    // a run, nothing.
    void finish_sending(Cycles limit);

    // A flag that a signal handler may set: run() looks at it every
    // millisecond of virtual time and at every stop of the core, and returns
    // Stop::Interrupted once it is non-zero. Reading
    // a volatile sig_atomic_t is all the board does with it, which is what
    // makes setting it from a handler safe.
    void stop_on(const volatile std::sig_atomic_t* flag) { core_bus_.stop_on(flag); }

    // The register the core reads again and again without writing anything
    // in between: where a wait without time-out spins (PollTracker).
    using Poll = PollTracker::Poll;
    // The poll the core is in now, at its current exception level, if the
    // latest reads look like one: at least two of them, and the latest no
    // longer ago than a few of its periods.
    std::optional<Poll> current_poll() const;
    // "polling SPI0.SPISTA at PC ... since ...", or "" when there is none.
    std::string describe_poll() const;
    // Every model on the bus, in the order they were attached.
    const std::vector<Peripheral*>& models() const { return models_; }
    // The board as a debugger sees it: breakpoints, steps, halts, memory.
    BoardDebugger& debugger() { return debugger_; }

    // Serves each `bkpt 0xAB` as a semihosting call with `semihost`, as a
    // debugger would: the call is made with r0 and r1, its result goes to
    // r0, and the core goes on after the BKPT, which costs
    // kSemihostingCycles (the core halts for the debugger and resumes,
    // which takes no virtual time). A call that ends the firmware ends the
    // run, Stop::Exit with its status. Without one (nullptr, the default),
    // that BKPT stops the run as any other.
    static constexpr unsigned kSemihostingCycles = 1;
    void serve_semihosting(semihost::Semihost* semihost) { semihost_ = semihost; }

    // Every exception the core has entered, in order.
    using ExceptionEntry = core::Observer::ExceptionEntry;
    const std::vector<ExceptionEntry>& exception_entries() const { return entries_; }

    // Whether the board keeps every bus access and every exception entry,
    // and its models what crossed each wire (UART frames, SPI bytes, pin
    // changes), as tests need (the default). A long run of vboard turns this
    // off: a poll loop reads millions of registers a second of virtual time,
    // a busy line interrupts thousands of times and a pin loop toggles
    // millions; reports need only the latest, and logs take what they need
    // from the models' watchers as it happens.
    void keep_history(bool on);
    uint64_t exception_returns() const { return returns_; }

    // Oscillator cycles per core clock cycle, as the clock control block sets
    // them: how far virtual time moves per cycle of the core.
    void set_core_clock_divisor(uint32_t divisor) { core_.set_clock_divisor(divisor); }

private:
    // What the core reports as it happens.
    void exception_entered(const ExceptionEntry& entry) override;
    void exception_returned(unsigned exception) override;
    void fault_raised(const core::Observer::Fault& fault) override;
    // What the core tells of each instruction, passed on to the execution observers.
    void instruction(const Step& step) override;
    void withdrawn() override;
    // Tells each observer, then drops those forgotten meanwhile.
    template <typename Tell>
    void tell_execution_observers(const Tell& tell)
    {
        telling_ = true;
        for (ExecutionObserver* o : execution_observers_)
            if (o)
                tell(*o);
        telling_ = false;
        if (observers_forgotten_)
            sweep_execution_observers();
    }
    void sweep_execution_observers();

    enum class Mode { Call, Run };
    // Runs the core until it stops for the board; true when the run or call ends.
    bool handle_exit(core::Core::Exit exit, Mode mode);
    // Called at a branch to itself while running; false stops the run.
    bool on_spin(uint32_t pc);
    // Anything in progress that could still change what the firmware sees,
    // an exception that is due included: as each model and device says.
    // `besides`: a model left out of the question.
    bool could_wake(const Peripheral* besides = nullptr) const;
    void stop_run(RunResult::Stop stop, std::string detail);
    // "<what> at PC ... after N oscillator cycles", and the poll if any.
    std::string stopped_at(std::string_view what) const;
    // After a write: the streams waiting for the UART's set-up start once it is.
    void start_streams_if_set_up();
    // True when the run halts for the debugger here.
    bool debug_halt();
    // At a BKPT: makes the semihosting call, if it is one and they are
    // served; true once the call is made (`ends` then says whether the run
    // or call ends there).
    bool semihosting_call(Mode mode, bool& ends);
    // An FPB breakpoint or a DWT PC match at the next instruction: true
    // when the run or call ends, false when it goes on from an exception
    // entered, nullopt when it goes on as if nothing had happened.
    std::optional<bool> pc_debug_event(uint32_t at, Mode mode);
    // The DWT's data comparators that an access has hit.
    void data_debug_event(uint32_t comparators, Mode mode);
    // DCRSR's register numbers.
    uint32_t debug_register(unsigned regsel) const;
    void set_debug_register(unsigned regsel, uint32_t value);
    void update_stops(uint32_t address);

    const uint8_t* host_pointer(uint32_t address, uint32_t length) const;
    // "PC 0x0000021E <SpiFunction+0x12>", as ElfImage::describe() gives it.
    std::string where(uint32_t pc) const;
    // The call harness's run of a called function, until it returns to
    // CallHarness::kReturnAddress or stops: the fault that ended it, or
    // whether its budget ran out.
    friend class CallHarness;
    struct CallEnd {
        std::optional<std::string> fault;
        bool budget_spent;
    };
    CallEnd run_call(uint64_t budget);
    // A reset the chip asked for itself (the watchdog, SYSRESETREQ) that no
    // call has reported yet.
    std::optional<ResetRecord> take_reset_request();
    // The watchdog or SYSRESETREQ: the chip resets at the next instruction
    // boundary of a run; a called function is stopped, and the call reports it.
    void request_reset(ResetCause cause);
    // At the time limit: the core waits in thread mode (a branch to itself,
    // or asleep in WFI or WFE) and the watchdog, counting, is the only thing
    // that could still wake it.
    bool idle_but_for_watchdog() const;
    uint32_t pc() const { return core_.reg(15); }

    const ElfImage& image_;
    VirtualClock clock_;
    Bus bus_;
    Nvic nvic_;
    // Core clock cycles up to the present virtual time, mid-instruction too.
    uint64_t core_cycles_now() const;
    SysTick systick_;
    DebugControl debug_control_;
    Dwt dwt_;
    Itm itm_;
    Fpb fpb_;
    RomTable rom_table_;
    ClockControl clock_control_;  // before the models that take their clocks from it
    Watchdog watchdog_;
    Spi spi0_;
    Spi spi1_;
    GpioPort gp0_;
    GpioPort gp1_;
    GpioPort gp2_;
    Uart uart_;
    Terminal terminal_;
    std::vector<Terminal::Source> waiting_streams_;  // for the UART's set-up

    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    PollTracker polls_;
    CoreBus core_bus_;
    core::Core core_;

    bool stop_requested_ = false;  // a call or run ends at the next boundary
    bool budget_spent_ = false;
    std::optional<std::string> core_fault_;  // a fault that ends a call
    std::vector<ExceptionEntry> entries_;
    std::unordered_map<unsigned, ExceptionEntry> latest_entry_;  // by exception number
    bool keep_history_ = true;
    uint64_t returns_ = 0;
    std::vector<Peripheral*> models_;
    SpiDevice* spi0_device_ = nullptr;
    std::string fault_detail_;  // the last fault taken, for the report of a hang
    std::unordered_map<uint32_t, std::vector<std::function<void()>>> pc_watches_;
    std::vector<ExecutionObserver*> execution_observers_;  // null: forgotten, to be swept
    bool observers_forgotten_ = false;
    bool telling_ = false;  // inside tell_execution_observers()
    bool running_ = false;  // run(): faults are taken, not reported
    bool stop_when_idle_ = true;
    std::optional<RunResult> run_stop_;
    std::optional<ResetRecord> reset_request_;  // asked for during a call, not yet reported
    std::optional<ResetCause> reset_pending_;   // a reset to do at the next instruction boundary
    std::optional<ResetRecord> last_reset_;
    std::optional<uint32_t> spin_at_;  // the PC of the latest Spin exit
    std::vector<std::function<void(const ResetRecord&)>> reset_listeners_;

    semihost::Semihost* semihost_ = nullptr;

    BoardDebugger debugger_;
    CallHarness harness_;
};

}  // namespace vboard
