#include "debug/GdbServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "debug/Packet.h"

namespace vboard::gdb {

namespace {

std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// The connection's incoming side: a thread reads the socket, so that a
// Ctrl-C reaches the board while it runs, and queues what it reads for the
// thread that serves the session. That one waits for the queue and the stop
// signal at once: the reader makes an eventfd readable as it queues.
//
// The queue holds kIncomingEvents at most. A full queue stops the reader
// while the board stands halted, and TCP's flow control holds the debugger
// back. While the board runs, the reader goes on reading, so that a Ctrl-C
// in the stream, behind any amount of other bytes, is still found: what
// else comes then finds no room and is dropped. A Ctrl-C always has room,
// but one right behind another queued Ctrl-C adds nothing to it (whatever
// was between them was dropped), so at most one waits beyond the bound,
// and the connection's end after it.
class Incoming {
public:
    Incoming(int fd, Board& board, std::atomic<size_t>& most_queued)
        : fd_(fd), board_(board), most_queued_(most_queued), thread_([this] { read_loop(); })
    {
    }
    ~Incoming()
    {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        room_.notify_all();          // ends a wait for room
        ::shutdown(fd_, SHUT_RDWR);  // ends the reader's recv()
        thread_.join();
        ::close(ready_);
    }
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;

    // The next event; none once the stop has come.
    std::optional<Event> next(const StopSignal& stop)
    {
        for (;;) {
            if (stop.raised())
                return std::nullopt;
            {
                std::lock_guard lock(mutex_);
                if (!events_.empty()) {
                    Event e = std::move(events_.front());
                    events_.pop_front();
                    room_.notify_one();
                    return e;
                }
            }
            // An event queued since the look above has made `ready_`
            // readable: none is missed.
            pollfd fds[2] = {{ready_, POLLIN, 0}, {stop.fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                throw GdbError(errno_text("poll"));
            if (fds[1].revents != 0)
                return std::nullopt;
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] const ssize_t n = ::read(ready_, &count, sizeof count);
            }
        }
    }

    // Told true while the board runs for the debugger.
    void set_running(bool running)
    {
        {
            std::lock_guard lock(mutex_);
            running_ = running;
        }
        room_.notify_all();
    }

private:
    void push(Event e)
    {
        std::unique_lock lock(mutex_);
        if (e.kind == Event::Kind::Closed) {
            events_.push_back(std::move(e));
        } else if (e.kind == Event::Kind::Interrupt) {
            if (events_.size() >= kIncomingEvents && events_.back().kind == Event::Kind::Interrupt)
                return;
            events_.push_back(std::move(e));
        } else {
            room_.wait(lock, [this] { return closing_ || running_ || events_.size() < kIncomingEvents; });
            if (closing_ || events_.size() >= kIncomingEvents)
                return;  // the session is over, or the board runs: dropped
            events_.push_back(std::move(e));
        }
        if (events_.size() > most_queued_.load(std::memory_order_relaxed))
            most_queued_.store(events_.size(), std::memory_order_relaxed);
        lock.unlock();
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(ready_, &one, sizeof one);
    }

    void read_loop()
    {
        PacketReader reader;
        char buf[1024];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                board_.debugger().request_halt();  // a run in progress ends, and the session with it
                push(Event{Event::Kind::Closed, {}});
                return;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (auto e = reader.feed(buf[i])) {
                    if (e->kind == Event::Kind::Interrupt)
                        board_.debugger().request_halt();
                    push(std::move(*e));
                }
            }
        }
    }

    int fd_;
    Board& board_;
    std::atomic<size_t>& most_queued_;
    int ready_ = make_eventfd();
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<Event> events_;
    bool running_ = false;
    bool closing_ = false;
    std::thread thread_;  // last: it starts once the rest is ready

    static int make_eventfd()
    {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0)
            throw GdbError(errno_text("eventfd"));
        return fd;
    }
};

// Turns away every debugger that connects while one is attached, on a
// thread of its own so that the session never waits for it: each is sent
// one error reply, which GDB prints ("Remote failure reply: E.vboard: ..."),
// to its first packet (or after a second, to a client that sends none), and
// its connection is closed. Before the close, what else it sends is read
// and dropped for a moment, so that it finds the connection ended, not reset.
class Doorman {
public:
    explicit Doorman(int listener) : listener_(listener), thread_([this] { loop(); }) {}
    ~Doorman()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
        for (const Visitor& v : visitors_)
            ::close(v.fd);
        ::close(wake_);
    }
    Doorman(const Doorman&) = delete;
    Doorman& operator=(const Doorman&) = delete;

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kPatience = std::chrono::seconds(1);

    struct Visitor {
        int fd;
        Clock::time_point deadline;
        bool answered = false;
        PacketReader reader;
    };

    void loop()
    {
        for (;;) {
            std::vector<pollfd> fds = {{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
            auto timeout = std::chrono::milliseconds(-1);
            for (const Visitor& v : visitors_) {
                fds.push_back({v.fd, POLLIN, 0});
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(v.deadline - Clock::now());
                if (timeout.count() < 0 || left < timeout)
                    timeout = std::max(left, std::chrono::milliseconds(0));
            }
            if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) < 0 && errno != EINTR)
                return;
            if (fds[0].revents != 0)
                return;
            const auto now = Clock::now();
            // Visitors in the order of fds[2...]; one admitted below comes after them.
            std::vector<Visitor> staying;
            for (size_t i = 0; i < visitors_.size(); ++i) {
                Visitor& v = visitors_[i];
                bool gone = false;
                if (fds[2 + i].revents != 0) {
                    char buf[1024];
                    const ssize_t n = ::recv(v.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        gone = true;
                    } else if (n > 0 && !v.answered) {
                        for (ssize_t k = 0; k < n && !v.answered; ++k) {
                            const auto e = v.reader.feed(buf[k]);
                            if (e && e->kind != Event::Kind::Ack && e->kind != Event::Kind::Nak &&
                                e->kind != Event::Kind::Interrupt)
                                answer(v, true, now);
                        }
                    }
                }
                if (!gone && now >= v.deadline) {
                    if (v.answered)
                        gone = true;
                    else
                        answer(v, false, now);
                }
                if (gone)
                    ::close(v.fd);
                else
                    staying.push_back(std::move(v));
            }
            visitors_ = std::move(staying);
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0)
                    visitors_.push_back(Visitor{fd, now + kPatience, false, {}});
            }
        }
    }

    static void answer(Visitor& v, bool ack, Clock::time_point now)
    {
        const std::string reply =
            (ack ? "+" : "") + frame("E.vboard: another debugger is attached already; one at a time");
        [[maybe_unused]] const ssize_t n = ::send(v.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(v.fd, SHUT_WR);
        v.answered = true;
        v.deadline = now + kPatience;
    }

    int listener_;
    int wake_ = make_wake();
    std::vector<Visitor> visitors_;
    std::thread thread_;  // last: it starts once the rest is ready

    static int make_wake()
    {
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        if (fd < 0)
            throw GdbError(errno_text("eventfd"));
        return fd;
    }
};

// Sends the whole of `data` as the socket takes it; false when the
// connection fails or the stop comes first.
bool send_all(int fd, std::string_view data, const StopSignal& stop)
{
    while (!data.empty()) {
        if (stop.raised())
            return false;
        // No SIGPIPE when the debugger has gone: the reader reports that.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The debugger reads no replies: wait for it, or for the stop.
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stop.fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return false;
            if (fds[1].revents != 0)
                return false;
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

}  // namespace

Server::Server(uint16_t port)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw GdbError(errno_text("socket"));
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only, never the network
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::string why = errno_text(("127.0.0.1 port " + std::to_string(port)).c_str());
        ::close(listener_);
        throw GdbError(why);
    }
    if (::listen(listener_, 1) != 0) {
        const std::string why = errno_text("listen");
        ::close(listener_);
        throw GdbError(why);
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
}

Server::~Server()
{
    if (listener_ >= 0)
        ::close(listener_);
}

Server::End Server::serve(Session& session, StopSignal stop)
{
    int fd = -1;
    while (fd < 0) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop.fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            throw GdbError(errno_text("poll"));
        if (stop.raised() || fds[1].revents != 0)
            return End::Stopped;
        if (fds[0].revents == 0)
            continue;
        fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno != EINTR && errno != ECONNABORTED)
            throw GdbError(errno_text("accept"));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    End end = End::Disconnected;
    {
        // One debugger at a time: any other is told so while this one stays.
        Doorman doorman(listener_);
        Incoming incoming(fd, session.board(), most_queued_);
        std::string last_sent;
        auto send = [&](const std::string& payload) {
            last_sent = frame(payload);
            send_all(fd, last_sent, stop);
        };
        bool running = false;  // resumed, the firmware idling until interrupted
        bool done = false;
        while (!done) {
            std::optional<Event> next = incoming.next(stop);
            if (!next) {
                // A debugger waiting for the board to halt hears why it
                // never will; one at its prompt finds the connection closed.
                if (running && stop.raised() && *stop.flag > 0) {
                    const std::string exited = frame(session.ended_by(*stop.flag));
                    [[maybe_unused]] const ssize_t n =
                        ::send(fd, exited.data(), exited.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                end = End::Stopped;
                break;
            }
            Event& e = *next;
            switch (e.kind) {
            case Event::Kind::Closed:
                done = true;
                break;
            case Event::Kind::Ack:
                break;
            case Event::Kind::Nak:
                if (session.acks())
                    send_all(fd, last_sent, stop);
                break;
            case Event::Kind::Interrupt:
                // The reader has already made the halt request, and events
                // come in the order the debugger sent them: one for a run
                // that has ended, or for the idling firmware, is answered
                // here, and must not halt the next run.
                session.board().debugger().clear_halt_request();
                if (running) {
                    running = false;
                    send(session.interrupted());
                }
                break;
            case Event::Kind::BadChecksum:
                if (session.acks())
                    send_all(fd, "-", stop);
                else
                    send(std::string(kBadChecksum));
                break;
            case Event::Kind::TooLong:
                if (session.acks())
                    send_all(fd, "+", stop);
                send(std::string(kMalformed));
                break;
            case Event::Kind::Packet: {
                if (session.acks())
                    send_all(fd, "+", stop);
                const Session::Response r = session.handle(e.payload);
                switch (r.kind) {
                case Session::Response::Kind::Reply:
                    send(r.reply);
                    break;
                case Session::Response::Kind::Resume: {
                    incoming.set_running(true);
                    const std::vector<std::string> packets = session.resume(r.step);
                    incoming.set_running(false);
                    running = true;
                    if (stop.raised())
                        break;  // the run was stopped: the next look at the queue ends the session
                    running = packets.empty();
                    for (const std::string& p : packets)
                        send(p);
                    break;
                }
                case Session::Response::Kind::Detach:
                    send(r.reply);
                    end = End::Detached;
                    done = true;
                    break;
                case Session::Response::Kind::Kill:
                    if (!r.reply.empty())
                        send(r.reply);
                    end = End::Killed;
                    done = true;
                    break;
                }
                break;
            }
            }
        }
    }
    ::close(fd);
    ::close(listener_);  // and no other after it
    listener_ = -1;
    return end;
}

}  // namespace vboard::gdb
