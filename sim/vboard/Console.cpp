#include "vboard/Console.h"

#include "vboard/Outputs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace vboard::cli {

namespace {

// The terminal as it was before raw mode; only ever set while raw.
struct termios saved_termios;
volatile std::sig_atomic_t terminal_raw = 0;

void set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Error failed(const std::string& what)
{
    return Error(kExitUsage, "--uart: " + what + ": " + std::strerror(errno));
}

// Keys as they are pressed, no echo, no signals from the keyboard; output
// as before, so that a line feed still returns the carriage.
void make_raw(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return;
    saved_termios = t;
    const tcflag_t oflag = t.c_oflag;
    cfmakeraw(&t);
    t.c_oflag = oflag;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return;
    terminal_raw = 1;
    // An end the destructor does not see: a throw that nothing catches.
    static const std::terminate_handler previous = std::set_terminate([] {
        Console::restore_terminal();
        if (previous)
            previous();
        std::abort();
    });
}

}  // namespace

void Console::restore_terminal()
{
    if (terminal_raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        terminal_raw = 0;
    }
}

std::unique_ptr<Console> Console::open(Options::Uart kind, uint16_t port)
{
    if (kind == Options::Uart::Stdio) {
        if (isatty(STDIN_FILENO))
            say("the UART's terminal is this one, raw; Ctrl-] ends the run", -1);
        return std::unique_ptr<Console>(new Console(kind, STDIN_FILENO));
    }
    if (kind == Options::Uart::Pty) {
        const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            throw failed("cannot open a pseudo-terminal");
        std::unique_ptr<Console> console(new Console(kind, fd));
        if (grantpt(fd) != 0 || unlockpt(fd) != 0)
            throw failed("cannot unlock the pseudo-terminal");
        const char* name = ptsname(fd);
        if (!name)
            throw failed("cannot name the pseudo-terminal");
        // The line as a serial line is: every byte as it is, both ways.
        struct termios t;
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        set_nonblocking(fd);
        // The master shows no open of the other side until that side has
        // been closed again, so the device's own opens are watched, from
        // before anyone knows its name: a program that opens it and closes
        // it before the wait has looked is not missed.
        console->watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (console->watch_fd_ < 0 || inotify_add_watch(console->watch_fd_, name, IN_OPEN) < 0)
            throw failed(std::string("cannot watch '") + name + "'");
        say(std::string("the UART's terminal is on ") + name + "; waiting for a program to open it", -1);
        return console;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw failed("socket");
    std::unique_ptr<Console> console(new Console(kind, -1));
    console->listen_fd_ = fd;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw failed("cannot listen on 127.0.0.1:" + std::to_string(port));
    if (listen(fd, 1) != 0)
        throw failed("listen");
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    say("the UART's terminal is on 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "; waiting for a client",
        -1);
    return console;
}

Console::~Console()
{
    if (kind_ == Options::Uart::Stdio)
        restore_terminal();
    else if (fd_ >= 0)
        ::close(fd_);
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    if (watch_fd_ >= 0)
        ::close(watch_fd_);
}

bool Console::wait(const volatile std::sig_atomic_t& stop)
{
    constexpr int kLookMs = 20;  // how often the stop flag is looked at
    switch (kind_) {
    case Options::Uart::Stdio:
        if (isatty(fd_))
            make_raw(fd_);
        return stop == 0;
    case Options::Uart::Pty:
        // Until the first open; whether the program still has the device
        // open, the master says from then on (poll() sees it hang up).
        while (stop == 0) {
            pollfd p{watch_fd_, POLLIN, 0};
            if (::poll(&p, 1, kLookMs) <= 0)
                continue;
            alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
            const ssize_t n = ::read(watch_fd_, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                // An overflow may have dropped an open: taken as one.
                if (event->mask & (IN_OPEN | IN_Q_OVERFLOW)) {
                    ::close(watch_fd_);
                    watch_fd_ = -1;
                    return true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    default:
        while (stop == 0) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, kLookMs) <= 0)
                continue;
            const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            fd_ = client;
            // One client: the next is refused.
            ::close(listen_fd_);
            listen_fd_ = -1;
            return true;
        }
        return false;
    }
}

Console::Input Console::poll()
{
    Input in;
    if (ended_ || fd_ < 0) {
        in.ended = ended_;
        return in;
    }
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            break;
        if (!(p.revents & POLLIN)) {
            // Hung up with nothing left to read: the pty's program or the
            // client has gone.
            if (p.revents & (POLLHUP | POLLERR))
                ended_ = true;
            break;
        }
        uint8_t chunk[256];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        if (n <= 0) {
            ended_ = true;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (kind_ == Options::Uart::Stdio && terminal_raw && chunk[i] == kQuitKey) {
                in.quit = true;
                return in;
            }
            in.bytes.push_back(chunk[i]);
        }
        // A look takes at most what the line sends in some 20 ms.
        if (in.bytes.size() >= kMostPolled)
            break;
    }
    in.ended = ended_;
    return in;
}

void Console::write(uint8_t byte)
{
    if (fd_ < 0 || kind_ == Options::Uart::Stdio)
        return;
    if (kind_ == Options::Uart::Tcp)
        [[maybe_unused]] const ssize_t n = ::send(fd_, &byte, 1, MSG_NOSIGNAL);
    else
        [[maybe_unused]] const ssize_t n = ::write(fd_, &byte, 1);
}

}  // namespace vboard::cli
