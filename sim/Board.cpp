#include "Board.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "bus/MemoryMap.h"
#include "semihost/Semihost.h"
#include "text/Text.h"

namespace vboard {

namespace {

constexpr uint32_t kSpi0Base = 0x40004000;
constexpr unsigned kSpi0Port = 1, kSpi0MisoPin = 4, kSpi0SclkPin = 5, kSpi0MosiPin = 6;
constexpr unsigned kSpi0Function = 2;
constexpr unsigned kAccelChipSelectPort = 1, kAccelChipSelectPin = 7;
constexpr unsigned kUartPort = 0, kUartRxPin = 1, kUartTxPin = 2;
constexpr unsigned kUartFunction = 3;
constexpr unsigned kUartIrq = 17;
constexpr uint32_t kSpi1Base = 0x40004400;
constexpr uint32_t kGp0Base = 0x40006000;
constexpr uint32_t kGp1Base = 0x40006030;
constexpr uint32_t kGp2Base = 0x40006060;

}  // namespace

Board::Board(const ElfImage& image)
    : image_(image),
      systick_(clock_, [this] { return core_cycles_now(); }, [this] { return core_.clock_divisor(); }),
      debug_control_(DebugControl::BoardLink{
          [this] { return debugger_.attached(); },
          [this] { return debugger_.attached() && !core_bus_.in_access(); },
          [this] { return core_.sleeping(); },
          [this] { return !core_.lockup_reason().empty(); },
          [this] { return core_.instructions(); },
          [this] {
              debugger_.request_halt();
              core_.request_exit();
          },
          [this](unsigned regsel) { return debug_register(regsel); },
          [this](unsigned regsel, uint32_t value) { set_debug_register(regsel, value); },
          [this] { return nvic_.exception_pending(Nvic::kDebugMonitor); },
          [this] {
              nvic_.set_exception_pending(Nvic::kDebugMonitor);
              core_.exceptions_changed();
          },
      }),
      dwt_(clock_, [this] { return core_.clock_divisor(); }, Dwt::CoreLink{
          [this] { return core_cycles_now(); },
          [this] { return core_.cycle_shares(); },
          [this](bool on) { core_.attribute_cycles(on); },
          [this] { return core_bus_.in_access() ? std::optional(core_.reg(15)) : std::nullopt; },
          [this](unsigned n, std::optional<core::Core::WatchRange> range) {
              core_.set_comparator_watch(n, range);
          },
          [this](const std::set<uint32_t>& before, const std::set<uint32_t>& after) {
              for (const auto* set : {&before, &after})
                  for (uint32_t a : *set)
                      update_stops(a);
          },
      }),
      itm_([this] {
          if (!core_bus_.in_access())
              return Itm::Master::Debugger;
          return core_.privileged() ? Itm::Master::Privileged : Itm::Master::Unprivileged;
      }),
      watchdog_(clock_),
      spi0_("SPI0", kSpi0Base, clock_, [this] { return clock_control_.spi0_clock(); }),
      spi1_("SPI1", kSpi1Base, clock_, [this] { return clock_control_.spi1_clock(); }),
      // Ports 0 and 1 pull their pins up; port 2's inputs read 0 after reset.
      gp0_("GP0", kGp0Base, clock_, 0xFF),
      gp1_("GP1", kGp1Base, clock_, 0xFF),
      gp2_("GP2", kGp2Base, clock_, 0x00),
      uart_(clock_, [this] { return clock_control_.uart_clock(); }),
      terminal_(clock_,
                [this](uint8_t byte, std::optional<Uart::LineError> error) {
                    if (gp0_.function(kUartRxPin) != kUartFunction)
                        return;
                    if (error)
                        uart_.inject_error(clock_.now(), *error, byte);
                    else
                        uart_.inject(clock_.now(), byte);
                }),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0),
      polls_(nvic_),
      core_bus_(clock_, bus_, polls_, core_),
      core_(nvic_, core_bus_, flash_, ram_),
      debugger_(*this, [this](uint32_t address) { update_stops(address); }, [this] { start_streams_if_set_up(); }),
      harness_(*this)
{
    // The system timer's and the debug control block's registers lie inside
    // the NVIC's range: the bus gives an address to the first model attached
    // that covers it.
    for (Peripheral* m : std::initializer_list<Peripheral*>{&systick_, &debug_control_, &nvic_, &itm_, &dwt_,
                                                            &fpb_, &rom_table_, &clock_control_, &watchdog_,
                                                            &spi0_, &spi1_, &gp0_, &gp1_, &gp2_, &uart_}) {
        bus_.attach(*m);
        models_.push_back(m);
    }
    core_.set_observer(this);
    nvic_.attach_core(core_);
    core_bus_.after_write([this] { start_streams_if_set_up(); });

    clock_control_.on_change([this] {
        set_core_clock_divisor(clock_control_.core_divisor());
        systick_.clock_changed();
        dwt_.clock_changed();
        uart_.clock_changed();
    });
    uart_.set_irq_line([this](bool level) { nvic_.set_line(kUartIrq, level); });
    uart_.on_sent([this](const Uart::SentFrame& frame) {
        if (gp0_.function(kUartTxPin) == kUartFunction)
            terminal_.receive(frame);
    });
    systick_.on_tick([this] { nvic_.set_exception_pending(Nvic::kSysTick); });
    debug_control_.on_trace_enable([this](bool on) {
        dwt_.set_trace_enabled(on);
        itm_.set_trace_enabled(on);
    });
    dwt_.on_cycle_match([this] {
        nvic_.record_debug_event(Nvic::kDfsrDwtTrap);
        if (running_ && debugger_.attached()) {
            stop_run(RunResult::Stop::Watchpoint, stopped_at("DWT cycle count match"));
        } else if (debug_control_.monitor_enabled()) {
            nvic_.set_exception_pending(Nvic::kDebugMonitor);
            core_.exceptions_changed();
        }
    });
    fpb_.on_change([this](const std::set<uint32_t>& before, const std::set<uint32_t>& after) {
        for (const auto* set : {&before, &after})
            for (uint32_t a : *set)
                update_stops(a);
    });
    watchdog_.set_irq_line([this](bool level) { nvic_.set_line(Watchdog::kIrqNumber, level); });
    watchdog_.on_reset_request([this] { request_reset(ResetCause::Watchdog); });
    nvic_.on_reset_request([this] { request_reset(ResetCause::SystemResetRequest); });

    // SPI0 on port 1: MISO pin 4, SCLK pin 5, MOSI pin 6, each with function 2.
    // MISO idles at the pin's pull-up when nothing drives it.
    spi0_.set_pins(Spi::Pins{
        [this] { return gp1_.function(kSpi0SclkPin) == kSpi0Function &&
                        gp1_.function(kSpi0MosiPin) == kSpi0Function; },
        [this] { return gp1_.function(kSpi0MisoPin) == kSpi0Function; },
        [this] { return gp1_.level(kSpi0MisoPin) ? uint8_t{0xFF} : uint8_t{0x00}; },
    });
    gpio(kAccelChipSelectPort).on_change(kAccelChipSelectPin, [this](bool level, Cycles time) {
        if (spi0_device_)
            spi0_device_->chip_select(!level, time);
    });

    for (const Segment& s : image.segments()) {
        if (!host_pointer(s.load_address, static_cast<uint32_t>(s.bytes.size())))
            throw BoardError(image.path() + ": segment at " + hex32(s.load_address) +
                             " does not fit flash or RAM");
        core_.write_memory(s.load_address, s.bytes);
    }
    // The return's pipeline refill costs what it costs for a 16-bit target,
    // as for any address outside flash and RAM.
    core_.set_stop(CallHarness::kReturnAddress, true);
}

Board::~Board() = default;

// Rounds down to whole core cycles on both sides of the instruction's start. With a divisor of 4
// and the core at time 100 and cycle 25, time 110 gives 25 + 10 / 4 = 27, and time 90 gives 25 -
// (10 + 3) / 4 = 22. The second branch is needed because the clock can lag the core: the loops
// advance it only after core_.run() has returned.
uint64_t Board::core_cycles_now() const
{
    // The core stands at its instruction's start; an access comes later in it.
    const Cycles now = clock_.now(), at = core_.time();
    const uint32_t div = core_.clock_divisor();
    return now >= at ? core_.cycles() + (now - at) / div : core_.cycles() - (at - now + div - 1) / div;
}

void Board::terminal_send_stream(std::optional<Cycles> at, Terminal::Source source)
{
    if (at) {
        terminal_.send_stream(*at, std::move(source));
        return;
    }
    waiting_streams_.push_back(std::move(source));
    start_streams_if_set_up();
}

void Board::start_streams_if_set_up()
{
    if (waiting_streams_.empty() || !clock_control_.uart_clock() || !uart_.line_control_written() ||
        gp0_.function(kUartRxPin) != kUartFunction)
        return;
    for (Terminal::Source& source : std::exchange(waiting_streams_, {}))
        terminal_.send_stream(clock_.now(), std::move(source));
}

void Board::finish_sending(Cycles limit)
{
    using Stop = RunResult::Stop;
    if (!run_stop_ || (run_stop_->stop != Stop::Idle && run_stop_->stop != Stop::HandlerHang &&
                       run_stop_->stop != Stop::Lockup && run_stop_->stop != Stop::Breakpoint &&
                       run_stop_->stop != Stop::Exit))
        return;
    // Bounded by what the two registers hold now: a byte that cannot start
    // (no clock, say) is not waited for.
    const Cycles end = std::min(limit, uart_.transmit_end());
    while (clock_.now() < end && !core_bus_.stop_raised())
        clock_.advance_to(std::min(end, clock_.now() + CoreBus::kStopCheckPeriod));
}

void Board::observe_execution(ExecutionObserver& observer)
{
    execution_observers_.push_back(&observer);
    core_.set_instruction_observer(this);
}

void Board::forget_execution_observer(ExecutionObserver& observer)
{
    // Swept after the call that tells them, or now between runs.
    for (auto& o : execution_observers_)
        if (o == &observer) {
            o = nullptr;
            observers_forgotten_ = true;
        }
    if (!telling_)
        sweep_execution_observers();
}

void Board::sweep_execution_observers()
{
    std::erase(execution_observers_, nullptr);
    observers_forgotten_ = false;
    if (execution_observers_.empty())
        core_.set_instruction_observer(nullptr);
}

void Board::instruction(const Step& step)
{
    tell_execution_observers([&step](ExecutionObserver& o) { o.instruction(step); });
}

void Board::withdrawn()
{
    tell_execution_observers([](ExecutionObserver& o) { o.withdrawn(); });
}

void Board::exception_entered(const ExceptionEntry& entry)
{
    if (!execution_observers_.empty())
        tell_execution_observers([&entry](ExecutionObserver& o) { o.exception_entered(entry); });
    debugger_.exception_entered();
    latest_entry_.insert_or_assign(entry.exception, entry);
    if (keep_history_)
        entries_.push_back(entry);
}

void Board::exception_returned(unsigned exception)
{
    if (!execution_observers_.empty())
        tell_execution_observers([exception](ExecutionObserver& o) { o.exception_returned(exception); });
    ++returns_;
}

void Board::fault_raised(const core::Observer::Fault& fault)
{
    if (fault.cfsr_bits & Nvic::kCfsrImpreciseBusError) {
        // Raised after the store, by the instruction it comes back before:
        // the chip keeps no address, nor does the report. The bus error it
        // comes from is no fault of what runs now.
        bus_.clear_error();
        fault_detail_ = fault.what + " before " + where(fault.pc);
        return;
    }
    std::string what = fault.what;
    // A bus error says best why: nothing answered, and what was asked.
    if (const auto& e = bus_.error())
        what = "bus error: " + e->what;
    fault_detail_ = what + " at " + where(fault.pc);
}

bool Board::handle_exit(core::Core::Exit exit, Mode mode)
{
    using Exit = core::Core::Exit;
    const uint32_t at = pc();
    switch (exit) {
    case Exit::Requested:
        if (mode == Mode::Run && debugger_.take_step_entry()) {
            nvic_.record_debug_event(Nvic::kDfsrHalted);
            stop_run(RunResult::Stop::Step, "stepped to " + where(at));
            return true;
        }
        [[fallthrough]];
    case Exit::Deadline:
        if (mode == Mode::Run && debugger_.halt_requested())
            return debug_halt();
        return run_stop_.has_value() || stop_requested_;
    case Exit::Budget:
        if (mode == Mode::Run && debugger_.stepping()) {
            nvic_.record_debug_event(Nvic::kDfsrHalted);
            stop_run(RunResult::Stop::Step, "stepped to " + where(at));
            return true;
        }
        budget_spent_ = true;
        return true;
    case Exit::StopAddress:
        if (mode == Mode::Call && at == CallHarness::kReturnAddress)
            return true;
        if (mode == Mode::Run && debug_halt())
            return true;
        if (fpb_.breaks_at(at) || dwt_.matches_pc(at))
            if (const auto ends = pc_debug_event(at, mode))
                return *ends;
        if (const auto w = pc_watches_.find(at); w != pc_watches_.end())
            for (const auto& fn : w->second)
                fn();
        return run_stop_.has_value() || stop_requested_;
    case Exit::Spin:
        if (mode == Mode::Run && !debugger_.stepping())
            return !on_spin(at);
        // A called function or a step runs the branch once, as any other.
        core_.skip_spin(core_.time() + 1);
        return mode == Mode::Run && debugger_.stepping() && handle_exit(Exit::Budget, mode);
    case Exit::Sleep:
        // WFI or WFE: the core sleeps until an interrupt or an event wakes it.
        if (mode == Mode::Run && !debugger_.stepping() && stop_when_idle_ && !could_wake()) {
            stop_run(RunResult::Stop::Idle, "idle, asleep at " + where(at));
            return true;
        }
        if (clock_.next_event() == kNever) {
            core_fault_ = "asleep at " + where(at) + " with nothing to wake the core";
            return true;
        }
        core_.sleep_until(clock_.next_event());
        return false;
    case Exit::Watchpoint: {
        if (const uint32_t comparators = core_.take_comparator_hits())
            data_debug_event(comparators, mode);
        const auto hit = core_.watch_hit();
        if (!hit || run_stop_)
            return run_stop_.has_value() || stop_requested_;
        nvic_.record_debug_event(Nvic::kDfsrDwtTrap);
        stop_run(RunResult::Stop::Watchpoint,
                 "watchpoint at " + hex32(hit->address) + ", halted at " + where(at));
        run_stop_->watch = RunResult::WatchHit{hit->address, hit->kind};
        return true;
    }
    case Exit::Breakpoint:
        if (bool ends; semihosting_call(mode, ends))
            return ends;
    {
        nvic_.record_debug_event(Nvic::kDfsrBkpt);
        // BKPT 0xAB is how firmware asks its debugger to serve a semihosting call.
        const uint8_t* code = host_pointer(at, 2);
        const std::string note = code && code[0] == 0xAB && code[1] == 0xBE
                                     ? " (bkpt 0xAB: a semihosting call, which --semihosting serves)"
                                     : "";
        if (mode == Mode::Run)
            stop_run(RunResult::Stop::Breakpoint, "breakpoint at " + where(at) + note);
        else
            core_fault_ = "breakpoint instruction at " + where(at) + note;
        return true;
    }
    case Exit::Fault:
        core_fault_ = fault_detail_;
        return true;
    case Exit::Lockup:
        if (mode == Mode::Run)
            stop_run(RunResult::Stop::Lockup, "lockup: " + core_.lockup_reason());
        else
            core_fault_ = "lockup: " + core_.lockup_reason();
        return true;
    }
    return true;
}

namespace {

// Flash and RAM as a semihosting call reads and writes them: only RAM takes
// a write, and the core drops what it decoded from what is written.
class SemihostMemory final : public semihost::Memory {
public:
    explicit SemihostMemory(core::Core& core) : core_(core) {}
    bool read(uint32_t address, std::span<uint8_t> bytes) const override
    {
        return fits(address, bytes.size()) && core_.read_memory(address, bytes);
    }
    bool write(uint32_t address, std::span<const uint8_t> bytes) override
    {
        if (!writable(address, static_cast<uint32_t>(bytes.size())))
            return false;
        core_.write_memory(address, bytes);
        return true;
    }
    bool writable(uint32_t address, uint32_t length) const override
    {
        return length <= kRamSize && in_range(address, kRamBase, kRamSize - length + 1);
    }
    uint32_t largest() const override { return std::max(kFlashSize, kRamSize); }

private:
    static bool fits(uint32_t address, size_t length)
    {
        return (length <= kFlashSize && in_range(address, kFlashBase, kFlashSize - static_cast<uint32_t>(length) + 1)) ||
               (length <= kRamSize && in_range(address, kRamBase, kRamSize - static_cast<uint32_t>(length) + 1));
    }
    core::Core& core_;
};

}  // namespace

bool Board::semihosting_call(Mode mode, bool& ends)
{
    const uint32_t at = pc();
    const uint8_t* code = host_pointer(at, 2);
    if (!semihost_ || !code || code[0] != semihost::kBkptImmediate)
        return false;
    SemihostMemory memory(core_);
    const semihost::Semihost::Result result = semihost_->call(core_.reg(0), core_.reg(1), memory);
    core_.set_reg(0, result.r0);
    core_.resume_after_breakpoint(kSemihostingCycles);
    clock_.advance_to(core_.time());
    if (!result.exit_status) {
        // A step that made the call has made its instruction.
        ends = run_stop_.has_value() || stop_requested_ ||
               (mode == Mode::Run && debugger_.stepping() && handle_exit(core::Core::Exit::Budget, mode));
        return true;
    }
    // An abnormal end says where; an exit is the program's own end.
    const std::string how = result.exit_reason.empty()
                                ? "the firmware exited with status " + std::to_string(*result.exit_status)
                                : "the firmware stopped by semihosting: " + result.exit_reason + " at " + where(at);
    if (mode == Mode::Run) {
        stop_run(RunResult::Stop::Exit, how);
        if (run_stop_->stop == RunResult::Stop::Exit)
            run_stop_->exit_status = *result.exit_status;
    } else {
        core_fault_ = how;
    }
    ends = true;
    return true;
}

bool Board::on_spin(uint32_t pc)
{
    spin_at_ = pc;
    const unsigned exception = core_.current_exception();
    if (exception != 0) {
        std::string detail = where(pc) + " spins in exception " + std::to_string(exception);
        if (const auto e = latest_entry_.find(exception); e != latest_entry_.end()) {
            static constexpr const char* kNames[] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
            detail += "; entered from " + where(e->second.return_address) + ", frame";
            for (int i = 0; i < 8; ++i)
                detail += std::string(" ") + kNames[i] + "=" + hex32(e->second.frame[i]);
        }
        if (!fault_detail_.empty() && exception <= Nvic::kUsageFault)
            detail += "; " + fault_detail_;
        stop_run(RunResult::Stop::HandlerHang, detail);
        return false;
    }
    if (stop_when_idle_ && !could_wake()) {
        stop_run(RunResult::Stop::Idle, "idle at " + where(pc));
        return false;
    }
    // Nothing can happen before the next event: skip straight to it.
    core_.skip_spin(std::max(clock_.next_event(), core_.time() + 1));
    return true;
}

bool Board::debug_halt()
{
    const uint32_t at = pc();
    if (debugger_.take_halt_request()) {
        nvic_.record_debug_event(Nvic::kDfsrHalted);
        stop_run(RunResult::Stop::HaltRequest, "halted at " + where(at));
        return true;
    }
    if (debugger_.has_breakpoint(at)) {
        nvic_.record_debug_event(Nvic::kDfsrBkpt);
        stop_run(RunResult::Stop::DebugBreakpoint, "breakpoint at " + where(at));
        return true;
    }
    return false;
}

Board::RunResult Board::run(Cycles time_limit, bool stop_when_idle)
{
    running_ = true;
    core_bus_.set_running(true);
    stop_when_idle_ = stop_when_idle;
    run_stop_.reset();
    stop_requested_ = false;
    core_.set_fault_handling(core::Core::FaultHandling::Take);
    core_.set_time(std::max(core_.time(), clock_.now()));
    clock_.advance_to(core_.time());
    const auto deadline = clock_.schedule(time_limit, [this] {
        stop_run(RunResult::Stop::TimeLimit, stopped_at("time limit reached"));
        if (run_stop_->stop == RunResult::Stop::TimeLimit)
            run_stop_->idle_but_for_watchdog = idle_but_for_watchdog();
    });
    while (!run_stop_) {
        if (core_bus_.stop_raised()) {
            stop_run(RunResult::Stop::Interrupted, stopped_at("interrupted"));
            break;
        }
        if (reset_pending_)
            reset(*std::exchange(reset_pending_, std::nullopt));  // the core starts again from the vector table
        if (debugger_.halt_requested() && debug_halt())
            break;
        bus_.clear_error();
        core_.exceptions_changed();
        core_bus_.update_deadline();
        const auto exit = core_.run(core_bus_.deadline(), debugger_.stepping() ? 1 : ~uint64_t{0});
        clock_.advance_to(core_.time());
        if (handle_exit(exit, Mode::Run))
            break;
    }
    clock_.cancel(deadline);
    running_ = false;
    core_bus_.set_running(false);
    if (!run_stop_)
        run_stop_ = RunResult{RunResult::Stop::Interrupted, stopped_at("stopped"), std::nullopt};
    return *run_stop_;
}

void Board::update_stops(uint32_t address)
{
    core_.set_stop(address, address == CallHarness::kReturnAddress || debugger_.has_breakpoint(address) ||
                                pc_watches_.contains(address) || fpb_.breaks_at(address) ||
                                dwt_.matches_pc(address));
}

std::optional<bool> Board::pc_debug_event(uint32_t at, Mode mode)
{
    const bool breakpoint = fpb_.breaks_at(at);
    const bool matched = dwt_.pc_matched(at) != 0;
    nvic_.record_debug_event((breakpoint ? Nvic::kDfsrBkpt : 0) | (matched ? Nvic::kDfsrDwtTrap : 0));
    const char* what = breakpoint ? "FPB breakpoint" : "DWT PC match";
    if (mode == Mode::Run && debugger_.attached()) {
        stop_run(RunResult::Stop::DebugBreakpoint, std::string(what) + " at " + where(at));
        return true;
    }
    const bool monitor = debug_control_.monitor_enabled();
    if (!breakpoint) {
        // A watchpoint: the monitor takes it when it can, else nothing happens.
        if (monitor) {
            nvic_.set_exception_pending(Nvic::kDebugMonitor);
            core_.exceptions_changed();
        }
        return std::nullopt;
    }
    // A breakpoint is taken at once, by the monitor or else as a HardFault;
    // a called function is stopped instead, as at a breakpoint instruction.
    if (mode == Mode::Call && !monitor) {
        core_fault_ = std::string(what) + " at " + where(at);
        return true;
    }
    const auto entered = core_.take_debug_event(monitor);
    if (!entered) {
        if (mode == Mode::Run)
            stop_run(RunResult::Stop::Lockup, "lockup: " + core_.lockup_reason());
        else
            core_fault_ = "lockup: " + core_.lockup_reason();
        return true;
    }
    if (*entered == Nvic::kHardFault)
        nvic_.record_debug_hard_fault();
    return false;
}

void Board::data_debug_event(uint32_t comparators, Mode mode)
{
    dwt_.data_matched(comparators);
    nvic_.record_debug_event(Nvic::kDfsrDwtTrap);
    if (mode == Mode::Run && debugger_.attached()) {
        // A debugger's own watchpoint hit by the same access says more.
        if (!core_.watch_hit())
            stop_run(RunResult::Stop::Watchpoint, "DWT comparator match, halted at " + where(pc()));
    } else if (debug_control_.monitor_enabled()) {
        nvic_.set_exception_pending(Nvic::kDebugMonitor);
        core_.exceptions_changed();
    }
}

uint32_t Board::debug_register(unsigned regsel) const
{
    if (regsel <= kPsp)
        return core_.reg(regsel);
    if (regsel == 20)
        return core_.reg(kControl) << 24 | core_.reg(kFaultmask) << 16 | core_.reg(kBasepri) << 8 |
               core_.reg(kPrimask);
    return 0;
}

void Board::set_debug_register(unsigned regsel, uint32_t value)
{
    if (regsel <= kPsp) {
        set_core_register(regsel, value);
    } else if (regsel == 20) {
        set_core_register(kPrimask, value & 0xFF);
        set_core_register(kBasepri, (value >> 8) & 0xFF);
        set_core_register(kFaultmask, (value >> 16) & 0xFF);
        set_core_register(kControl, value >> 24);
    }
}

// Several functions may share an address and are called in the order they were added. There is no
// call to remove one, so whatever fn captures must stay valid as long as the core may run.
void Board::on_pc(uint32_t address, std::function<void()> fn)
{
    pc_watches_[address & ~1u].push_back(std::move(fn));
    update_stops(address & ~1u);
}

std::string Board::stopped_at(std::string_view what) const
{
    std::string s = std::string(what) + " at " + where(pc()) + " after " +
                    std::to_string(core_.time()) + " oscillator cycles";
    if (const std::string poll = describe_poll(); !poll.empty())
        s += "; " + poll;
    return s;
}

uint32_t Board::core_register(unsigned n) const
{
    if (n > kControl)
        throw BoardError("core_register: no register " + std::to_string(n));
    return core_.reg(n);
}

void Board::set_core_register(unsigned n, uint32_t value)
{
    if (n > kControl)
        throw BoardError("set_core_register: no register " + std::to_string(n));
    // A debugger writes the PC as an address: the Thumb state stays.
    core_.set_reg(n, n == core::Core::kPc ? value | 1 : value);
}

void Board::reset(ResetCause cause)
{
    reset_pending_.reset();
    spin_at_.reset();
    for (Peripheral* m : models_)
        m->reset();
    core_.reset();
    fault_detail_.clear();
    polls_.reset();
    last_reset_ = ResetRecord{cause, clock_.now()};
    for (const auto& listener : reset_listeners_)
        listener(*last_reset_);
}

void Board::request_reset(ResetCause cause)
{
    // The chip resets at the next instruction boundary of a run: at once
    // while the image runs; when it runs again after a debugger's write to
    // AIRCR or a called function, which the reset stops and which reports it.
    if (!reset_pending_)
        reset_pending_ = cause;
    if (!running_) {
        if (!reset_request_)
            reset_request_ = ResetRecord{cause, clock_.now()};
        stop_requested_ = true;
    }
    core_.request_exit();
}

bool Board::idle_but_for_watchdog() const
{
    // Waiting in thread mode: asleep, or at the branch to itself the core
    // last stopped at as a spin (it stops there at every pass it reaches).
    const bool waiting = core_.sleeping() || (spin_at_ && *spin_at_ == pc());
    return waiting && core_.current_exception() == 0 && could_wake() && !could_wake(&watchdog_);
}

void Board::write_memory(uint32_t address, std::span<const uint8_t> bytes)
{
    if (!host_pointer(address, static_cast<uint32_t>(bytes.size())))
        throw BoardError("write_memory: " + hex32(address) + " is not flash or RAM");
    // The core drops whatever it decoded from what changes.
    core_.write_memory(address, bytes);
}

std::vector<uint8_t> Board::read_memory(uint32_t address, uint32_t length) const
{
    const uint8_t* src = host_pointer(address, length);
    if (!src)
        throw BoardError("read_memory: " + hex32(address) + " is not flash or RAM");
    return {src, src + length};
}

uint32_t Board::call_at(uint32_t entry, const std::vector<uint32_t>& args, uint64_t budget,
                        std::string_view name)
{
    return harness_.call_at(entry, args, budget, name);
}

Board::CallEnd Board::run_call(uint64_t budget)
{
    stop_requested_ = false;
    budget_spent_ = false;
    core_fault_.reset();
    fault_detail_.clear();
    core_.set_fault_handling(core::Core::FaultHandling::Report);
    // Time may have been moved on by the caller while the core stood still.
    core_.set_time(std::max(core_.time(), clock_.now()));
    const uint64_t budget_end = core_.instructions() + budget;
    for (;;) {
        clock_.advance_to(core_.time());
        bus_.clear_error();
        core_.exceptions_changed();
        core_bus_.update_deadline();
        const auto exit = core_.run(core_bus_.deadline(), budget_end - core_.instructions());
        clock_.advance_to(core_.time());
        if (handle_exit(exit, Mode::Call))
            break;
    }
    return {core_fault_, budget_spent_};
}

void Board::attach_spi0_device(SpiDevice& device)
{
    spi0_device_ = &device;
    spi0_.attach(&device);
    device.chip_select(!gpio(kAccelChipSelectPort).level(kAccelChipSelectPin), clock_.now());
}

TracedWires Board::traced_wires()
{
    return {clock_, uart_, spi0_, {&gp0_, &gp1_, &gp2_}, kAccelChipSelectPort, kAccelChipSelectPin};
}

std::span<const Board::WiredPin> Board::wired_pins()
{
    static constexpr WiredPin kWired[] = {
        {kUartPort, kUartRxPin, "UART RX"},
        {kUartPort, kUartTxPin, "UART TX"},
        {kSpi0Port, kSpi0MisoPin, "SPI0 MISO"},
        {kSpi0Port, kSpi0SclkPin, "SPI0 SCLK"},
        {kSpi0Port, kSpi0MosiPin, "SPI0 MOSI"},
        {kAccelChipSelectPort, kAccelChipSelectPin, "accelerometer CS"},
    };
    return kWired;
}

bool Board::pin_output(unsigned port, unsigned pin)
{
    GpioPort& p = gpio(port);
    if (p.output(pin))
        return true;
    if (port == kUartPort)
        return pin == kUartTxPin && p.function(pin) == kUartFunction;
    return port == kSpi0Port && (pin == kSpi0SclkPin || pin == kSpi0MosiPin) && p.function(pin) == kSpi0Function;
}

GpioPort& Board::gpio(unsigned port)
{
    switch (port) {
    case 0: return gp0_;
    case 1: return gp1_;
    case 2: return gp2_;
    }
    throw BoardError("there is no GPIO port " + std::to_string(port));
}

uint32_t Board::symbol(std::string_view name) const
{
    const auto value = image_.symbol(name);
    if (!value)
        throw BoardError(image_.path() + ": no symbol " + std::string(name));
    return *value;
}

uint32_t Board::alloc(uint32_t bytes)
{
    return harness_.alloc(bytes);
}

void Board::keep_history(bool on)
{
    keep_history_ = on;
    bus_.set_recording(on);
    uart_.keep_history(on);
    spi0_.keep_history(on);
    spi1_.keep_history(on);
    for (GpioPort* port : {&gp0_, &gp1_, &gp2_})
        port->keep_history(on);
}

bool Board::could_wake(const Peripheral* besides) const
{
    // Asleep in WFE with SCR.SEVONPEND set, an interrupt that becomes
    // pending wakes the core whether its line is enabled or not.
    struct EveryLine final : IrqEnables {
        bool enabled(unsigned) const override { return true; }
    };
    static const EveryLine every_line;
    const bool any_line = core_.waiting_for_event() && (nvic_.scr() & Nvic::kScrSevOnPend);
    const IrqEnables& irqs = any_line ? static_cast<const IrqEnables&>(every_line) : nvic_;
    return terminal_.could_wake(irqs) || std::ranges::any_of(models_, [&](const Peripheral* m) {
               return m != besides && m->could_wake(irqs);
           });
}

void Board::stop_run(RunResult::Stop stop, std::string detail)
{
    // The first reason wins: later ones, such as the time limit falling due in the same advance of
    // the clock, do not replace it. The exit request gets the core out of run() if this was called
    // from inside it.
    if (!run_stop_)
        run_stop_ = RunResult{stop, std::move(detail), std::nullopt};
    core_.request_exit();
}

std::optional<Board::Poll> Board::current_poll() const
{
    return polls_.current(core_.time());
}

std::string Board::describe_poll() const
{
    const auto poll = current_poll();
    if (!poll)
        return {};
    return "polling " + bus_.describe(poll->address) + " at " + where(poll->pc) + " since cycle " +
           std::to_string(poll->first) + ", " + std::to_string(poll->reads) +
           " reads, the latest at cycle " + std::to_string(poll->last);
}

std::optional<Board::ResetRecord> Board::take_reset_request()
{
    return std::exchange(reset_request_, std::nullopt);  // reported once
}

std::string Board::where(uint32_t pc) const
{
    // The symbol's name is the image's: any bytes at all, shown escaped.
    return "PC " + image_.describe(pc);
}

// The symbol is looked up first, so an unknown name throws before any register changes.
uint32_t Board::call(std::string_view function, const std::vector<uint32_t>& args,
                     uint64_t budget)
{
    return call_at(symbol(function), args, budget, function);
}

const uint8_t* Board::host_pointer(uint32_t address, uint32_t length) const
{
    // Counts the start addresses from which the whole length still fits: for 4 bytes in 0x100
    // there are 0xFD, offsets 0 to 0xFC. The length is compared first because the subtraction
    // would wrap for a longer one. A length of 0 is accepted even at the very end.
    if (length <= kFlashSize && in_range(address, kFlashBase, kFlashSize - length + 1))
        return flash_.data() + (address - kFlashBase);
    if (length <= kRamSize && in_range(address, kRamBase, kRamSize - length + 1))
        return ram_.data() + (address - kRamBase);
    return nullptr;
}

}  // namespace vboard
