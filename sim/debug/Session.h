#pragma once
// The remote protocol's commands on one board: registers through an
// M-profile target description, memory and its map, flash programming,
// breakpoints and watchpoints, continue and step, monitor commands.
//
// While the debugger holds the target halted the board does not run, so
// virtual time stands still.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Board.h"

namespace vboard::gdb {

// The protocol on one board. handle() answers a packet; a continue or a step
// is only decoded there, and run by resume().
class Session {
public:
    // `time_limit`: the run's bound in virtual time, as without a debugger.
    // The board is attached to the debugger for the session's life.
    Session(Board& board, Cycles time_limit);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    struct Response {
        enum class Kind {
            Reply,   // send `reply`
            Resume,  // run the board (resume(step)) and send its stop reply
            Detach,  // send `reply`, leave the board running without the debugger
            Kill,    // send `reply` unless empty, end the run
        };
        Kind kind = Kind::Reply;
        std::string reply;
        bool step = false;
    };
    Response handle(std::string_view packet);

    // Runs the board until it halts: the packets to send, a console line
    // ('O') when the halt is none the debugger asked for, then the stop
    // reply. None while the firmware idles with nothing left to wake it: as
    // on the chip, it spins until the debugger interrupts it, and
    // interrupted() is then the stop reply.
    std::vector<std::string> resume(bool step);
    std::string interrupted();
    // The reply to a debugger that waits for the board to halt when a
    // signal to vboard ends the run instead: the program exited with it.
    std::string ended_by(int signal) const;

    // Once the firmware has exited (semihosting): how, as the run ended;
    // the debugger was told the program exited with its status.
    const std::optional<Board::RunResult>& exited() const { return exited_; }

    bool acks() const { return acks_; }
    Board& board() { return board_; }
    // Told true as the board starts to run for the debugger, false as it
    // halts again.
    void on_run(std::function<void(bool running)> listener) { on_run_ = std::move(listener); }

private:
    std::string read_registers() const;
    std::string write_registers(std::string_view hex);
    std::string read_register(std::string_view args) const;
    std::string write_register(std::string_view args);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string breakpoint(std::string_view packet);
    std::string features(std::string_view args) const;
    std::string flash_erase(std::string_view args);
    std::string flash_write(std::string_view args);
    std::string monitor(std::string_view hex_command);
    std::string stop_reply(const Board::RunResult& result);
    Board::RunResult step_over_interrupts();

    Board& board_;
    Cycles time_limit_;
    bool acks_ = true;
    std::string last_stop_ = "S05";  // halted at reset
    std::set<uint32_t> software_breakpoints_, hardware_breakpoints_;
    std::function<void(bool)> on_run_;
    std::optional<Board::RunResult> exited_;
};

}  // namespace vboard::gdb
