// The live console as a person meets it: vboard run in a terminal (a
// pseudo-terminal the test holds), and its terminal on a pseudo-terminal or
// a TCP port of its own that Debian's socat attaches to. Each reads the
// shipped image's report, and sends bytes that an image echoing the UART's
// input sends back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Bench.h"
#include "support/Command.h"
#include "support/Firmware.h"
#include "support/TempDir.h"

namespace vboard::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(20);

// The accelerometer as the Makefile's RUN_ARGS set it.
const std::vector<std::string> kRunArgs = {"--accel-reg", "0x00=0x4A", "--accel-reg", "0x01=0x53",
                                           "--accel-reg", "0x02=0x31", "--accel-xyz", "0x0012,0xFFE0,0x0400"};

std::string report() { return expected_console(0x4A, 0x53, 0x31, 0x0012, 0xFFE0, 0x0400); }

std::vector<char> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// vboard (or another program) as a child, its standard streams on the
// descriptors given; killed if it is still running when the test is done
// with it.
class Child {
public:
    Child(std::vector<std::string> args, int in, int out, int err, const std::string& program = VBOARD_EXE)
    {
        args.insert(args.begin(), program);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The exit status, or nothing if it has not exited in time (or died of a signal).
    std::optional<int> wait()
    {
        for (const auto deadline = Clock::now() + kTimeout; !status_ && Clock::now() < deadline;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = status;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!status_ || !WIFEXITED(*status_))
            return std::nullopt;
        return WEXITSTATUS(*status_);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Reads from fd onto `text` until `done` holds or the time-out has passed.
bool read_until(int fd, std::string& text, const std::function<bool()>& done)
{
    for (const auto deadline = Clock::now() + kTimeout; !done();) {
        if (Clock::now() >= deadline)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return done();
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// A descriptor closed when it goes.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// vboard with its terminal on a pseudo-terminal or a port of its own, and
// the line of standard error that says where.
class AttachedConsole : public ::testing::Test {
protected:
    const TempDir dir;
    std::optional<Child> board;
    std::string err;

    // Starts the board and returns where its terminal is: a device path or
    // 127.0.0.1's port, what follows `prefix` in its one line on standard
    // error up to the ';'.
    std::string start(std::vector<std::string> args, const std::string& prefix)
    {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0)
            return "";
        if (err_.fd >= 0)
            close(err_.fd);
        err.clear();
        err_.fd = pipe_fds[0];
        const Fd write_end{pipe_fds[1]};
        const Fd null{open("/dev/null", O_RDWR | O_CLOEXEC)};
        board.emplace(std::move(args), null.fd, null.fd, write_end.fd);
        size_t at = std::string::npos, end = std::string::npos;
        read_until(err_.fd, err, [&] {
            at = err.find(prefix);
            end = at == std::string::npos ? at : err.find("; waiting", at);
            return end != std::string::npos;
        });
        return end == std::string::npos ? "" : err.substr(at + prefix.size(), end - at - prefix.size());
    }

    // socat between a file of these bytes (or no input) and the address,
    // for at most the time-out; what it received.
    Outcome socat(const std::string& address, const std::string& input = "")
    {
        std::vector<std::string> args = {"-t", "3"};
        if (input.empty()) {
            args.push_back("STDIO");
        } else {
            const std::string file = dir.write("typed", std::vector<char>(input.begin(), input.end()));
            args.push_back("OPEN:" + file + ",rdonly!!STDOUT");
        }
        args.push_back(address);
        return run_program(SOCAT, args, {}, kTimeout);
    }

    // The rest of what the board writes on standard error, once it has ended.
    void read_rest_of_err()
    {
        read_until(err_.fd, err, [] { return false; });
    }

private:
    Fd err_;
};

constexpr const char* kPtyLine = "vboard: the UART's terminal is on ";
constexpr const char* kTcpLine = "vboard: the UART's terminal is on 127.0.0.1:";

// The terminal on either: where vboard says it is, the address socat
// attaches to there, and bytes to type that the echoing image sends back.
struct Transport {
    const char* name;
    const char* uart;  // --uart's value
    const char* line;  // what precedes the place on standard error
    std::string (*address)(const std::string& place);
    std::string typed;
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

const Transport kTransports[] = {
    // shut-none: socat keeps the line open for its -t seconds after its own
    // input ends, reading what the board sends, as a terminal program would.
    {"pty", "pty", kPtyLine, [](const std::string& pty) { return "FILE:" + pty + ",rawer,shut-none"; },
     "hello, board\r\x03\x1D\xFF"},
    {"tcp", "tcp:0", kTcpLine, [](const std::string& port) { return "TCP:127.0.0.1:" + port; },
     std::string("typed\n\x00\x7F", 8)},
};

class ConsoleOn : public AttachedConsole, public ::testing::WithParamInterface<Transport> {};

TEST_P(ConsoleOn, SocatReadsTheReport)
{
    const Transport& t = GetParam();
    std::vector<std::string> args = kRunArgs;
    args.insert(args.begin(), {"--uart", t.uart});
    args.push_back(firmware_image().path());
    const std::string place = start(args, t.line);
    ASSERT_FALSE(place.empty()) << err;
    const Outcome o = socat(t.address(place));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, report());
    // The program gone, the run goes on to its end as without a console.
    EXPECT_EQ(board->wait(), std::optional<int>(0));
}

TEST_P(ConsoleOn, BytesTypedComeBackFromTheEchoingImage)
{
    const Transport& t = GetParam();
    const std::string place = start({"--uart", t.uart, test_image("uart-echo").path()}, t.line);
    ASSERT_FALSE(place.empty()) << err;
    const Outcome o = socat(t.address(place), t.typed);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    // Every byte as it was sent: the line is raw both ways, and Ctrl-] is
    // only stdio's way out.
    EXPECT_EQ(o.out, t.typed);
    EXPECT_EQ(board->wait(), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Transports, ConsoleOn, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

// The board starts once a program has opened the pseudo-terminal, and not
// before: one that opens it late and drops what the line held before it
// came, as picocom does, still reads the whole report.
TEST_F(AttachedConsole, AProgramThatOpensThePseudoTerminalLateReadsTheWholeReport)
{
    std::vector<std::string> args = kRunArgs;
    args.insert(args.begin(), {"--uart", "pty"});
    args.push_back(firmware_image().path());
    const std::string pty = start(args, kPtyLine);
    ASSERT_FALSE(pty.empty()) << err;
    // Long enough for a board that had not waited to send the report.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string seen;
    {
        const Fd terminal{open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
        ASSERT_GE(terminal.fd, 0);
        ASSERT_EQ(tcflush(terminal.fd, TCIOFLUSH), 0);
        read_until(terminal.fd, seen, [&] { return seen.size() >= report().size(); });
    }
    EXPECT_EQ(seen, report());
    EXPECT_EQ(board->wait(), std::optional<int>(0));
}

// A program that opens the pseudo-terminal and closes it again before the
// board has looked has come and gone: the run goes on as without a console,
// here to the firmware's idle.
TEST_F(AttachedConsole, AProgramThatOpensAndClosesThePseudoTerminalAtOnceLeavesTheRunToGoOn)
{
    const std::string pty = start({"--uart", "pty", firmware_image().path()}, kPtyLine);
    ASSERT_FALSE(pty.empty()) << err;
    ASSERT_EQ(close(open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)), 0);
    EXPECT_EQ(board->wait(), std::optional<int>(0)) << err;
}

// The port serves one client at a time: a second is refused while the
// first is in, whose bytes still come back.
TEST_F(AttachedConsole, ASecondClientOfThePortIsRefused)
{
    const std::string port = start({"--uart", "tcp:0", test_image("uart-echo").path()}, kTcpLine);
    ASSERT_FALSE(port.empty()) << err;
    const std::string typed("typed\n\x00\x7F", 8);
    std::optional<Outcome> second;
    std::thread client([&] {
        const Outcome o = socat("TCP:127.0.0.1:" + port, typed);
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(o.out, typed);
    });
    // Once the first is in, the port takes no other.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    second = socat("TCP:127.0.0.1:" + port);
    client.join();
    EXPECT_NE(second->exit_code, 0);
    EXPECT_NE(second->err.find("Connection refused"), std::string::npos) << second->err;
    EXPECT_EQ(board->wait(), std::optional<int>(0));
}

// A client that leaves ends the console, not the run: without --max-time,
// the run goes on as without a console, to the firmware's idle or to the
// default time limit, a scripted run's too.
TEST_F(AttachedConsole, AClientThatLeavesLeavesTheRunAsWithoutAConsole)
{
    const struct {
        const char* image;
        std::vector<std::string> script;
        int status;
        const char* message;
    } cases[] = {
        {"uart-echo", {}, 0, ""},
        {"rec-echo", {}, 3, "vboard: stopped at --max-time 10 s of virtual time: time limit reached at PC "},
        {"rec-echo", {"--expect-text", "never"}, 6,
         "vboard: --expect-text 'never' not seen by the end of the run at 10.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image + (c.script.empty() ? std::string() : " " + c.script[0]));
        std::vector<std::string> args = c.script;
        args.insert(args.end(), {"--uart", "tcp:0", test_image(c.image).path()});
        const std::string port = start(args, kTcpLine);
        ASSERT_FALSE(port.empty()) << err;
        const Outcome o = socat("TCP:127.0.0.1:" + port, "R");
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(o.out, "R");
        EXPECT_EQ(board->wait(), std::optional<int>(c.status));
        read_rest_of_err();
        const size_t waiting = err.find('\n');
        ASSERT_NE(waiting, std::string::npos) << err;
        EXPECT_EQ(err.substr(waiting + 1, std::string(c.message).size()), c.message) << err;
    }
}

// The firmware ends its lines with a bare line feed: the README's socat
// command, on the terminal the test holds, shows each line from the start
// of the next one, while the bytes the board sends stay as they are.
TEST_F(AttachedConsole, TheReadmesSocatCommandStartsEachLineOnTheLeft)
{
    std::vector<std::string> args = kRunArgs;
    args.insert(args.begin(), {"--uart", "tcp:0"});
    args.push_back(firmware_image().path());
    const std::string port = start(args, kTcpLine);
    ASSERT_FALSE(port.empty()) << err;
    Fd master{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    ASSERT_GE(master.fd, 0);
    ASSERT_EQ(grantpt(master.fd), 0);
    ASSERT_EQ(unlockpt(master.fd), 0);
    std::string seen;
    {
        const Fd terminal{open(ptsname(master.fd), O_RDWR | O_NOCTTY | O_CLOEXEC)};
        ASSERT_GE(terminal.fd, 0);
        Child client({"STDIO,rawer,escape=0x1d,opost=1,onlcr=1", "TCP:127.0.0.1:" + port}, terminal.fd,
                     terminal.fd, terminal.fd, SOCAT);
        std::string shown = report();
        for (size_t at = 0; (at = shown.find('\n', at)) != std::string::npos; at += 2)
            shown.insert(at, "\r");
        read_until(master.fd, seen, [&] { return seen.size() >= shown.size(); });
        EXPECT_EQ(seen, shown);
        // Ctrl-] leaves socat, and the client gone, the run ends at idle.
        ASSERT_EQ(write(master.fd, "\x1D", 1), 1);
        EXPECT_EQ(client.wait(), std::optional<int>(0));
    }
    EXPECT_EQ(board->wait(), std::optional<int>(0));
}

// Through the firmware's own input: the byte typed is the one RecString
// returns, and PutChar sends it back.
TEST_F(AttachedConsole, AByteTypedReachesRecStringAndComesBack)
{
    const std::string port =
        start({"--uart", "tcp:0", "--max-time", "1", test_image("rec-echo").path()}, kTcpLine);
    ASSERT_FALSE(port.empty()) << err;
    const Outcome o = socat("TCP:127.0.0.1:" + port, "R");
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "R");
    // RecString waits on for the next byte until the time limit.
    EXPECT_EQ(board->wait(), std::optional<int>(3));
}

TEST_F(AttachedConsole, StdioTakesAPipedStandardInputAsItComes)
{
    const std::string typed = "piped\r\n\x1D";
    const Fd in{open(dir.write("in", std::vector<char>(typed.begin(), typed.end())).c_str(), O_RDONLY)};
    const Fd out{open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    const Fd null{open("/dev/null", O_WRONLY)};
    Child child({"--uart", "stdio", test_image("uart-echo").path()}, in.fd, out.fd, null.fd);
    // The end of the pipe is the end of the input: the run goes on to idle.
    EXPECT_EQ(child.wait(), std::optional<int>(0));
    // No terminal, no quit key: Ctrl-] is a byte of the input like the rest.
    EXPECT_EQ(read_file(dir.file("out")), std::vector<char>(typed.begin(), typed.end()));
}

// With an explicit console, the end of its input stops only the reading:
// a scenario goes on with its steps, and --expect-text waits on.
TEST_F(AttachedConsole, AScriptedRunGoesOnOnceTheConsolesInputEnds)
{
    const std::string scenario = dir.write("s.yaml", bytes("- wait-serial: typed\n"
                                                           "- uart-send: \" and sent\"\n"
                                                           "- wait-serial: \" and sent\"\n"));
    const std::string after_delay = dir.write("d.yaml", bytes("- delay: 5ms\n"
                                                              "- uart-send: sent\n"
                                                              "- wait-serial: sent\n"));
    const struct {
        const char* what;
        std::string typed;
        std::vector<std::string> args;
        std::string console;
    } cases[] = {
        {"no input at all", "", {"--scenario", after_delay}, "sent"},
        {"input, then the steps' own", "typed", {"--scenario", scenario}, "typed and sent"},
        {"--expect-text", "typed", {"--expect-text", "typed"}, "typed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Fd in{open(dir.write("in", bytes(c.typed)).c_str(), O_RDONLY)};
        const Fd out{open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
        const Fd errors{open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
        std::vector<std::string> args = {"--uart", "stdio"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(test_image("uart-echo").path());
        Child child(args, in.fd, out.fd, errors.fd);
        EXPECT_EQ(child.wait(), std::optional<int>(0));
        EXPECT_EQ(read_file(dir.file("out")), bytes(c.console));
        EXPECT_EQ(read_file(dir.file("err")), bytes(""));
    }
}

// A stream far longer than the line can take in the run: the console reads
// on only as the line takes what it read before, so the rest stays unread in
// the file, and every byte it took reaches the UART in order.
TEST_F(AttachedConsole, StdioReadsAsFastAsTheLineTakesIt)
{
    std::vector<char> stream(1 << 20);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<char>('a' + i % 26);
    const Fd in{open(dir.write("in", stream).c_str(), O_RDONLY)};
    const Fd out{open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    const Fd null{open("/dev/null", O_WRONLY)};
    Child child({"--uart", "stdio", "--max-time", "0.2", test_image("uart-echo").path()}, in.fd, out.fd, null.fd);
    EXPECT_EQ(child.wait(), std::optional<int>(3));
    const std::vector<char> echoed = read_file(dir.file("out"));
    // 0.2 s of a line that carries 11520 bytes a second, less the start.
    EXPECT_GT(echoed.size(), 2000u);
    ASSERT_LE(echoed.size(), stream.size());
    EXPECT_TRUE(std::equal(echoed.begin(), echoed.end(), stream.begin()));
    // The child shared the file's offset: it read what went out, what was
    // on its way, and at most one look more.
    const off_t read_by_board = lseek(in.fd, 0, SEEK_CUR);
    EXPECT_LE(read_by_board, static_cast<off_t>(echoed.size() + 2 * 256));
}

// vboard in a terminal: the test holds the pseudo-terminal that stands for
// it, its standard input, output and error.
class TerminalConsole : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_.fd, 0);
        ASSERT_EQ(grantpt(master_.fd), 0);
        ASSERT_EQ(unlockpt(master_.fd), 0);
        slave_.fd = open(ptsname(master_.fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave_.fd, 0);
        ASSERT_EQ(tcgetattr(slave_.fd, &before_), 0);
        ASSERT_TRUE(before_.c_lflag & ICANON);
    }

    // The board's terminal, as the board leaves it raw or not.
    termios now() const
    {
        termios t{};
        tcgetattr(slave_.fd, &t);
        return t;
    }
    void expect_restored() const
    {
        const termios t = now();
        EXPECT_EQ(t.c_lflag, before_.c_lflag);
        EXPECT_EQ(t.c_iflag, before_.c_iflag);
        EXPECT_EQ(t.c_oflag, before_.c_oflag);
        EXPECT_EQ(t.c_cc[VMIN], before_.c_cc[VMIN]);
    }

    Fd master_, slave_;
    termios before_{};
    std::string seen;
};

TEST_F(TerminalConsole, KeysGoToTheUartAsTypedAndTheTerminalIsRestoredHoweverTheRunEnds)
{
    const struct {
        const char* how;
        std::function<void(int master, pid_t board)> end;
        int status;
    } cases[] = {
        {"Ctrl-]", [](int master, pid_t) { ASSERT_EQ(write(master, "\x1D", 1), 1); }, 0},
        {"SIGTERM", [](int, pid_t board) { kill(board, SIGTERM); }, 128 + SIGTERM},
        {"SIGHUP", [](int, pid_t board) { kill(board, SIGHUP); }, 128 + SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        seen.clear();
        // As it was before any run, whatever the last one left.
        ASSERT_EQ(tcsetattr(slave_.fd, TCSANOW, &before_), 0);
        Child board({"--uart", "stdio", test_image("uart-echo").path()}, slave_.fd, slave_.fd, slave_.fd);
        read_until(master_.fd, seen, [&] { return seen.find("Ctrl-] ends the run") != std::string::npos; });
        const auto deadline = Clock::now() + kTimeout;
        while ((now().c_lflag & ICANON) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(now().c_lflag & (ICANON | ECHO | ISIG)) << seen;
        // Ctrl-C is a byte for the firmware, not a signal for the board.
        const std::string typed = "ab\x03z";
        ASSERT_EQ(write(master_.fd, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        const size_t from = seen.size();
        EXPECT_TRUE(read_until(master_.fd, seen, [&] { return seen.find(typed, from) != std::string::npos; }))
            << seen;
        c.end(master_.fd, board.pid());
        EXPECT_EQ(board.wait(), std::optional<int>(c.status)) << seen;
        expect_restored();
    }
}

// A run started in a terminal without --uart, scripted or not, prints to it
// and reads nothing: no live console, the terminal never raw, the run not
// paced to the wall clock, ended as in a script.
TEST_F(TerminalConsole, ARunInATerminalIsNoLiveConsole)
{
    const TempDir dir;
    const std::string scenario = dir.write("s.yaml", std::vector<char>{'-', ' ', 'r', 'e', 's', 'e', 't', '\n'});
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"no options", {}},
        {"--scenario", {"--scenario", scenario, "--expect-text", "Part ID"}},
        {"--expect-text", {"--expect-text", "Part ID"}},
        {"--fail-text", {"--fail-text", "Q-Axis", "--expect-text", "Part ID"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        std::vector<std::string> args = c.args;
        args.push_back(firmware_image().path());
        Child board(args, slave_.fd, slave_.fd, slave_.fd);
        EXPECT_EQ(board.wait(), std::optional<int>(0));
        EXPECT_TRUE(read_until(master_.fd, seen, [&] { return seen.find("Part ID") != std::string::npos; }))
            << seen;
        EXPECT_EQ(seen.find("Ctrl-] ends the run"), std::string::npos) << seen;
        expect_restored();
    }
}

// Ctrl-] ends a scripted run too, but a scenario cut short has not passed:
// the step it stood at (or the text not yet seen) fails, in the report too.
TEST_F(TerminalConsole, CtrlRightBracketFailsAScenarioItCutsShort)
{
    const TempDir dir;
    const std::string scenario = dir.write("s.yaml", bytes("- wait-serial: {text: never, timeout: 60s}\n"
                                                           "- expect-serial: x\n"));
    const std::string junit = dir.file("report.xml");
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string failure;
    } cases[] = {
        {"a step", {"--scenario", scenario}, ":1:3: wait-serial failed at "},
        {"--expect-text", {"--expect-text", "never"}, "vboard: --expect-text 'never' not seen by the end of the run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        ASSERT_EQ(tcsetattr(slave_.fd, TCSANOW, &before_), 0);
        std::vector<std::string> args = {"--uart", "stdio", "--junit", junit};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(test_image("uart-echo").path());
        Child board(args, slave_.fd, slave_.fd, slave_.fd);
        read_until(master_.fd, seen, [&] { return seen.find("Ctrl-] ends the run") != std::string::npos; });
        const auto deadline = Clock::now() + kTimeout;
        while ((now().c_lflag & ICANON) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(now().c_lflag & ICANON) << seen;
        // Typed keys reach the firmware first: the run is under way.
        ASSERT_EQ(write(master_.fd, "ok", 2), 2);
        const size_t from = seen.size();
        EXPECT_TRUE(read_until(master_.fd, seen, [&] { return seen.find("ok", from) != std::string::npos; }))
            << seen;
        ASSERT_EQ(write(master_.fd, "\x1D", 1), 1);
        EXPECT_EQ(board.wait(), std::optional<int>(6)) << seen;
        read_until(master_.fd, seen, [&] { return seen.find("\n", seen.find(c.failure)) != std::string::npos; });
        EXPECT_NE(seen.find(c.failure), std::string::npos) << seen;
        if (c.args.front() == "--scenario") {
            EXPECT_NE(seen.find("Ctrl-] ended the run first"), std::string::npos) << seen;
        }
        const std::vector<char> report = read_file(junit);
        EXPECT_NE(std::string(report.begin(), report.end()).find("failures=\"1\""), std::string::npos);
        expect_restored();
    }
}

}  // namespace
}  // namespace vboard::test
