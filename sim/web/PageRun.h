#pragma once
// The board's run under the page's control (vboard --web): the server on
// 127.0.0.1 (web/Server.h), the run, pause, step, reset, speed, key and
// accelerometer commands applied between slices of the run, and what the
// page is sent: the state about 20 times a second of wall time and at once
// after each command, the UART's bytes as they come, the waveform about 5
// times a second (web/Wave.h), and after each command the virtual time it
// took effect at.
//
// The run starts at once, at the wall clock's pace, whether or not a page
// is attached, and goes on until the time limit or the stop flag.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

#include "Board.h"
#include "offchip/Accelerometer.h"
#include "trace/Vcd.h"
#include "web/Messages.h"
#include "web/Server.h"
#include "web/Wave.h"

namespace vboard::web {

class PageRun {
public:
    struct Setup {
        Board& board;
        Accelerometer& accel;
        VcdRecorder& wires;  // the wires as --vcd records them, dump or not
        std::string image;   // the image's name, for the page's title
        uint16_t port;       // 0: any free port
        Cycles time_limit;   // kNever for none
        const volatile std::sig_atomic_t& stop;  // the board's stop flag (Board::stop_on)
        std::function<void(const std::string&)> say;  // one line on standard error
    };
    // Listens, and says the page's URL. Throws WebError.
    explicit PageRun(Setup setup);

    // What the UART sent the terminal, for the page.
    void uart_sent(uint8_t byte);
    // Runs the board from where it stands until the time limit or the stop
    // flag; the result is the board's run's at that end.
    RunResult run();

    // The console the page is shown first: the UART's last bytes.
    static constexpr size_t kConsoleKept = 64 * 1024;
    // The terminal's typed bytes not yet sent at most; more are dropped.
    static constexpr size_t kMostTyped = 64 * 1024;

private:
    void attached();
    void message(std::string_view text);
    void apply(const Command& command);
    void refused(const std::string& line);
    void publish(bool state_now);
    BoardState state();
    uint64_t now_ns() const;
    void anchor();
    void feed_terminal();

    Setup setup_;
    Server server_;
    Wave wave_;
    bool running_ = true;
    bool stopped_ = false;  // the core stopped for good; a reset starts it again
    Speed speed_ = Speed::Wall;
    std::string console_;  // the last kConsoleKept bytes the UART sent
    std::string unsent_;   // those not yet sent to the page
    std::string typed_;    // keys from the page the terminal has still to send
    std::vector<PinName> pins_;
    // Virtual time `anchor_virtual_` was on the wall clock at `anchor_wall_`.
    std::chrono::steady_clock::time_point anchor_wall_;
    Cycles anchor_virtual_ = 0;
    std::chrono::steady_clock::time_point last_state_, last_wave_, last_uart_;
    // At most a few lines a second of what the page sent wrong.
    std::chrono::steady_clock::time_point refused_since_;
    unsigned refused_lines_ = 0;
    unsigned refused_unsaid_ = 0;
};

}  // namespace vboard::web
