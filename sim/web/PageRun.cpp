#include "web/PageRun.h"

#include <algorithm>

#include "text/Text.h"

namespace vboard::web {

namespace {

using WallClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How much virtual time the board runs between looks at the page: a
// millisecond at the wall clock's pace or ten times it, ten as fast as it
// goes.
constexpr Cycles kSlice = kCyclesPerMs;
constexpr Cycles kFastSlice = 10 * kCyclesPerMs;
// How often the page is sent the state, the waveform and the UART's bytes.
constexpr auto kStateEvery = 50ms;
constexpr auto kWaveEvery = 200ms;
constexpr auto kUartEvery = 10ms;
// Messages waiting for the page beyond which the periodic ones wait too.
constexpr size_t kBacklog = 64 * 1024;
// How far the board may fall behind its pace before it stops catching up.
constexpr auto kMostBehind = 250ms;
// While paused, how often the stop flag is looked at.
constexpr auto kPausedLook = 20ms;
// Lines a second about what the page sent wrong.
constexpr unsigned kRefusedPerSecond = 5;
// Typed bytes handed to the terminal at a time, back to back on its line.
constexpr size_t kTypedAtOnce = 256;

}  // namespace

PageRun::PageRun(Setup setup)
    : setup_(std::move(setup)),
      server_(setup_.port,
              Server::Handlers{
                  [this] { attached(); },
                  [this](std::string_view text) { message(text); },
                  [this](const std::string& line) { refused(line); },
                  // Each takes a new connection, with the token.
                  [this](const std::string& line) { setup_.say(line); },
              }),
      wave_(setup_.wires)
{
    for (unsigned port = 0; port < 3; ++port)
        for (unsigned pin = 0; pin < GpioPort::kPins; ++pin) {
            PinName p{"P" + std::to_string(port) + "." + std::to_string(pin), ""};
            for (const Board::WiredPin& w : Board::wired_pins())
                if (w.port == port && w.pin == pin)
                    p.role = w.role;
            pins_.push_back(std::move(p));
        }
    setup_.say("the board's page is at " + server_.url());
}

uint64_t PageRun::now_ns() const
{
    return to_ns(setup_.board.clock().now() * kSubCycles);
}

void PageRun::anchor()
{
    anchor_wall_ = WallClock::now();
    anchor_virtual_ = setup_.board.clock().now();
}

void PageRun::uart_sent(uint8_t byte)
{
    console_ += static_cast<char>(byte);
    if (console_.size() > 2 * kConsoleKept)
        console_.erase(0, console_.size() - kConsoleKept);
    if (!server_.attached())
        return;
    unsent_ += static_cast<char>(byte);
    // A page that falls that far behind loses the oldest.
    if (unsent_.size() > 2 * kConsoleKept)
        unsent_.erase(0, unsent_.size() - kConsoleKept);
}

void PageRun::attached()
{
    server_.send(hello_message(pins_, kCoreClockHz, setup_.image));
    const size_t kept = std::min(console_.size(), kConsoleKept);
    if (kept > 0)
        server_.send(uart_message(std::string_view(console_).substr(console_.size() - kept)));
    unsent_.clear();
    server_.send(state_message(state()));
    server_.send(wave_message(wave_.window()));
    last_state_ = last_wave_ = last_uart_ = WallClock::now();
}

void PageRun::refused(const std::string& line)
{
    const auto wall = WallClock::now();
    if (wall - refused_since_ >= 1s) {
        if (refused_unsaid_ > 0)
            setup_.say(std::to_string(refused_unsaid_) + " more lines like these left unsaid");
        refused_since_ = wall;
        refused_lines_ = refused_unsaid_ = 0;
    }
    if (refused_lines_ < kRefusedPerSecond) {
        ++refused_lines_;
        setup_.say(line);
    } else {
        ++refused_unsaid_;
    }
}

void PageRun::message(std::string_view text)
{
    auto parsed = parse_command(text);
    if (auto* why = std::get_if<std::string>(&parsed)) {
        refused(*why);
        return;
    }
    apply(std::get<Command>(parsed));
}

void PageRun::feed_terminal()
{
    Board& board = setup_.board;
    if (typed_.empty() || board.terminal().sending())
        return;
    const size_t n = std::min(typed_.size(), kTypedAtOnce);
    for (size_t i = 0; i < n; ++i)
        board.terminal_send(board.clock().now(), static_cast<uint8_t>(typed_[i]));
    typed_.erase(0, n);
}

void PageRun::apply(const Command& c)
{
    Board& board = setup_.board;
    const uint64_t at = now_ns();
    std::string_view what;
    switch (c.kind) {
    case Command::Kind::Key:
        if (typed_.size() + c.bytes.size() > kMostTyped) {
            refused("keys from the page beyond the " + std::to_string(kMostTyped) +
                    " bytes the terminal has still to send, dropped");
            return;
        }
        typed_ += c.bytes;
        feed_terminal();
        return;
    case Command::Kind::Run:
        if (!running_)
            anchor();
        running_ = true;
        what = "run";
        break;
    case Command::Kind::Pause:
        running_ = false;
        what = "pause";
        break;
    case Command::Kind::Step:
        if (running_ && !stopped_) {
            refused("a step while the board runs, ignored: pause it first");
            return;
        }
        // One instruction, or the entry of an exception that is due. A
        // signal meanwhile stops it; the run's loop sees the flag next.
        board.debugger().step(setup_.time_limit);
        feed_terminal();
        what = "step";
        break;
    case Command::Kind::Reset:
        // As the chip's reset pin: the accelerometer and the terminal keep
        // their state; a core that had stopped for good runs again.
        board.reset(Board::ResetCause::ResetPin);
        stopped_ = false;
        anchor();
        what = "reset";
        break;
    case Command::Kind::Speed:
        speed_ = c.speed;
        anchor();
        what = "speed";
        break;
    case Command::Kind::Accel:
        setup_.accel.set_sample(c.xyz[0], c.xyz[1], c.xyz[2]);
        what = "accel";
        break;
    }
    server_.send(done_message(what, at));
    publish(true);
}

BoardState PageRun::state()
{
    Board& board = setup_.board;
    BoardState s{now_ns(), board.cycles(), running_ && !stopped_, speed_, {}, {}};
    for (unsigned port = 0; port < 3; ++port)
        for (unsigned pin = 0; pin < GpioPort::kPins; ++pin)
            s.pins.push_back(PinState{board.gpio(port).level(pin), board.pin_output(port, pin)});
    for (unsigned i = 0; i < 3; ++i) {
        const auto low = setup_.accel.register_value(static_cast<uint8_t>(Accelerometer::kSampleX + 2 * i));
        const auto high = setup_.accel.register_value(static_cast<uint8_t>(Accelerometer::kSampleX + 2 * i + 1));
        s.accel[i] = static_cast<int16_t>(static_cast<uint16_t>(low | high << 8));
    }
    return s;
}

void PageRun::publish(bool state_now)
{
    if (!server_.attached())
        return;
    const auto wall = WallClock::now();
    if (!unsent_.empty() && (state_now || wall - last_uart_ >= kUartEvery) && server_.queued() < kBacklog) {
        server_.send(uart_message(unsent_));
        unsent_.clear();
        last_uart_ = wall;
    }
    if (state_now || (wall - last_state_ >= kStateEvery && server_.queued() < kBacklog)) {
        server_.send(state_message(state()));
        last_state_ = wall;
    }
    if (wall - last_wave_ >= kWaveEvery && server_.queued() < kBacklog) {
        server_.send(wave_message(wave_.window()));
        last_wave_ = wall;
    }
}

RunResult PageRun::run()
{
    Board& board = setup_.board;
    anchor();
    while (setup_.stop == 0) {
        if (!running_ || stopped_) {
            server_.serve_for(kPausedLook);
            publish(false);
            continue;
        }
        const Cycles until = std::min(setup_.time_limit,
                                      board.clock().now() + (speed_ == Speed::Max ? kFastSlice : kSlice));
        RunResult result = board.run(until, false);
        feed_terminal();
        switch (result.stop) {
        case RunResult::Stop::TimeLimit:
            if (board.clock().now() >= setup_.time_limit)
                return result;
            break;
        case RunResult::Stop::Interrupted:
        case RunResult::Stop::Exit:
            return result;
        default:
            // A hang in a handler, a lockup, a breakpoint instruction: the
            // core stands, the UART's line goes on to its end as the chip's
            // would, and the page's reset starts it again.
            stopped_ = true;
            board.finish_sending(setup_.time_limit);
            setup_.say("the core has stopped: " + vboard::shown(result.detail) + "; the page's reset starts it again");
            publish(true);
            continue;
        }
        if (speed_ == Speed::Max) {
            server_.serve_ready();
        } else {
            const unsigned rate = speed_ == Speed::Ten ? 10 : 1;
            // Cycles of 62.5 ns each.
            const auto due = anchor_wall_ + std::chrono::nanoseconds(
                                                (board.clock().now() - anchor_virtual_) * 125 / 2 / rate);
            const auto wall = WallClock::now();
            if (due > wall) {
                server_.serve_for(due - wall);
            } else {
                if (wall - due > kMostBehind)
                    anchor();
                server_.serve_ready();
            }
        }
        publish(false);
    }
    // The stop flag: the board's run stops at once and says where the core stood.
    return board.run(board.clock().now(), false);
}

}  // namespace vboard::web
