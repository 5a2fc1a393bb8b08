#pragma once
// The page's server: HTTP and WebSocket on 127.0.0.1 (Boost.Beast), the
// page's files built into vboard (web/PageFiles.h), one page attached at a
// time over the WebSocket at /ws.
//
// Safe on a machine others share: it listens on 127.0.0.1 only; every
// request and the WebSocket's upgrade must carry the random token of the
// URL it printed (?token=, compared in constant time), and the upgrade the
// Origin of the page it served (http://127.0.0.1:PORT); either missing or
// wrong is answered 403 with one line. A message from the page longer than
// kMostMessage closes that connection. A page that comes replaces the one
// before; one that goes leaves the board running.
//
// Single-threaded: everything happens inside serve_for() and serve_ready(),
// which the board's run calls between its slices, so the handlers may use
// the board directly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vboard::web {

class WebError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Server {
public:
    static constexpr size_t kMostMessage = 4096;  // bytes of one message from the page
    // A page that takes no more than this of what is sent to it is let go:
    // a reload attaches again.
    static constexpr size_t kMostQueued = size_t{8} << 20;

    struct Handlers {
        std::function<void()> attached;                  // a page's WebSocket is open
        std::function<void(std::string_view)> message;   // a text message from it
        std::function<void(const std::string&)> ignored; // a message from it ignored, one line why
        std::function<void(const std::string&)> closed;  // its connection closed by the board, one line why
    };

    // Listens on 127.0.0.1:port (0: any free port). Throws WebError.
    Server(uint16_t port, Handlers handlers);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const;
    const std::string& token() const;
    // http://127.0.0.1:PORT/?token=TOKEN
    std::string url() const;

    // Serves what comes, for as long as `most` (wall time).
    void serve_for(std::chrono::nanoseconds most);
    // Serves what has come already, without waiting.
    void serve_ready();

    bool attached() const;
    // Bytes queued for the page and not yet written.
    size_t queued() const;
    // A text message for the attached page; nothing without one.
    void send(std::string text);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vboard::web
