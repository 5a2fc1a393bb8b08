#include "web/Server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <optional>

#include "web/PageFiles.h"
#include "web/Token.h"

namespace vboard::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A request's head: its line and headers. GET has no body.
constexpr std::uint32_t kMostHead = 8192;
// Open HTTP connections at once; more are closed as they come.
constexpr unsigned kMostConnections = 32;
// What one read of the page's WebSocket takes at most.
constexpr size_t kPiece = 1024;
// An HTTP connection that sends nothing for this long is closed.
constexpr auto kIdle = std::chrono::seconds(30);

}  // namespace

class Page;

struct Server::Impl {
    Impl(uint16_t port, Handlers h) : handlers(std::move(h))
    {
        token = make_token();
        beast::error_code ec;
        const tcp::endpoint at(net::ip::address_v4::loopback(), port);
        acceptor.open(at.protocol(), ec);
        if (!ec)
            acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(at, ec);
        if (!ec)
            acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec)
            throw WebError("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
        this->port = acceptor.local_endpoint().port();
        origin = "http://127.0.0.1:" + std::to_string(this->port);
        accept();
    }

    void accept();
    void attach(std::shared_ptr<Page> page);

    // Before the context: the connections that its end destroys count
    // themselves off here.
    unsigned connections = 0;
    Handlers handlers;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::string token;
    std::string origin;
    uint16_t port = 0;
    std::shared_ptr<Page> page;  // the attached one
};

namespace {

http::response<http::string_body> answer(http::status status, std::string_view type, std::string body,
                                         unsigned version, bool keep_alive)
{
    http::response<http::string_body> res{status, version};
    res.set(http::field::server, "vboard");
    res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
    // The token is in the page's URL: it goes nowhere else.
    res.set("Referrer-Policy", "no-referrer");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

const PageFile* find_file(std::string_view path)
{
    if (path == "/")
        path = "/index.html";
    for (const PageFile& f : page_files())
        if (f.path == path)
            return &f;
    return nullptr;
}

}  // namespace

// The page's WebSocket: what it sends is read one message at a time, what
// goes to it is queued and written in order.
class Page : public std::enable_shared_from_this<Page> {
public:
    Page(Server::Impl& server, tcp::socket socket) : server_(server), ws_(std::move(socket)) {}

    void start(http::request<http::empty_body> request)
    {
        // A page that sends nothing is pinged while idle, and let go only
        // once it no longer answers: a browser answers by itself.
        websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);
        // The length is checked as the pieces come (read()).
        ws_.read_message_max(0);
        // Each message goes out as one frame, however long.
        ws_.auto_fragment(false);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "vboard"); }));
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return;
            self->open_ = true;
            self->server_.attach(self);
            self->read();
            self->write_next();
        });
    }

    void send(std::string text)
    {
        if (closing_)
            return;
        queued_ += text.size();
        out_.push_back(std::move(text));
        if (queued_ > Server::kMostQueued) {
            server_.handlers.closed("the page takes nothing of what is sent to it: its connection is closed");
            close(websocket::close_code::policy_error);
            return;
        }
        if (out_.size() == 1 && open_)
            write_next();
    }

    size_t queued() const { return queued_; }

    // Another page has come, or this one is let go.
    void close(websocket::close_code code)
    {
        if (closing_)
            return;
        closing_ = true;
        queued_ = 0;
        if (server_.page.get() == this)
            server_.page.reset();
        if (!open_)
            return;
        ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
    }

private:
    // A message is read a piece at a time, and one that grows past
    // kMostMessage closes the connection with the close code for it.
    void read()
    {
        ws_.async_read_some(buffer_, kPiece,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec)
    {
        if (ec) {
            gone();
            return;
        }
        if (closing_)
            return;
        if (buffer_.size() > Server::kMostMessage) {
            server_.handlers.closed("a message from the page over " + std::to_string(Server::kMostMessage) +
                                     " bytes: its connection is closed");
            close(websocket::close_code::too_big);
            return;
        }
        if (!ws_.is_message_done()) {
            read();
            return;
        }
        const bool text = ws_.got_text();
        const std::string message = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        // The handler may send, or close this page.
        if (text)
            server_.handlers.message(message);
        else
            server_.handlers.ignored("a binary message from the page, ignored");
        if (!closing_)
            read();
    }

    void write_next()
    {
        if (out_.empty() || closing_)
            return;
        ws_.text(true);
        ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->gone();
                return;
            }
            if (self->closing_)
                return;
            self->queued_ -= self->out_.front().size();
            self->out_.pop_front();
            self->write_next();
        });
    }

    // What is queued stays until the page is destroyed: a write under way
    // still reads the first message.
    void gone()
    {
        closing_ = true;
        queued_ = 0;
        if (server_.page.get() == this)
            server_.page.reset();
    }

    Server::Impl& server_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> out_;
    size_t queued_ = 0;
    bool open_ = false;
    bool closing_ = false;
};

namespace {

// One HTTP connection: requests answered in turn, until one asks for the
// WebSocket (handed to a Page), is refused, or the connection ends.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket))
    {
        ++server_.connections;
    }
    ~Connection() { --server_.connections; }

    void read()
    {
        parser_.emplace();
        parser_->header_limit(kMostHead);
        stream_.expires_after(kIdle);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

private:
    void on_read(beast::error_code ec)
    {
        if (ec) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        http::request<http::empty_body> request = parser_->release();
        const std::string target(request.target());
        const std::string_view path = std::string_view(target).substr(0, target.find('?'));
        const unsigned version = request.version();

        if (!same_token(query_field(target, "token"), server_.token))
            return refuse(version, "forbidden: this board's page needs the token of the URL vboard printed\n");
        if (path == "/ws" && websocket::is_upgrade(request)) {
            if (request[http::field::origin] != server_.origin)
                return refuse(version, "forbidden: the board's WebSocket takes only its own page's origin\n");
            stream_.expires_never();
            std::make_shared<Page>(server_, stream_.release_socket())->start(std::move(request));
            return;
        }
        if (request.method() != http::verb::get)
            return reply(answer(http::status::method_not_allowed, "text/plain; charset=utf-8",
                                "method not allowed: the board's page takes GET\n", version, false));
        const PageFile* file = find_file(path);
        if (!file)
            return reply(answer(http::status::not_found, "text/plain; charset=utf-8",
                                "not found: the board's page has no such file\n", version, request.keep_alive()));
        reply(answer(http::status::ok, file->type, std::string(file->body), version, request.keep_alive()));
    }

    void refuse(unsigned version, std::string line)
    {
        reply(answer(http::status::forbidden, "text/plain; charset=utf-8", std::move(line), version, false));
    }

    void reply(http::response<http::string_body> response)
    {
        response_ = std::move(response);
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (!ec && self->response_.keep_alive()) {
                self->read();
                return;
            }
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    Server::Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    http::response<http::string_body> response_;
};

}  // namespace

void Server::Impl::accept()
{
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            if (connections < kMostConnections)
                std::make_shared<Connection>(*this, std::move(socket))->read();
            // else the socket closes as it goes
        }
        accept();
    });
}

void Server::Impl::attach(std::shared_ptr<Page> newcomer)
{
    if (page)
        page->close(websocket::close_code::going_away);
    page = std::move(newcomer);
    handlers.attached();
}

Server::Server(uint16_t port, Handlers handlers) : impl_(std::make_unique<Impl>(port, std::move(handlers))) {}

Server::~Server() = default;

uint16_t Server::port() const { return impl_->port; }

const std::string& Server::token() const { return impl_->token; }

std::string Server::url() const { return impl_->origin + "/?token=" + impl_->token; }

void Server::serve_for(std::chrono::nanoseconds most)
{
    if (impl_->ioc.stopped())
        impl_->ioc.restart();
    impl_->ioc.run_for(most);
}

void Server::serve_ready()
{
    if (impl_->ioc.stopped())
        impl_->ioc.restart();
    impl_->ioc.poll();
}

bool Server::attached() const { return impl_->page != nullptr; }

size_t Server::queued() const { return impl_->page ? impl_->page->queued() : 0; }

void Server::send(std::string text)
{
    if (impl_->page)
        impl_->page->send(std::move(text));
}

}  // namespace vboard::web
