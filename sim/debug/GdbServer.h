#pragma once
// A GDB remote serial protocol server for the board, written from GDB's own
// description of the protocol ("Remote Protocol" in the GDB manual).
//
// Three layers, each usable on its own, each using only those below it:
//   Server        (here) listens on 127.0.0.1 only, takes one debugger and
//                 runs the session, with a reader thread that turns a Ctrl-C
//                 (0x03) into a halt request while the board runs, until the
//                 debugger leaves or a signal stops the run;
//   Session       (Session.h) answers one packet at a time on a Board;
//   PacketReader  (Packet.h) splits the debugger's byte stream into packets,
//                 checks their checksums and bounds their length; frame()
//                 and the field readers there are the rest of the codec.

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "debug/Session.h"

namespace vboard::gdb {

// The events read from the debugger and not yet answered, at most: a
// debugger sends one request and waits for its reply, so only one that
// ignores the replies comes near. With a Ctrl-C and the connection's end,
// which always find room, the queue holds kIncomingEvents + 2 events of at
// most kPacketSize bytes each.
inline constexpr size_t kIncomingEvents = 64;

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
