#pragma once
// The core's side of the bus: each access the core makes beyond flash and
// RAM. It moves the clock to the access's time, so that whatever falls due
// before it has happened when it is made; hands it to the bus, which decides
// the region and the register and passes it to the model; tells the poll
// tracker; and sets the time the core runs to again, since the access may
// have scheduled an event. The reads of a register whose model has a plain
// read (a status register), once decoded with nothing recording or
// listening, the core makes itself (core::DirectReads) while no event is
// due first: none of that is needed for them.

#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>

#include "PollTracker.h"
#include "bus/Bus.h"
#include "bus/Clock.h"
#include "core/Core.h"

namespace vboard {

class CoreBus final : public core::SystemBus {
public:
    // How often a run looks at the stop flag and at a debugger's halt
    // request, in oscillator cycles: a millisecond of virtual time.
    static constexpr Cycles kStopCheckPeriod = kCyclesPerMs;

    // `core` is only used once an access comes.
    CoreBus(VirtualClock& clock, Bus& bus, PollTracker& polls, core::Core& core)
        : clock_(clock), bus_(bus), polls_(polls), core_(core)
    {
        directs_.next_event = &clock_.next_event();
        directs_.runs = polls_.runs();
        directs_.active = &polls_.level();
        bus_.on_quiet_change([this] {
            for (core::DirectReads::Slots& table : directs_.slots)
                table = {};
            for (auto& table : offered_)
                table = {};
        });
    }

    std::optional<uint32_t> read(uint32_t address, uint8_t width, uint32_t pc, core::Ticks at) override;
    // A whole register whose model has a plain read (Peripheral::plain_read)
    // gets a slot once a read of it has gone the quiet way (nothing records
    // or listens); the slots empty when that changes.
    const core::DirectReads* direct_reads() const override { return &directs_; }
    // Inside an access of the core: what a model sees comes from the
    // instruction running, not from a debugger while the core stands.
    bool in_access() const { return in_access_; }
    bool write(uint32_t address, uint8_t width, uint32_t value, uint32_t pc, core::Ticks at) override;

    // Called after each write of the core that a register answered.
    void after_write(std::function<void()> fn) { after_write_ = std::move(fn); }

    // The time the core runs to (Core::run's deadline): the next event, and
    // while the image runs no later than the next look at the stop flag and
    // the debugger, a period after the run's slice began.
    const Cycles& deadline() const { return deadline_; }
    void update_deadline()
    {
        stop_check_at_ = running_ ? core_.time() + kStopCheckPeriod : kNever;
        refresh_deadline();
    }
    void set_running(bool running) { running_ = running; }

    // The flag that stops a run (Board::stop_on); the core leaves its run
    // after an access served here that finds it raised, or at the next look
    // of the run on its millisecond grid (the reads the core makes itself
    // do not look).
    void stop_on(const volatile std::sig_atomic_t* flag) { stop_flag_ = flag ? flag : &kNoStop; }
    bool stop_raised() const { return *stop_flag_ != 0; }

private:
    void offer_direct(uint32_t address, uint8_t width, const Bus::Target& target);
    // A read that the bus decodes, records or tells of, with the clock at its time.
    [[gnu::noinline]] std::optional<uint32_t> read_decoding(uint32_t address, uint8_t width, uint32_t pc);
    // An access may have scheduled or cancelled an event; the check for the
    // stop flag stays where the slice put it, so that the core's deadline
    // moves only when the clock's next event does.
    void refresh_deadline() { deadline_ = std::min(clock_.next_event(), stop_check_at_); }
    void after_access()
    {
        refresh_deadline();
        // The models' callbacks may have raised the stop flag (a console
        // that can no longer be written).
        if (*stop_flag_ != 0)
            core_.request_exit();
    }

    VirtualClock& clock_;
    Bus& bus_;
    PollTracker& polls_;
    core::Core& core_;
    std::function<void()> after_write_;
    core::DirectReads directs_;
    // The register last offered each slot, by width as directs_.slots,
    // whether its model took it or not (0: none).
    std::array<uint32_t, core::DirectReads::kSlots> offered_[3]{};
    Cycles deadline_ = 0;
    Cycles stop_check_at_ = kNever;
    bool running_ = false;
    bool in_access_ = false;
    static constexpr std::sig_atomic_t kNoStop = 0;
    const volatile std::sig_atomic_t* stop_flag_ = &kNoStop;  // never null
};

}  // namespace vboard
