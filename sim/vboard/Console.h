#pragma once
// The live console of --uart stdio, pty and tcp:PORT: where the bytes of the
// terminal at the far end of the UART come from as they are typed, and where
// what the UART sends goes as it is sent.
//
// stdio: standard input, put in raw mode when it is a terminal (each key as
// it is pressed, no echo, no line editing, Ctrl-C a byte like any other),
// restored on every way out: the console's end, a signal, a termination.
// Ctrl-] (0x1D) there ends the run and reaches no one. The UART's output
// goes to standard output, as without a console.
// pty: a pseudo-terminal, raw, for a serial terminal program to open.
// tcp: one client on 127.0.0.1; the port is closed to others once it came.

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vboard/Options.h"

namespace vboard::cli {

class Console {
public:
    static constexpr uint8_t kQuitKey = 0x1D;  // Ctrl-]

    // Opens the console (the pseudo-terminal, the listening port) and says
    // on standard error where it is, in one line; or throws an Error (status
    // 2) of one line why it cannot be opened.
    static std::unique_ptr<Console> open(Options::Uart kind, uint16_t port);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Waits for the other end: until a program opens the pseudo-terminal
    // (one that has closed it again by then has come and gone: poll() finds
    // the input ended), a client connects to the port, or `stop` is raised
    // (then false). A terminal on stdio is there already. For a terminal on
    // standard input, puts it in raw mode.
    bool wait(const volatile std::sig_atomic_t& stop);

    struct Input {
        std::vector<uint8_t> bytes;  // for the UART, in order
        bool quit = false;           // Ctrl-] on the terminal of stdio
        bool ended = false;          // end of input, or the client gone
    };
    // What has come since the last look, without waiting: at most
    // kMostPolled bytes (and the rest of the chunk read last).
    static constexpr size_t kMostPolled = 256;
    Input poll();

    // A byte the UART sent, for the pseudo-terminal's or the client's end
    // (stdio's goes to standard output with the rest of the run's outputs).
    // A client that reads nothing, or none there, loses it: a serial line
    // keeps no bytes for whoever is not listening.
    void write(uint8_t byte);
    bool to_stdout() const { return kind_ == Options::Uart::Stdio; }

    // Puts the terminal back as it was, if the console made it raw. Safe
    // in a signal handler.
    static void restore_terminal();

private:
    Console(Options::Uart kind, int fd) : kind_(kind), fd_(fd) {}

    Options::Uart kind_;
    int fd_;             // stdio: 0; pty: the master; tcp: the client, once there
    int listen_fd_ = -1;  // tcp, until the client is there
    int watch_fd_ = -1;   // pty: the device's opens (inotify), until the first
    bool ended_ = false;
};

}  // namespace vboard::cli
