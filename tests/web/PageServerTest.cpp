// vboard --web as the page meets it: the command run as a child, its page
// and files fetched over HTTP and its WebSocket spoken to by a client of
// Boost.Beast, the library the server is made of, with the protocol's
// messages read as JSON. Refusals (token, Origin, a message too long), the
// messages of the protocol, and the board under the page's control: keys
// to an echoing image, the accelerometer and reset on the shipped image,
// pause, a reattaching page, the waveform against a --vcd dump.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Bench.h"
#include "support/Command.h"
#include "support/Firmware.h"
#include "support/TempDir.h"
#include "web/VcdWire.h"

namespace vboard::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTimeout = 20s;
constexpr const char* kUrlLine = "vboard: the board's page is at ";

// vboard --web 0 as a child, its standard error read up to the URL it
// prints; killed if still running when the test is done with it.
class WebBoard {
public:
    explicit WebBoard(std::vector<std::string> args)
    {
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        args.insert(args.begin(), {VBOARD_EXE, "--web", "0"});
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err[1], 2);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
        read_err([this] { return err_text_.find('\n', err_text_.find(kUrlLine)) != std::string::npos; });
        const size_t at = err_text_.find(kUrlLine);
        if (at == std::string::npos)
            throw std::runtime_error("no URL on standard error: " + err_text_);
        url_ = err_text_.substr(at + std::string(kUrlLine).size());
        url_ = url_.substr(0, url_.find('\n'));
        // http://127.0.0.1:PORT/?token=TOKEN
        const size_t colon = url_.find(':', 7), slash = url_.find('/', colon);
        port_ = url_.substr(colon + 1, slash - colon - 1);
        token_ = url_.substr(url_.find("token=") + 6);
    }
    ~WebBoard()
    {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(err_);
    }
    WebBoard(const WebBoard&) = delete;
    WebBoard& operator=(const WebBoard&) = delete;

    const std::string& url() const { return url_; }
    const std::string& port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string origin() const { return "http://127.0.0.1:" + port_; }

    // Signals it and waits: its exit status, or -1.
    int stop(int signal = SIGTERM)
    {
        kill(pid_, signal);
        for (const auto deadline = Clock::now() + kTimeout; !status_ && Clock::now() < deadline;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = status;
            else
                std::this_thread::sleep_for(10ms);
        }
        read_err([] { return false; });
        return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }
    // Standard error so far (after stop(), all of it).
    const std::string& err() { return err_text_; }

private:
    void read_err(const std::function<bool()>& done)
    {
        for (const auto deadline = Clock::now() + kTimeout; !done() && Clock::now() < deadline;) {
            pollfd p{err_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                if (status_)
                    return;
                continue;
            }
            char buf[1024];
            const ssize_t n = read(err_, buf, sizeof buf);
            if (n <= 0)
                return;
            err_text_.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int err_ = -1;
    std::optional<int> status_;
    std::string err_text_, url_, port_, token_;
};

tcp::socket connect_to(net::io_context& ioc, const std::string& port)
{
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))));
    // Every read below gives up after this long.
    timeval limit{static_cast<time_t>(kTimeout.count()), 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
}

struct Reply {
    unsigned status;
    std::string type;
    std::string body;
};

// A GET, or with an Origin the WebSocket's upgrade as a browser asks it.
Reply get(const WebBoard& board, const std::string& target, const std::optional<std::string>& origin = {})
{
    net::io_context ioc;
    beast::tcp_stream stream(connect_to(ioc, board.port()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + board.port());
    if (origin) {
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        req.set(http::field::sec_websocket_version, "13");
        req.set(http::field::origin, *origin);
    }
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

// The page's side of the WebSocket.
class PageClient {
public:
    // Opens /ws with the board's token, from its page's origin.
    explicit PageClient(const WebBoard& board) : ws_(connect_to(ioc_, board.port()))
    {
        ws_.set_option(websocket::stream_base::decorator(
            [origin = board.origin()](websocket::request_type& req) { req.set(http::field::origin, origin); }));
        ws_.handshake("127.0.0.1:" + board.port(), "/ws?token=" + board.token());
    }

    void send(const json& message) { ws_.write(net::buffer(message.dump())); }
    void send_text(const std::string& text) { ws_.write(net::buffer(text)); }

    // The next message; nothing once the connection has ended (or the
    // reads time out).
    std::optional<json> next()
    {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) {
            ended_ = ec;
            return std::nullopt;
        }
        return json::parse(beast::buffers_to_string(buffer.data()));
    }
    // The next message of this type, the UART's bytes on the way kept in uart().
    json next(const std::string& type)
    {
        for (const auto deadline = Clock::now() + kTimeout; Clock::now() < deadline;) {
            const std::optional<json> m = next();
            if (!m)
                break;
            if ((*m)["type"] == "uart")
                uart_ += bytes((*m)["data"].get<std::string>());
            if ((*m)["type"] == type)
                return *m;
        }
        ADD_FAILURE() << "no '" << type << "' message";
        return json::object();
    }
    // Reads until the UART's bytes so far hold `text`.
    bool wait_uart(const std::string& text)
    {
        for (const auto deadline = Clock::now() + kTimeout; uart_.find(text) == std::string::npos;) {
            if (Clock::now() >= deadline || !next("uart").contains("data"))
                return false;
        }
        return true;
    }
    const std::string& uart() const { return uart_; }
    const beast::error_code& ended() const { return ended_; }
    websocket::close_reason reason() const { return ws_.reason(); }

    // The page's strings: code points 0 to 255, one a byte, in UTF-8.
    static std::string bytes(const std::string& utf8)
    {
        std::string out;
        for (size_t i = 0; i < utf8.size(); ++i) {
            const auto b = static_cast<unsigned char>(utf8[i]);
            out += b < 0x80 ? utf8[i] : static_cast<char>(((b & 3) << 6) | (utf8[++i] & 0x3F));
        }
        return out;
    }

private:
    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    std::string uart_;
    beast::error_code ended_;
};

// The accelerometer's identification registers as the Makefile's RUN_ARGS set them.
const std::vector<std::string> kIds = {"--accel-reg", "0x00=0x4A", "--accel-reg", "0x01=0x53",
                                       "--accel-reg", "0x02=0x31"};

TEST(PageServerTest, EveryFileAndTheWebSocketWantTheToken)
{
    WebBoard board({test_image("uart-echo").path()});
    const std::string right = board.token();
    std::string wrong = right;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    struct Case {
        const char* target;
        const char* type;
    };
    for (const Case c : {Case{"/", "text/html"}, Case{"/index.html", "text/html"},
                         Case{"/xterm.js", "text/javascript"}, Case{"/xterm.css", "text/css"}}) {
        SCOPED_TRACE(c.target);
        const Reply page = get(board, std::string(c.target) + "?token=" + right);
        EXPECT_EQ(page.status, 200u);
        EXPECT_TRUE(page.type.starts_with(c.type)) << page.type;
        EXPECT_FALSE(page.body.empty());
        for (const std::string& query : {std::string(), "?token=" + wrong, "?token=" + right.substr(1),
                                         "?token=" + right + "0", "?x=" + right}) {
            SCOPED_TRACE(query);
            const Reply refused = get(board, c.target + query);
            EXPECT_EQ(refused.status, 403u);
            // One line, and nothing of the page.
            EXPECT_EQ(refused.body.find('\n'), refused.body.size() - 1) << refused.body;
        }
    }
    EXPECT_EQ(get(board, "/nothing.js?token=" + right).status, 404u);
    for (const std::string& query : {std::string(), "?token=" + wrong}) {
        const Reply refused = get(board, "/ws" + query, board.origin());
        EXPECT_EQ(refused.status, 403u) << query;
        EXPECT_EQ(refused.body.find('\n'), refused.body.size() - 1) << refused.body;
    }
    // The right token from a page of another origin, or of none.
    for (const std::string& origin : {"http://localhost:" + board.port(), std::string("null"),
                                      "http://127.0.0.1:" + board.port() + "0", std::string("")})
        EXPECT_EQ(get(board, "/ws?token=" + right, origin).status, 403u) << origin;
    EXPECT_EQ(get(board, "/ws?token=" + right, board.origin()).status, 101u);
    PageClient page(board);
    EXPECT_EQ(page.next("hello")["type"], "hello");
}

TEST(PageServerTest, HelloThenStatesOfTheBoard)
{
    WebBoard board({test_image("uart-echo").path()});
    PageClient page(board);
    const json hello = page.next("hello");
    EXPECT_EQ(hello["clock_hz"], 16000000);
    EXPECT_EQ(hello["image"], "uart-echo.elf");
    ASSERT_EQ(hello["pins"].size(), 24u);
    EXPECT_EQ(hello["pins"][0]["name"], "P0.0");
    EXPECT_EQ(hello["pins"][0]["role"], "");
    EXPECT_EQ(hello["pins"][2]["name"], "P0.2");
    EXPECT_EQ(hello["pins"][2]["role"], "UART TX");
    EXPECT_EQ(hello["pins"][1]["role"], "UART RX");
    EXPECT_EQ(hello["pins"][15]["name"], "P1.7");
    EXPECT_EQ(hello["pins"][15]["role"], "accelerometer CS");

    const json first = page.next("state");
    const json second = page.next("state");
    for (const json& s : {first, second}) {
        EXPECT_EQ(s["running"], true);
        EXPECT_EQ(s["speed"], "1x");
        ASSERT_EQ(s["pins"].size(), 24u);
    }
    EXPECT_GT(second["time_ns"], first["time_ns"]);
    EXPECT_GT(second["cycles"], first["cycles"]);
    // The image gives pins 1 and 2 of port 0 to the UART: its transmit line
    // is an output at rest high.
    EXPECT_EQ(second["pins"][2]["output"], true);
    EXPECT_EQ(second["pins"][2]["level"], 1);
    EXPECT_EQ(second["pins"][1]["output"], false);
    EXPECT_EQ(board.stop(SIGINT), 130);
}

TEST(PageServerTest, KeysReachTheFirmware)
{
    WebBoard board({test_image("uart-echo").path()});
    PageClient page(board);
    page.next("hello");
    // Every byte value travels as its code point: 0xE9 as U+00E9.
    const std::string typed = "hi\x01\xe9\xff";
    json key = {{"type", "key"}, {"data", ""}};
    std::string data;
    for (const char c : typed) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            data += c;
        else
            data += {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
    }
    key["data"] = data;
    page.send(key);
    EXPECT_TRUE(page.wait_uart(typed)) << page.uart();
}

TEST(PageServerTest, AccelerometerThenResetReportsTheNewSample)
{
    std::vector<std::string> args = kIds;
    args.insert(args.end(), {"--accel-xyz", "0x0012,0xFFE0,0x0400", firmware_image().path()});
    WebBoard board(args);
    PageClient page(board);
    page.next("hello");
    // The report of the power-on reset, kept for a page that comes late.
    ASSERT_TRUE(page.wait_uart("Z-Axis: 0x0400\n")) << page.uart();
    EXPECT_EQ(page.uart(), expected_console(0x4A, 0x53, 0x31, 0x0012, 0xFFE0, 0x0400));

    page.send({{"type", "accel"}, {"x", 0x1234}, {"y", -16}, {"z", 0}});
    const json accel = page.next("done");
    EXPECT_EQ(accel["what"], "accel");
    const json after = page.next("state");
    EXPECT_EQ(after["accel"], json({{"x", 0x1234}, {"y", -16}, {"z", 0}}));
    EXPECT_GE(after["time_ns"], accel["at_ns"]);

    page.send({{"type", "reset"}});
    const json reset = page.next("done");
    EXPECT_EQ(reset["what"], "reset");
    EXPECT_GE(reset["at_ns"], accel["at_ns"]);
    ASSERT_TRUE(page.wait_uart("X-Axis: 0x1234\nY-Axis: 0xFFF0\nZ-Axis: 0x0000\n")) << page.uart();
    board.stop();
    EXPECT_NE(board.err().find("vboard: reset by the page's reset button at "), std::string::npos) << board.err();
}

TEST(PageServerTest, PauseStopsVirtualTimeUntilRun)
{
    WebBoard board({test_image("uart-print").path()});
    PageClient page(board);
    page.next("hello");
    page.send({{"type", "pause"}});
    const json paused = page.next("done");
    EXPECT_EQ(paused["what"], "pause");
    const json first = page.next("state");
    std::this_thread::sleep_for(300ms);
    json second = page.next("state");
    // What waited in the socket meanwhile, to the latest.
    for (const auto until = Clock::now() + 200ms; Clock::now() < until;)
        second = page.next("state");
    EXPECT_EQ(first["running"], false);
    EXPECT_EQ(second["running"], false);
    EXPECT_EQ(second["time_ns"], first["time_ns"]);
    EXPECT_EQ(second["cycles"], first["cycles"]);

    // One instruction at a time while paused.
    page.send({{"type", "step"}});
    EXPECT_EQ(page.next("done")["what"], "step");
    const json stepped = page.next("state");
    EXPECT_GT(stepped["cycles"], first["cycles"]);
    EXPECT_LT(stepped["cycles"].get<uint64_t>(), first["cycles"].get<uint64_t>() + 64 * 20);

    page.send({{"type", "run"}});
    const json ran = page.next("done");
    EXPECT_EQ(ran["what"], "run");
    EXPECT_EQ(ran["at_ns"], stepped["time_ns"]);
    page.next("state");
    EXPECT_GT(page.next("state")["time_ns"], stepped["time_ns"]);
}

TEST(PageServerTest, ANewPageReplacesTheOldAndGetsHelloAgain)
{
    WebBoard board({test_image("uart-print").path()});
    PageClient first(board);
    first.next("hello");
    const json before = first.next("state");
    PageClient second(board);
    EXPECT_EQ(second.next("hello")["type"], "hello");
    // The state it is sent at once may be of the same slice of the run;
    // the next is some 50 ms of wall time later.
    second.next("state");
    EXPECT_GT(second.next("state")["time_ns"], before["time_ns"]);
    // The old one is closed: what it reads ends.
    while (first.next()) {
    }
    EXPECT_EQ(first.ended(), websocket::error::closed) << first.ended().message();
}

TEST(PageServerTest, ATooLongMessageClosesItsConnectionAndTheBoardGoesOn)
{
    WebBoard board({test_image("uart-print").path()});
    {
        PageClient page(board);
        page.next("hello");
        // Messages the page should not send are ignored: the connection stays.
        for (const std::string& text : {std::string("not json"), std::string(R"({"type":"fly"})"),
                                        std::string(R"({"type":"accel","x":1,"y":2})"),
                                        std::string(R"({"type":"speed","value":"2x"})"),
                                        std::string(R"({"type":"key","data":"\u0100"})")})
            page.send_text(text);
        EXPECT_EQ(page.next("state")["running"], true);
        page.send_text(std::string(4097, ' '));
        while (page.next()) {
        }
        EXPECT_EQ(page.ended(), websocket::error::closed) << page.ended().message();
        EXPECT_EQ(page.reason().code, websocket::close_code::too_big);
    }
    PageClient again(board);
    again.next("hello");
    const json a = again.next("state");
    EXPECT_GT(again.next("state")["time_ns"], a["time_ns"]);
    EXPECT_EQ(board.stop(), 143);
    const std::string& err = board.err();
    for (const char* line : {"not JSON", "unknown type 'fly'", "without a whole number for z",
                             "without a value of 1x, 10x or max", "above code point 255", "over 4096 bytes"})
        EXPECT_NE(err.find(line), std::string::npos) << line << " in\n" << err;
}

TEST(PageServerTest, TheWaveformHasTheUartEdgesOfTheDump)
{
    WebBoard board({test_image("uart-print").path()});
    PageClient page(board);
    page.next("hello");
    json wave = page.next("wave");
    // One with bytes on the line, once the image prints.
    for (int i = 0; i < 20 && wave["to_ns"] < 20'000'000; ++i)
        wave = page.next("wave");
    const uint64_t from = wave["from_ns"], to = wave["to_ns"];
    EXPECT_EQ(to - from, 10'000'000u);
    ASSERT_EQ(wave["signals"].size(), 6u);
    const json& tx = wave["signals"][0];
    EXPECT_EQ(tx["name"], "UART TX");
    std::vector<std::pair<uint64_t, int>> seen;
    for (const json& e : tx["edges"])
        seen.emplace_back(e[0], e[1]);
    ASSERT_GT(seen.size(), 100u);
    board.stop();

    // The same image alone, its dump to past the window.
    const TempDir dir;
    const std::string vcd = dir.file("run.vcd");
    const Outcome dumped = run_program(VBOARD_EXE, {"--vcd", vcd, "--max-time", std::to_string(to / 1e9 + 0.001),
                                                    test_image("uart-print").path()});
    ASSERT_EQ(dumped.exit_code, 3) << dumped.err;
    std::vector<std::pair<uint64_t, int>> dump;
    int level = 1;
    for (const auto& [t, l] : vcd_wire(std::ifstream(vcd), "uart_tx")) {
        if (t <= from)
            level = l;
        else if (t <= to)
            dump.emplace_back(t, l);
    }
    dump.insert(dump.begin(), {from, level});
    EXPECT_EQ(seen, dump);
}

}  // namespace
}  // namespace vboard::test
