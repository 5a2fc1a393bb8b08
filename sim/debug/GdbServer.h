#pragma once
// A GDB remote serial protocol server for the board, written from GDB's own
// description of the protocol ("Remote Protocol" in the GDB manual).
//
// Three layers, each usable on its own, each using only those below it:
//   Server        (below) listens on 127.0.0.1 only, takes one debugger and
//                 runs the session, with a reader thread that turns a Ctrl-C
//                 (0x03) into a halt request while the board runs, until the
//                 debugger leaves or a signal stops the run;
//   Session       (below) answers one packet at a time on a Board;
//   PacketReader  (Packet.h) splits the debugger's byte stream into packets,
//                 checks their checksums and bounds their length; frame()
//                 and the field readers there are the rest of the codec.

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Board.h"
#include "debug/Packet.h"

namespace vboard::gdb {

// The events read from the debugger and not yet answered, at most: a
// debugger sends one request and waits for its reply, so only one that
// ignores the replies comes near. With a Ctrl-C and the connection's end,
// which always find room, the queue holds kIncomingEvents + 2 events of at
// most kPacketSize bytes each.
inline constexpr size_t kIncomingEvents = 64;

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
};

class GdbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What ends serve() from outside, as a signal does: the flag its handler
// sets to the signal's number, and a descriptor it makes readable at the
// same time (the read end of a pipe it writes a byte to), so that serve()
// wakes from every wait. The board's own stop flag should be the same flag:
// a run in progress then ends too.
struct StopSignal {
    const volatile std::sig_atomic_t* flag = nullptr;
    int fd = -1;

    bool raised() const { return flag && *flag != 0; }
};

// Listens on 127.0.0.1 only; port 0 takes any free port. Throws GdbError
// when it cannot.
class Server {
public:
    explicit Server(uint16_t port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }

    enum class End {
        Detached,      // the debugger detached: the board runs on
        Killed,        // the debugger killed the run
        Disconnected,  // the connection went away without either
        Stopped,       // the stop signal came: the connection is closed, the board halted
    };
    // Waits for one debugger, then serves it until it leaves. Another that
    // connects meanwhile is sent an error reply that says why, and closed;
    // none can connect after it. A stop ends the wait for the debugger as well as the
    // session; a debugger waiting for the board to halt is told first that
    // the program ended with the signal (an X reply).
    //
    // While the board stands halted, a debugger that sends faster than the
    // session answers (or reads no replies) is held back by TCP: the queue
    // full, nothing more is read from the socket. While the board runs, the
    // socket is read on so that a Ctrl-C always reaches it, and what else
    // comes beyond the queue's room is dropped, as a debugger sends nothing
    // but Ctrl-C to a running target. Replies are sent as the socket takes
    // them: none waits in memory but the one being sent.
    End serve(Session& session, StopSignal stop = {});

    // The most events the incoming queue has held at once.
    size_t most_queued() const { return most_queued_.load(std::memory_order_relaxed); }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<size_t> most_queued_{0};
};

}  // namespace vboard::gdb
